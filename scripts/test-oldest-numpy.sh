#!/usr/bin/env bash
# Builds against the newest numpy, then runs the plain suite with the oldest
# numpy 2.x that pip offers for this interpreter as a wheel: a build must work
# on every numpy 2.x from there on. Extra arguments go to pytest.
source "$(dirname "$0")/env-lib.sh"
ensure_compiler
PY="$(make_env "$ROOT/build/venv-oldest-numpy")"
"$PY" -m pip install -q --upgrade numpy
install_for_tests "$PY" build/oldest-numpy "${MASSDRIFT_STAGE_EXTRAS:-test}"
oldest="$("$PY" - <<'PY'
# Asks pip, in machine-readable form, which numpy releases the configured
# indexes (PyPI or a local mirror) have for this interpreter.
import json, re, subprocess, sys

def releases_2x(versions):
    found = [tuple(map(int, v.split("."))) for v in versions if re.fullmatch(r"2\.\d+\.\d+", v)]
    return sorted(found)

pip = [sys.executable, "-m", "pip"]
listed = subprocess.run(pip + ["index", "versions", "numpy", "--json", "--only-binary", ":all:"],
                        capture_output=True, text=True)
oldest = releases_2x(json.loads(listed.stdout)["versions"])[:1] if listed.returncode == 0 else []
if not oldest:
    # A pip without `index versions --json`: its resolver's report names the
    # release it would install, so the first series and then the first
    # release in it that resolves is the oldest.
    def resolves(requirement):
        report = subprocess.run(pip + ["install", "--dry-run", "--quiet", "--ignore-installed", "--no-deps",
                                       "--only-binary", ":all:", "--report", "-", requirement],
                                capture_output=True, text=True)
        return report.returncode == 0 and bool(json.loads(report.stdout)["install"])

    minor = next((m for m in range(30) if resolves(f"numpy==2.{m}.*")), None)
    if minor is not None:
        oldest = [(2, minor, next(p for p in range(100) if resolves(f"numpy==2.{minor}.{p}")))]
print(".".join(map(str, oldest[0])) if oldest else "")
PY
)"
[ -n "$oldest" ] || { echo "no numpy 2.x offered" >&2; exit 1; }
built_with="$("$PY" -c 'import numpy; print(numpy.__version__)')"
# pandas named too: its newest release may need a newer numpy, and pip then
# takes the newest one that runs on this one.
"$PY" -m pip install -q "numpy==$oldest" pandas
echo "=== built with numpy $built_with, testing with numpy $("$PY" -c 'import numpy; print(numpy.__version__)')"
run_suite "$PY" -p no:cacheprovider "$@"

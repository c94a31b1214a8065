#!/usr/bin/env bash
# Builds against the newest numpy, then runs the plain suite with the oldest
# numpy 2.x that pip offers for this interpreter: a build must work on every
# numpy 2.x from there on. Extra arguments go to pytest.
source "$(dirname "$0")/env-lib.sh"
ensure_compiler
PY="$(make_env "$ROOT/build/venv-oldest-numpy")"
"$PY" -m pip install -q --upgrade numpy
install_project "$PY" build/oldest-numpy test
oldest="$("$PY" -m pip index versions numpy 2>/dev/null | sed -n 's/^Available versions: //p' | tr ',' '\n' |
  sed 's/ //g' | grep -E '^2\.[0-9]+\.[0-9]+$' | sort -t. -k1,1n -k2,2n -k3,3n | head -n1)"
if [ -z "$oldest" ]; then
  oldest="$("$PY" - <<'PY'
import re, subprocess, sys
out = subprocess.run([sys.executable, "-m", "pip", "install", "numpy==0"], capture_output=True, text=True).stderr
found = sorted({tuple(map(int, v.split("."))) for v in re.findall(r"\b(2\.\d+\.\d+)\b", out)})
print(".".join(map(str, found[0])) if found else "")
PY
)"
fi
[ -n "$oldest" ] || { echo "no numpy 2.x offered" >&2; exit 1; }
built_with="$("$PY" -c 'import numpy; print(numpy.__version__)')"
"$PY" -m pip install -q "numpy==$oldest"
echo "=== built with numpy $built_with, testing with numpy $("$PY" -c 'import numpy; print(numpy.__version__)')"
"$PY" -m pytest tests -q -p no:cacheprovider "$@"

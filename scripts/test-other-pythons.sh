#!/usr/bin/env bash
# Runs the plain suite on every other CPython 3.11+ this machine has (pyenv's
# versions, then python3.N on PATH), each in its own venv and build dir.
# Skips cleanly when there is none. Extra arguments go to pytest.
#   --list          prints the versions it would test, one a line
#   --version 3.N   tests that version only
source "$(dirname "$0")/env-lib.sh"
list=0 only=""
case "${1:-}" in
  --list) list=1; shift ;;
  --version) only="$2"; shift 2 ;;
esac
main_version="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
declare -A seen=(["$main_version"]=1)
candidates=()
for dir in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*; do
  [ -x "$dir/bin/python3" ] && candidates+=("$dir/bin/python3")
done
for n in 11 12 13 14 15; do
  command -v "python3.$n" >/dev/null 2>&1 && candidates+=("$(command -v "python3.$n")")
done
[ "$list" = 1 ] || ensure_compiler
ran=0
for interpreter in "${candidates[@]}"; do
  version="$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" || continue
  minor="${version#3.}"
  { [ "$minor" -ge 11 ] && [ -z "${seen[$version]:-}" ]; } || continue
  [ -z "$only" ] || [ "$version" = "$only" ] || continue
  # Not every interpreter has venv, pip and headers; skip those that do not.
  "$interpreter" -c 'import venv, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' \
    2>/dev/null || { [ "$list" = 1 ] || echo "skipping $interpreter: no venv or headers"; continue; }
  seen[$version]=1
  if [ "$list" = 1 ]; then echo "$version"; continue; fi
  echo "=== CPython $version ($interpreter)"
  PY="$(make_env "$ROOT/build/venv-$version" "$interpreter")"
  install_for_tests "$PY" "build/py$version" "${MASSDRIFT_STAGE_EXTRAS:-test}"
  run_suite "$PY" -p no:cacheprovider "$@"
  ran=$((ran + 1))
done
[ "$list" = 1 ] || echo "other interpreters tested: $ran"

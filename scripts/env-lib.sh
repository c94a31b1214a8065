# Sourced by the scripts: the one environment set-up they share. Each
# environment is a virtualenv with the build tools, into which the package
# is installed from this checkout without build isolation, so its build dir
# is reused and rebuilds are incremental.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

ensure_compiler() {
  if ! command -v g++ >/dev/null 2>&1; then
    echo "g++ not found: installing it with apt-get (needs root)" >&2
    apt-get update -qq && apt-get install -y -qq g++ >/dev/null
  fi
}

# make_env VENV [INTERPRETER]: prints the environment's python.
make_env() {
  local venv="$1" interpreter="${2:-python3}"
  if [ ! -x "$venv/bin/python" ]; then
    "$interpreter" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2" cmake ninja
  echo "$venv/bin/python"
}

# install_project PYTHON BUILD_DIR [EXTRAS]: builds and installs the package.
install_project() {
  local python="$1" build_dir="$2" extras="${3:-}" target="."
  [ -n "$extras" ] && target=".[${extras}]"
  "$python" -m pip install -q --no-build-isolation -Cbuild-dir="$build_dir" "$target"
}

# install_for_tests PYTHON BUILD_DIR [EXTRAS]: install_project, while the
# test-support modules build beside it, so that no test worker waits for them.
install_for_tests() {
  local python="$1" support status=0
  "$python" "$ROOT/tests/support/support_build.py" >/dev/null &
  support=$!
  install_project "$@" || status=$?
  wait "$support" || status=$?
  return "$status"
}

# run_suite PYTHON [PYTEST_ARGS]: the test suite on MASSDRIFT_TEST_WORKERS
# pytest-xdist workers (default: one per core; 1 runs it all in this process),
# then the tests marked serial, which need a process of their own, one after
# another. Returns pytest's status; 5 (no test) only when neither pass ran one.
run_suite() {
  local python="$1" workers="${MASSDRIFT_TEST_WORKERS:-auto}" parallel=0 serial=0
  shift
  if [ "$workers" = 1 ]; then
    "$python" -m pytest tests -q "$@"
    return
  fi
  "$python" -m pytest tests -q -n "$workers" --dist worksteal -m "not serial" "$@" || parallel=$?
  "$python" -m pytest tests -q -m serial "$@" || serial=$?
  if [ "$parallel" = 5 ] && [ "$serial" = 5 ]; then return 5; fi
  [ "$parallel" = 5 ] && parallel=0
  [ "$serial" = 5 ] && serial=0
  [ "$parallel" = 0 ] && return "$serial"
  return "$parallel"
}

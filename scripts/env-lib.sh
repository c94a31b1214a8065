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

# The real binary of a CMake >= 3.21 on PATH (a pyenv shim may not run from
# another interpreter's venv); nothing when there is none.
found_cmake() {
  command -v cmake >/dev/null 2>&1 || return 0
  cmake -P /dev/stdin 2>&1 >/dev/null <<'CMAKE' || true
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.21)
  message("${CMAKE_COMMAND}")
endif()
CMAKE
}

# make_env VENV [INTERPRETER]: prints the environment's python. A CMake found
# on PATH is linked into the venv rather than installed there (90 MB a venv).
make_env() {
  local venv="$1" interpreter="${2:-python3}" cmake tools=(cmake)
  if [ ! -x "$venv/bin/python" ]; then
    "$interpreter" -m venv "$venv"
  fi
  cmake="$(found_cmake)"
  if [ -n "$cmake" ] && [ -x "$cmake" ] && [ ! -e "$venv/bin/cmake" ]; then
    ln -s "$cmake" "$venv/bin/cmake"
  fi
  [ -e "$venv/bin/cmake" ] && tools=()
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2" ninja "${tools[@]}"
  echo "$venv/bin/python"
}

# install_project PYTHON BUILD_DIR [EXTRAS]: builds and installs the package.
install_project() {
  local python="$1" build_dir="$2" extras="${3:-}" target="."
  [ -n "$extras" ] && target=".[${extras}]"
  # The venv's bin first, as if activated: its cmake and ninja.
  PATH="$(dirname "$python"):$PATH" "$python" -m pip install -q --no-build-isolation -Cbuild-dir="$build_dir" "$target"
}

# The sanitized, oldest-numpy and other-interpreter scripts install the extra
# MASSDRIFT_STAGE_EXTRAS (default `test`; CI gives them `test-core`).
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

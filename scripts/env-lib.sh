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

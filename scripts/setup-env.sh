# Sourced by the other scripts: a project virtual environment in .venv with
# the build tools and the package installed from this checkout.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

if ! command -v g++ >/dev/null 2>&1; then
  apt-get update -qq && apt-get install -y -qq g++ >/dev/null
fi
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
PY="$ROOT/.venv/bin/python"
"$PY" -m pip install -q --upgrade pip >/dev/null
"$PY" -m pip install -q "scikit-build-core>=0.10" "numpy>=2" cmake ninja
# Without build isolation the build reuses build/ and rebuilds incrementally.
TARGET="."
[ -n "${MASSDRIFT_EXTRAS:-}" ] && TARGET=".[${MASSDRIFT_EXTRAS}]"
"$PY" -m pip install -q --no-build-isolation "$TARGET"

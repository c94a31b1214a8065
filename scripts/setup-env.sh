# Sourced by the other scripts: a project virtual environment in .venv with
# the build tools and the package installed from this checkout.
source "$(dirname "${BASH_SOURCE[0]}")/env-lib.sh"
ensure_compiler
PY="$(make_env "$ROOT/.venv")"
install_project "$PY" "build/{wheel_tag}" "${MASSDRIFT_EXTRAS:-}"

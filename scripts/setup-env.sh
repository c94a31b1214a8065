# Sourced by the other scripts: a project virtual environment in .venv with
# the build tools and the package installed from this checkout.
source "$(dirname "${BASH_SOURCE[0]}")/env-lib.sh"
ensure_compiler
PY="$(make_env "$ROOT/.venv")"
if [ "${MASSDRIFT_EXTRAS:-}" = test ]; then
  install_for_tests "$PY" "build/{wheel_tag}" test
else
  install_project "$PY" "build/{wheel_tag}" "${MASSDRIFT_EXTRAS:-}"
fi

#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer into
# their own venv (build/venv-asan, build/asan) and runs the test suite against them
# with leak detection; fails on any sanitizer report. Extra arguments go to
# pytest.
source "$(dirname "$0")/env-lib.sh"
ensure_compiler
PY="$(make_env "$ROOT/build/venv-asan")"
# Line tables kept (-g1, not stripped): a report names the file and line.
export MASSDRIFT_SANITIZE=ON SKBUILD_INSTALL_STRIP=false
install_for_tests "$PY" build/asan "${MASSDRIFT_STAGE_EXTRAS:-test}"

LOGS="$ROOT/build/asan-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# Every Python object through malloc, so ASan sees the objects our code
# touches. Leaks do not change exit codes (exitcode=0): any report in the logs
# fails the run below, from whichever process it came, while memory errors
# abort at once. Two frames per allocation keep the suppressions to the
# allocation site and the run fast. The certified solver's long differential
# run is scaled down (its probe module is not instrumented; the builder's own
# tests reach every solver level under the sanitizers).
status=0
(
  export PYTHONMALLOC=malloc LD_PRELOAD="$PRELOAD" \
    ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:malloc_context_size=2:log_path=$LOGS/asan" \
    LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan" \
    MASSDRIFT_CERTIFIED_PAIRS="${MASSDRIFT_CERTIFIED_PAIRS:-2000000}"
  run_suite "$PY" -p no:cacheprovider "$@"
) || status=$?

reports=$(grep -lE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$LOGS"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "=== sanitizer report $report"
    head -c 20000 "$report"
  done
  echo "sanitized run: $(echo "$reports" | wc -l) report(s)" >&2
  exit 1
fi
echo "sanitized run: no sanitizer reports"
exit "$status"

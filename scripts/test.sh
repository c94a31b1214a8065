#!/usr/bin/env bash
# Builds and installs the package with its test tools, then runs the suite
# (on one pytest-xdist worker per core; MASSDRIFT_TEST_WORKERS=N sets the count).
MASSDRIFT_EXTRAS=test
source "$(dirname "$0")/setup-env.sh"
run_suite "$PY" "$@"

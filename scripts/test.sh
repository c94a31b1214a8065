#!/usr/bin/env bash
# Builds and installs the package with its test tools, then runs the suite.
MASSDRIFT_EXTRAS=test
source "$(dirname "$0")/setup-env.sh"
"$PY" -m pytest tests -q "$@"

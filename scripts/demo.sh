#!/usr/bin/env bash
# Builds and installs the package, then perturbs a small built-in example.
source "$(dirname "$0")/setup-env.sh"
"$PY" examples/main_job.py

#!/bin/sh
# Runs the test suite against the installed package; ends with the line
# "N passed, N failed" and exits non-zero when anything failed.
set -eu
cd "$(dirname "$0")/.."
exec Rscript tools/run-tests.R "$@"

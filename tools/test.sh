#!/bin/sh
# Runs the test suite against the installed package; ends with the line
# "N passed, N failed" and exits non-zero when anything failed. First checks
# that the native library's files call down only (from the objects that
# installing this tree leaves in src/).
set -eu
cd "$(dirname "$0")/.."
Rscript tools/check-layers.R >/dev/null || Rscript tools/check-layers.R
exec Rscript tools/run-tests.R "$@"

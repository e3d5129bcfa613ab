#!/bin/sh
# Builds vantel with gcc's sanitizers into a private library and runs the
# test suite against it, with R itself unchanged and the sanitizer runtime
# preloaded. Any report fails the run.
#
#   sh tools/sanitize.sh [--thread] [testthat filter]
#
# By default: AddressSanitizer and UndefinedBehaviorSanitizer. --thread:
# ThreadSanitizer, for the reads that decode on worker threads (run it over
# "stream|frames"). The 2 GiB tests are skipped (VANTEL_SKIP_LARGE): under
# a sanitizer they need more memory than the machine has to spare. The
# other long cases, which R CMD check skips as CRAN would, run (NOT_CRAN).
set -eu
cd "$(dirname "$0")/.."
mode=address
if [ "${1:-}" = "--thread" ]; then
  mode=thread
  shift
fi
filter=${1:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if [ "$mode" = thread ]; then
  sh tools/apt-need.sh sanitize libtsan2
  flags="-g -O1 -fno-omit-frame-pointer -fsanitize=thread"
  runtime=$(gcc -print-file-name=libtsan.so)
else
  flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
  runtime=$(gcc -print-file-name=libasan.so)
fi
cat > "$work/Makevars" <<MAKEVARS
CFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = $(echo "$flags" | grep -o -- '-fsanitize=[a-z,]*')
MAKEVARS

# A copy of the tree, so that the sanitized objects never mix with the
# normal build's.
mkdir -p "$work/src-tree" "$work/lib"
tar --exclude=./.git --exclude=./tests/fuzz/build --exclude='*.o' --exclude='*.so' --exclude='*.a' -cf - . |
  tar -xf - -C "$work/src-tree"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$work/lib" \
  "$work/src-tree" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }

# R's own allocations are not vantel's to answer for: leaks are not checked
# here (valgrind covers them), and R's C stack checks need the real stack.
cat > "$work/run.R" <<'RUN'
# ThreadSanitizer's runtime is in R already, and the programs R starts
# (protoc, sh) do not run under it.
if (Sys.getenv("VANTEL_SANITIZER") == "thread") Sys.unsetenv("LD_PRELOAD")
args <- commandArgs(TRUE)
filter <- if (length(args) && nzchar(args[[1]])) args[[1]] else NULL
suppressPackageStartupMessages(library(testthat))
library(vantel)
cat("vantel from", find.package("vantel"), "\n")
r <- as.data.frame(test_dir("tests/testthat", filter = filter, package = "vantel",
                            load_package = "installed", stop_on_failure = FALSE,
                            reporter = "summary"))
failed <- sum(r$failed) + sum(r$error)
cat(sprintf("sanitized: %d passed, %d failed\n", sum(r$nb) - sum(r$failed), failed))
quit(status = if (failed > 0) 1 else 0)
RUN
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:suppressions=$work/src-tree/tools/tsan.supp"
export VANTEL_SKIP_LARGE=1 NOT_CRAN=true R_LIBS="$work/lib" VANTEL_SANITIZER="$mode"
# The tests of the copy that was built, whatever the tree does meanwhile.
cd "$work/src-tree"
if [ "$mode" = thread ]; then
  # ThreadSanitizer wants its runtime in R itself, not in the shell scripts
  # that start R, and the fixed memory layout it was built for.
  R_HOME=$(R RHOME) LD_PRELOAD="$runtime" setarch "$(uname -m)" -R \
    "$(R RHOME)/bin/exec/R" --vanilla --slave -f "$work/run.R" --args "$filter"
else
  LD_PRELOAD="$runtime" Rscript "$work/run.R" "$filter"
fi

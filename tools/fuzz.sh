#!/bin/sh
# Coverage-guided fuzzing of the native library: builds the libFuzzer
# targets of tests/fuzz (AddressSanitizer, UndefinedBehaviorSanitizer,
# LeakSanitizer) and runs them one after another, each for a budget; prints
# per target the inputs run, libFuzzer's coverage figure (cov:) and the
# findings, and exits non-zero on any finding.
#
#   sh tools/fuzz.sh [--time SECONDS | --runs N] [--fork] [TARGET...]
#
#   --time S   run each target for S seconds (default 30)
#   --runs N   run each target for N inputs instead
#   --fork     go on after a finding (libFuzzer's fork mode) and collect all
#   TARGET     decode, schema, encode, decode_df, decode_wire, encode_df, json, text (default: every
#              target)
#
# Clang and libFuzzer's runtime are installed through apt-get when missing
# (as root). The corpus grows in tests/fuzz/build/corpus/TARGET from the
# seeds in tests/fuzz/corpus/TARGET; a finding's input and report go to
# tests/fuzz/build/findings/TARGET/, and `tests/fuzz/build/TARGET FILE`
# replays it (with -minimize_crash=1 -runs=10000 it shrinks it).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/tests/fuzz/build"

usage() {
  sed -n '8,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
budget="-max_total_time=30"
fork=""
targets=""
while [ $# -gt 0 ]; do
  case "$1" in
    --time) [ $# -ge 2 ] || usage; budget="-max_total_time=$2"; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; budget="-runs=$2"; shift 2 ;;
    --fork) fork="-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1"; shift ;;
    -*) usage ;;
    *) targets="$targets $1"; shift ;;
  esac
done
all=$(sed -n 's/^TARGETS ?= //p' tests/fuzz/Makefile)
[ -n "$targets" ] || targets=$all
for t in $targets; do
  case " $all " in *" $t "*) ;; *) echo "fuzz: no target '$t' (targets: $all)" >&2; exit 2 ;; esac
done

# clang-14 compiles; libclang-rt-14-dev holds the runtimes of
# -fsanitize=fuzzer and of the sanitizers (LeakSanitizer included).
sh tools/apt-need.sh fuzz clang-14 libclang-rt-14-dev protobuf-compiler make
sh tools/fetch-upb.sh

echo "fuzz: building $(echo $targets)"
MAKEFLAGS=-j1 make -s -f tests/fuzz/Makefile ROOT="$root" BUILD="$build" TARGETS="$targets"

# libFuzzer's own leak pass (-detect_leaks) runs a full LeakSanitizer scan
# after every input that allocates more than it frees, which R's collected
# heap does nearly every time: it slows the targets from thousands of inputs
# a second to under a hundred, and libFuzzer gives it up by itself after
# 1000 tries. So LeakSanitizer checks once, at exit, and the harness counts
# the arenas each routine makes and frees, which finds an arena or budget
# that a call leaves behind at the input that does it.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:handle_abort=1"
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
for t in $targets; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/$t.log"
  mkdir -p "$corpus"
  rm -rf "$findings"
  mkdir -p "$findings"
  # A target with a dictionary of tokens (tests/fuzz/TARGET.dict) mutates
  # its inputs with them.
  dict=""
  [ ! -f "tests/fuzz/$t.dict" ] || dict="-dict=tests/fuzz/$t.dict"
  status=0
  # shellcheck disable=SC2086
  "$build/$t" $budget $fork $dict -detect_leaks=0 -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "tests/fuzz/corpus/$t" > "$log" 2>&1 || status=$?
  stats=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -n 1)
  runs=$(grep -E '^stat::number_of_executed_units:' "$log" | tail -n 1 | awk '{print $2}')
  [ -n "$runs" ] || runs=$(echo "$stats" | sed -n 's/^#\([0-9]*\).*/\1/p')
  cov=$(echo "$stats" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  count=$(find "$findings" -type f | wc -l)
  if [ "$status" -eq 0 ] && [ "$count" -eq 0 ]; then
    echo "fuzz: $t: ${runs:-0} runs, cov: ${cov:-?}, no findings"
  else
    failed=1
    echo "fuzz: $t: ${runs:-0} runs, cov: ${cov:-?}, FINDINGS (exit status $status, $count inputs in $findings; log $log):"
    grep -E '==FINDING==|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY:' "$log" |
      sort | uniq -c | sort -rn | head -n 20 | sed 's/^/  /'
  fi
done
exit $failed

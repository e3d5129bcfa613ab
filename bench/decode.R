# Decode benchmark: pb_decode against a bare upb_Decode of the same bytes
# (bench/driver, built from bench/bare_upb.c), as a ratio within one run.
#
#   sh bench/build-driver.sh && Rscript bench/decode.R
source(file.path(if (file.exists("bench/common.R")) "bench" else ".", "common.R"))

time_vantel <- function(case) {
  pb_decode(pool, case$type, case$bytes)  # warm the ceiling cache
  time_calls(function() pb_decode(pool, case$type, case$bytes), case$iterations)
}

report(time_vantel, "decode")

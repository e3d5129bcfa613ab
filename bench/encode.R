# Encode benchmark: pb_encode of the decoded value against a bare upb_Encode
# of the same message (bench/driver decodes the bytes, then times encoding),
# as a ratio within one run.
#
#   sh bench/build-driver.sh && Rscript bench/encode.R
source(file.path(if (file.exists("bench/common.R")) "bench" else ".", "common.R"))

time_vantel <- function(case) {
  value <- pb_decode(pool, case$type, case$bytes)
  stopifnot(identical(pb_decode(pool, case$type, pb_encode(pool, case$type, value)), value))
  time_calls(function() pb_encode(pool, case$type, value), case$iterations)
}

report(time_vantel, "encode")

# Inputs on which the fuzz targets of tests/fuzz found a fault, kept here
# once mended.

test_that("decoded values found by fuzzing encode and decode back unchanged", {
  pool <- test_pool()
  cases <- list(
    # Present but empty maps written in deterministic order: upb sorted the
    # entries of a map that had no table.
    list(type = "vt.Maps", bytes = raw(), defaults = TRUE, deterministic = TRUE)
  )
  for (case in cases) {
    value <- pb_decode(pool, case$type, case$bytes, defaults = case$defaults)
    bytes <- pb_encode(pool, case$type, value, deterministic = case$deterministic)
    expect_identical(pb_decode(pool, case$type, bytes, defaults = case$defaults), value)
  }
})

test_that("NULL for a well-known type found by fuzzing is a classed error", {
  pool <- test_pool()
  expect_error(pb_encode(pool, "google.protobuf.Duration", NULL),
               class = "vantel_type_mismatch")
})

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

test_that("a descriptor set whose file has no name is refused, the pool unchanged", {
  # The file name check once read through the null pointer of an absent name.
  pool <- pb_pool()
  bytes <- as.raw(c(0x0a, 0x08, 0x12, 0x01, 0x78, 0x22, 0x03, 0x0a, 0x01, 0x4d))
  expect_error(pb_load(pool, bytes), class = "vantel_bad_file")
  expect_equal(nrow(pb_types(pool)), 0)
})

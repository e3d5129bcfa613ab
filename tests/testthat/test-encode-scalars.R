# Scalar values: what each field type accepts, checked against the bytes
# protoc writes for the same value.

test_that("scalars encode as protoc writes them", {
  skip_if_not_installed("bit64")
  pool <- test_pool()
  i64 <- bit64::as.integer64
  cases <- list(
    list(f_double = 1.5, "f_double: 1.5"),
    list(f_double = 3L, "f_double: 3"),
    list(f_double = NaN, "f_double: nan"),
    list(f_double = -Inf, "f_double: -inf"),
    list(f_double = i64("9007199254740993"), "f_double: 9007199254740992"),
    list(f_float = 0.1, "f_float: 0.1"),
    list(f_float = Inf, "f_float: inf"),
    # Just short of half a step past the largest float rounds to it.
    list(f_float = 3.4028235677973362e38, "f_float: 3.4028235e38"),
    list(f_int32 = 2147483647L, "f_int32: 2147483647"),
    list(f_int32 = -2147483648, "f_int32: -2147483648"),
    list(f_int32 = i64(-7), "f_int32: -7"),
    list(f_uint32 = 4294967295, "f_uint32: 4294967295"),
    list(f_uint32 = -0.0, ""),
    list(f_int64 = "-9223372036854775808", "f_int64: -9223372036854775808"),
    list(f_int64 = "-0", ""),
    list(f_int64 = 2^63 - 1024, "f_int64: 9223372036854774784"),
    list(f_int64 = i64("-1"), "f_int64: -1"),
    list(f_uint64 = "18446744073709551615", "f_uint64: 18446744073709551615"),
    list(f_uint64 = "007", "f_uint64: 7"),
    list(f_uint64 = 2^64 - 2048, "f_uint64: 18446744073709549568"),
    list(f_uint64 = 2^63, "f_uint64: 9223372036854775808"),
    list(f_sint32 = -5L, "f_sint32: -5"),
    list(f_sint64 = "-5", "f_sint64: -5"),
    list(f_fixed32 = 4294967295, "f_fixed32: 4294967295"),
    list(f_fixed64 = "18446744073709551615", "f_fixed64: 18446744073709551615"),
    list(f_sfixed32 = -1L, "f_sfixed32: -1"),
    list(f_sfixed64 = i64("-9223372036854775807"), "f_sfixed64: -9223372036854775807"),
    list(f_bool = TRUE, "f_bool: true"),
    list(f_string = "h\u00e9llo", "f_string: \"h\\303\\251llo\""),
    list(f_bytes = as.raw(c(0, 255)), "f_bytes: \"\\000\\377\""),
    list(f_enum = factor("GREEN", levels = c("RED", "BLUE", "GREEN")), "f_enum: GREEN"),
    list(f_enum = factor("BLUE", levels = c("BLUE", "X")), "f_enum: BLUE"),
    list(f_enum = "BLUE", "f_enum: BLUE"),
    list(f_enum = 2L, "f_enum: GREEN"),
    list(f_enum = 7, "f_enum: 7"),
    list(opt_int32 = 0L, "opt_int32: 0"),
    list(opt_string = "", "opt_string: \"\"")
  )
  for (case in cases) {
    value <- case[1]
    expect_identical(pb_encode(pool, "vt.Scalars", value), pb_text("vt.Scalars", case[[2]]),
                     info = case[[2]])
  }
})

test_that("repeated scalars take vectors, bytes a list of raw vectors", {
  pool <- test_pool()
  value <- list(r_int32 = c(1L, -2L), r_uint64 = c("1", "18446744073709551615"),
                r_bool = c(TRUE, FALSE), r_string = c("a", ""),
                r_bytes = list(as.raw(1), raw()), r_enum = c("BLUE", "RED"),
                r_double = numeric())
  expect_identical(pb_encode(pool, "vt.Repeated", value), pb_text("vt.Repeated", c(
    "r_int32: [1, -2]", "r_uint64: [1, 18446744073709551615]", "r_bool: [true, false]",
    "r_string: ['a', '']", "r_bytes: ['\\001', '']", "r_enum: [BLUE, RED]")))
})

test_that("bad scalars are refused with the field and the reason", {
  pool <- test_pool()
  sc <- function(field, value, detail, path = field) {
    fail_case("vt.Scalars", stats::setNames(list(value), field), "type_mismatch", path, detail)
  }
  int32 <- "must be a whole number in the 32-bit signed range"
  uint64 <- "must be a whole number from 0 to 2^64 - 1"
  expect_encode_failures(pool, list(
    sc("f_int32", 2147483648, int32),
    sc("f_int32", 1.5, int32),
    sc("f_int32", NaN, int32),
    sc("f_int32", -Inf, int32),
    sc("f_int32", TRUE, "must be numeric"),
    sc("f_int32", "1", "must be numeric"),
    sc("f_int32", factor("a"), "must be numeric"),
    sc("f_int32", list(1L), "must be numeric"),
    sc("f_int32", as.Date("2024-01-01"), "must be a number, not a date or time"),
    sc("f_double", Sys.time(), "must be a number, not a date or time"),
    sc("f_int32", 1:2, "must have length 1"),
    sc("f_int32", integer(), "must have length 1"),
    sc("f_float", 1e39, "must be a number within the float range (about 3.4e38)"),
    sc("f_float", -1e300, "must be a number within the float range (about 3.4e38)"),
    sc("f_float", 3.4028235677973366e38, "must be a number within the float range (about 3.4e38)"),
    sc("f_uint32", -1, "must be a whole number from 0 to 2^32 - 1"),
    sc("f_uint32", 4294967296, "must be a whole number from 0 to 2^32 - 1"),
    sc("f_int64", 2^63, "must be a whole number in the 64-bit signed range"),
    sc("f_int64", "9223372036854775808", "must be a decimal integer in the 64-bit signed range"),
    sc("f_int64", "+1", "must be a decimal integer in the 64-bit signed range"),
    sc("f_int64", " 1", "must be a decimal integer in the 64-bit signed range"),
    sc("f_int64", "1 ", "must be a decimal integer in the 64-bit signed range"),
    sc("f_int64", "0x10", "must be a decimal integer in the 64-bit signed range"),
    sc("f_int64", "", "must be a decimal integer in the 64-bit signed range"),
    sc("f_uint64", "18446744073709551616", "must be a decimal integer from 0 to 2^64 - 1"),
    sc("f_uint64", "-1", "must be a decimal integer from 0 to 2^64 - 1"),
    sc("f_uint64", 2^64, uint64),
    sc("f_uint64", -1, uint64),
    sc("f_uint64", structure(-1, class = "integer64"), uint64),
    sc("f_bool", 2L, "must be logical"),
    sc("f_string", 1, "must be a character vector"),
    sc("f_bytes", "AAE=", "must be a raw vector"),
    sc("f_enum", "PURPLE", "is not the name of a value of the enum"),
    sc("f_enum", factor("PURPLE"), "has a level that is not a value of the enum"),
    sc("f_enum", structure(0L, levels = "RED", class = "factor"), "is a factor with invalid codes"),
    sc("f_enum", structure(2L, levels = "RED", class = "factor"), "is a factor with invalid codes"),
    sc("f_enum", 2^31, int32),
    fail_case("vt2.Legacy", list(id = 1L, closed = 3L), "type_mismatch", "closed",
              "is a number the closed enum does not define"),
    fail_case("vt.Repeated", list(r_int32 = c(1L, NA)), "type_mismatch", "r_int32[2]",
              "must not be NA"),
    fail_case("vt.Repeated", list(r_bool = c(TRUE, NA)), "type_mismatch", "r_bool[2]",
              "must not be NA"),
    fail_case("vt.Repeated", list(r_int64 = structure(c(0, -0), class = "integer64")),
              "type_mismatch", "r_int64[2]", "must not be NA"),
    fail_case("vt.Repeated", list(r_string = c("a", NA)), "type_mismatch", "r_string[2]",
              "must not be NA"),
    fail_case("vt.Repeated", list(r_bytes = as.raw(1:3)), "type_mismatch", "r_bytes[1]",
              "must be a list of raw vectors"),
    fail_case("vt.Repeated", list(r_bytes = list(raw(), "x")), "type_mismatch", "r_bytes[2]",
              "must be a list of raw vectors"),
    fail_case("vt.Repeated", list(r_double = list(1, 2)), "type_mismatch", "r_double[1]",
              "must be numeric")
  ))
})

# -0 has the bit pattern of bit64's NA_integer64_.
test_that("NA leaves a singular field unset", {
  pool <- test_pool()
  value <- list(f_int32 = NA_integer_, f_string = NA_character_, f_bool = NA,
                f_double = NA_real_, f_int64 = structure(-0, class = "integer64"),
                opt_int32 = NA, f_enum = factor(NA, levels = "RED"), f_float = 2)
  expect_identical(pb_encode(pool, "vt.Scalars", value), pb_text("vt.Scalars", "f_float: 2"))
})

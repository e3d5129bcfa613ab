decode <- function(type, text, ...) pb_decode(test_pool_cached(), type, pb_text(type, text), ...)

test_that("every scalar type maps to its R type", {
  x <- decode("vt.Scalars", '
    f_double: 1.5 f_float: 0.25 f_int32: -5 f_int64: -7 f_uint32: 4294967295
    f_uint64: 12 f_sint32: -3 f_sint64: -4 f_fixed32: 6 f_fixed64: 8 f_sfixed32: -9
    f_sfixed64: -10 f_bool: true f_string: "h\\303\\251llo" f_bytes: "\\000\\377"
    f_enum: BLUE')
  i64 <- bit64::as.integer64
  expect_identical(x, list(
    f_double = 1.5, f_float = 0.25, f_int32 = -5L, f_int64 = i64(-7), f_uint32 = 4294967295,
    f_uint64 = i64(12), f_sint32 = -3L, f_sint64 = i64(-4), f_fixed32 = 6, f_fixed64 = i64(8),
    f_sfixed32 = -9L, f_sfixed64 = i64(-10), f_bool = TRUE, f_string = "h\u00e9llo",
    f_bytes = as.raw(c(0, 255)),
    f_enum = factor("BLUE", levels = c("RED", "BLUE", "GREEN"))))
  expect_identical(Encoding(x$f_string), "UTF-8")
})

test_that("64-bit integers follow the int64 mode, counting lost precision", {
  cases <- list(
    # text, int64 mode, expected value, warns
    list("f_int64: 9007199254740993", "double", 9007199254740992, TRUE),
    list("f_int64: 9007199254740994", "double", 9007199254740994, FALSE),
    list("f_int64: -9223372036854775808", "double", -2^63, FALSE),
    list("f_uint64: 18446744073709551615", "double", 2^64, TRUE),
    list("f_uint64: 18446744073709551615", "character", "18446744073709551615", FALSE),
    list("f_int64: -5", "character", "-5", FALSE),
    list("f_int64: -1", "integer64", structure(-1, class = "integer64"), FALSE)
  )
  for (case in cases) {
    run <- function() decode("vt.Scalars", case[[1]], int64 = case[[2]])[[1]]
    if (case[[4]]) {
      value <- value_warning(run(), "vantel_precision_loss")
    } else {
      value <- expect_silent(run())
    }
    if (case[[2]] == "integer64") {
      expect_identical(class(value), "integer64", info = case[[1]])
    } else {
      expect_identical(value, case[[3]], info = case[[1]])
    }
  }
  # integer64 keeps the bit pattern; 2^63 and above become its NA.
  bits <- function(x) readBin(writeBin(unclass(x), raw()), "integer", 2)
  expect_identical(bits(decode("vt.Scalars", "f_int64: -1", int64 = "integer64")$f_int64),
                   c(-1L, -1L))
  na64 <- value_warning(decode("vt.Scalars", "f_uint64: 18446744073709551615",
                                int64 = "integer64")$f_uint64, "vantel_precision_loss")
  expect_identical(bits(na64), c(0L, NA_integer_))
  skip_if_not_installed("bit64")
  expect_identical(as.character(decode("vt.Scalars", "f_int64: 9007199254740993",
                                       int64 = "integer64")$f_int64), "9007199254740993")
})

test_that("int32 minimum, NaN and signed zero keep R's meanings", {
  x <- value_warning(decode("vt.Scalars", "f_int32: -2147483648"), "vantel_precision_loss")
  expect_identical(x$f_int32, NA_integer_)
  nan <- decode("vt.Scalars", "f_double: nan f_float: nan")
  expect_true(is.nan(nan$f_double) && is.nan(nan$f_float))
  # -0.0 has its sign bit set, so it is not the zero value and is listed.
  expect_identical(names(decode("vt.Scalars", "f_double: -0")), "f_double")
  expect_identical(decode("vt.Scalars", "f_double: 0"), setNames(list(), character()))
})

test_that("enums follow the enums mode; unknown numbers are counted", {
  levels <- c("RED", "BLUE", "GREEN")
  expect_identical(unclass(decode("vt.Scalars", "f_enum: GREEN")$f_enum), structure(3L, levels = levels))
  expect_identical(decode("vt.Scalars", "f_enum: GREEN", enums = "integer")$f_enum, 2L)
  expect_identical(decode("vt.Scalars", "f_enum: GREEN", enums = "character")$f_enum, "GREEN")

  x <- value_warning(decode("vt.Scalars", "f_enum: 7"), "vantel_unknown_enum")
  expect_identical(x$f_enum, factor(NA, levels = levels))
  x <- value_warning(decode("vt.Scalars", "f_enum: 7", enums = "character"),
                     "vantel_unknown_enum")
  expect_identical(x$f_enum, NA_character_)
  expect_identical(expect_silent(decode("vt.Scalars", "f_enum: 7", enums = "integer"))$f_enum, 7L)

  r <- decode("vt.Repeated", "r_enum: [RED, 9, GREEN]", enums = "integer")
  expect_identical(r$r_enum, c(0L, 9L, 2L))
})

test_that("bytes come back raw or as base64", {
  cases <- list(c("", ""), c("a", "YQ=="), c("ab", "YWI="), c("abc", "YWJj"),
                c("\\377\\376\\375\\374", "//79/A=="))
  for (case in cases) {
    text <- sprintf('r_bytes: "%s"', case[[1]])
    expect_identical(decode("vt.Repeated", text, bytes = "base64")$r_bytes, case[[2]], info = text)
  }
  expect_identical(decode("vt.Repeated", 'r_bytes: "" r_bytes: "ab"')$r_bytes,
                   list(raw(0), charToRaw("ab")))
})

test_that("defaults lists zero values and empty containers, never unset presence fields", {
  x <- decode("vt.Scalars", "", defaults = TRUE)
  expect_identical(names(x), c("f_double", "f_float", "f_int32", "f_int64", "f_uint32",
                               "f_uint64", "f_sint32", "f_sint64", "f_fixed32", "f_fixed64",
                               "f_sfixed32", "f_sfixed64", "f_bool", "f_string", "f_bytes",
                               "f_enum"))
  expect_identical(x$f_string, "")
  expect_identical(x$f_bytes, raw(0))
  expect_identical(x$f_enum, factor("RED", levels = c("RED", "BLUE", "GREEN")))

  r <- decode("vt.Repeated", "", defaults = TRUE)
  expect_identical(r$r_int32, integer())
  expect_identical(r$r_enum, factor(character(), levels = c("RED", "BLUE", "GREEN")))
  expect_identical(r$r_msg, list())
  m <- decode("vt.Maps", "", defaults = TRUE)
  expect_identical(m$i32, setNames(character(), character()))

  # A proto3 optional field set to its zero value is present.
  expect_identical(decode("vt.Scalars", "opt_int32: 0"), list(opt_int32 = 0L))
  expect_identical(decode("vt.Scalars", ""), setNames(list(), character()))
})

test_that("int32 = \"double\" keeps -2^31 exact on every road, and the warning says so", {
  pool <- test_pool_cached()
  cases <- list(
    # type, protobuf text, field
    list("vt.Scalars", "f_int32: -2147483648", "f_int32"),
    list("vt.Scalars", "f_sint32: -2147483648", "f_sint32"),
    list("vt.Scalars", "f_sfixed32: -2147483648", "f_sfixed32"),
    list("vt.Repeated", "r_int32: [1, -2147483648, 2147483647]", "r_int32")
  )
  for (case in cases) {
    bytes <- pb_text(case[[1]], case[[2]])
    cnd <- expect_warning(pb_decode(pool, case[[1]], bytes), class = "vantel_precision_loss")
    expect_match(conditionMessage(cnd), "int32 = \"double\"", fixed = TRUE, info = case[[2]])
    exact <- expect_silent(pb_decode(pool, case[[1]], bytes, int32 = "double"))
    expect_identical(typeof(exact[[case[[3]]]]), "double", info = case[[2]])
    expect_true(-2^31 %in% exact[[case[[3]]]], info = case[[2]])
    # Written back, it is the same message.
    expect_identical(pb_encode(pool, case[[1]], exact), bytes, info = case[[2]])
    df <- expect_silent(pb_decode_df(pool, case[[1]], list(bytes), int32 = "double"))
    expect_identical(df[[case[[3]]]][[1]], exact[[case[[3]]]], info = case[[2]])
    stream <- pb_write_delimited(pool, case[[1]], list(bytes))
    read <- expect_silent(pb_read_delimited(pool, case[[1]], stream, int32 = "double"))
    expect_identical(read, df, info = case[[2]])
    expect_warning(pb_read_delimited(pool, case[[1]], stream), "int32 = \"double\"",
                   class = "vantel_precision_loss")
  }
  # Enum numbers as numbers follow int32 too.
  bytes <- c(as.raw(0x80), as.raw(0x01), wire_varint(2^64 - 2^31))
  expect_identical(pb_decode(pool, "vt.Scalars", bytes, enums = "integer", int32 = "double"),
                   list(f_enum = -2^31))
  # -2^63 as integer64 is its NA: the advice is the option that keeps it.
  bytes <- pb_text("vt.Scalars", "f_int64: -9223372036854775808")
  skip_if_not_installed("bit64")
  cnd <- expect_warning(pb_decode(pool, "vt.Scalars", bytes, int64 = "integer64"),
                        class = "vantel_precision_loss")
  expect_match(conditionMessage(cnd), "`int64 = \"character\"` to keep them exact", fixed = TRUE)
})

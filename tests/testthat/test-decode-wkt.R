decode <- function(type, text, ...) pb_decode(test_pool_cached(), type, pb_text(type, text), ...)
utc <- function(x) structure(x, class = c("POSIXct", "POSIXt"), tzone = "UTC")
secs <- function(x) structure(x, units = "secs", class = "difftime")

test_that("Timestamp and Duration become POSIXct and difftime", {
  # Nanoseconds round to the microsecond, with a warning.
  rounded <- function(text) value_warning(decode("vt.Wkt", text), "vantel_precision_loss")$ts
  expect_identical(rounded("ts { seconds: 1 nanos: 500 }"), utc(1))
  expect_identical(rounded("ts { seconds: 1 nanos: 1500 }"), utc(1.000002))
  expect_identical(rounded("ts { seconds: -1 nanos: 2500 }"), utc(-0.999998))
  expect_identical(decode("vt.Wkt", "dur { seconds: -3 nanos: -500000000 }")$dur, secs(-3.5))
  expect_identical(decode("vt.Wkt", "r_ts { seconds: 1 } r_ts { seconds: 2 }")$r_ts, utc(c(1, 2)))
  expect_identical(decode("vt.Wkt", "r_dur { seconds: 5 }")$r_dur, secs(5))
  expect_identical(pb_decode(test_pool_cached(), "google.protobuf.Timestamp", raw()), utc(0))
  far <- value_warning(decode("vt.Wkt", "ts { seconds: 9007199254740993 }"),
                       "vantel_precision_loss")
  expect_identical(unclass(far$ts), 9007199254740992, ignore_attr = TRUE)
})

test_that("each form of times warns for the values it cannot hold exactly", {
  skip_if_not_installed("nanotime")
  pool <- test_pool_cached()
  # The message, whether a POSIXct or difftime holds it exactly, whether a
  # nanotime or nanoduration does.
  cases <- list(
    list("ts { seconds: 1700000000 nanos: 123456000 }", TRUE, TRUE),
    list("ts { seconds: -8000000000 nanos: 999999000 }", TRUE, TRUE),
    list("ts { seconds: 1 nanos: 1 }", FALSE, TRUE),
    list("dur { seconds: -5 nanos: -1 }", FALSE, TRUE),
    list("r_ts { seconds: 1 } r_ts { seconds: 2 nanos: 7 }", FALSE, TRUE),
    list("ts { seconds: -62135596800 nanos: 123456000 }", FALSE, FALSE),
    list("ts { seconds: 253402300799 nanos: 999999000 }", FALSE, FALSE),
    list("dur { seconds: 315576000000 }", TRUE, FALSE),
    list("ts { seconds: 9223372036 nanos: 854775807 }", FALSE, TRUE),
    list("ts { seconds: 9223372036 nanos: 854775808 }", FALSE, FALSE)
  )
  for (case in cases) {
    bytes <- pb_text("vt.Wkt", case[[1]])
    for (times in c("POSIXct", "nanotime")) {
      exact <- if (times == "POSIXct") case[[2]] else case[[3]]
      label <- paste(case[[1]], times)
      if (exact) {
        expect_no_warning(value <- pb_decode(pool, "vt.Wkt", bytes, times = times), message = label)
        expect_identical(pb_encode(pool, "vt.Wkt", value), bytes, info = label)
      } else {
        advice <- if (times == "POSIXct") "times = \"nanotime\"" else "times = \"POSIXct\""
        expect_warning(pb_decode(pool, "vt.Wkt", bytes, times = times), advice, fixed = TRUE,
                       class = "vantel_precision_loss", label = label)
      }
    }
  }
  far <- pb_text("vt.Wkt", "ts { seconds: 253402300799 nanos: 999999000 }")
  expect_true(is.na(suppressWarnings(pb_decode(pool, "vt.Wkt", far, times = "nanotime"))$ts))
  expect_error(pb_decode(pool, "vt.Wkt", raw(), times = "nanoseconds"), class = "vantel_argument")
})

test_that("wrappers stand for their value", {
  x <- decode("vt.Wkt", '
    w_double { value: 1.5 } w_float { value: 2 } w_int32 { } w_uint32 { value: 7 }
    w_string { value: "s" } w_bytes { value: "\\001\\002" } w_bool { value: true }')
  expect_identical(x, list(w_double = 1.5, w_float = 2, w_int32 = 0L, w_uint32 = 7,
                           w_string = "s", w_bytes = as.raw(1:2), w_bool = TRUE))
  expect_identical(decode("vt.Wkt", 'w_bytes { value: "ab" }', bytes = "base64")$w_bytes, "YWI=")

  big <- value_warning(decode("vt.Wkt", "w_int64 { value: 9007199254740993 }", int64 = "double"),
                       "vantel_precision_loss")
  expect_identical(big$w_int64, 9007199254740992)
  x64 <- decode("vt.Wkt", "w_int64 { value: 9007199254740993 } r_int64 { value: 1 } r_int64 { }",
                int64 = "integer64")
  expect_identical(class(x64$w_int64), "integer64")
  expect_identical(class(x64$r_int64), "integer64")
  expect_identical(decode("vt.Wkt", "w_uint64 { value: 5 }", int64 = "character")$w_uint64, "5")
  expect_identical(decode("vt.Wkt", 'm_int32 { key: "b" value: { value: 2 } } m_int32 { key: "a" }')$m_int32,
                   c(a = 0L, b = 2L))
})

test_that("Any, FieldMask, Empty", {
  x <- decode("vt.Wkt", 'any { type_url: "type.googleapis.com/vt.Nested" value: "\\n\\001x" }
                         mask { paths: "a.b" paths: "c" } empty { }', bytes = "base64")
  expect_identical(x$any, list(type_url = "type.googleapis.com/vt.Nested",
                               value = as.raw(c(0x0a, 0x01, 0x78))))
  expect_identical(x$mask, c("a.b", "c"))
  expect_identical(x$empty, setNames(list(), character()))
  expect_identical(pb_decode(test_pool_cached(), "google.protobuf.FieldMask", raw()), character())
})

test_that("Struct, Value and ListValue become R's JSON-like values", {
  # The list's last Value has no kind set: null, with a warning.
  expect_warning(x <- decode("vt.Wkt", '
    st { fields { key: "b" value { number_value: 1 } }
         fields { key: "a" value { string_value: "s" } }
         fields { key: "aa" value { list_value { values { null_value: NULL_VALUE }
                                                  values { bool_value: false }
                                                  values { struct_value { } } } } } }
    val { null_value: NULL_VALUE }
    lv { values { number_value: 2 } values { string_value: "x" } values { } }'),
    "1 google.protobuf.Value message with no kind", class = "vantel_precision_loss")
  expect_identical(x$st, list(a = "s", aa = list(NULL, FALSE, setNames(list(), character())),
                              b = 1))
  expect_null(x$val)
  expect_true("val" %in% names(x))
  expect_identical(x$lv, list(2, "x", NULL))
  expect_identical(decode("vt.Wkt", "st { }")$st, setNames(list(), character()))
  expect_warning(kindless <- pb_decode(test_pool_cached(), "google.protobuf.Value", raw()),
                 class = "vantel_precision_loss")
  expect_null(kindless)
  nan <- pb_decode(test_pool_cached(), "google.protobuf.Value",
                   c(wire_tag(2, 1), writeBin(NaN, raw())))
  expect_true(is.nan(nan))
})

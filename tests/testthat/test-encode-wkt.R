# Well-known types from their R forms.

test_that("well-known types encode from their R forms as protoc writes them", {
  skip_if_not_installed("bit64")
  pool <- test_pool()
  utc <- function(x) .POSIXct(x, tz = "UTC")
  cases <- list(
    list(ts = 1.5, "ts { seconds: 1 nanos: 500000000 }"),
    list(ts = -1.5, "ts { seconds: -2 nanos: 500000000 }"),
    list(ts = 1.9999999999, "ts { seconds: 2 }"),
    list(ts = utc(1733011200.25), "ts { seconds: 1733011200 nanos: 250000000 }"),
    list(ts = bit64::as.integer64(7), "ts { seconds: 7 }"),
    list(ts = 0L, "ts { }"),
    list(ts = list(seconds = 3, nanos = 4L), "ts { seconds: 3 nanos: 4 }"),
    list(dur = -1.5, "dur { seconds: -1 nanos: -500000000 }"),
    list(dur = as.difftime(2, units = "mins"), "dur { seconds: 120 }"),
    list(dur = as.difftime(1.5, units = "weeks"), "dur { seconds: 907200 }"),
    list(r_ts = utc(c(1, 2.5)), "r_ts { seconds: 1 } r_ts { seconds: 2 nanos: 500000000 }"),
    list(r_dur = as.difftime(c(1, 3), units = "hours"), "r_dur { seconds: 3600 } r_dur { seconds: 10800 }"),
    list(w_double = 0.5, "w_double { value: 0.5 }"),
    list(w_float = 2L, "w_float { value: 2 }"),
    list(w_int64 = "-9223372036854775808", "w_int64 { value: -9223372036854775808 }"),
    list(w_uint64 = "18446744073709551615", "w_uint64 { value: 18446744073709551615 }"),
    list(w_int32 = 0L, "w_int32 { }"),
    list(w_uint32 = 4294967295, "w_uint32 { value: 4294967295 }"),
    list(w_string = "s", "w_string { value: 's' }"),
    list(w_bytes = as.raw(1:3), "w_bytes { value: '\\001\\002\\003' }"),
    list(w_bool = TRUE, "w_bool { value: true }"),
    list(w_bool = list(value = FALSE), "w_bool { }"),
    list(r_int64 = c("1", "-1"), "r_int64 { value: 1 } r_int64 { value: -1 }"),
    list(m_int32 = c(k = 3L), "m_int32 { key: 'k' value { value: 3 } }"),
    list(any = list(type_url = "type.googleapis.com/vt.Nested", value = as.raw(c(0x0a, 0x01, 0x78))),
         "any { type_url: 'type.googleapis.com/vt.Nested' value: '\\n\\001x' }"),
    list(mask = c("a.b", "c"), "mask { paths: 'a.b' paths: 'c' }"),
    list(mask = character(), "mask { }"),
    list(empty = list(), "empty { }"),
    list(val = NULL, "val { null_value: NULL_VALUE }"),
    list(val = NA_character_, "val { null_value: NULL_VALUE }"),
    list(val = NaN, "val { number_value: nan }"),
    list(val = bit64::as.integer64(5), "val { number_value: 5 }"),
    list(val = "x", "val { string_value: 'x' }"),
    list(val = factor("lvl"), "val { string_value: 'lvl' }"),
    list(val = FALSE, "val { bool_value: false }"),
    list(val = c(1, NA), "val { list_value { values { number_value: 1 } values { null_value: NULL_VALUE } } }"),
    list(val = list(), "val { list_value { } }"),
    list(val = structure(list(), names = character()), "val { struct_value { } }"),
    list(val = list(a = list(TRUE)),
         "val { struct_value { fields { key: 'a' value { list_value { values { bool_value: true } } } } } }"),
    list(st = list(k = NULL), "st { fields { key: 'k' value { null_value: NULL_VALUE } } }"),
    list(lv = list(1L, "a", NULL),
         "lv { values { number_value: 1 } values { string_value: 'a' } values { null_value: NULL_VALUE } }"),
    list(lv = c("a", "b"), "lv { values { string_value: 'a' } values { string_value: 'b' } }")
  )
  for (case in cases) {
    expect_identical(pb_encode(pool, "vt.Wkt", case[1]), pb_text("vt.Wkt", case[[2]]), info = case[[2]])
  }
  expect_identical(pb_encode(pool, "google.protobuf.Timestamp", utc(-0.5)),
                   pb_text("google.protobuf.Timestamp", "seconds: -1 nanos: 500000000"))
  expect_identical(pb_encode(pool, "google.protobuf.Value", NULL), as.raw(c(0x08, 0x00)))
  expect_identical(pb_encode(pool, "google.protobuf.BytesValue", as.raw(9)), as.raw(c(0x0a, 0x01, 0x09)))
})

test_that("bad well-known values are refused with the reason", {
  pool <- test_pool()
  utc <- function(x) .POSIXct(x, tz = "UTC")
  tm <- "type_mismatch"
  wkt <- function(field, value, detail, path = field) {
    fail_case("vt.Wkt", stats::setNames(list(value), field), tm, path, detail)
  }
  classed <- "is a classed vector a Value cannot hold; convert it to a number or a string first"
  expect_encode_failures(pool, list(
    wkt("ts", as.Date("2024-01-01"), "must be a POSIXct, a nanotime or seconds since the epoch"),
    wkt("ts", Inf, "must be finite"),
    wkt("ts", 1e19, "is outside a Timestamp's range (years 1 to 9999)"),
    # 9999-12-31T23:59:59.999999Z as the nearest double, which is 253402300800.
    wkt("ts", utc(253402300799.999999), "is outside a Timestamp's range (years 1 to 9999)"),
    wkt("ts", -62135596800.5, "is outside a Timestamp's range (years 1 to 9999)"),
    wkt("r_ts", utc(c(0, -1e11)), "is outside a Timestamp's range (years 1 to 9999)", "r_ts[2]"),
    wkt("dur", 315576000001, "is outside a Duration's range (315,576,000,000 seconds either way)"),
    wkt("dur", as.difftime(-3652501, units = "days"),
        "is outside a Duration's range (315,576,000,000 seconds either way)"),
    wkt("ts", "2024-01-01", "must be numeric"),
    wkt("ts", c(1, 2), "must have length 1"),
    wkt("dur", Sys.time(), "must be a difftime, a nanoduration or seconds"),
    wkt("dur", structure(1, units = "months", class = "difftime"),
        "is a difftime in units vantel does not know"),
    wkt("dur", -Inf, "must be finite"),
    wkt("r_ts", .POSIXct(c(1, NA), tz = "UTC"), "must not be NA", "r_ts[2]"),
    wkt("r_ts", c("a"), "must be numeric", "r_ts[1]"),
    wkt("w_string", 1, "must be a character vector"),
    wkt("w_int32", 1.5, "must be a whole number in the 32-bit signed range"),
    wkt("w_bytes", "AAE=", "must be a list of raw vectors"),
    wkt("val", as.Date("2024-01-01"), classed),
    wkt("val", c(a = 1), "is a named vector; give a Struct as a named list"),
    wkt("val", as.raw(1), "must be a list, or a logical, numeric or character vector"),
    wkt("val", list(1, list(x = as.Date("2024-01-01"))), classed, "val[2][\"x\"]"),
    wkt("val", mean, "must be a vector or a list"),
    wkt("st", list(a = 1, a = 2), "is a key given twice", "st[\"a\"]"),
    wkt("st", list(1), "must be a named list"),
    wkt("st", "x", "must be a named list"),
    wkt("lv", 1i, "must be a list, or a logical, numeric or character vector"),
    wkt("lv", list(1, 1i), "must be a list, or a logical, numeric or character vector", "lv[2]"),
    wkt("any", list("u", as.raw(1)), "must be a named list"),
    wkt("mask", list(paths = 1), "must be a character vector", "mask.paths[1]"),
    wkt("r_ts", list(NULL), "must not be NULL", "r_ts[1]"),
    wkt("r_dur", list(1, NULL), "must not be NULL", "r_dur[2]"),
    wkt("m_int32", list(k = NULL), "must not be NULL", "m_int32[\"k\"]"),
    wkt("r_int64", list(NULL), "must not be NULL", "r_int64[1]")
  ))
  for (type in c("google.protobuf.Timestamp", "google.protobuf.Duration",
                 "google.protobuf.Int32Value")) {
    expect_encode_failures(pool, list(fail_case(type, NULL, tm, "", "must not be NULL")))
  }
})

test_that("decoded times encode to the same bytes; POSIXlt is a time", {
  pool <- test_pool()
  # Nanos that a double of today's dates cannot hold exactly.
  text <- paste(sprintf("r_ts { seconds: %d nanos: %d }", 1734000000 + 0:199,
                        (0:199) * 1000 + 123456000),
                sprintf("r_dur { seconds: %d nanos: %d }", 0:199 * 86400, (0:199) * 1000 + 5000),
                collapse = " ")
  bytes <- pb_text("vt.Wkt", text)
  expect_identical(pb_encode(pool, "vt.Wkt", pb_decode(pool, "vt.Wkt", bytes)), bytes)

  ct <- as.POSIXct("2024-03-01 12:30:15.25", tz = "UTC")
  lt <- as.POSIXlt(as.POSIXct("2024-03-01 13:30:15.25", tz = "Europe/Paris"))
  expected <- pb_encode(pool, "vt.Wkt", list(ts = ct, r_ts = c(ct, ct + 1)))
  expect_identical(pb_encode(pool, "vt.Wkt", list(ts = lt, r_ts = c(lt, as.POSIXlt(ct + 1)))),
                   expected)
  expect_identical(pb_encode(pool, "google.protobuf.Timestamp", lt),
                   pb_encode(pool, "google.protobuf.Timestamp", ct))
})

test_that("nanotime and nanoduration encode to the nanosecond and decode back", {
  skip_if_not_installed("nanotime")
  pool <- test_pool()
  nt <- function(x) nanotime::nanotime(bit64::as.integer64(x))
  nd <- function(x) nanotime::as.nanoduration(bit64::as.integer64(x))
  cases <- list(
    list(ts = nt("1700000000123456789"), "ts { seconds: 1700000000 nanos: 123456789 }"),
    list(ts = nt("-1"), "ts { seconds: -1 nanos: 999999999 }"),
    list(r_ts = nt(c("1", "-1000000000")), "r_ts { nanos: 1 } r_ts { seconds: -1 }"),
    list(dur = nd("-1500000001"), "dur { seconds: -1 nanos: -500000001 }"),
    list(r_dur = nd(c("5", "86400000000000")), "r_dur { nanos: 5 } r_dur { seconds: 86400 }")
  )
  for (case in cases) {
    bytes <- pb_text("vt.Wkt", case[[2]])
    expect_identical(pb_encode(pool, "vt.Wkt", case[1]), bytes, info = case[[2]])
    expect_identical(pb_decode(pool, "vt.Wkt", bytes, times = "nanotime"), case[1], info = case[[2]])
  }
  not_time <- "must be a number, not a date or time"
  expect_encode_failures(pool, list(
    fail_case("vt.Wkt", list(ts = nd(1)), "type_mismatch", "ts",
              "must be a POSIXct, a nanotime or seconds since the epoch"),
    fail_case("vt.Wkt", list(dur = nt(1)), "type_mismatch", "dur",
              "must be a difftime, a nanoduration or seconds"),
    fail_case("vt.Wkt", list(r_ts = nt(c("1", NA))), "type_mismatch", "r_ts[2]", "must not be NA"),
    fail_case("vt.Wkt", list(val = nt(1)), "type_mismatch", "val",
              "is a classed vector a Value cannot hold; convert it to a number or a string first"),
    fail_case("vt.Scalars", list(f_int64 = nt(1)), "type_mismatch", "f_int64", not_time),
    fail_case("vt.Scalars", list(f_double = nd(1)), "type_mismatch", "f_double", not_time)
  ))
})

test_that("a BytesValue entry takes one raw vector; repeated ones need a list", {
  pool <- encode_pool()
  value <- list(one = as.raw(1:2), many = list(as.raw(1), raw()), keyed = list(k = as.raw(7)))
  back <- pb_decode(pool, "vte.BytesWrappers", pb_encode(pool, "vte.BytesWrappers", value))
  expect_identical(back, value)
  expect_encode_failures(pool, list(
    fail_case("vte.BytesWrappers", list(many = as.raw(1:3)), "type_mismatch", "many",
              "must be a list of raw vectors"),
    fail_case("vte.BytesWrappers", list(keyed = c(a = as.raw(1), b = as.raw(2))), "type_mismatch",
              "keyed[\"a\"]", "must be a list of raw vectors"),
    fail_case("vte.BytesWrappers", list(many = list(as.raw(1), "x")), "type_mismatch", "many[2]",
              "must be a list of raw vectors")
  ))
})

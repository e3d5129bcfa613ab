# Data frames back into messages: pb_encode_df() and pb_write_delimited()
# of a data frame.

# Messages of every column shape the readers give: scalars of each kind,
# repeated scalars and messages, maps, the well-known types, oneofs (with a
# member holding its zero value or an empty message), proto2 presence,
# groups and extensions, and types that nest into themselves.
round_trip_cases <- function(pool) {
  enc <- function(type, value) pb_encode(pool, type, value)
  list(
    vt.Scalars = list(
      enc("vt.Scalars", list(f_double = 1.5, f_float = -2.25, f_int32 = -7L, f_int64 = "-9007199254740992",
                             f_uint32 = 4294967295, f_uint64 = "9007199254740992",
                             f_sint32 = -1L, f_sint64 = "-5", f_fixed32 = 1, f_fixed64 = "2",
                             f_sfixed32 = -3L, f_sfixed64 = "-4", f_bool = TRUE, f_string = "x\u00e9",
                             f_bytes = as.raw(0:3), f_enum = "BLUE", opt_int32 = 0L, opt_string = "")),
      raw(), enc("vt.Scalars", list(f_double = NaN, f_bool = FALSE))),
    vt.Repeated = list(
      enc("vt.Repeated", list(r_int32 = 1:3, r_int64 = c("1", "-2"), r_bytes = list(as.raw(1), raw()),
                              r_enum = c("BLUE", "RED"), r_string = c("a", ""),
                              r_msg = list(list(f_int32 = 4L), list()))),
      raw()),
    vt.Maps = list(
      enc("vt.Maps", list(i32 = c(`1` = "a", `-2` = "b"), i64 = c(`5` = 6), flags = c(true = "t"),
                          msgs = list(k = list(name = "n"), e = list()), colors = c(a = "BLUE"),
                          blobs = list(b = as.raw(9)),
                          times = list(a = as.POSIXct("2024-01-01", tz = "UTC")))),
      raw()),
    vt.Oneofs = list(
      enc("vt.Oneofs", list(b = "x", opt2 = 3L)), raw(), enc("vt.Oneofs", list(a = 0L)),
      enc("vt.Oneofs", list(c = list())), enc("vt.Oneofs", list(c = list(name = "q"), opt = ""))),
    vt.Wkt = list(
      enc("vt.Wkt", list(ts = as.POSIXct("2024-01-01 10:00:00.5", tz = "UTC"), dur = -1.5,
                         w_int64 = 5, w_bytes = as.raw(1), w_string = "", w_bool = FALSE,
                         any = list(type_url = "type.googleapis.com/vt.Scalars",
                                    value = enc("vt.Scalars", list(f_int32 = 1L))),
                         mask = c("a", "b.c"), st = list(a = 1, b = list("x", TRUE)),
                         val = list(1, "a"), lv = list(1, NULL), empty = list(),
                         r_dur = c(1, 2), r_ts = .POSIXct(c(0, 1e9), tz = "UTC"),
                         r_int64 = c(1, -1), m_int32 = c(a = 1L, b = 0L))),
      raw()),
    vtf.Group = list(
      enc("vtf.Group", list(label = "g", lead = list(id = 1, at = .POSIXct(0, tz = "UTC")),
                            members = list(list(id = 2), list()), totals = c(a = 1, b = 0),
                            codes = 1:2, parent = list(label = "p", parent = list(label = "pp")))),
      raw(), enc("vtf.Group", list(lead = list()))),
    vt.Nested = list(
      enc("vt.Nested", list(name = "a", child = list(name = "b", child = list()),
                            scalars = list(f_int32 = 1L), children = list(list(name = "c1"), list()))),
      raw()),
    vt2.Legacy = list(
      enc("vt2.Legacy", list(id = 1L, name = "x", data = as.raw(255), closed = "TWO", with_default = 42L,
                             grp = list(x = 3L), child = list(id = 2L), packed = 1:3,
                             `[vt2ext.tag]` = "t", `[vt2ext.more]` = list(id = 5L),
                             `[vt2ext.nums]` = 1:2, labels = c(a = "b"))),
      enc("vt2.Legacy", list(id = 0L, grp = list(x = 0L)))),
    vtf.HasEmpty = list(enc("vtf.HasEmpty", list(one = list(), many = list(list(), list()))), raw())
  )
}

test_that("messages read with defaults = TRUE are written back byte for byte, under every option", {
  pool <- frame_pool()
  cases <- round_trip_cases(pool)
  options <- list(list(), list(int64 = "character", enums = "character"),
                  list(int64 = "integer64", enums = "integer", int32 = "double"),
                  list(times = "nanotime", bytes = "base64"))
  for (type in names(cases)) {
    for (opts in options) {
      if (identical(opts$int64, "integer64") && !requireNamespace("bit64", quietly = TRUE)) next
      if (identical(opts$times, "nanotime") && !requireNamespace("nanotime", quietly = TRUE)) next
      label <- paste(type, paste(unlist(opts), collapse = " "))
      decode <- function(x) do.call(pb_decode_df, c(list(pool, type, x, defaults = TRUE), opts))
      df <- decode(cases[[type]])
      back <- pb_encode_df(pool, type, df, bytes = if (is.null(opts$bytes)) "raw" else opts$bytes)
      expect_identical(back, cases[[type]], info = label)
      expect_identical(decode(back), df, info = label)
    }
  }
})

test_that("a stream written by another runtime comes back through the data frame unchanged", {
  skip_if_no_protoc()
  pool <- frame_pool()
  people <- c('label: "a" lead { id: 1 score: 0.5 name: "x" color: BLUE flag: true at { seconds: 5 nanos: 1000 } }',
              'label: "" members { id: 2 } members { maybe: 0 } totals { key: "k" value: 3 } codes: [1, 0, -1]',
              '', 'parent { label: "p" parent { lead { } } }')
  messages <- lapply(people, function(text) pb_text("vtf.Group", text, fixture_desc(frame_files)))
  stream <- frame_stream(messages)
  path <- temp_path(".bin")
  df <- pb_read_delimited(pool, "vtf.Group", stream, defaults = TRUE, threads = 1)
  pb_write_delimited(pool, "vtf.Group", df, path)
  expect_identical(readBin(path, "raw", file.size(path) + 1), stream)
  expect_identical(pb_read_delimited(pool, "vtf.Group", path, defaults = TRUE, threads = 1), df)
  # Without defaults, zeros and empty text are left out: the messages mean the same.
  plain <- pb_read_delimited(pool, "vtf.Group", stream)
  expect_identical(pb_read_delimited(pool, "vtf.Group", pb_write_delimited(pool, "vtf.Group", plain)),
                   plain)
})

test_that("times read as nanotime come back to the nanosecond from every reader", {
  skip_if_not_installed("nanotime")
  pool <- frame_pool()
  desc <- fixture_desc(frame_files)
  rows <- c("id: 1 at { seconds: 1700000000 nanos: 123456789 }", "id: 2",
            "id: 3 at { seconds: -1 nanos: 999999999 }", "id: 4 at { }")
  stream <- frame_stream(lapply(rows, function(text) pb_text("vtf.Row", text, desc)))
  reads <- list(
    direct = function(...) pb_read_delimited(pool, "vtf.Row", stream, threads = 1, ...),
    threads = function(...) pb_read_delimited(pool, "vtf.Row", stream, threads = 2, chunk_rows = 1, ...),
    upb = function(...) pb_decode_df(pool, "vtf.Row", lapply(rows, pb_text, type = "vtf.Row", desc = desc), ...)
  )
  for (road in names(reads)) {
    df <- reads[[road]](times = "nanotime", defaults = TRUE)
    expect_true(isS4(df$at), label = road)
    expect_identical(format(df$at), c("2023-11-14T22:13:20.123456789+00:00", NA,
                                      "1969-12-31T23:59:59.999999999+00:00",
                                      "1970-01-01T00:00:00.000000000+00:00"), info = road)
    expect_identical(pb_write_delimited(pool, "vtf.Row", df), stream, info = road)
    # As POSIXct the nanoseconds are lost, and the read says so.
    expect_warning(reads[[road]](), "2 times lost precision", class = "vantel_precision_loss")
  }
  # Well-known types inside lists and nested frames.
  wkt <- pb_text("vt.Wkt", "dur { seconds: -1 nanos: -1 } r_ts { nanos: 1 } r_dur { seconds: 2 nanos: 3 }")
  df <- pb_decode_df(pool, "vt.Wkt", list(wkt, raw()), times = "nanotime", defaults = TRUE)
  expect_identical(pb_encode_df(pool, "vt.Wkt", df), list(wkt, raw()))
  expect_identical(pb_bind_frames(list(df[1, ], df[2, ])), df)
})

test_that("a POSIXlt column is the times it stands for, at any depth", {
  pool <- frame_pool()
  at <- .POSIXct(c(1.5, NA, 1e9), tz = "UTC")
  ct <- data.frame(id = 1:3)
  ct$at <- at
  lt <- ct
  lt$at <- as.POSIXlt(at, tz = "Europe/Paris")
  expect_identical(pb_encode_df(pool, "vtf.Row", lt), pb_encode_df(pool, "vtf.Row", ct))
  group <- data.frame(label = c("a", "b", "c"))
  group$lead <- lt
  group$members <- list(lt[1, ], NULL, lt)
  expected <- group
  expected$lead <- ct
  expected$members <- list(ct[1, ], NULL, ct)
  expect_identical(pb_write_delimited(pool, "vtf.Group", group),
                   pb_write_delimited(pool, "vtf.Group", expected))
})

test_that("columns may be few, in any order, and NA or NULL leaves a field unset", {
  pool <- frame_pool()
  df <- data.frame(count = c(3L, NA), color = factor(c(NA, "GREEN")), id = c("7", NA), flag = c(NA, FALSE))
  df$at <- .POSIXct(c(NA, 86400.25), tz = "UTC")
  expected <- list(pb_encode(pool, "vtf.Row", list(id = 7, count = 3L)),
                   pb_encode(pool, "vtf.Row", list(color = "GREEN", flag = FALSE,
                                                   at = .POSIXct(86400.25, tz = "UTC"))))
  expect_identical(pb_encode_df(pool, "vtf.Row", df), expected)
  group <- data.frame(label = c("a", "b"))
  group$members <- list(NULL, data.frame(id = 1:2))
  group$codes <- list(1:2, NULL)
  group$lead <- data.frame(id = c(NA, 5), name = c(NA, "x"))
  expect_identical(pb_encode_df(pool, "vtf.Group", group),
                   list(pb_encode(pool, "vtf.Group", list(label = "a", codes = 1:2)),
                        pb_encode(pool, "vtf.Group", list(label = "b", members = list(list(id = 1), list(id = 2)),
                                                          lead = list(id = 5, name = "x")))))
  expect_identical(pb_encode_df(pool, "vtf.Row", df[0, ]), list())
  expect_identical(pb_write_delimited(pool, "vtf.Row", df[0, ]), raw())
  expect_identical(pb_encode_df(pool, "vtf.Row", data.frame(id = 1, note = "x"), ignore_unknown = TRUE),
                   list(pb_encode(pool, "vtf.Row", list(id = 1))))
})

test_that("a value that can't be encoded names its row and the element in it", {
  pool <- frame_pool()
  wide <- data.frame(id = c(rep("1", 1206), "x"))
  members <- data.frame(label = "g")
  members$members <- list(data.frame(id = c(1, 2), count = c(1, 2.5)))
  legacy <- data.frame(id = 1L)
  legacy$child <- data.frame(name = "no id")
  parent <- data.frame(label = "a")
  parent$parent <- list(data.frame(label = c("x", "y")))
  far_future <- data.frame(id = 1:3)
  # 9999-12-31T23:59:59.999999Z as a double is 253402300800: year 10000.
  far_future$at <- .POSIXct(c(0, NA, 253402300799.999999), tz = "UTC")
  cases <- list(
    list("vtf.Row", wide, "type_mismatch", 1207, "id",
         "Can't encode row 1,207, `id`: must be a decimal integer in the 64-bit signed range."),
    list("vtf.Group", members, "type_mismatch", 1, "members[2].count",
         "Can't encode row 1, `members[2].count`: must be a whole number in the 32-bit signed range."),
    list("vt2.Legacy", legacy, "missing_required", 1, "child.id",
         "Can't encode row 1, `child.id`: is a required field that is not set."),
    list("vtf.Group", parent, "type_mismatch", 1, "parent",
         "Can't encode row 1, `parent`: must be a data frame of one row, or NULL."),
    list("vt.Oneofs", data.frame(a = 1L, b = "x"), "type_mismatch", 1, "b",
         "Can't encode row 1, `b`: is a second member of a oneof given a value."),
    list("vt.Oneofs", data.frame(a = c(NA, 1L), choice_case = c("a", "b")), "type_mismatch", 2,
         "choice_case", "Can't encode row 2, `choice_case`: names a member other than the one given a value."),
    list("vt.Oneofs", data.frame(choice_case = "d"), "type_mismatch", 1, "choice_case",
         "Can't encode row 1, `choice_case`: names no member of the oneof."),
    list("vtf.Row", data.frame(id = 1, note = "x"), "unknown_field", NA, "note",
         "Can't encode column `note`: is not a field of the message type."),
    list("vtf.Group", data.frame(codes = 1:2), "type_mismatch", NA, "codes",
         "Can't encode column `codes`: must be a list column, holding each row's values."),
    list("vtf.Group", data.frame(lead = 1:2), "type_mismatch", NA, "lead",
         "Can't encode column `lead`: must be a data frame or a list column of messages."),
    list("vtf.Row", data.frame(name = I(list("a"))), "type_mismatch", NA, "name",
         "Can't encode column `name`: must be an atomic column, a value per row."),
    list("vtf.Row", far_future, "type_mismatch", 3, "at",
         "Can't encode row 3, `at`: is outside a Timestamp's range (years 1 to 9999)."),
    list("vt.Scalars", data.frame(f_float = c(1, -1e39)), "type_mismatch", 2, "f_float",
         "Can't encode row 2, `f_float`: must be a number within the float range (about 3.4e38)."),
    list("vt.Scalars", data.frame(f_bytes = "AAE="), "type_mismatch", NA, "f_bytes",
         "Can't encode column `f_bytes`: must be a list column of raw vectors.")
  )
  for (case in cases) {
    names(case) <- c("type", "df", "error", "row", "path", "message")
    cnd <- tryCatch(pb_encode_df(pool, case$type, case$df), vantel_error = function(e) e)
    expect_s3_class(cnd, paste0("vantel_", case$error))
    expect_identical(cnd$row, as.numeric(case$row), info = case$message)
    expect_identical(cnd$path, case$path, info = case$message)
    expect_identical(substr(conditionMessage(cnd), 1, nchar(case$message)), case$message)
  }
  # The stream writer refuses the same way and writes nothing.
  path <- temp_path(".bin")
  writeBin(as.raw(1:3), path)
  expect_error(pb_write_delimited(pool, "vtf.Row", wide, path), class = "vantel_type_mismatch")
  expect_identical(readBin(path, "raw", 10), as.raw(1:3))
  expect_error(pb_encode_df(pool, "vtf.Row", list(id = 1)), class = "vantel_argument")
  expect_error(pb_encode_df(pool, "no.Such", data.frame(id = 1)), class = "vantel_unknown_type")
})

test_that("frames nested beyond the limit or the C stack are refused, not followed", {
  pool <- frame_pool()
  df <- data.frame(label = "leaf")
  for (i in 1:1100) {
    outer <- data.frame(label = "x")
    outer$parent <- list(df)
    df <- outer
  }
  expect_error(pb_encode_df(pool, "vtf.Group", df), class = "vantel_max_depth")
})

test_that("the encoder keeps its objects through the collector", {
  pool <- frame_pool()
  cases <- round_trip_cases(pool)[c("vtf.Group", "vt.Wkt")]
  for (type in names(cases)) {
    df <- pb_decode_df(pool, type, cases[[type]], defaults = TRUE)
    gctorture(TRUE)
    back <- pb_encode_df(pool, type, df)
    stream <- pb_write_delimited(pool, type, df)
    gctorture(FALSE)
    expect_identical(back, cases[[type]])
    expect_identical(stream, frame_stream(cases[[type]]))
  }
  # POSIXlt columns made into POSIXct mid-call, and bytes from base64 text.
  group <- data.frame(label = c("a", "b"))
  group$lead <- data.frame(id = 1:2)
  group$lead$at <- as.POSIXlt(.POSIXct(c(1.5, 2), tz = "UTC"))
  group$members <- list(group$lead, NULL)
  bytes <- data.frame(f_bytes = c("AAE=", NA))
  expected <- list(pb_encode_df(pool, "vtf.Group", group),
                   pb_encode_df(pool, "vt.Scalars", bytes, bytes = "base64"))
  gctorture(TRUE)
  back <- list(pb_encode_df(pool, "vtf.Group", group),
               pb_encode_df(pool, "vt.Scalars", bytes, bytes = "base64"))
  gctorture(FALSE)
  expect_identical(back, expected)
})

test_that("bytes read as base64 text are written back from it", {
  pool <- frame_pool()
  df <- data.frame(f_bytes = c("AP8B", "", NA, "AAE", "AAE="))
  expected <- lapply(list(as.raw(c(0, 255, 1)), raw(), NULL, as.raw(0:1), as.raw(0:1)), function(b) {
    pb_encode(pool, "vt.Scalars", if (is.null(b)) list() else list(f_bytes = b))
  })
  expect_identical(pb_encode_df(pool, "vt.Scalars", df, bytes = "base64"), expected)
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_bytes = "AP8B"), bytes = "base64"),
                   expected[[1]])
  # BytesValue: singular, repeated (a character vector per cell) and map values.
  wrappers <- encode_pool()
  bytes <- pb_encode(wrappers, "vte.BytesWrappers",
                     list(one = as.raw(1), many = list(as.raw(1:2), raw()), keyed = list(k = as.raw(3))))
  df <- pb_decode_df(wrappers, "vte.BytesWrappers", list(bytes, raw()), bytes = "base64")
  expect_identical(pb_encode_df(wrappers, "vte.BytesWrappers", df, bytes = "base64"), list(bytes, raw()))
  # Text that is not base64, or that two texts would give (bits left over).
  for (text in c("AP8B!", "A", "AA=E", "AAF=", "=AAA")) {
    cnd <- tryCatch(pb_encode_df(pool, "vt.Scalars", data.frame(f_bytes = c("", text)), bytes = "base64"),
                    vantel_type_mismatch = function(e) e)
    expect_identical(conditionMessage(cnd), "Can't encode row 2, `f_bytes`: must be base64 text.",
                     info = text)
  }
})

test_that("pb_write_delimited takes the encode options its errors advise", {
  pool <- frame_pool()
  unset <- data.frame(name = "no id")
  cnd <- tryCatch(pb_write_delimited(pool, "vt2.Legacy", unset), vantel_error = function(e) e)
  expect_match(conditionMessage(cnd), "`check_required = FALSE`", fixed = TRUE)
  expect_identical(pb_write_delimited(pool, "vt2.Legacy", unset, check_required = FALSE),
                   frame_stream(pb_encode_df(pool, "vt2.Legacy", unset, check_required = FALSE)))
  expect_identical(pb_write_delimited(pool, "vt2.Legacy", list(list(name = "no id")), check_required = FALSE),
                   frame_stream(pb_encode_df(pool, "vt2.Legacy", unset, check_required = FALSE)))

  extra <- data.frame(id = 1, note = "x")
  cnd <- tryCatch(pb_write_delimited(pool, "vtf.Row", extra), vantel_error = function(e) e)
  expect_match(conditionMessage(cnd), "`ignore_unknown = TRUE`", fixed = TRUE)
  row <- frame_stream(list(pb_encode(pool, "vtf.Row", list(id = 1))))
  expect_identical(pb_write_delimited(pool, "vtf.Row", extra, ignore_unknown = TRUE), row)
  expect_identical(pb_write_delimited(pool, "vtf.Row", list(list(id = 1, note = "x")), ignore_unknown = TRUE),
                   row)
  expect_identical(pb_write_delimited(pool, "vt.Scalars", list(list(f_bytes = "AAE=")), bytes = "base64"),
                   frame_stream(list(pb_encode(pool, "vt.Scalars", list(f_bytes = as.raw(0:1))))))
  expect_identical(pb_write_delimited(pool, "vtf.Row", extra[1], deterministic = FALSE), row)
  expect_error(pb_write_delimited(pool, "vtf.Row", extra[1], bytes = "hex"), class = "vantel_argument")
})

# Rows of vtf.Group with a nested lead of every kind the direct writer
# takes: absent rows, empty messages (.present), NA cells, text to
# translate, zeros, times; n rows span several batches.
direct_frame <- function(n = 6000) {
  i <- seq_len(n)
  lead <- data.frame(id = i * 1e6, score = c(-0, NaN, 1 / 3, -Inf)[i %% 4 + 1],
                     name = ifelse(i %% 7 == 0, NA, paste0("n\u00e9", i)),
                     color = factor(c("RED", "GREEN", "BLUE")[i %% 3 + 1]),
                     flag = i %% 2 == 0, count = ifelse(i %% 5 == 0, NA, i - 3L),
                     maybe = ifelse(i %% 4 == 0, 0L, NA),
                     at = .POSIXct(1.7e9 + i / 8 - (i %% 9 == 0) * 2e9, tz = "UTC"))
  lead[i %% 11 == 0, ] <- NA
  lead$.present <- i %% 22 == 0
  df <- data.frame(label = ifelse(i %% 13 == 0, "", paste("g", i)))
  df$lead <- lead
  df
}

test_that("the direct writer takes frames of numbers, text, enums, times and nested rows", {
  pool <- frame_pool()
  df <- direct_frame()
  latin <- df
  latin$label <- iconv(paste0(latin$label, "\u00e9"), "UTF-8", "latin1")
  old <- options(vantel.direct_writer = "always")
  on.exit(options(old))
  # (The helper writes each frame upb's way too, and on threads.)
  stream <- pb_write_delimited(pool, "vtf.Group", df, threads = 3)
  back <- pb_read_delimited(pool, "vtf.Group", stream, fields = c("label", "lead"))
  expect_identical(back$label, df$label)
  expect_identical(back$lead$id, bit64::as.integer64(df$lead$id))
  # Absent rows read NA; empty messages (.present) read their zeros.
  expect_identical(is.na(back$lead$id), is.na(df$lead$id) & !df$lead$.present)
  messages <- pb_encode_df(pool, "vtf.Group", latin, threads = 2)
  expect_identical(pb_decode_df(pool, "vtf.Group", messages, fields = "label")$label,
                   enc2utf8(latin$label))
  # Frames with columns it does not take (here a message as a list) go
  # upb's way whole.
  options(vantel.direct_writer = "always")
  df$parent <- rep(list(list(label = "p")), nrow(df))
  expect_error(vantel::pb_encode_df(pool, "vtf.Group", df), class = "vantel_internal_error")
})

test_that("a bad cell fails with upb's error, row and path, the first in row order on any thread", {
  pool <- frame_pool()
  rows <- direct_frame()$lead
  rows$.present <- NULL
  bad <- function(column, value, at = 4100) {
    df <- rows
    df[[column]][at] <- value
    df
  }
  bad_factor <- rows
  levels(bad_factor$color)[2] <- "PURPLE"
  # 64-bit integers and enums as text.
  text <- rows
  text$id <- ifelse(is.na(rows$id), NA, sprintf("%.0f", rows$id))
  text$color <- as.character(rows$color)
  cases <- list(
    list(bad("count", 2^31), 4100, "count", "must be a whole number in the 32-bit signed range"),
    list(bad("id", 0.5), 4100, "id", "must be a whole number in the 64-bit signed range"),
    list(within(text, id[c(2500, 4100)] <- c("-3", "12x")), 4100, "id",
         "must be a decimal integer in the 64-bit signed range"),
    list(within(text, color[4100] <- "PURPLE"), 4100, "color",
         "is not the name of a value of the enum"),
    list(bad_factor, as.numeric(which(rows$color == "GREEN")[1]), "color",
         "has a level that is not a value of the enum"),
    list(bad("name", rawToChar(as.raw(0xff))), 4100, "name", "must be valid UTF-8"),
    list(bad("at", .POSIXct(-1e12, tz = "UTC")), 4100, "at",
         "is outside a Timestamp's range (years 1 to 9999)"),
    list(within(rows, count[c(5999, 2100)] <- c(1.5, 3e9)), 2100, "count",
         "must be a whole number in the 32-bit signed range"))
  task_count <- function() length(dir("/proc/self/task"))
  tasks <- task_count()
  for (case in cases) {
    err <- expect_error(pb_encode_df(pool, "vtf.Row", case[[1]], threads = 4),
                        class = "vantel_type_mismatch")
    expect_identical(list(err$row, err$path, err$detail), list(case[[2]], case[[3]], case[[4]]))
  }
  # No worker outlives the failing write.
  expect_identical(task_count(), tasks)
  nested <- data.frame(label = rep("g", nrow(rows)))
  nested$lead <- bad("count", -2^31 - 1, 3000)
  err <- expect_error(pb_write_delimited(pool, "vtf.Group", nested, threads = 3),
                      class = "vantel_type_mismatch")
  expect_identical(list(err$row, err$path), list(3000, "lead.count"))

  oneofs <- data.frame(a = c(1L, NA, 3L), b = c(NA, "x", "y"), opt = c("", NA, "z"))
  err <- expect_error(pb_encode_df(pool, "vt.Oneofs", oneofs), class = "vantel_type_mismatch")
  expect_identical(list(err$row, err$path), list(3, "b"))
  legacy <- data.frame(id = c(1L, NA), name = c("a", "b"))
  err <- expect_error(pb_encode_df(pool, "vt2.Legacy", legacy), class = "vantel_missing_required")
  expect_identical(list(err$row, err$path), list(2, "id"))
  expect_length(pb_encode_df(pool, "vt2.Legacy", legacy, check_required = FALSE), 2)
})

# Rows with list columns of every kind the direct writer takes: repeated
# numbers, text, enums and 64-bit integers from the column kinds the
# readers give (a cell's kind may differ from the next one's), data frames
# of sub-messages and named vectors of map entries; NULL and empty cells.
# n rows span several batches.
list_frames <- function(n = 5000) {
  i <- seq_len(n)
  cells <- function(f) lapply(i, f)
  repeated <- list2DF(list(
    r_double = cells(function(k) c(k / 3, -0, Inf)[seq_len(k %% 4)]),
    r_float = cells(function(k) if (k %% 5 == 0) NULL else c(k, 0.1)),
    r_int32 = cells(function(k) c(k, -k, 0L)),
    r_int64 = cells(function(k) switch(k %% 3 + 1, bit64::as.integer64(c(k, -2^40)), c(k * 1e6, -1),
                                       c("9007199254740993", "-5"))),
    r_uint32 = cells(function(k) c(k, 4294967295)),
    r_uint64 = cells(function(k) if (k %% 2) "18446744073709551615" else bit64::as.integer64(k)),
    r_bool = cells(function(k) c(TRUE, FALSE)[seq_len(k %% 3)]),
    r_string = cells(function(k) if (k %% 7 == 0) iconv(paste0("\u00e9", k), "UTF-8", "latin1")
                                 else c(paste0("s", k), "")),
    r_enum = cells(function(k) switch(k %% 3 + 1, factor(c("BLUE", "RED")), c(5L, 0L, 2L), "GREEN")),
    r_msg = cells(function(k) if (k %% 6 == 0) NULL
                              else data.frame(f_int32 = seq_len(k %% 3), f_string = rep("x", k %% 3)))))
  maps <- list2DF(list(
    i32 = cells(function(k) setNames(c("x", "y", "z"), c(k + 10, k, -k))),
    i64 = cells(function(k) setNames(bit64::as.integer64(c(k, 0)), c("-5", k))),
    u32 = cells(function(k) setNames(c(0.5, 0), c("4294967295", "0"))),
    u64 = cells(function(k) setNames(c(TRUE, FALSE), c("18446744073709551615", k))),
    flags = cells(function(k) c(true = "t", false = "")),
    colors = cells(function(k) if (k %% 2) c(b = 5L, a = 0L, ab = 2L)
                               else setNames(factor(c("GREEN", "RED")), c("", "a"))),
    signed = cells(function(k) setNames(c(-1, 2, k), c("-9", "9", -k - 10)))))
  list(repeated = repeated, maps = maps)
}

# Text inside cells is bound batch by batch and checked by the thread that
# writes it: bytes marked UTF-8 that are not, in a cell's frame and in a
# map's key, in the third batch.
test_that("bad text inside cells fails with its row and path on any thread", {
  pool <- frame_pool()
  frames <- list_frames(5000)
  not_utf8 <- rawToChar(as.raw(c(0x61, 0xc3, 0x28)))
  Encoding(not_utf8) <- "UTF-8"
  frames$repeated$r_msg[[4500]] <- data.frame(f_int32 = 1:2, f_string = c("x", not_utf8))
  names(frames$maps$colors[[4600]])[2] <- not_utf8
  cases <- list(
    list("vt.Repeated", frames$repeated, 4500, "r_msg[2].f_string", "must be valid UTF-8"),
    list("vt.Maps", frames$maps, 4600, "colors", "has a name that is not valid UTF-8"))
  for (case in cases) {
    err <- expect_error(pb_write_delimited(pool, case[[1]], case[[2]], threads = 3),
                        class = "vantel_type_mismatch")
    expect_identical(list(err$row, err$detail), list(case[[3]], case[[5]]))
    expect_match(err$path, case[[4]], fixed = TRUE)
  }
})

test_that("the direct writer takes repeated fields, repeated messages and maps", {
  pool <- frame_pool()
  frames <- list_frames()
  old <- options(vantel.direct_writer = "always")
  on.exit(options(old))
  # (The helper writes each frame upb's way too, and on threads.)
  stream <- pb_write_delimited(pool, "vt.Repeated", frames$repeated, threads = 2)
  back <- pb_read_delimited(pool, "vt.Repeated", stream, int64 = "character")
  expect_identical(back$r_int64[1:3], list(c("1000000", "-1"), c("9007199254740993", "-5"),
                                            c("3", "-1099511627776")))
  expect_identical(back$r_msg[[2]]$f_int32, 1:2)
  maps <- pb_encode_df(pool, "vt.Maps", frames$maps, threads = 3)
  # Keys in upb's order: numbers by value, strings bytewise with a prefix first.
  expect_identical(names(pb_decode(pool, "vt.Maps", maps[[1]])$colors), c("a", "ab", "b"))
  expect_identical(maps[[2]], pb_text("vt.Maps", paste(
    'i32 { key: -2 value: "z" } i32 { key: 2 value: "y" } i32 { key: 12 value: "x" }',
    'i64 { key: -5 value: 2 } i64 { key: 2 value: 0 }',
    'u32 { key: 0 value: 0 } u32 { key: 4294967295 value: 0.5 }',
    'u64 { key: 2 value: false } u64 { key: 18446744073709551615 value: true }',
    'flags { key: false value: "" } flags { key: true value: "t" }',
    'colors { key: "" value: GREEN } colors { key: "a" value: RED }',
    'signed { key: -12 value: 2 } signed { key: -9 value: -1 } signed { key: 9 value: 2 }')))

  # proto2: unpacked numbers a tag each, a packed field, a closed enum.
  i <- 1:3000
  unpacked <- list2DF(list(ints = lapply(i, function(k) c(k, -1L)), longs = lapply(i, function(k) -k),
                           reals = lapply(i, function(k) c(0, k)), fixed = lapply(i, function(k) k),
                           wides = lapply(i, function(k) factor("W_ONE")),
                           flags = lapply(i, function(k) c(FALSE, TRUE)),
                           packed_longs = lapply(i, function(k) c(k, 0)),
                           texts = lapply(i, function(k) c("", "a"))))
  expect_identical(pb_encode_df(pool, "vtf2.Unpacked", unpacked[1, ])[[1]], pb_text(
    "vtf2.Unpacked", paste("ints: 1 ints: -1 longs: -1 reals: 0 reals: 1 fixed: 1 wides: W_ONE",
                           "flags: false flags: true packed_longs: [1, 0] texts: '' texts: 'a'"),
    desc = fixture_desc(frame_files)))
  pb_encode_df(pool, "vtf2.Unpacked", unpacked, threads = 2)

  # Lists inside the rows of repeated messages and of nested frames; a cell
  # whose frame differs from the first one's (other kinds, another order, a
  # list that only looks like a frame) takes upb's way for its row alone; a
  # frame of another class that is still a data frame does not.
  items <- lapply(i, function(k) {
    if (k %% 10 == 0) return(NULL)
    cell <- data.frame(id = c(k, -k), name = c("a", NA))
    cell$packed <- list(1:3, integer(0))
    cell$labels <- list(c(b = "1", a = "2"), NULL)
    if (k %% 9 == 0) cell <- rev(cell)
    if (k %% 8 == 0) cell$id <- as.numeric(cell$id) + 0.0
    if (k %% 11 == 0) class(cell) <- c("tbl_df", "tbl", "data.frame")
    cell
  })
  holders <- list2DF(list(items = items))
  holders$legacy <- data.frame(id = i)
  holders$legacy$names <- lapply(i, function(k) c("n", k))
  holders$legacy$labels <- lapply(i, function(k) c(k = "v"))
  stream <- pb_write_delimited(pool, "vt2.Holder", holders, threads = 3)
  back <- pb_read_delimited(pool, "vt2.Holder", stream)
  expect_identical(back$items[[9]]$packed, list(1:3, integer(0)))
  expect_identical(back$legacy$labels[[4]], c(k = "v"))
  holders$items[[13]] <- unclass(holders$items[[13]])
  expect_error(pb_write_delimited(pool, "vt2.Holder", holders, threads = 3),
               "row 13, `items\\[1\\]`: must be a list", class = "vantel_type_mismatch")

  # The people of the benchmarks: phones as frames, a map of tags.
  people_pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
  people <- data.frame(name = paste("p", i), id = i)
  people$phones <- lapply(i, function(k) data.frame(number = c("1", "2"),
                                                    type = factor(c("HOME", "MOBILE"),
                                                                  c("MOBILE", "HOME", "WORK"))))
  people$last_updated <- .POSIXct(1.7e9 + i / 2, tz = "UTC")
  people$tags <- lapply(i, function(k) c(team = "t", site = paste0("s", k %% 3)))
  stream <- pb_write_delimited(people_pool, "tutorial.Person", people, threads = 2)
  expect_identical(pb_read_delimited(people_pool, "tutorial.Person", stream)$tags[[2]],
                   c(site = "s2", team = "t"))
})

test_that("a bad element of a list cell fails with upb's error, row and path", {
  pool <- frame_pool()
  frames <- list_frames()
  bad <- function(frame, column, value, at = 4100) {
    frame[[column]][[at]] <- value
    frame
  }
  cases <- list(
    list("vt.Repeated", bad(frames$repeated, "r_int32", c(1L, NA)), "r_int32[2]"),
    list("vt.Repeated", bad(frames$repeated, "r_uint64", "-1"), "r_uint64[1]"),
    list("vt.Repeated", bad(frames$repeated, "r_msg", data.frame(f_int32 = 2^31)), "r_msg[1].f_int32"),
    list("vt.Maps", bad(frames$maps, "i32", c(`1` = "a", `1` = "b")), "i32[\"1\"]"),
    list("vt.Maps", bad(frames$maps, "u32", c(`-1` = 1)), "u32[\"-1\"]"))
  old <- options(vantel.direct_writer = "always")
  on.exit(options(old))
  for (case in cases) {
    cnd <- tryCatch(pb_write_delimited(pool, case[[1]], case[[2]], threads = 3),
                    vantel_error = function(e) e)
    expect_s3_class(cnd, "vantel_type_mismatch")
    expect_identical(cnd$row, 4100, info = case[[3]])
    expect_identical(cnd$path, case[[3]])
  }
})

# Workers read text that is ASCII straight from R's strings; any other text
# waits for R's thread, which reads it and binds the text of later batches
# itself. Text past ASCII first met in later batches, at the top, in a
# nested row, in a cell's frame and in a map's key, marked UTF-8 or
# Latin-1: the bytes of upb's way, on any thread.
test_that("text past ASCII late in a frame is written as upb's way writes it", {
  pool <- frame_pool()
  df <- direct_frame(9000)
  df$lead$name <- sub("\u00e9", "e", df$lead$name)
  df$lead$name[4500] <- "caf\u00e9"
  df$label[c(5100, 8800)] <- c(iconv("na\u00efve", "UTF-8", "latin1"), "\u00fcber")
  frames <- list_frames(7000)
  frames$repeated$r_string <- lapply(seq_len(7000), function(k) c(paste0("s", k), ""))
  frames$repeated$r_msg[[6100]] <- data.frame(f_int32 = 1:2, f_string = c("x", "\u4e2d"))
  names(frames$maps$colors[[4700]])[1] <- iconv("\u00e5", "UTF-8", "latin1")
  cases <- list(list("vtf.Group", df), list("vt.Repeated", frames$repeated),
                list("vt.Maps", frames$maps))
  old <- options(vantel.direct_writer = "always")
  on.exit(options(old))
  for (case in cases) {
    upb <- local({
      direct <- options(vantel.direct_writer = FALSE)
      on.exit(options(direct))
      pb_write_delimited(pool, case[[1]], case[[2]], threads = 1)
    })
    for (threads in 1:3) {
      expect_identical(pb_write_delimited(pool, case[[1]], case[[2]], threads = threads), upb,
                       info = paste(case[[1]], threads))
    }
  }
  back <- pb_read_delimited(pool, "vtf.Group", pb_write_delimited(pool, "vtf.Group", df, threads = 2))
  expect_identical(back$label[c(5100, 8800)], c("na\u00efve", "\u00fcber"))
  expect_identical(back$lead$name[4500], "caf\u00e9")
})

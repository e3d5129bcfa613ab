# Framing, the data-frame builder and the batch decode routine's records.

row_bytes <- function(pool, ...) pb_encode(pool, "vtf.Row", list(...))

test_that("the writer frames messages with the shortest length prefixes", {
  expect_identical(frame_stream(list()), raw())
  expect_identical(frame_stream(list(raw())), as.raw(0))
  prefixes <- list(`127` = "7f", `128` = "8001", `300` = "ac02", `16384` = "808001")
  for (len in names(prefixes)) {
    stream <- frame_stream(list(as.raw(rep(1, as.integer(len)))))
    prefix <- paste(stream[seq_len(nchar(prefixes[[len]]) / 2)], collapse = "")
    expect_identical(prefix, prefixes[[len]], info = len)
    expect_length(stream, as.integer(len) + nchar(prefixes[[len]]) / 2)
  }
})

test_that("stream records: chunks, cut frames, prefixes and limits", {
  pool <- frame_pool()
  frames <- lapply(1:3, function(i) row_bytes(pool, id = i, name = strrep("x", 40 * i)))
  stream <- frame_stream(frames)
  sizes <- cumsum(lengths(frames) + 1)  # every prefix here is one byte
  cut <- stream[seq_len(sizes[2] + 5)]
  big <- c(as.raw(c(0x80, 0x80, 0x04)), as.raw(1:20))  # announces 65536 bytes
  cases <- list(
    list("all frames", stream, list(), NULL, 3, sizes[3], 0),
    list("chunk_rows 2", stream, list(chunk_rows = 2), NULL, 2, sizes[2], 0),
    list("chunk_rows 0", stream, list(chunk_rows = 0), NULL, 0, 0, 0),
    list("empty stream", raw(), list(), NULL, 0, 0, 0),
    list("last frame cut", cut, list(), NULL, 2, sizes[2], 0),
    list("cut inside a prefix", c(stream, as.raw(0x80)), list(), NULL, 3, sizes[3], 0),
    list("nine prefix bytes at the end", c(stream, as.raw(rep(0xff, 9))), list(), NULL, 3,
         sizes[3], 0),
    list("ten prefix bytes", c(stream, as.raw(rep(0xff, 10)), as.raw(0)), list(),
         "malformed", 0, sizes[3], 4),
    list("a longer prefix of an empty message", as.raw(c(0x80, 0x00)), list(), NULL, 1, 2, 0),
    list("over max_size though cut short", c(stream[seq_len(sizes[1])], big),
         list(max_size = 1000), "max_size", 0, sizes[1], 2),
    list("max_size is the largest accepted", stream, list(max_size = max(lengths(frames))),
         NULL, 3, sizes[3], 0),
    list("more frames than max_rows", stream, list(max_rows = 2), "max_rows", 0, sizes[2], 0),
    list("max_rows counts complete frames only", cut, list(max_rows = 2), NULL, 2, sizes[2], 0),
    list("a frame that does not decode", c(stream, as.raw(c(2, 0xff, 0xff))), list(),
         "malformed", 0, sizes[3], 4),
    # A caller that keeps its block names where the undecoded bytes start;
    # bytes consumed and frame numbers then count from there.
    list("start after the first frame", stream, list(start = sizes[1]), NULL, 2,
         sizes[3] - sizes[1], 0),
    list("start with chunk_rows", stream, list(start = sizes[1], chunk_rows = 1), NULL, 1,
         sizes[2] - sizes[1], 0),
    list("start at the end", stream, list(start = sizes[3]), NULL, 0, 0, 0),
    list("start before a cut frame", cut, list(start = sizes[2]), NULL, 0, 0, 0),
    list("a fault after start", c(stream, as.raw(c(2, 0xff, 0xff))), list(start = sizes[1]),
         "malformed", 0, sizes[3] - sizes[1], 3)
  )
  for (case in cases) {
    names(case) <- c("label", "data", "options", "error", "rows", "consumed", "index")
    record <- do.call(df_record, c(list(pool, "vtf.Row", case$data, 2L), case$options))
    expect_identical(record$error, case$error, info = case$label)
    expect_identical(record$consumed, as.double(case$consumed), info = case$label)
    expect_identical(record$index, as.double(case$index), info = case$label)
    if (is.null(case$error)) {
      expect_identical(nrow(record$value), as.integer(case$rows), info = case$label)
    } else {
      expect_null(record$value)
    }
  }

  # The rest of a stream stopped by chunk_rows reads on in a further call.
  first <- df_record(pool, "vtf.Row", stream, 2L, chunk_rows = 2)
  rest <- df_record(pool, "vtf.Row", stream[-seq_len(first$consumed)], 2L)
  expect_identical(c(first$value$id, rest$value$id), c(1, 2, 3))
  expect_identical(rest$consumed, as.double(length(frames[[3]]) + 1))
})

test_that("list and field records: element numbers, fields and limits", {
  pool <- frame_pool()
  good <- row_bytes(pool, id = 1)
  group <- pb_encode(pool, "vtf.Group", list(members = list(list(id = 1), list(id = 2))))
  cases <- list(
    list("third element malformed", "vtf.Row", list(good, good, as.raw(0xff)), list(mode = 0L),
         "malformed", 3),
    list("no such field", "vtf.Group", group, list(mode = 1L, field = "nope"), "bad_field", 0),
    list("repeated scalar field", "vtf.Group", group, list(mode = 1L, field = "codes"),
         "bad_field", 0),
    list("map field", "vtf.Group", group, list(mode = 1L, field = "totals"), "bad_field", 0),
    list("singular message field", "vtf.Group", group, list(mode = 1L, field = "lead"),
         "bad_field", 0),
    list("outer message malformed", "vtf.Group", as.raw(0xff), list(mode = 1L, field = "members"),
         "malformed", 1),
    list("more elements than max_rows", "vtf.Group", group,
         list(mode = 1L, field = "members", max_rows = 1), "max_rows", 0),
    list("negative max_rows fails an empty field", "vtf.Group", raw(),
         list(mode = 1L, field = "members", max_rows = -1), "max_rows", 0)
  )
  for (case in cases) {
    names(case) <- c("label", "type", "data", "options", "error", "index")
    record <- do.call(df_record, c(list(pool, case$type, case$data), case$options))
    expect_identical(record$error, case$error, info = case$label)
    expect_identical(record$index, as.double(case$index), info = case$label)
    expect_identical(record$consumed, 0, info = case$label)
  }
  # max_memory holds upb's arena and the R objects alike: 2,000 rows'
  # columns alone pass 4 kB; 2 kB hold 10 rows' columns but not their arena.
  capped <- df_record(pool, "vtf.Row", rep(list(good), 2000), 0L, max_memory = 4096)
  expect_identical(capped[c("error", "index")], list(error = "arena_limit", index = 0))
  capped <- df_record(pool, "vtf.Row", rep(list(good), 10), 0L, max_memory = 2000)
  expect_identical(capped$error, "arena_limit")
  expect_gt(capped$index, 1)

  rows <- df_record(pool, "vtf.Group", group, 1L, field = "members")$value
  expect_identical(rows$id, c(1, 2))
  expect_identical(names(rows), names(df_record(pool, "vtf.Row", list(), 0L)$value))

  expect_identical(df_record(pool, "no.Such", raw(), 0L)$error, "unknown_type")
  expect_identical(.Call(vantel:::vtl_decode_df, pool$ptr, "no.Such", raw(), list())$error,
                   "unknown_type")
  expect_error(.Call(vantel:::vtl_decode_df, pool$ptr, "vtf.Row", list(), list(int64 = 0L)),
               "missing decode option 'mode'", class = "vantel_internal_error")
})

test_that("strings R cannot hold name their field, with the frame where upb is silent", {
  pool <- frame_pool()
  good <- pb_text("vtf2.Text", 's: "fine"', fixture_desc(frame_files))
  nul <- c(as.raw(0x0a), as.raw(3), charToRaw("a"), as.raw(0), charToRaw("b"))
  latin1 <- c(as.raw(0x12), as.raw(2), as.raw(c(0xe9, 0x41)))  # repeated string
  stream <- frame_stream(list(good, good, latin1))
  offset <- 2 * (length(good) + 1)

  record <- df_record(pool, "vtf2.Text", frame_stream(list(good, nul)), 2L)
  expect_identical(record[c("error", "field", "index", "consumed")],
                   list(error = "nul_in_string", field = "vtf2.Text.s", index = 2,
                        consumed = length(good) + 1))
  record <- df_record(pool, "vtf2.Text", list(good, good, nul), 0L)
  expect_identical(record[c("error", "field", "index")],
                   list(error = "nul_in_string", field = "vtf2.Text.s", index = 3))
  err <- expect_error(pb_read_delimited(pool, "vtf2.Text", frame_stream(list(good, nul))),
                      class = "vantel_nul_in_string")
  expect_identical(c(err$index, err$offset), c(2, length(good) + 1))
  record <- df_record(pool, "vtf2.Text", stream, 2L)
  expect_identical(record[c("error", "field", "index", "consumed")],
                   list(error = "invalid_utf8", field = "vtf2.Text.many", index = 3,
                        consumed = offset))
  record <- df_record(pool, "vtf2.Text", stream, 2L, start = length(good) + 1)
  expect_identical(record[c("error", "index", "consumed")],
                   list(error = "invalid_utf8", index = 2, consumed = length(good) + 1))
  record <- df_record(pool, "vtf2.Text", list(good, latin1), 0L)
  expect_identical(record[c("error", "index")], list(error = "invalid_utf8", index = 2))
  # proto3 strings are refused by upb while decoding, with the same record.
  bad3 <- c(as.raw(0x1a), as.raw(1), as.raw(0xff))
  record <- df_record(pool, "vtf.Row", frame_stream(list(row_bytes(pool, id = 1), bad3)), 2L)
  expect_identical(record[c("error", "index", "consumed")],
                   list(error = "invalid_utf8", index = 2,
                        consumed = length(row_bytes(pool, id = 1)) + 1))
})

test_that("rows past the first batch give the frame of their rows read apart", {
  pool <- frame_pool()
  # Rows are decoded in batches of 4096: here the nested messages, and then a
  # bad string, come only in the second batch.
  groups <- stream_groups(60)
  messages <- lapply(c(rep(groups[1:12], 400), groups),
                     function(g) pb_encode(pool, "vtf.Group", g))
  whole <- df_record(pool, "vtf.Group", frame_stream(messages), 2L)$value
  parts <- split(messages, ceiling(seq_along(messages) / 1000))
  # Named parts, as split() names them: the names stay out of the cells.
  apart <- pb_bind_frames(lapply(parts, function(part) {
    df_record(pool, "vtf.Group", part, 0L)$value
  }))
  expect_identical(whole, apart)
  expect_identical(df_record(pool, "vtf.Group", messages, 0L)$value, whole)
  expect_s3_class(whole$lead, "data.frame")

  good <- pb_text("vtf2.Text", 's: "fine"', fixture_desc(frame_files))
  latin1 <- c(as.raw(0x12), as.raw(2), as.raw(c(0xe9, 0x41)))
  texts <- c(rep(list(good), 5000), list(latin1))
  record <- df_record(pool, "vtf2.Text", frame_stream(texts), 2L)
  expect_identical(record[c("error", "index", "consumed")],
                   list(error = "invalid_utf8", index = 5001, consumed = 5000 * (length(good) + 1)))
  record <- df_record(pool, "vtf2.Text", texts, 0L)
  expect_identical(record[c("error", "index")], list(error = "invalid_utf8", index = 5001))

  # Batches of any size, on any threads, give the same record, failures too.
  small <- c(messages[1:30], list(as.raw(c(0x0a, 0x01, 0xc3))), messages[31:50])
  cases <- list(list("vtf.Group", frame_stream(messages[4700:4860])),
                list("vtf.Group", frame_stream(small)),
                list("vtf.Group", frame_stream(c(messages[1:20], list(as.raw(0xff))))),
                list("vtf2.Text", frame_stream(texts[4980:5001])))
  for (case in cases) {
    one <- df_record(pool, case[[1]], case[[2]], 2L)
    for (batch_rows in c(1L, 3L)) {
      for (threads in c(1L, 3L)) {
        expect_identical(df_record(pool, case[[1]], case[[2]], 2L, batch_rows = batch_rows,
                                   threads = threads), one)
      }
    }
  }
})

test_that("binding takes only an all-NA logical column for a sub-message no row set", {
  pool <- frame_pool()
  groups <- stream_groups(20)
  set <- pb_decode_df(pool, "vtf.Group", lapply(groups[13:20], pb_encode, pool = pool,
                                                type = "vtf.Group"), int64 = "double")
  unset <- pb_decode_df(pool, "vtf.Group", lapply(groups[1:3], pb_encode, pool = pool,
                                                  type = "vtf.Group"), int64 = "double")
  # Earlier versions gave a logical NA column for a sub-message no row set.
  expect_s3_class(unset$lead, "data.frame")
  unset$lead <- c(NA, NA, NA)
  bound <- pb_bind_frames(list(unset, set))
  expect_identical(bound$lead$id, c(NA, NA, NA, set$lead$id))
  expect_identical(pb_bind_frames(list(set, unset))$lead$color,
                   factor(c(as.character(set$lead$color), NA, NA, NA), levels(set$lead$color)))

  # Parts of two versions of a schema, or parts changed after the decode.
  changed <- function(column, value) {
    part <- unset
    part[[column]] <- value
    part
  }
  renamed <- set
  names(renamed$lead)[2] <- "points"
  cases <- list(
    list("a string for a sub-message", changed("lead", c("1 Main St", NA, NA)),
         "column `lead` is a data frame in part 1 but character in part 2"),
    list("a logical that is not all NA", changed("lead", c(TRUE, NA, NA)),
         "column `lead` is a data frame in part 1 but logical in part 2"),
    list("a list for a sub-message", changed("lead", list(NULL, NULL, NULL)),
         "column `lead` is a data frame in part 1 but list in part 2"),
    list("a nested column of another type", within(set, lead$id <- as.character(lead$id)),
         "column `lead$id` is numeric in part 1 but character in part 2"),
    list("nested columns of other names", renamed, "column `lead` has other columns in part 2"),
    list("factor levels that differ", within(set, lead$color <- factor(lead$color, rev(levels(lead$color)))),
         "column `lead$color` has other levels, time zone or units in part 2")
  )
  for (case in cases) {
    expect_error(pb_bind_frames(list(set, case[[2]])),
                 paste("`frames` must have the same column types:", case[[3]]), fixed = TRUE,
                 info = case[[1]])
  }
})

test_that("every column is there for no rows and for rows that set nothing", {
  pool <- frame_pool()
  empty <- pb_decode_df(pool, "vtf.Group", list())
  one <- pb_decode_df(pool, "vtf.Group", list(raw()))
  expect_identical(names(empty), c("label", "lead", "members", "totals", "codes", "parent"))
  expect_identical(names(one), names(empty))
  expect_identical(.row_names_info(empty), 0L)
  # A sub-message no row sets is a data frame of absent values all the same.
  expect_identical(empty$lead, pb_decode_df(pool, "vtf.Row", list()))
  # (NA in fields without presence too: the sub-message is absent.)
  expect_identical(one$lead, pb_decode_df(pool, "vtf.Row", list(raw()),
                                          defaults = FALSE)[, names(one$lead)])
  expect_identical(one$lead$id, bit64::NA_integer64_)
  expect_identical(one$label, "")
  expect_identical(one$members[[1]], pb_decode_df(pool, "vtf.Row", list()))
  expect_identical(one$codes, list(integer()))

  legacy <- pb_decode_df(pool, "vt2.Legacy", list())
  expect_identical(tail(names(legacy), 4),
                   c("[vt2ext.tag]", "[vt2ext.more]", "[vt2ext.nums]", "[vt2ext.big]"))
  set <- pb_decode_df(pool, "vt2.Legacy", list(pb_encode(pool, "vt2.Legacy", list(id = 1L))))
  expect_identical(set[["[vt2ext.tag]"]], NA_character_)

  nothing <- pb_decode_df(pool, "vtf.Empty", list(raw(), raw()))
  expect_identical(dim(nothing), c(2L, 0L))
  holder <- pb_decode_df(pool, "vtf.HasEmpty", list(pb_encode(pool, "vtf.HasEmpty",
                                                             list(one = list(), many = list(list())))))
  expect_identical(holder$one, list(setNames(list(), character())))
  expect_identical(dim(holder$many[[1]]), c(1L, 0L))
})

test_that("presence decides between a value and NA", {
  pool <- frame_pool()
  rows <- list(row_bytes(pool, count = 0L, maybe = 0L, score = -0),
               row_bytes(pool, count = 5L),
               raw())
  df <- pb_decode_df(pool, "vtf.Row", rows, defaults = FALSE)
  expect_identical(df$count, c(NA, 5L, NA))
  expect_identical(df$maybe, c(0L, NA, NA))
  expect_identical(1 / df$score[1], -Inf)
  expect_identical(df$flag, c(NA, NA, NA))
  # The default: fields without presence hold their value, zero included;
  # fields with presence are still NA when unset.
  df <- pb_decode_df(pool, "vtf.Row", rows)
  expect_identical(df$count, c(0L, 5L, 0L))
  expect_identical(df$maybe, c(0L, NA, NA))
  expect_identical(df$flag, c(FALSE, FALSE, FALSE))
})

test_that("every decoder is exact by default: integer64, and the zeros of fields without presence", {
  pool <- test_pool_cached()
  bytes <- pb_text("vt.Scalars", "f_int64: 9007199254740993 f_uint64: 18446744073709551615 f_bool: false")
  zeros <- pb_text("vt.Scalars", "f_sfixed64: -9223372036854775808")
  readers <- list(
    pb_decode = function(x) pb_decode(pool, "vt.Scalars", x),
    pb_decode_df = function(x) pb_decode_df(pool, "vt.Scalars", list(x)),
    pb_read_delimited = function(x) pb_read_delimited(pool, "vt.Scalars", c(as.raw(length(x)), x))
  )
  for (reader in names(readers)) {
    read <- readers[[reader]]
    # uint64 from 2^63 on is integer64's NA: the warning names the exact option.
    cnd <- expect_warning(value <- read(bytes), class = "vantel_precision_loss", info = reader)
    expect_match(conditionMessage(cnd), 'int64 = "character"', fixed = TRUE, info = reader)
    expect_identical(as.character(value$f_int64), "9007199254740993", info = reader)
    expect_identical(as.character(value$f_uint64), NA_character_, info = reader)
    expect_warning(value <- read(zeros), class = "vantel_precision_loss", info = reader)
    expect_identical(as.character(value$f_sfixed64), NA_character_, info = reader)
    if (reader == "pb_decode") {
      # Lists still leave out what a message does not set.
      expect_identical(names(value), "f_sfixed64")
    } else {
      # A field without presence holds its zero; one with presence is NA.
      expect_identical(value$f_bool, FALSE, info = reader)
      expect_identical(value$f_int64, bit64::as.integer64(0), info = reader)
      expect_identical(value$f_string, "", info = reader)
      expect_identical(value$f_enum, factor("RED", levels = c("RED", "BLUE", "GREEN")), info = reader)
      expect_identical(value$opt_int32, NA_integer_, info = reader)
      expect_identical(value$opt_string, NA_character_, info = reader)
    }
  }
})

test_that("oneof case columns dodge field names and name the member set", {
  pool <- frame_pool()
  rows <- list(pb_encode(pool, "vtf2.Clash", list(b = "x", c = TRUE, d = "set")),
               pb_encode(pool, "vtf2.Clash", list(a = 0L, kind_case = 7L)),
               raw())
  df <- pb_decode_df(pool, "vtf2.Clash", rows)
  expect_identical(names(df), c("a", "b", "kind_case", "kind_case_", "c", "d",
                                "kind_case__", "other_case"))
  expect_identical(df$kind_case__, c("b", "a", NA))
  expect_identical(df$other_case, c("c", NA, NA))
  expect_identical(df$a, c(NA, 0L, NA))
  # proto3 optional fields have no case column.
  expect_false(any(grepl("_case", names(pb_decode_df(pool, "vtf.Row", list())))))
})

test_that("sub-messages become nested data frames, maps and repeated fields lists", {
  pool <- frame_pool()
  groups <- list(
    list(label = "a", members = list(list(id = 1, name = "m1"), list(id = 2)),
         totals = c(x = 3, y = 4), codes = 1:2),
    list(label = "b", lead = list(id = 9, color = "GREEN"),
         parent = list(label = "root", lead = list(id = 10))),
    list()
  )
  df <- pb_decode_df(pool, "vtf.Group", lapply(groups, pb_encode, pool = pool, type = "vtf.Group"),
                     int64 = "character")
  expect_s3_class(df$lead, "data.frame")
  expect_identical(nrow(df$lead), 3L)
  expect_identical(unclass(df$lead$color), c(NA, 3L, NA), ignore_attr = TRUE)
  expect_identical(levels(df$lead$color), c("RED", "BLUE", "GREEN"))
  expect_identical(df$lead$id, c(NA, "9", NA))
  # A type that holds itself: a one-row data frame per row that has one.
  expect_identical(lengths(df$parent), c(0L, 6L, 0L))
  expect_identical(df$parent[[2]]$label, "root")
  expect_identical(df$parent[[2]]$lead$id, "10")
  expect_identical(df$parent[[2]]$parent, list(NULL))

  expect_identical(nrow(df$members[[1]]), 2L)
  expect_identical(df$members[[1]]$name, c("m1", ""))
  expect_identical(nrow(df$members[[2]]), 0L)
  expect_identical(names(df$members[[2]]), names(df$members[[1]]))
  expect_identical(df$totals[[1]], c(x = "3", y = "4"))
  expect_identical(df$codes, list(1:2, integer(), integer()))

  times <- pb_decode_df(pool, "vtf.Row", list(row_bytes(pool, at = .POSIXct(5, tz = "UTC")), raw()))
  expect_identical(times$at, .POSIXct(c(5, NA), tz = "UTC"))
})

test_that("pb_decode_df reports failures as classed errors with the element's number", {
  pool <- frame_pool()
  good <- row_bytes(pool, id = 1)
  cases <- list(
    list(list(good, as.raw(0xff)), NULL, list(), "vantel_malformed", "element 2 of `x`"),
    list(list(good, good), NULL, list(max_rows = 1), "vantel_max_rows", "more than `max_rows`"),
    list(pb_encode(pool, "vtf.Group", list()), "codes", list(), "vantel_bad_field",
         "field `codes` of `vtf.Group`"),
    list(as.raw(0xff), "members", list(), "vantel_malformed", "rows from `members`")
  )
  for (case in cases) {
    names(case) <- c("x", "field", "args", "class", "message")
    type <- if (is.null(case$field)) "vtf.Row" else "vtf.Group"
    cnd <- tryCatch(do.call(pb_decode_df, c(list(pool, type, case$x, field = case$field), case$args)),
                    error = function(e) e)
    expect_s3_class(cnd, case$class)
    expect_match(conditionMessage(cnd), case$message, fixed = TRUE)
  }
  expect_identical(tryCatch(pb_decode_df(pool, "vtf.Row", list(good, as.raw(0xff))),
                            error = function(e) e$index), 2)
  expect_error(pb_decode_df(pool, "vtf.Row", list(good, "x")), "list of raw vectors")
  expect_error(pb_decode_df(pool, "no.Such", list()), class = "vantel_unknown_type")
  expect_warning(pb_decode_df(pool, "vtf.Row", list(row_bytes(pool, id = "1152921504606846977")),
                              int64 = "double"),
                 class = "vantel_precision_loss")
})

test_that("deep nesting ends in max_depth or a frame, never a crash", {
  pool <- frame_pool()
  nested <- raw()
  for (k in seq_len(20000)) nested <- c(as.raw(0x32), wire_varint(length(nested)), nested)
  for (depth in c(100, 65535)) {
    result <- tryCatch(pb_decode_df(pool, "vtf.Group", list(nested), max_depth = depth),
                       vantel_max_depth = function(e) "max_depth")
    expect_true(identical(result, "max_depth") || is.data.frame(result), info = depth)
  }
  record <- df_record(pool, "vtf.Group", frame_stream(list(nested)), 2L, max_depth = 65535L)
  expect_true(is.null(record$error) || record$error == "max_depth")
})

# ---- the direct reader of flat messages ------------------------------------------

# Wire-format pieces, for messages no encoder writes.
wire_varint <- function(x) {
  out <- raw()
  repeat {
    if (x < 128) return(c(out, as.raw(x)))
    out <- c(out, as.raw(x %% 128 + 128))
    x <- x %/% 128
  }
}
wire_field <- function(number, type, value = raw()) c(wire_varint(number * 8 + type), value)
wire_text <- function(number, bytes) {
  if (is.character(bytes)) bytes <- charToRaw(bytes)
  wire_field(number, 2, c(wire_varint(length(bytes)), bytes))
}
wire_bits <- function(x, size) writeBin(x, raw(), size = size, endian = "little")
# -1 as a varint: ten bytes, the last holding bit 63.
minus_one <- as.raw(c(rep(0xff, 9), 0x01))

test_that("the direct reader of flat messages gives what upb gives", {
  pool <- frame_pool()
  full <- pb_encode(pool, "vtf.Flat", list(
    f_double = -1.5, f_float = 2.5, f_int32 = -7L, f_int64 = -2^40, f_uint32 = 4e9,
    f_uint64 = 2^60, f_sint32 = -3L, f_sint64 = -2^50, f_fixed32 = 7, f_fixed64 = 2^33,
    f_sfixed32 = -9L, f_sfixed64 = -2^35, f_bool = TRUE, f_string = "h\u00e9", f_enum = "BLUE",
    o_int32 = 0L, o_string = "", f_bytes = as.raw(1:3), other = "x", o_double = 0,
    far = "far"))
  # Messages the direct reader takes whole, each as upb reads it.
  taken <- list(
    full = full,
    empty = raw(),
    last_wins = c(wire_field(3, 0, wire_varint(1)), wire_text(14, "a"), wire_field(3, 0, as.raw(2)),
                  wire_text(14, "bb")),
    wrong_wire_types = c(wire_field(3, 5, wire_bits(1L, 4)), wire_field(1, 0, as.raw(5)),
                         wire_field(14, 0, as.raw(1)), wire_field(15, 2, as.raw(0))),
    unknown_fields = c(wire_field(1000, 0, as.raw(1)), wire_field(1001, 1, as.raw(1:8)),
                       wire_text(1002, "zz"), wire_field(1003, 5, as.raw(1:4)),
                       wire_field(4, 0, as.raw(3))),
    only_unknown = c(wire_field(20, 0, as.raw(1)), wire_field(3, 1, as.raw(1:8))),
    zeros_on_the_wire = c(wire_field(3, 0, as.raw(0)), wire_text(14, ""), wire_field(1, 1,
                          wire_bits(0, 8)), wire_field(16, 0, as.raw(0))),
    signed_zero_and_nan = c(wire_field(1, 1, wire_bits(-0, 8)), wire_field(2, 5, wire_bits(-0, 4)),
                            wire_field(300, 1, wire_bits(NaN, 8))),
    ten_byte_varints = c(wire_field(3, 0, minus_one), wire_field(4, 0, minus_one),
                         wire_field(5, 0, minus_one), wire_field(6, 0, minus_one),
                         wire_field(15, 0, minus_one), wire_field(13, 0, minus_one)),
    long_tags = c(as.raw(c(0x98, 0x00)), as.raw(4), wire_text(536870911, "far end"),
                  as.raw(c(0xe1, 0x12)), wire_bits(1, 8)),
    enums = c(wire_field(15, 0, as.raw(99)), wire_field(15, 0, as.raw(2))),
    unknown_enum = wire_field(15, 0, as.raw(99)),
    int32_of_64_bits = c(wire_field(3, 0, wire_varint(2^32 + 5)), wire_field(5, 0,
                         wire_varint(2^33 - 1)), wire_field(7, 0, wire_varint(2^32 + 3))),
    int32_na = wire_field(3, 0, wire_varint(2^31)),
    big_int64 = wire_field(4, 0, wire_varint(2^53 + 2^20 + 1))
  )
  taken2 <- list(
    closed_enum = c(wire_field(1, 0, as.raw(1)), wire_field(2, 0, wire_varint(100))),
    closed_enum_negative = wire_field(2, 0, as.raw(c(0xfd, rep(0xff, 8), 0x01))),
    undeclared_keeps_the_last = c(wire_field(2, 0, as.raw(1)), wire_field(2, 0, as.raw(5))),
    undeclared_alone = wire_field(2, 0, as.raw(5)),
    unset_with_defaults = wire_field(1, 0, as.raw(3)),
    text = c(wire_field(1, 0, as.raw(3)), wire_text(3, "caf\u00e9"))
  )
  # A bytes column is no column it writes: bytes are left out, and read over.
  columns <- setdiff(pb_fields(pool, "vtf.Flat")$name, "f_bytes")
  options <- list(list(), list(defaults = 1L), list(int64 = 2L, enums = 1L, int32 = 1L),
                  list(int64 = 2L, int32 = 1L, defaults = 1L))
  for (o in options) {
    info <- deparse(o)
    o$fields <- columns
    flat <- do.call(df_record, c(list(pool, "vtf.Flat", frame_stream(taken), 2L), o))
    direct <- do.call(df_record, c(list(pool, "vtf.Flat", frame_stream(taken), 2L, wire = 3L), o))
    expect_identical(direct, flat, info = info)
    expect_null(flat$error)
    expect_identical(flat$unknown_rows, 2, info = info)  # only_unknown, wrong_wire_types
    o$fields <- NULL
    flat2 <- do.call(df_record, c(list(pool, "vtf2.Flat2", frame_stream(taken2), 2L), o))
    direct2 <- do.call(df_record, c(list(pool, "vtf2.Flat2", frame_stream(taken2), 2L,
                                         wire = 3L), o))
    expect_identical(direct2, flat2, info = info)
    expect_identical(flat2$unknown_rows, 1, info = info)
  }
  # Batches on worker threads, taken whole, and one left to upb among them.
  many <- frame_stream(rep(taken, 700))
  one <- df_record(pool, "vtf.Flat", many, 2L, fields = columns)
  expect_identical(df_record(pool, "vtf.Flat", many, 2L, fields = columns, threads = 3L,
                             wire = 3L), one)
  mixed <- frame_stream(c(rep(taken, 500), list(c(wire_field(30, 3), wire_field(30, 4))),
                          rep(taken, 200)))
  expect_identical(df_record(pool, "vtf.Flat", mixed, 2L, fields = columns, threads = 3L,
                             wire = 2L),
                   df_record(pool, "vtf.Flat", mixed, 2L, fields = columns, wire = 0L))
  # With the caller's max_memory, R's thread decodes the batch left to upb
  # (in the call's own arena): the same rows, and the same failure.
  bad_text <- frame_stream(c(rep(taken, 500), list(wire_bytes(14, as.raw(0xff))),
                             rep(taken, 200)))
  for (stream in list(mixed, bad_text)) {
    expect_identical(df_record(pool, "vtf.Flat", stream, 2L, fields = columns, threads = 3L,
                               wire = 2L, max_memory = 1e9),
                     df_record(pool, "vtf.Flat", stream, 2L, fields = columns, wire = 0L,
                               max_memory = 1e9))
  }
  expect_identical(df_record(pool, "vtf.Flat", bad_text, 2L, threads = 3L, wire = 2L,
                             max_memory = 1e9)$error, "invalid_utf8")
  value <- df_record(pool, "vtf.Flat", frame_stream(taken), 2L, fields = columns)$value
  expect_identical(value$f_int32[3:4], c(2L, NA))
  expect_identical(value$f_string[3], "bb")
  expect_identical(value$f_enum[11:12], factor(c("GREEN", NA), levels(value$f_enum)))
  expect_identical(value$f_int32[13:14], c(5L, NA))
  expect_identical(value$far[10], "far end")
  expect_identical(df_record(pool, "vtf2.Flat2", frame_stream(taken2), 2L)$value$wide[1:4],
                   factor(c("W_HIGH", "W_LOW", "W_ONE", NA), c("W_ZERO", "W_LOW", "W_HIGH", "W_ONE")))

  expect_error(df_record(pool, "vtf.Flat", frame_stream(taken), 2L, wire = 3L),
               class = "vantel_internal_error")
  some <- c("f_double", "f_enum", "far", "o_string")
  expect_identical(df_record(pool, "vtf.Flat", frame_stream(taken), 2L, wire = 3L, fields = some),
                   df_record(pool, "vtf.Flat", frame_stream(taken), 2L, fields = some))

  # What it leaves to upb, each alone after a good message (its batch falls
  # back whole), compared by df_record: errors, their frames and fields.
  left <- list(
    group = c(wire_field(30, 3), wire_field(1, 0, as.raw(1)), wire_field(30, 4)),
    end_group = wire_field(30, 4),
    field_zero = wire_field(0, 0, as.raw(1)),
    wire_type_six = wire_field(3, 6),
    cut_varint = wire_field(3, 0, as.raw(0x80)),
    eleven_byte_varint = wire_field(3, 0, as.raw(c(rep(0xff, 10), 0x01))),
    six_byte_tag = c(as.raw(c(0x98, 0x80, 0x80, 0x80, 0x80, 0x00)), as.raw(1)),
    length_past_the_end = wire_field(14, 2, as.raw(c(5, 0x61))),
    fixed_past_the_end = wire_field(1, 1, as.raw(1:3)),
    bad_utf8_column = wire_text(14, as.raw(c(0x61, 0xff))),
    bad_utf8_elsewhere = wire_text(19, as.raw(0xc3)),
    nul_in_column = wire_text(14, as.raw(c(0x61, 0, 0x62))),
    nul_in_an_earlier_value = c(wire_text(17, as.raw(c(0x61, 0))), wire_text(17, "fine"))
  )
  for (name in names(left)) {
    stream <- frame_stream(list(full, left[[name]]))
    expect_error(df_record(pool, "vtf.Flat", stream, 2L, wire = 3L, fields = columns),
                 class = "vantel_internal_error", info = name)
    df_record(pool, "vtf.Flat", stream, 2L, fields = columns)
    df_record(pool, "vtf.Flat", stream, 2L, fields = c("f_int32", "o_string"))
  }
  bad2 <- frame_stream(list(wire_text(3, as.raw(0xff)), c(wire_field(2, 0, as.raw(1)))))
  expect_identical(df_record(pool, "vtf2.Flat2", bad2, 2L)[c("error", "field", "index")],
                   list(error = "invalid_utf8", field = "vtf2.Flat2.s", index = 1))
  expect_error(df_record(pool, "vtf.Group", frame_stream(list(full)), 2L, wire = 3L),
               class = "vantel_internal_error")

  # Timestamps: a sub-message merged field by field when it comes again,
  # with what it does not know skipped.
  seconds <- function(x) wire_field(1, 0, wire_varint(x))
  nanos <- function(x) wire_field(2, 0, wire_varint(x))
  at <- function(...) wire_text(8, c(...))
  times <- list(
    plain = c(wire_field(1, 0, as.raw(7)), at(seconds(1700000000), nanos(250000000))),
    merged = c(at(seconds(5)), wire_text(3, "x"), at(nanos(500000))),
    again = c(at(seconds(5), nanos(9)), at(seconds(6))),
    empty = at(),
    negative = at(seconds(2^64 - 10), nanos(2^32 - 1000)),
    unknown_inside = at(seconds(9), wire_field(3, 0, as.raw(1)), wire_field(1, 1, as.raw(1:8)),
                        wire_text(4, "zz")),
    far_seconds = at(seconds(2^62)),
    none = wire_field(1, 0, as.raw(3))
  )
  for (o in list(list(), list(defaults = 1L, int64 = 2L))) {
    rows <- do.call(df_record, c(list(pool, "vtf.Row", frame_stream(times), 2L), o))
    expect_identical(do.call(df_record, c(list(pool, "vtf.Row", frame_stream(times), 2L,
                                               wire = 3L), o)), rows)
    expect_null(rows$error)
  }
  expect_identical(as.numeric(rows$value$at[1:4]), c(1700000000.25, 5.0005, 6, 0))
  left_times <- list(cut_inside = at(seconds(5), as.raw(0x10)), group_inside = at(wire_field(5, 3)),
                     field_zero_inside = at(wire_field(0, 0, as.raw(1))))
  for (name in names(left_times)) {
    stream <- frame_stream(list(times$plain, left_times[[name]]))
    expect_error(df_record(pool, "vtf.Row", stream, 2L, wire = 3L),
                 class = "vantel_internal_error", info = name)
    df_record(pool, "vtf.Row", stream, 2L)
  }
  # A sub-message needs a level below the row's: at one level, upb reads.
  expect_error(df_record(pool, "vtf.Row", frame_stream(times), 2L, wire = 3L, max_depth = 1L),
               class = "vantel_internal_error")
  df_record(pool, "vtf.Row", frame_stream(times), 2L, max_depth = 1L)
})

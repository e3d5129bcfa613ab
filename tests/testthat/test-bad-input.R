# Bad input: on_error = "skip" keeps the frames that decode on every road of
# the reader, hints when the first frames fail, and "did you mean" for
# unknown types.

# A stream of 5,000 rows (two batches of the threaded reader), and its
# frames' first bytes.
bad_input_rows <- function() {
  if (is.null(fixture_env$bad_input)) {
    pool <- frame_pool()
    messages <- lapply(seq_len(5000), function(i) {
      pb_encode(pool, "vtf.Row", list(id = i, name = paste0("n", i)))
    })
    fixture_env$bad_input <- messages
  }
  fixture_env$bad_input
}

# A connection over bytes, closed when the calling test ends.
open_raw <- function(bytes, env = parent.frame()) {
  con <- rawConnection(bytes)
  do.call(on.exit, list(call("close", con), add = TRUE), envir = env)
  con
}

frame_starts <- function(messages) {
  sizes <- lengths(messages)
  prefixes <- vapply(sizes, function(n) length(wire_varint(n)), 0)
  cumsum(c(0, head(sizes + prefixes, -1)))
}

# A Row whose name is not UTF-8, and a Group (another type) whose member's
# bytes read as a Row's name that is not UTF-8 either.
row_bad_utf8 <- function() c(wire_tag(1, 0), wire_varint(7), wire_bytes(3, as.raw(c(0x61, 0xff))))
group_as_row <- function() pb_encode(frame_pool(), "vtf.Group", list(members = list(list(id = 200))))

# Each corrupt stream: its bytes, the ids of the rows that decode, and the
# problems (frame number, byte offset, error, field).
corrupt_streams <- function() {
  messages <- bad_input_rows()
  starts <- frame_starts(messages)
  n <- length(messages)
  replaced <- function(at, bytes) {
    messages[at] <- list(bytes)
    list(bytes = frame_stream(messages), ids = setdiff(seq_len(n), at), row = at,
         offset = starts[at])
  }
  whole <- frame_stream(messages)
  list(
    bad_utf8 = c(replaced(c(3, 4100), row_bad_utf8()),
                 error = "invalid_utf8", field = "vtf.Row.name"),
    other_type = c(replaced(2, group_as_row()), error = "invalid_utf8", field = "vtf.Row.name"),
    malformed = c(replaced(4999, as.raw(0x08)), error = "malformed", field = NA),
    truncated_tail = list(bytes = whole[seq_len(length(whole) - 2)], ids = seq_len(n - 1),
                          row = n, offset = starts[n], error = "truncated", field = NA),
    absurd_prefix = list(bytes = c(whole[seq_len(starts[4500])], as.raw(rep(0xff, 11)),
                                   whole[-seq_len(starts[4500])]),
                         ids = seq_len(4499), row = 4500, offset = starts[4500],
                         error = "malformed", field = NA),
    prefix_past_max_size = list(bytes = c(whole[seq_len(starts[3000])], wire_varint(2^40),
                                          whole[-seq_len(starts[3000])]),
                                ids = seq_len(2999), row = 3000, offset = starts[3000],
                                error = "max_size", field = NA)
  )
}

# A read with "skip", which must warn once.
read_skipping <- function(file, ...) {
  value_warning(pb_read_delimited(frame_pool(), "vtf.Row", file, on_error = "skip",
                                  progress = FALSE, ...),
                "vantel_skipped")
}

expect_kept <- function(df, case, label) {
  expect_identical(as.numeric(df$id), as.numeric(case$ids), info = label)
  expect_identical(df$name, paste0("n", case$ids), info = label)
  expect_identical(.row_names_info(df), -length(case$ids), info = label)
  problems <- pb_problems(df)
  expect_identical(problems$row, as.numeric(case$row), info = label)
  expect_identical(problems$offset, as.numeric(case$offset), info = label)
  expect_identical(problems$error, rep(case$error, length(case$row)), info = label)
  expect_identical(problems$field, rep(as.character(case$field), length(case$row)), info = label)
}

test_that("\"skip\" keeps the good rows of a corrupt stream on every road of the reader", {
  pool <- frame_pool()
  path <- temp_path()
  for (name in names(corrupt_streams())) {
    case <- corrupt_streams()[[name]]
    writeBin(case$bytes, path)
    gz <- temp_path(".gz")
    con <- gzfile(gz, "wb")
    writeBin(case$bytes, con)
    close(con)
    roads <- list(
      raw_1_thread = function() read_skipping(case$bytes, threads = 1),
      file_2_threads = function() read_skipping(path, threads = 2),
      connection_blocks = function() read_skipping(open_raw(case$bytes), block_size = 4096,
                                                   chunk_rows = 1000),
      gzip_2_threads = function() read_skipping(gz, threads = 2, block_size = 50000),
      chunked = function() {
        chunks <- list()
        totals <- value_warning(pb_read_delimited_chunked(
          pool, "vtf.Row", path, function(df, offset) chunks[[length(chunks) + 1]] <<- df,
          on_error = "skip", chunk_rows = 700, block_size = 10000, progress = FALSE),
          "vantel_skipped")
        df <- pb_bind_frames(chunks)
        expect_identical(totals[["rows"]], as.numeric(nrow(df)), info = name)
        attr(df, "problems") <- pb_problems(totals)
        df
      }
    )
    for (road in names(roads)) expect_kept(roads[[road]](), case, paste(name, road))
  }
})

test_that("\"skip\" counts kept rows for n_max and numbers frames within a byte range", {
  messages <- bad_input_rows()
  starts <- frame_starts(messages)
  messages[c(2, 5)] <- list(row_bad_utf8())
  stream <- frame_stream(messages)
  for (road in list(stream, open_raw(stream))) {
    df <- read_skipping(road, n_max = 10, block_size = 64)
    expect_identical(as.numeric(df$id), c(1, 3, 4, 6:12))
    expect_identical(pb_problems(df)$row, c(2, 5))
  }
  # A chunk's offset is that of its first row kept.
  seen <- numeric()
  value_warning(pb_read_delimited_chunked(frame_pool(), "vtf.Row", stream[-seq_len(starts[2])],
                                          function(df, offset) seen <<- c(seen, offset),
                                          on_error = "skip", chunk_rows = 2, n_max = 4,
                                          block_size = 64),
                "vantel_skipped")
  expect_identical(seen, starts[c(3, 6)] - starts[2])
  # From frame 4 on: frame 5 is the range's second, at its stream offset.
  df <- read_skipping(stream, offset = starts[4], length = starts[20] - starts[4])
  expect_identical(as.numeric(df$id), c(4, 6:19))
  expect_identical(pb_problems(df)$row, 2)
  expect_identical(pb_problems(df)$offset, starts[5])
  expect_match(pb_problems(df)$message, "frame 2 of the range from byte")
  # A clean read has no problems, no warning, and the accessor gives the
  # empty record.
  expect_silent(clean <- pb_read_delimited(frame_pool(), "vtf.Row",
                                           frame_stream(bad_input_rows()[1:3]), on_error = "skip"))
  expect_identical(pb_problems(clean), vantel:::problem_rows())
  expect_identical(names(pb_problems(clean)), c("row", "offset", "error", "field", "message"))
  # "stop" stays the default, as the error it was.
  expect_error(pb_read_delimited(frame_pool(), "vtf.Row", stream), class = "vantel_invalid_utf8")
  expect_error(pb_read_delimited(frame_pool(), "vtf.Row", stream, on_error = "drop"), "on_error")
})

test_that("\"skip\" drops values R can't hold, nested frames alike, on upb's road and the direct reader's", {
  pool <- frame_pool()
  bad <- as.raw(c(0x62, 0xc3, 0x28))
  # proto2 strings, which upb leaves unchecked: a flat type (the direct
  # reader), and a repeated field (a list column) filled on R's thread.
  flat <- lapply(1:5000, function(i) pb_encode(pool, "vtf2.Flat2", list(id = i, s = "ok")))
  flat[c(7, 4097)] <- list(c(wire_tag(1, 0), wire_varint(1), wire_bytes(3, bad)))
  text <- lapply(1:6, function(i) pb_encode(pool, "vtf2.Text", list(s = paste(i), many = "m")))
  text[[4]] <- c(wire_bytes(1, charToRaw("4")), wire_bytes(2, bad))
  # Group rows whose nested lead (a data frame column) or members (a list
  # of data frames) hold a Row name that is not UTF-8.
  groups <- lapply(1:6, function(i) pb_encode(pool, "vtf.Group", list(label = paste(i), lead = list(id = i))))
  groups[[2]] <- c(wire_bytes(1, charToRaw("2")), wire_bytes(2, row_bad_utf8()))
  groups[[5]] <- c(wire_bytes(1, charToRaw("5")), wire_bytes(3, row_bad_utf8()))
  cases <- list(
    list(type = "vtf2.Flat2", messages = flat, dropped = c(7, 4097), field = "vtf2.Flat2.s"),
    list(type = "vtf2.Text", messages = text, dropped = 4, field = "vtf2.Text.many"),
    list(type = "vtf.Group", messages = groups, dropped = c(2, 5), field = "vtf.Row.name")
  )
  for (case in cases) {
    stream <- frame_stream(case$messages)
    for (threads in c(1, 2)) {
      df <- value_warning(pb_read_delimited(pool, case$type, stream, on_error = "skip",
                                            threads = threads), "vantel_skipped")
      good <- pb_decode_df(pool, case$type, case$messages[-case$dropped])
      expect_identical(df, structure(good, problems = attr(df, "problems")), info = case$type)
      expect_identical(pb_problems(df)$row, as.numeric(case$dropped), info = case$type)
      expect_identical(pb_problems(df)$error, rep("invalid_utf8", length(case$dropped)),
                       info = case$type)
      expect_identical(pb_problems(df)$field, rep(case$field, length(case$dropped)),
                       info = case$type)
    }
    # A list of messages, as pb_decode_df() takes them.
    df <- value_warning(pb_decode_df(pool, case$type, case$messages, on_error = "skip"),
                        "vantel_skipped")
    expect_identical(pb_problems(df)$row, as.numeric(case$dropped), info = case$type)
    expect_true(all(is.na(pb_problems(df)$offset)))
    expect_identical(nrow(df), length(case$messages) - length(case$dropped))
  }
  expect_error(pb_decode_df(pool, "vtf.Group", groups[[1]], field = "members", on_error = "skip"),
               class = "vantel_argument")
})

test_that("a memory ceiling still ends a skipping read with an error", {
  stream <- frame_stream(bad_input_rows()[1:100])
  expect_error(pb_read_delimited(frame_pool(), "vtf.Row", stream, on_error = "skip",
                                 max_memory = 1000),
               class = "vantel_arena_limit")
  expect_error(pb_read_delimited(frame_pool(), "vtf.Row", stream, on_error = "skip",
                                 max_rows = 50),
               class = "vantel_max_rows")
})

test_that("when the first frames all fail, the error hints at the likely cause", {
  pool <- frame_pool()
  rows <- bad_input_rows()
  one <- pb_encode(pool, "vtf.Group", list(label = "one message", members = list(list(id = 1))))
  hint <- function(file, type = "vtf.Group") {
    tryCatch(pb_read_delimited(pool, type, file), vantel_error = function(e) e)$hint
  }
  # Rows read as Groups: a Row's name is no Group member.
  expect_identical(hint(frame_stream(rows[1:150])),
                   "The first 100 frames all fail as `vtf.Group`: is the stream of another type?")
  expect_match(hint(frame_stream(rows[1:3])), "The first 3 frames all fail as `vtf.Group`")
  # One message, not a stream of them; a first prefix that makes no sense.
  expect_match(hint(one), "read as one `vtf.Group` message.*use `pb_decode\\(\\)`")
  expect_match(hint(open_raw(one)), "read as one `vtf.Group` message")
  expect_match(hint(c(as.raw(rep(0xff, 12)), one)), "length-delimited\\? Use `pb_decode\\(\\)`")
  expect_match(hint(c(wire_varint(2^40), one)), "length-delimited")
  # No hint when a later frame decodes, or once a frame has.
  good <- pb_encode(pool, "vtf.Group", list(label = "g"))
  expect_null(hint(frame_stream(c(rows[1:3], list(good)))))
  expect_null(hint(frame_stream(c(list(good), rows[1:3]))))
  # With "skip", a read that keeps nothing says so in its warning.
  expect_warning(df <- pb_read_delimited(pool, "vtf.Group", frame_stream(rows[1:3]),
                                         on_error = "skip"),
                 "Skipped 3 frames .*none decoded: is the input of another type", class = "vantel_skipped")
  expect_identical(nrow(df), 0L)
  # The message says it too, after the place.
  expect_error(pb_read_delimited(pool, "vtf.Group", frame_stream(rows[1:3])),
               "frame 1 of the stream.*\n.*another type", class = "vantel_malformed")
})

test_that("an unknown type's error names the closest types in the pool", {
  pool <- frame_pool()
  cases <- data.frame(
    type = c("Row", "other.pkg.Row", "vtf.row", "vtf.Rwo", "vtf.Grop", "zzz", "vtf.Nothing"),
    hint = c("Did you mean `vtf.Row`?", "Did you mean `vtf.Row`?", "Did you mean `vtf.Row`?",
             "Did you mean `vtf.Row`?", "Did you mean `vtf.Group`?", NA, NA)
  )
  for (k in seq_len(nrow(cases))) {
    err <- tryCatch(pb_decode(pool, cases$type[k], raw()), vantel_unknown_type = function(e) e)
    expect_identical(if (is.null(err$hint)) NA_character_ else err$hint, cases$hint[k],
                     info = cases$type[k])
  }
  # Every failure site that can name an unknown type.
  bytes <- pb_encode(pool, "vtf.Row", list(id = 1))
  calls <- list(
    decode = function(type) pb_decode(pool, type, bytes),
    encode = function(type) pb_encode(pool, type, list()),
    decode_df = function(type) pb_decode_df(pool, type, list(bytes)),
    encode_df = function(type) pb_encode_df(pool, type, data.frame(id = 1)),
    write = function(type) pb_write_delimited(pool, type, list(list(id = 1))),
    write_df = function(type) pb_write_delimited(pool, type, data.frame(id = 1)),
    read = function(type) pb_read_delimited(pool, type, frame_stream(list(bytes))),
    read_connection = function(type) pb_read_delimited(pool, type, open_raw(frame_stream(list(bytes)))),
    to_json = function(type) pb_to_json(pool, type, bytes),
    from_json = function(type) pb_from_json(pool, type, "{}"),
    to_text = function(type) pb_to_text(pool, type, bytes),
    from_text = function(type) pb_from_text(pool, type, ""),
    fields = function(type) pb_fields(pool, type)
  )
  for (name in names(calls)) {
    expect_error(calls[[name]]("Row"), "Did you mean `vtf.Row`\\?", class = "vantel_unknown_type",
                 info = name)
  }
})

# Fixtures: the .proto files under proto/ are compiled once per run into a
# descriptor set in a temporary folder.

protoc_path <- function() Sys.which("protoc")

skip_if_no_protoc <- function() {
  testthat::skip_if_not(nzchar(protoc_path()), "protoc is not installed")
}

fixture_env <- new.env(parent = emptyenv())

fixture_desc <- function(files = c("types3.proto", "types2.proto", "ext.proto")) {
  skip_if_no_protoc()
  key <- paste(files, collapse = "+")
  if (!is.null(fixture_env[[key]])) return(fixture_env[[key]])
  out <- tempfile(fileext = ".desc")
  args <- c("--include_imports", paste0("--descriptor_set_out=", out),
            paste0("--proto_path=", testthat::test_path("proto")), files)
  log <- system2(protoc_path(), shQuote(args), stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop(paste(log, collapse = "\n"))
  fixture_env[[key]] <- out
  out
}

test_pool <- function(...) pb_pool(fixture_desc(...))

# Bytes of a message written in protobuf text format, serialised by protoc
# deterministically (maps in key order).
pb_text <- function(type, text, desc = fixture_desc()) {
  input <- tempfile()
  output <- tempfile()
  on.exit(unlink(c(input, output)))
  writeLines(text, input)
  status <- system2(protoc_path(), shQuote(c(paste0("--descriptor_set_in=", desc),
                                             paste0("--encode=", type),
                                             "--deterministic_output")),
                    stdin = input, stdout = output, stderr = FALSE)
  if (!identical(as.integer(status), 0L)) stop("protoc could not encode: ", text)
  readBin(output, "raw", file.size(output))
}

# Wire-format pieces for hand-made (and deliberately broken) messages.
wire_varint <- function(x) {
  x <- as.numeric(x)
  out <- raw()
  repeat {
    byte <- x %% 128
    x <- x %/% 128
    if (x > 0) {
      out <- c(out, as.raw(byte + 128))
    } else {
      return(c(out, as.raw(byte)))
    }
  }
}
wire_tag <- function(field, wire_type) wire_varint(field * 8 + wire_type)
wire_bytes <- function(field, bytes) c(wire_tag(field, 2), wire_varint(length(bytes)), bytes)

# A FileDescriptorSet made of the given serialised FileDescriptorProtos.
descriptor_set <- function(files) {
  do.call(c, lapply(files, function(f) wire_bytes(1, f)))
}

# One pool for the whole run, for tests that only read from it.
test_pool_cached <- function() {
  if (is.null(fixture_env$pool)) fixture_env$pool <- test_pool()
  fixture_env$pool
}

# The value of expr, expecting it to warn with the given class.
value_warning <- function(expr, class) {
  value <- NULL
  testthat::expect_warning(value <- expr, class = class)
  value
}

# The fixtures plus the messages that the encode tests add.
encode_files <- c("types3.proto", "types2.proto", "ext.proto", "encode.proto")
encode_pool <- function() test_pool(encode_files)
hostile_pool <- function() test_pool(c("types3.proto", "types2.proto", "hostile.proto"))

# The condition that pb_encode() signals for a value, or NULL when it encodes.
encode_condition <- function(pool, type, value, ...) {
  tryCatch({
    pb_encode(pool, type, value, ...)
    NULL
  }, vantel_error = function(e) e)
}

# Checks a table of values that must fail: each row gives the type, the
# value, the error name, the path and the detail.
expect_encode_failures <- function(pool, cases, ...) {
  for (case in cases) {
    label <- sprintf("%s at `%s`: %s", case$type, case$path, case$detail)
    cnd <- encode_condition(pool, case$type, case$value, ...)
    testthat::expect_s3_class(cnd, paste0("vantel_", case$error), exact = FALSE)
    if (is.null(cnd)) {
      testthat::fail(paste("encoded without an error:", label))
      next
    }
    testthat::expect_identical(cnd$path, case$path, info = label)
    testthat::expect_identical(cnd$detail, case$detail, info = label)
  }
}

fail_case <- function(type, value, error, path, detail) {
  list(type = type, value = value, error = error, path = path, detail = detail)
}

# The fixtures plus the messages of the data-frame and stream tests.
frame_files <- c("types3.proto", "types2.proto", "ext.proto", "frames.proto", "frames2.proto")
frame_pool <- function() {
  if (is.null(fixture_env$frame_pool)) fixture_env$frame_pool <- test_pool(frame_files)
  fixture_env$frame_pool
}

# The batch decode routine's record for data in a mode (0 list, 1 field,
# 2 stream), with every option at its most permissive unless given. A
# stream is read twice, by upb and by the direct reader of flat messages
# wherever it takes the type, and both must give the same record (but for
# a memory cap, which only upb's arena meets).
df_record <- function(pool, type, data, mode, ...) {
  options <- list(int64 = 0L, int32 = 0L, enums = 0L, defaults = 0L, bytes_base64 = 0L, times = 0L, mode = mode,
                  max_depth = 100L, max_size = Inf, max_rows = Inf, chunk_rows = Inf, start = 0,
                  max_memory = Inf, field = NULL, fields = NULL, threads = 1L,
                  progress = NULL, progress_every = Inf, wire = 0L, batch_rows = 4096L,
                  presence = 0L, skip = 0L)
  options[names(list(...))] <- list(...)
  record <- .Call(vantel:::vtl_decode_df, pool$ptr, type, data, options)
  if (mode == 2L && !"wire" %in% names(list(...))) {
    options$wire <- 2L
    direct <- .Call(vantel:::vtl_decode_df, pool$ptr, type, data, options)
    if (!"arena_limit" %in% c(record$error, direct$error)) {
      testthat::expect_identical(direct, record)
    }
  }
  record
}

frame_stream <- function(messages) .Call(vantel:::vtl_frame_delimited, messages)

# A temporary file path, removed when the calling test ends.
temp_path <- function(fileext = "", env = parent.frame()) {
  path <- tempfile(fileext = fileext)
  do.call(on.exit, list(call("unlink", path), add = TRUE), envir = env)
  path
}

# Groups whose sub-messages appear only after the first dozen, so that early
# chunks hold no lead at all (a frame of absent rows) and later ones do.
stream_groups <- function(n = 60) {
  lapply(seq_len(n), function(i) {
    group <- list(label = paste("group", i), codes = seq_len(i %% 4),
                  totals = if (i %% 3 == 0) c(a = i, b = -i))
    if (i > 12 && i %% 2 == 0) {
      group$lead <- list(id = i * 1e6, color = c("RED", "BLUE", "GREEN")[i %% 3 + 1],
                         at = if (i %% 4 == 0) .POSIXct(1.7e9 + i, tz = "UTC"))
    }
    if (i %% 5 == 0) group$members <- list(list(name = "m", count = i), list(flag = TRUE))
    if (i > 40 && i %% 7 == 0) group$parent <- list(label = "p", lead = list(id = 1))
    group
  })
}

stream_fixture <- function() {
  if (is.null(fixture_env$stream)) {
    pool <- frame_pool()
    messages <- lapply(stream_groups(), function(g) pb_encode(pool, "vtf.Group", g))
    fixture_env$stream <- list(messages = messages, bytes = frame_stream(messages),
                               starts = cumsum(c(0, head(lengths(messages) + 1, -1))))
  }
  fixture_env$stream
}

read_groups <- function(file, ...) {
  pb_read_delimited(frame_pool(), "vtf.Group", file, int64 = "integer64", ...)
}

# Every data frame the tests write is written both ways: straight from its
# columns and through upb's messages (the option vantel.direct_writer =
# FALSE), on one thread and on three. All must give the same bytes, or the
# same failure (class, message, row, path and detail); the call itself then
# runs as the test gives it. Skipped on CRAN, for time.
writer_outcome <- function(write, args, direct, threads) {
  old <- options(vantel.direct_writer = direct)
  on.exit(options(old))
  args$threads <- threads
  tryCatch(list(value = do.call(write, args)), vantel_error = function(e) {
    list(error = list(class = class(e), message = conditionMessage(e), row = e$row,
                      path = e$path, detail = e$detail))
  })
}

# Where two writers' outcomes first differ, in a line.
writer_difference <- function(a, b) {
  if (!is.null(a$error) || !is.null(b$error)) {
    return(paste(deparse(a$error %||% "bytes"), "against", deparse(b$error %||% "bytes"),
                 collapse = " "))
  }
  x <- if (is.raw(a$value)) list(a$value) else a$value
  y <- if (is.raw(b$value)) list(b$value) else b$value
  i <- which(!mapply(identical, x, y))[1]
  sprintf("message %s: %s against %s", i, paste(x[[i]], collapse = " "), paste(y[[i]], collapse = " "))
}

both_writers <- function(write, args) {
  # Three more writes of every frame: CI's work, not CRAN's (NOT_CRAN).
  if (!identical(Sys.getenv("NOT_CRAN"), "true")) return(invisible())
  # The arguments by name, without the file: each way writes to memory.
  args <- as.list(match.call(write, as.call(c(quote(write), args))))[-1]
  if (is.data.frame(args$df) || is.data.frame(args$messages)) {
    args$file <- NULL
    args$append <- NULL
    through_upb <- writer_outcome(write, args, FALSE, 1)
    for (threads in c(1, 3)) {
      direct <- writer_outcome(write, args, TRUE, threads)
      # (The difference only on failure: a diff of thousands of messages
      # takes long, and expect() would make its message every time.)
      if (identical(direct, through_upb)) {
        testthat::succeed()
      } else {
        testthat::fail(sprintf("the direct writer on %d thread(s) differs from upb's way: %s",
                               threads, writer_difference(direct, through_upb)))
      }
    }
  }
}

pb_encode_df <- function(...) {
  both_writers(vantel::pb_encode_df, list(...))
  vantel::pb_encode_df(...)
}

pb_write_delimited <- function(...) {
  both_writers(vantel::pb_write_delimited, list(...))
  vantel::pb_write_delimited(...)
}

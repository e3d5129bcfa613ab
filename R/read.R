# Reading length-delimited streams: from raw vectors, files and connections,
# whole or in chunks (pb_read_delimited()), and cutting them into byte
# ranges for many workers (pb_stream_index()).

# What a path names: "missing", "regular" (a file that can be read again
# from a position), "directory" or "other" (a pipe, a FIFO, a device).
file_kind <- function(path) {
  c("missing", "regular", "directory", "other")[.Call(vtl_file_kind, path) + 1]
}

# The compression a path's name asks for: "gzip", "bzip2", "xz", or "" for
# none.
path_compression <- function(path) {
  suffix <- tolower(regmatches(path, regexpr("\\.(gz|bz2|xz)$", path, ignore.case = TRUE)))
  switch(paste0("", suffix), .gz = "gzip", .bz2 = "bzip2", .xz = "xz", "")
}

# Opens what a stream is read from, skipped forward by offset bytes.
stream_open <- function(file, offset) {
  size <- NA_real_
  seekable <- FALSE
  if (is.raw(file)) {
    con <- rawConnection(file, "rb")
    own <- TRUE
    size <- length(file)
    seekable <- TRUE
  } else if (is.character(file)) {
    if (length(file) != 1 || is.na(file)) argument_error("`file` must be one path, a connection or a raw vector.")
    path <- path.expand(file)
    kind <- file_kind(path)
    if (kind %in% c("missing", "directory")) missing_file(file)
    # gzfile() reads bzip2 and xz as well as gzip (and plain bytes as they are).
    compressed <- path_compression(path) != ""
    con <- if (compressed) gzfile(path, "rb") else file(path, "rb", raw = TRUE)
    own <- TRUE
    # Only a regular file can be read again from a position: seek() does
    # nothing on a pipe, and its size is no size of the stream.
    if (kind == "regular" && !compressed) {
      size <- file.size(path)
      seekable <- TRUE
    }
  } else if (inherits(file, "connection")) {
    con <- file
    own <- !isOpen(con)
    if (own) open(con, "rb")
  } else {
    argument_error("`file` must be a path, a connection or a raw vector.")
  }
  source <- new.env(parent = emptyenv())
  source$con <- con
  source$own <- own
  source$closed <- FALSE
  # close() destroys the connection; what names it is kept for its status.
  source$description <- summary(con)$description
  source$pipe <- inherits(con, "pipe")
  source$size <- size - offset
  source$seekable <- seekable
  source$ended <- FALSE
  if (offset > 0) {
    if (!is.na(size)) {
      if (offset > size) {
        stream_close(source)
        offset_past_end(offset, size)
      }
      seek(con, offset)
    } else {
      skip <- offset
      while (skip > 0) {
        got <- length(readBin(con, "raw", min(skip, 1048576)))
        if (got == 0) {
          stream_close(source)
          argument_error(sprintf("`offset` (%s) is past the end of the stream.",
                                 number(offset)))
        }
        skip <- skip - got
      }
    }
  }
  source
}

# Closes a connection that the reader opened, once, and returns the status
# close() gives (NULL when the connection keeps none).
stream_close <- function(source) {
  if (!source$own || source$closed) return(NULL)
  source$closed <- TRUE
  close(source$con)
}

# Closes a source read to its end and fails if it reports a failure: a
# command of pipe() that exited with a status other than 0 (close() gives
# its wait status) or was ended by a signal, or another connection whose
# close() gives a status other than 0.
stream_finish <- function(source) {
  status <- stream_close(source)
  if (is.null(status) || is.na(status) || status == 0) return(invisible())
  what <- if (source$pipe) sprintf("the command `%s`", source$description)
          else sprintf("`%s`", source$description)
  if (source$pipe && status %% 256L == 0) {
    status <- status %/% 256L
    how <- sprintf("exited with status %d", status)
  } else if (source$pipe) {
    signal <- status %% 128L
    status <- 128L + signal
    how <- sprintf("was ended by signal %d", signal)
  } else {
    how <- sprintf("reported status %d when closed", status)
  }
  vantel_abort("source_failed", sprintf("Can't read the stream: %s %s.", what, how),
               status = as.integer(status))
}

# The stream's bytes from `at` on, once the calls on the buffer have used
# its first `used` bytes and stalled on an incomplete frame: what is held of
# that frame and a block more (or as much again as is held, for a frame
# larger than a block). R copies raw vectors byte by byte, so a source that
# can seek reads the held bytes again from `at` rather than have them cut
# and joined.
stream_next <- function(source, buffer, used, at, reached, end, block_size) {
  held <- reached - at
  want <- max(block_size, held)
  if (source$seekable) {
    seek(source$con, at)
    return(readBin(source$con, "raw", min(held + want, end - at)))
  }
  rest <- if (used == 0) buffer else if (held == 0) raw() else buffer[seq.int(used + 1, length(buffer))]
  more <- readBin(source$con, "raw", min(want, end - reached))
  if (length(rest) == 0) more else if (length(more) == 0) rest else c(rest, more)
}

# Reads a length-delimited stream in blocks of block_size bytes (or, for a
# frame larger than a block, as much as the frame needs), decodes each block
# with the library's stream mode, carries the unread rest into the next
# block, and hands emit() a data frame of chunk_rows rows at a time (fewer
# in the last) with the byte offset of its first frame; unless gather is
# FALSE, when emit() gets each call's rows as they come, at most chunk_rows
# at a time. emit() returning FALSE ends the read there, quietly. Returns
# the totals: the rows and bytes decoded (all handed to emit()).
stream_read <- function(pool, type, file, emit, gather, chunk_rows, max_size, max_rows,
                        progress, offset, length, block_size, n_max = Inf, threads = 1, ...) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- frame_options(...)
  n_max <- check_count(n_max, "n_max")
  options$threads <- check_threads(threads)
  options$mode <- 2L
  # Chunks handed to a callback all have the same columns: nested frames
  # that can need ".present" have it in every chunk.
  options$presence <- as.integer(gather)
  options$max_size <- check_count(max_size, "max_size")
  chunk_rows <- check_count(chunk_rows, "chunk_rows", min = 1)
  max_rows <- check_count(max_rows, "max_rows")
  offset <- check_count(offset, "offset")
  if (!is.finite(offset)) argument_error("`offset` must be a whole number of at least 0.")
  length <- check_count(length, "length")
  block_size <- check_count(block_size, "block_size", min = 1)
  if (block_size > .Machine$integer.max) {
    argument_error("`block_size` must be at most 2^31 - 1 bytes.")
  }
  check_flag(progress, "progress")

  # A whole stream in a raw vector or a regular file is read in one call.
  size <- if (gather) NA_real_ else native_size(file)
  if (!is.na(size)) {
    return(read_native(ptr, type, file, size, options, n_max, max_rows, offset, length,
                       progress))
  }

  source <- stream_open(file, offset)
  on.exit(stream_close(source))
  bar <- progress_start(progress, min(source$size, length))
  on.exit(progress_end(bar), add = TRUE)

  buffer <- raw()        # stream bytes from `at - used` on
  used <- 0              # bytes of the buffer decoded
  at <- offset           # stream offset of the first frame not decoded
  reached <- offset      # stream offset up to which bytes have been read
  end <- offset + length
  rows <- 0              # rows decoded
  pieces <- list()       # data frames of the chunk being gathered
  piece_rows <- 0
  chunk_at <- offset
  losses <- c(0, 0, 0, 0)  # values that lost precision, by kind
  unknown_enum <- 0      # enum numbers without a name
  unknown_rows <- 0      # rows of nothing but unknown fields
  stopped <- FALSE       # emit() asked for no more
  repeat {
    if (rows >= n_max) break  # quietly: the rest is not wanted
    stalled <- TRUE      # the buffer ends inside its next frame (or is used up)
    if (length(buffer) > used) {
      wanted <- min(chunk_rows - piece_rows, n_max - rows)
      options$chunk_rows <- wanted
      options$max_rows <- max_rows - rows
      options$start <- used
      result <- .Call(vtl_decode_df, ptr, type, buffer, options)
      if (!is.null(result$error)) {
        stream_failure(result, type, bytes_at(buffer, used + result$consumed), at, rows,
                       options, offset)
      }
      n <- nrows(result$value)
      if (n > 0) {
        pieces[[length(pieces) + 1]] <- result$value
        piece_rows <- piece_rows + n
        rows <- rows + n
        losses <- losses + result$loss_kinds
        unknown_enum <- unknown_enum + result$unknown_enum
        unknown_rows <- unknown_rows + result$unknown_rows
      }
      used <- used + result$consumed
      at <- at + result$consumed
      if (piece_rows == chunk_rows || (!gather && piece_rows > 0)) {
        stopped <- identical(emit(bind_frames(pieces), chunk_at), FALSE)
        pieces <- list()
        piece_rows <- 0
        chunk_at <- at
      }
      if (stopped) break
      # As many rows as asked for (or a data frame's most): complete frames
      # may follow.
      stalled <- n < wanted && n < .Machine$integer.max
    }
    if (!stalled) next
    if (reached >= end || source$ended) break
    before <- reached
    buffer <- stream_next(source, buffer, used, at, reached, end, block_size)
    used <- 0
    reached <- at + length(buffer)
    if (reached == before) source$ended <- TRUE
    progress_update(bar, reached - offset, rows)
  }
  # A source that ended on its own reports how it ended; one left before
  # its end (`length`, `n_max`, emit()) may well object to being cut off.
  if (rows < n_max && !stopped) {
    if (source$ended) stream_finish(source)
    if (reached > at) stream_truncated(rows + 1, at, reached - at, offset, type)
  }
  if (piece_rows > 0) emit(bind_frames(pieces), chunk_at)
  warn_read_counts(losses, unknown_enum, unknown_rows, rows, options, type)
  list(rows = rows, bytes = at - offset, empty = if (rows == 0) empty_frame(ptr, type, options))
}

# The size of a stream the native reader takes whole (a raw vector, or a
# regular file that is not compressed), or NA.
native_size <- function(file) {
  if (is.raw(file)) return(as.double(length(file)))
  if (is.character(file) && length(file) == 1 && !is.na(file)) {
    path <- path.expand(file)
    if (file_kind(path) == "regular" && path_compression(path) == "") return(file.size(path))
  }
  NA_real_
}

# A stream (or its byte range from `offset`) read whole in one call: a raw
# vector where it is, a file mapped into memory; the columns are made once
# at their final length. Returns the totals of stream_read() and the value.
read_native <- function(ptr, type, file, size, options, n_max, max_rows, offset, length,
                        progress) {
  if (offset > size) offset_past_end(offset, size)
  length <- min(length, size - offset)
  options$offset <- offset
  options$length <- length
  options$chunk_rows <- n_max
  options$max_rows <- max_rows
  bar <- progress_start(progress, length)
  on.exit(progress_end(bar))
  options["progress"] <- list(progress_callback(bar))
  options$progress_every <- 0.2
  source <- if (is.raw(file)) file else enc2native(path.expand(file))
  result <- .Call(vtl_read_delimited, ptr, type, source, options)
  if (!is.null(result$error)) {
    if (result$error == "unreadable") file_error(sprintf("Can't read file `%s`.", file), path = file)
    if (result$error == "input_changed") {
      file_error(sprintf(
        "Can't read file `%s`: it was truncated or rewritten by another process during the read.",
        file), path = file, error = "input_changed")
    }
    stream_failure(result, type, prefix_at(file, offset + result$consumed), offset, 0, options,
                   offset)
  }
  rows <- nrows(result$value)
  if (rows < n_max && result$consumed < length) {
    if (rows == .Machine$integer.max) {
      vantel_abort("frame_too_long", sprintf(
        "Can't read the stream into one data frame: it holds more than %s messages; read it in chunks.",
        number(rows)), type = type)
    }
    stream_truncated(rows + 1, offset + result$consumed, length - result$consumed, offset, type)
  }
  warn_read_counts(result$loss_kinds, result$unknown_enum, result$unknown_rows, rows, options,
                   type)
  list(rows = rows, bytes = result$consumed, value = result$value)
}

offset_past_end <- function(offset, size) {
  argument_error(sprintf("`offset` (%s) is past the end of the stream (%s bytes).",
                         number(offset), number(size)))
}

# What a read counted but did not stop for: values that lost precision,
# enum numbers without a name, and rows of nothing but unknown fields.
warn_read_counts <- function(losses, unknown_enum, unknown_rows, rows, options, type) {
  warn_conversion_counts(losses, unknown_enum, options$int64, options$times)
  warn_unknown_rows(unknown_rows, rows, type)
}

# Up to ten bytes of a stream (a raw vector or a file) from byte `at`.
prefix_at <- function(file, at) {
  if (is.raw(file)) return(bytes_at(file, at))
  con <- file(path.expand(file), "rb")
  on.exit(close(con))
  seek(con, at)
  readBin(con, "raw", 10)
}

# Up to ten bytes of a raw vector from position `first` (counted from 0).
bytes_at <- function(bytes, first) {
  bytes[seq.int(first + 1, length.out = max(0, min(10, length(bytes) - first)))]
}

# The data frame of no messages, with every column.
empty_frame <- function(ptr, type, options) {
  options$chunk_rows <- Inf
  options$max_rows <- Inf
  options$start <- 0
  .Call(vtl_decode_df, ptr, type, raw(), options)$value
}

# Frame k of a stream read from byte `from` on, as messages name it.
frame_label <- function(frame, from) {
  if (from == 0) sprintf("frame %s", number(frame))
  else sprintf("frame %s of the range from byte %s", number(frame), number(from))
}

stream_truncated <- function(frame, at, present, from = 0, type = NULL) {
  vantel_abort("truncated", sprintf(
    "Can't read the stream: it ends inside %s, which starts at byte %s (%s of it present).",
    frame_label(frame, from), number(at), count_phrase(present, "byte")),
    index = frame, offset = at, consumed = at, type = type)
}

# A stream call's failure as a condition. prefix: the first bytes (up to
# ten) of the frame at fault, which tell a length prefix that is too long.
stream_failure <- function(result, type, prefix, at, rows, options, from) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type)
  if (error == "unknown_field") unknown_field(result, type)
  offset <- at + result$consumed
  if (error == "max_rows") {
    vantel_abort(error, sprintf(
      "Can't read the stream: it holds more than `max_rows` (%s) messages; frame %s starts at byte %s.",
      number(rows + options$max_rows),
      number(rows + options$max_rows + 1), number(offset)),
      index = rows + options$max_rows + 1, offset = offset, consumed = offset, type = type)
  }
  if (result$index == 0) {
    # A value that R cannot hold: the field is known, the frame is not.
    vantel_abort(error, sprintf("Can't decode the stream as `%s`%s: %s.", type,
                                failure_place(result), failure_reason(frame_failure_reasons, error)),
                 field = result$field, type = type)
  }
  frame <- rows + result$index
  where <- sprintf("%s (at byte %s)",
                   if (from == 0) sprintf("frame %s of the stream", number(frame)) else frame_label(frame, from),
                   number(offset))
  message <- if (error == "max_size") {
    sprintf("Can't read %s: its length prefix announces more than `max_size` (%s) bytes.",
            where, number(options$max_size))
  } else if (error == "malformed" && length(prefix) == 10 && all(as.integer(prefix) >= 128)) {
    sprintf("Can't read %s: its length prefix is longer than ten bytes.", where)
  } else {
    sprintf("Can't decode %s as `%s`%s: %s.", where, type, failure_place(result),
            failure_reason(frame_failure_reasons, error))
  }
  vantel_abort(error, message, field = result$field, index = frame, offset = offset,
               consumed = offset, type = type)
}

#' Read a length-delimited stream of messages
#'
#' Reads messages of one type written one after another, each preceded by
#' its length as a varint (as protobuf's `writeDelimitedTo()`,
#' `parseDelimitedFrom()` and [pb_write_delimited()] do), into one data
#' frame of the shape [pb_decode_df()] gives. In proto3, `false`, `0` and
#' `""` are not written, yet a field without presence reads as that value
#' (`sum(df$flag)` counts the `TRUE` rows); `defaults = FALSE` reads such
#' zeros as `NA`.
#'
#' A raw vector, or a plain file (not compressed, not a pipe), is read in
#' one pass: the file is mapped into memory and given back as the decode
#' moves on, and every column is made once at its final length. Other
#' sources are read in blocks of `block_size` bytes: each block is decoded
#' as far as its complete frames go, and the rest is carried into the next
#' block. `pb_read_delimited_chunked()` hands each chunk of `chunk_rows`
#' rows to a callback instead, for streams larger than memory.
#'
#' A stream that ends inside a frame is an error of class `vantel_truncated`
#' naming the frame's number and byte offset; a frame that fails to decode
#' is an error naming them too (`index` and `offset` of the condition).
#' Frames are numbered from `offset` on; byte offsets are the stream's.
#'
#' `max_memory` holds each call's decode: the whole read of a raw vector or
#' a plain file, else up to `chunk_rows` rows at a time.
#'
#' `offset` and `length` read one byte range of a stream, such as a range
#' of [pb_stream_index()]: the frames that start in it, which must end in
#' it too (a range that ends inside a frame is a `vantel_truncated` error).
#'
#' A source that the reader opens itself and reads to its end must close
#' without a failure: a [pipe()] whose command exits with a status other
#' than 0, or is ended by a signal, is an error of class
#' `vantel_source_failed` whose `status` is the exit status (128 plus the
#' signal's number for a signal). A connection that the caller opened is
#' left open, so its status is the caller's to see from [close()].
#'
#' @inheritParams pb_decode_df
#' @param type The message type's full name, such as `"tutorial.Person"`.
#' @param threads Threads that decode a stream of more than 4,096
#'   messages: worker threads decode and write the columns of numbers, and
#'   R's thread makes the strings and nested values. `NULL` (the default)
#'   means the option `vantel.threads`, else the environment variable
#'   `VANTEL_THREADS`, else the cores the process may use (asked of the
#'   system once a session); `1` decodes on R's thread alone, and a read
#'   starts no more threads than it has batches of 4,096 messages. The
#'   result is the same whatever the number. With a finite
#'   `max_memory`, only flat messages read straight from their bytes use
#'   the workers; whatever upb decodes is decoded on R's thread a batch at
#'   a time, so that the limit holds for the whole read.
#' @param n_max The most messages to read: reading stops quietly after
#'   them (to peek at a large stream), where `max_rows` is a limit whose
#'   passing is an error.
#' @param file A path (names ending in `.gz`, `.bz2` or `.xz` are
#'   decompressed; a pipe or a FIFO, such as `"/dev/stdin"`, is read
#'   straight through), a connection (such as [gzfile()], [pipe()] or
#'   [url()]; one that is not open is opened and closed again, one that is
#'   open is read from where it stands and left open), or a raw vector
#'   holding the stream.
#' @param chunk_rows The most rows decoded at a time; for
#'   `pb_read_delimited_chunked()`, the rows of each chunk handed to
#'   `callback` (fewer in the last).
#' @param max_size The largest message, in bytes, that a frame may announce;
#'   a larger one is an error of class `vantel_max_size`.
#' @param max_rows The largest number of messages accepted; more is an
#'   error of class `vantel_max_rows`.
#' @param progress Show a progress bar (cli's) of the bytes and rows read,
#'   on reads that take more than a couple of seconds; the bar shows how
#'   much of the total is done where the total is known (files, raw
#'   vectors, byte ranges). The default shows it in interactive sessions
#'   only; `TRUE` shows it in scripts and logs too, as a line now and then.
#' @param offset Bytes to skip before the first frame; it must be a frame
#'   boundary. Sources that can't be read from a position (pipes,
#'   compressed files, connections) are read up to it.
#' @param length Bytes to read from `offset` on (`Inf`: to the end); the
#'   range must end on a frame boundary.
#' @param block_size Bytes read at a time.
#' @inheritDotParams pb_decode_df int64 int32 enums times bytes max_depth max_memory
#' @return `pb_read_delimited()`: a data frame with a row per message.
#'   `pb_read_delimited_chunked()`, invisibly: a named numeric vector
#'   `c(rows = , bytes = )`, the messages handed to `callback` and the bytes
#'   of the stream they took (from `offset` on), so that `offset + bytes` is
#'   where a later read can go on.
#' @seealso [pb_write_delimited()] to write such streams;
#'   [pb_stream_index()] and [pb_bind_frames()] to read one on many workers;
#'   `vignette("vantel", package = "vantel")` for a guide, with a table of
#'   how each protobuf type becomes an R value.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- lapply(1:1000, function(i) list(name = paste("Person", i), id = i))
#' path <- tempfile(fileext = ".bin")
#' pb_write_delimited(pool, "tutorial.Person", people, path)
#' df <- pb_read_delimited(pool, "tutorial.Person", path)
#' head(df[, c("name", "id")])
#'
#' # In chunks, for data larger than memory:
#' pb_read_delimited_chunked(pool, "tutorial.Person", path, function(df, offset) {
#'   cat(nrow(df), "rows from byte", offset, "\n")
#' }, chunk_rows = 400)
#'
#' # Stopping at the first chunk that holds "Person 500":
#' read <- pb_read_delimited_chunked(pool, "tutorial.Person", path, function(df, offset) {
#'   !"Person 500" %in% df$name
#' }, chunk_rows = 400)
#' read
pb_read_delimited <- function(pool, type, file, n_max = Inf, fields = NULL, defaults = TRUE,
                              threads = NULL, progress = interactive(), offset = 0,
                              length = Inf, chunk_rows = 65536, max_size = 67108864,
                              max_rows = Inf, block_size = 1048576, ...) {
  chunks <- list()
  # Each call's rows are kept as they come and bound once at the end.
  totals <- stream_read(pool, type, file, function(df, at) chunks[[length(chunks) + 1]] <<- df,
                        FALSE, chunk_rows, max_size, max_rows, progress, offset, length,
                        block_size, n_max = n_max, threads = threads, fields = fields,
                        defaults = defaults, ...)
  if (!is.null(totals$value)) return(totals$value)
  if (totals$rows == 0) return(totals$empty)
  bind_frames(chunks)
}

#' @rdname pb_read_delimited
#' @param callback A function called as `callback(df, offset)` for each
#'   chunk: `df` holds up to `chunk_rows` rows and `offset` is the byte
#'   offset of its first message in the stream. Returning `FALSE` stops the
#'   read after that chunk, quietly (as in readr); any other value goes on.
#' @export
pb_read_delimited_chunked <- function(pool, type, file, callback, n_max = Inf, fields = NULL,
                                      defaults = TRUE, threads = NULL,
                                      progress = interactive(), offset = 0, length = Inf,
                                      chunk_rows = 65536, max_size = 67108864, max_rows = Inf,
                                      block_size = 1048576, ...) {
  if (!is.function(callback)) argument_error("`callback` must be a function.")
  totals <- stream_read(pool, type, file, function(df, at) callback(df, at), TRUE, chunk_rows,
                        max_size, max_rows, progress, offset, length, block_size,
                        n_max = n_max, threads = threads, fields = fields, defaults = defaults,
                        ...)
  invisible(c(rows = totals$rows, bytes = totals$bytes))
}

#' Split a length-delimited stream into byte ranges for many workers
#'
#' Finds where to cut a length-delimited stream into `parts` ranges of about
#' equal size, each starting and ending on a frame boundary, from the
#' frames' length prefixes alone: the file is read a block at a time and
#' payloads longer than a block are skipped over, never decoded. Each range
#' is read with `pb_read_delimited(pool, type, file, offset = , length = )`,
#' in this process or on any worker that can open the file: the unit of
#' work for `parallel` and `future` workers, whose scheduling stays theirs.
#'
#' The pattern below decodes a stream on every worker of the current
#' `future` plan (`future::plan(multisession)` for the cores of one machine,
#' `future::plan(cluster, workers = ...)` across machines that see the same
#' path) and binds the parts in order into the data frame that one
#' `pb_read_delimited()` of the whole stream gives. The pool travels with the
#' function and rebuilds in each worker (see [pb_pool()]). Each worker sends
#' its part back to this process, serialised: that copy is the cost of
#' parallel decoding, so it pays for large streams on few workers.
#'
#' Set `options(socketOptions = "no-delay")` before the workers start: R's
#' sockets otherwise send with Nagle's algorithm, and each task larger than
#' a network packet waits about 40 ms for the worker's acknowledgement.
#'
#' @param file The stream: the path of an uncompressed regular file (one
#'   that can be read from any position, unlike a pipe), or a raw vector.
#' @param parts The number of ranges wanted, usually the number of workers.
#'   A stream with fewer frames than that gives fewer ranges; an empty stream
#'   one empty range.
#' @return A data frame with a row per range, in stream order: `offset` (the
#'   byte offset of its first frame), `length` (its bytes) and `rows` (its
#'   frames). The ranges cover the stream without gaps. A stream that ends
#'   inside a frame is an error of class `vantel_truncated`, and a length
#'   prefix longer than ten bytes one of class `vantel_malformed`, each
#'   naming the frame's number and byte offset (`index`, `offset`).
#' @seealso [pb_read_delimited()] to read each range and [pb_bind_frames()]
#'   to bind the parts; [pb_pool()] on how pools travel to workers.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- lapply(1:10000, function(i) list(name = paste("Person", i), id = i))
#' path <- tempfile(fileext = ".bin")
#' pb_write_delimited(pool, "tutorial.Person", people, path)
#' ranges <- pb_stream_index(path, parts = 4)
#' ranges
#'
#' # One range, read on its own:
#' nrow(pb_read_delimited(pool, "tutorial.Person", path,
#'                        offset = ranges$offset[2], length = ranges$length[2]))
#'
#' # Every range, on the workers of the current future plan:
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   parts <- future.apply::future_lapply(seq_len(nrow(ranges)), function(i) {
#'     vantel::pb_read_delimited(pool, "tutorial.Person", path,
#'                               offset = ranges$offset[i], length = ranges$length[i])
#'   }, future.seed = NULL)
#'   df <- pb_bind_frames(parts)
#'   identical(df, pb_read_delimited(pool, "tutorial.Person", path))
#' }
pb_stream_index <- function(file, parts) {
  parts <- check_count(parts, "parts", min = 1)
  if (!is.finite(parts) || parts > .Machine$integer.max) {
    argument_error("`parts` must be a whole number from 1 to 2^31 - 1.")
  }
  if (is.raw(file)) {
    source <- file
    size <- length(file)
  } else if (is.character(file) && length(file) == 1 && !is.na(file)) {
    path <- path.expand(file)
    kind <- file_kind(path)
    if (kind %in% c("missing", "directory")) missing_file(file)
    if (kind != "regular") {
      file_error(sprintf("Can't index `%s`: it is not a regular file, and a pipe or a device can't be read from a byte offset.",
                         file))
    }
    if (path_compression(path) != "") {
      file_error(sprintf("Can't index `%s`: a compressed stream can't be read from a byte offset; decompress it first.",
                         file))
    }
    source <- enc2native(path)
    size <- file.size(path)
  } else {
    argument_error("`file` must be one path or a raw vector.")
  }
  cuts <- size * seq_len(parts - 1) / parts
  scan <- .Call(vtl_stream_index, source, as.double(size), as.double(cuts))
  frame <- scan$frames + 1
  switch(scan$status + 1, NULL,
         stream_truncated(frame, scan$at, size - scan$at),
         vantel_abort("malformed", sprintf(
           "Can't read frame %s of the stream (at byte %s): its length prefix is longer than ten bytes.",
           number(frame), number(scan$at)), index = frame, offset = scan$at, consumed = scan$at),
         file_error(sprintf("Can't read file `%s`.", file), path = file))
  bounds <- c(0, scan$offsets, size)
  rows <- c(0, scan$rows, scan$frames)
  keep <- diff(bounds) > 0
  if (!any(keep)) keep[[1]] <- TRUE
  as_frame(list(offset = utils::head(bounds, -1)[keep], length = diff(bounds)[keep],
                rows = diff(rows)[keep]))
}

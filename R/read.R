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
                        progress, offset, length, block_size, n_max = Inf, threads = 1,
                        on_error = "stop", ...) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- frame_options(...)
  n_max <- check_count(n_max, "n_max")
  options$threads <- check_threads(threads)
  options$mode <- 2L
  skip <- on_error_word(on_error) == "skip"
  options$skip <- as.integer(skip)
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
    return(read_native(pool, ptr, type, file, size, options, n_max, max_rows, offset, length,
                       progress, skip))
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
  rows <- 0              # rows decoded and kept
  frames <- 0            # frames read: the rows kept and those skipped
  pieces <- list()       # data frames of the chunk being gathered
  piece_rows <- 0
  chunk_at <- offset     # stream offset of the chunk's first row
  counts <- read_counts()
  problems <- list()     # on_error = "skip": the frames dropped
  stopped <- FALSE       # emit() asked for no more
  unframed <- FALSE      # "skip": a length prefix ended the read
  ended <- NULL          # how a skipping read ended early: its last problem
  repeat {
    if (rows >= n_max) break  # quietly: the rest is not wanted
    stalled <- TRUE      # the buffer ends inside its next frame (or is used up)
    if (length(buffer) > used) {
      wanted <- min(chunk_rows - piece_rows, n_max - rows)
      options$chunk_rows <- wanted
      options$max_rows <- max_rows - frames
      options$start <- used
      result <- .Call(vtl_decode_df, ptr, type, buffer, options)
      if (!is.null(result$error) && is.null(result$value)) {
        hint <- if (frames == 0) {
          # A block shorter than asked for is the stream's last.
          whole <- reached >= end || source$ended || length(buffer) - used < block_size
          stream_hint(pool, ptr, type, bytes_from(buffer, used), whole, result, options)
        }
        stream_failure(result, type, bytes_at(buffer, used + result$consumed), at, frames,
                       options, offset, pool, hint)
      }
      read <- nrows(result$value)  # frames this call read
      part <- call_rows(result, type, frames, at, offset)
      value <- part$value
      problems <- c(problems, part$problems)
      counts <- add_read_counts(counts, result)
      n <- nrows(value)
      if (n > 0) {
        # A chunk's offset is its first kept row's, past any skipped before.
        if (piece_rows == 0) chunk_at <- first_kept_at(result$skipped, buffer, used, at)
        pieces[[length(pieces) + 1]] <- value
        piece_rows <- piece_rows + n
        rows <- rows + n
      }
      frames <- frames + read
      used <- used + result$consumed
      at <- at + result$consumed
      if (!is.null(result$error)) {
        problems[[length(problems) + 1]] <- unframed_problem(result, type, frames + 1, at,
                                                             offset, options)
        unframed <- TRUE
        ended <- "unframed"
      }
      if (piece_rows == chunk_rows || (!gather && piece_rows > 0)) {
        stopped <- identical(emit(bind_frames(pieces), chunk_at), FALSE)
        pieces <- list()
        piece_rows <- 0
      }
      if (stopped || unframed) break
      # As many frames as asked for (or a data frame's most): complete
      # frames may follow.
      stalled <- read < wanted && read < .Machine$integer.max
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
  # its end (`length`, `n_max`, emit(), a prefix that ends a skipping read)
  # may well object to being cut off.
  if (rows < n_max && !stopped && !unframed) {
    if (source$ended) stream_finish(source)
    if (reached > at) {
      if (!skip) {
        hint <- if (frames == 0) {
          stream_hint(pool, ptr, type, bytes_from(buffer, used), TRUE, NULL, options)
        }
        stream_truncated(frames + 1, at, reached - at, offset, type, hint)
      }
      problems[[length(problems) + 1]] <- truncated_problem(frames + 1, at, reached - at, offset,
                                                            type)
      ended <- "truncated"
    }
  }
  if (piece_rows > 0) emit(bind_frames(pieces), chunk_at)
  warn_read_counts(counts$losses, counts$unknown_enum, counts$unknown_rows, rows, options, type)
  list(rows = rows, bytes = at - offset, empty = if (rows == 0) empty_frame(ptr, type, options),
       problems = bind_problems(problems), ended = ended)
}

# What a read counts over its calls and warns of once: values that lost
# precision (by kind), enum numbers without a name, rows of nothing but
# unknown fields.
read_counts <- function() list(losses = c(0, 0, 0, 0), unknown_enum = 0, unknown_rows = 0)

add_read_counts <- function(counts, result) {
  counts$losses <- counts$losses + result$loss_kinds
  counts$unknown_enum <- counts$unknown_enum + result$unknown_enum
  counts$unknown_rows <- counts$unknown_rows + result$unknown_rows
  counts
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

# A stream (or its byte range from `offset`) read whole: a raw vector where
# it is, a file mapped into memory; the columns are made once at their final
# length. With skip, a call that dropped frames may have stopped short of
# n_max kept rows, and the read goes on from where it stopped. Returns the
# totals of stream_read() and the value.
read_native <- function(pool, ptr, type, file, size, options, n_max, max_rows, offset, length,
                        progress, skip) {
  if (offset > size) offset_past_end(offset, size)
  length <- min(length, size - offset)
  end <- offset + length
  bar <- progress_start(progress, length)
  on.exit(progress_end(bar))
  options["progress"] <- list(progress_callback(bar))
  options$progress_every <- 0.2
  source <- if (is.raw(file)) file else enc2native(path.expand(file))
  at <- offset
  rows <- 0
  frames <- 0
  pieces <- list()
  problems <- list()
  ended <- NULL
  counts <- read_counts()
  repeat {
    options$offset <- at
    options$length <- end - at
    options$chunk_rows <- n_max - rows
    options$max_rows <- max_rows - frames
    result <- .Call(vtl_read_delimited, ptr, type, source, options)
    if (!is.null(result$error) && is.null(result$value)) {
      if (result$error == "unreadable") file_error(sprintf("Can't read file `%s`.", file), path = file)
      if (result$error == "input_changed") {
        file_error(sprintf(
          "Can't read file `%s`: it was truncated or rewritten by another process during the read.",
          file), path = file, error = "input_changed")
      }
      hint <- if (frames == 0) {
        stream_hint(pool, ptr, type, head_bytes(file, at, end), end - at <= kHintBytes, result,
                    options)
      }
      stream_failure(result, type, prefix_at(file, at + result$consumed), at, frames, options,
                     offset, pool, hint)
    }
    read <- nrows(result$value)
    part <- call_rows(result, type, frames, at, offset)
    value <- part$value
    problems <- c(problems, part$problems)
    counts <- add_read_counts(counts, result)
    pieces[[length(pieces) + 1]] <- value
    rows <- rows + nrows(value)
    frames <- frames + read
    at <- at + result$consumed
    if (!is.null(result$error)) {
      problems[[length(problems) + 1]] <- unframed_problem(result, type, frames + 1, at, offset,
                                                           options)
      ended <- "unframed"
      break
    }
    if (!skip || length(result$skipped$row) == 0 || rows >= n_max || at >= end) break
  }
  if (rows < n_max && at < end && is.null(result$error)) {
    if (read == .Machine$integer.max) {
      vantel_abort("frame_too_long", sprintf(
        "Can't read the stream into one data frame: it holds more than %s messages; read it in chunks.",
        number(read)), type = type)
    }
    if (!skip) {
      hint <- if (frames == 0) {
        stream_hint(pool, ptr, type, head_bytes(file, at, end), end - at <= kHintBytes, NULL,
                    options)
      }
      stream_truncated(frames + 1, at, end - at, offset, type, hint)
    }
    problems[[length(problems) + 1]] <- truncated_problem(frames + 1, at, end - at, offset, type)
    ended <- "truncated"
  }
  warn_read_counts(counts$losses, counts$unknown_enum, counts$unknown_rows, rows, options, type)
  value <- if (length(pieces) == 1) pieces[[1]] else bind_frames(pieces)
  list(rows = rows, bytes = at - offset, value = value, problems = bind_problems(problems),
       ended = ended)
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

truncated_message <- function(frame, at, present, from) {
  sprintf("Can't read the stream: it ends inside %s, which starts at byte %s (%s of it present).",
          frame_label(frame, from), number(at), count_phrase(present, "byte"))
}

stream_truncated <- function(frame, at, present, from = 0, type = NULL, hint = NULL) {
  vantel_abort("truncated", truncated_message(frame, at, present, from),
               index = frame, offset = at, consumed = at, type = type, hint = hint)
}

# A stream call's failure as a condition. prefix: the first bytes (up to
# ten) of the frame at fault, which tell a length prefix that is too long.
# rows: the frames read before the call; hint: NULL or what to try.
stream_failure <- function(result, type, prefix, at, rows, options, from, pool = NULL,
                           hint = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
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
  prefix_fault <- error == "max_size" ||
    (error == "malformed" && length(prefix) == 10 && all(as.integer(prefix) >= 128))
  message <- frame_fault_message(error, type, if (is.null(result$field)) NA else result$field,
                                 frame, offset, from, options, prefix_fault)
  vantel_abort(error, message, field = result$field, index = frame, offset = offset,
               consumed = offset, type = type, hint = hint)
}

# What went wrong with frame `frame` at byte `offset`, in one sentence:
# its length prefix (prefix_fault) or its message; vectorised over frames.
frame_fault_message <- function(error, type, field, frame, offset, from, options,
                                prefix_fault = FALSE) {
  where <- sprintf("%s (at byte %s)",
                   if (from == 0) sprintf("frame %s of the stream", number(frame))
                   else frame_label(frame, from),
                   number(offset))
  if (prefix_fault) {
    if (error == "max_size") {
      return(sprintf("Can't read %s: its length prefix announces more than `max_size` (%s) bytes.",
                     where, number(options$max_size)))
    }
    return(sprintf("Can't read %s: its length prefix is longer than ten bytes.", where))
  }
  place <- ifelse(is.na(field), "", sprintf(" (field `%s`)", field))
  reason <- vapply(error, function(e) failure_reason(frame_failure_reasons, e), "",
                   USE.NAMES = FALSE)
  sprintf("Can't decode %s as `%s`%s: %s.", where, type, place, reason)
}

# ---- on_error = "skip": the problems record ----------------------------------

on_error_word <- function(on_error) option_word(on_error, c("stop", "skip"), "on_error")

# The problems record: a row per frame (or element, or line) dropped or
# where reading ended, with its number in the input (from 1), the byte
# offset of its length prefix (NA for a list's elements), the error name as
# the result records give it, the field at fault (NA when none) and the
# message that "stop" would have raised.
problem_rows <- function(row = double(), offset = double(), error = character(),
                         field = character(), message = character()) {
  as_frame(list(row = as.double(row), offset = as.double(offset),
                error = as.character(error), field = as.character(field),
                message = as.character(message)))
}

bind_problems <- function(parts) {
  if (!length(parts)) return(problem_rows())
  columns <- lapply(names(problem_rows()), function(name) {
    unlist(lapply(parts, `[[`, name), use.names = FALSE)
  })
  names(columns) <- names(problem_rows())
  do.call(problem_rows, columns)
}

# The problems of the frames a call skipped: skipped is the record's (rows
# from 1 and offsets within the call); frames: those read before the call,
# which starts at byte `at` of a read from byte `from`.
skipped_problems <- function(skipped, type, frames, at, from) {
  row <- frames + skipped$row
  offset <- at + skipped$offset
  problem_rows(row, offset, skipped$error, skipped$field,
               frame_fault_message(skipped$error, type, skipped$field, row, offset, from,
                                   list()))
}

# A stream call's rows without those it skipped, and their problems (a
# list of none or one record, to add to the read's).
call_rows <- function(result, type, frames, at, from) {
  skipped <- result$skipped
  if (!length(skipped$row)) return(list(value = result$value, problems = list()))
  list(value = drop_rows(result$value, skipped$row),
       problems = list(skipped_problems(skipped, type, frames, at, from)))
}

# The stream offset of a call's first kept row: the call's start (`at`,
# position `used` of the buffer), or the end of the frames skipped before
# that row, whose length prefix is read again from the buffer.
first_kept_at <- function(skipped, buffer, used, at) {
  lead <- 0
  while (lead < length(skipped$row) && skipped$row[[lead + 1]] == lead + 1) lead <- lead + 1
  if (lead == 0) return(at)
  pos <- used + skipped$offset[[lead]]
  length <- 0
  scale <- 1
  repeat {
    byte <- as.integer(buffer[[pos + 1]])
    pos <- pos + 1
    length <- length + (byte %% 128) * scale
    scale <- scale * 128
    if (byte < 128) break
  }
  at + (pos - used) + length
}

# Where a length prefix ended a skipping read: the frames from there on
# can't be found.
unframed_problem <- function(result, type, frame, at, from, options) {
  message <- paste(
    frame_fault_message(result$error, type, NA_character_, frame, at, from, options,
                        prefix_fault = TRUE),
    sprintf("The rest of the stream, from byte %s on, can't be framed and was not read.",
            number(at)))
  problem_rows(frame, at, result$error, NA_character_, message)
}

truncated_problem <- function(frame, at, present, from, type) {
  problem_rows(frame, at, "truncated", NA_character_, truncated_message(frame, at, present, from))
}

# The data frame without the rows numbered (from 1), its nested frames
# alike, with row names 1 to n again.
drop_rows <- function(df, rows) {
  out <- lapply(unclass(df), function(x) if (is.data.frame(x)) drop_rows(x, rows) else x[-rows])
  attributes(out) <- attributes(df)
  attr(out, "row.names") <- .set_row_names(nrows(df) - length(rows))
  out
}

# A read's value with its problems, if any, and the one warning that says
# how many frames (or `what`: messages, lines) of `type` were dropped.
# ended: NULL, or how the read ended early, which is its last problem:
# "truncated" (inside a frame) or "unframed" (at a length prefix).
attach_problems <- function(frame, problems, type = NULL, what = "frame", ended = NULL) {
  if (!nrows(problems)) return(frame)
  attr(frame, "problems") <- problems
  kept <- if (is.data.frame(frame)) nrows(frame) else frame[["rows"]]
  warn_skipped(problems, type, what, ended, kept)
  frame
}

warn_skipped <- function(problems, type, what, ended, kept) {
  n <- nrows(problems)
  dropped <- n - !is.null(ended)
  parts <- character()
  if (dropped > 0) {
    parts <- sprintf("Skipped %s that failed to decode%s%s.", count_phrase(dropped, what),
                     if (is.null(type)) "" else sprintf(" as `%s`", type),
                     if (kept == 0) ", and none decoded: is the input of another type?" else "")
  }
  if (identical(ended, "truncated")) {
    parts <- c(parts, sprintf("The stream ends inside frame %s (at byte %s), which was dropped.",
                              number(problems$row[[n]]), number(problems$offset[[n]])))
  } else if (identical(ended, "unframed")) {
    parts <- c(parts, sprintf(
      "The stream can't be framed from byte %s on (the length prefix of frame %s makes no sense), so the rest was not read.",
      number(problems$offset[[n]]), number(problems$row[[n]])))
  }
  vantel_warn("vantel_skipped", paste(c(parts, "See `pb_problems()` for each."), collapse = " "))
}

#' Problems of a read that skipped bad input
#'
#' With `on_error = "skip"`, [pb_read_delimited()], [pb_decode_df()] and
#' [pb_read_json()] keep every message that decodes and drop the others; the result then carries
#' a record of what was dropped, which `pb_problems()` returns (as readr's
#' `problems()` does). A length prefix that makes no sense (longer than ten
#' bytes, or announcing more than `max_size`) ends the read there, and a
#' stream that ends inside a frame drops that frame: each is a row of the
#' record too.
#'
#' @param x The value of a read.
#' @return A data frame with a row per problem: `row` (the frame's number
#'   in the input, from 1, or the list element's, or the JSON line's),
#'   `offset` (the byte offset of the frame's length prefix, or of the line;
#'   `NA` for a list's elements), `error` (the
#'   error's name, as in the condition classes `vantel_<error>`), `field`
#'   (the field at fault, `NA` when none is known) and `message`. No rows
#'   when there were no problems.
#' @seealso [pb_read_delimited()], [pb_decode_df()], [pb_read_json()].
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- lapply(1:3, function(i) list(name = paste("Person", i), id = i))
#' frames <- lapply(people, pb_encode, pool = pool, type = "tutorial.Person")
#' frames[[2]] <- as.raw(c(0x0a, 0x02, 0xc3, 0x28))  # a name that is not UTF-8
#' stream <- pb_write_delimited(pool, "tutorial.Person", frames)
#' df <- pb_read_delimited(pool, "tutorial.Person", stream, on_error = "skip")
#' df$name
#' pb_problems(df)
pb_problems <- function(x) {
  problems <- attr(x, "problems", exact = TRUE)
  if (is.null(problems)) problem_rows() else problems
}

# ---- hints when the first frames fail -----------------------------------------

# The bytes from the start of a stream that a hint looks at.
kHintBytes <- 4194304

# Bytes from position `first` (counted from 0) of a raw vector on.
bytes_from <- function(bytes, first) {
  if (first == 0) bytes else bytes[seq.int(first + 1, length.out = length(bytes) - first)]
}

# Up to kHintBytes of a stream (a raw vector or a file) from byte `at`,
# within `end`.
head_bytes <- function(file, at, end) {
  n <- min(kHintBytes, end - at)
  if (is.raw(file)) return(file[seq.int(at + 1, length.out = n)])
  con <- file(path.expand(file), "rb")
  on.exit(close(con))
  seek(con, at)
  readBin(con, "raw", n)
}

# A hint for a read whose first frame failed, from the stream's first bytes
# (head; whole: all of the stream): bytes that are one message of the type
# rather than a stream of them, a first length prefix that makes no sense,
# or first frames that all fail (up to 100 tried), which points at another
# type. result: the failing call's record (NULL for a stream that ends
# inside its first frame).
stream_hint <- function(pool, ptr, type, head, whole, result, options) {
  error <- if (is.null(result)) "truncated" else result$error
  if (error %in% c("unknown_type", "unknown_field", "max_rows", "arena_limit", "out_of_memory")) {
    return(NULL)
  }
  if (whole && length(head) > 0) {
    one <- tryCatch(.Call(vtl_decode, ptr, type, head, default_decode_options),
                    error = function(e) NULL)
    # The routine gives the value itself, or a record when it has more to say.
    if (!is.null(one) && (!inherits(one, "vantel_record") || is.null(one$error))) {
      return(sprintf("The bytes read as one `%s` message, not a length-delimited stream of them: use `pb_decode()` for one message.",
                     type))
    }
  }
  if (error %in% c("max_size", "message_too_large") ||
      (error == "malformed" && result$index == 1 && result$consumed == 0 &&
       length(head) >= 10 && all(as.integer(head[1:10]) >= 128))) {
    return("Its first length prefix makes no sense: are the bytes length-delimited? Use `pb_decode()` for one message.")
  }
  if (error == "truncated") return(NULL)
  options$skip <- 1L
  options$start <- 0
  options$chunk_rows <- 100
  options$max_rows <- Inf
  options$threads <- 1L
  options["progress"] <- list(NULL)
  tried <- tryCatch(.Call(vtl_decode_df, ptr, type, head, options), error = function(e) NULL)
  if (is.null(tried) || is.null(tried$value)) return(NULL)
  n <- nrows(tried$value)
  if (n == 0 || length(tried$skipped$row) < n) return(NULL)
  what <- if (n == 1) "The first frame fails" else sprintf("The first %s all fail", count_phrase(n, "frame"))
  sprintf("%s as `%s`: is the stream of another type?", what, type)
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
#' When the read fails at its first frame, the error ends with a hint (also
#' its field `hint`) where the bytes suggest one: they are one message of the
#' type rather than a stream of them, the first length prefix makes no
#' sense, or the first frames (up to 100) all fail, as messages of another
#' type would.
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
#'   passing is an error. With `on_error = "skip"`, the messages kept.
#' @param on_error `"stop"` (the default): a frame that fails to decode is
#'   an error, and nothing is returned. `"skip"`: every frame that decodes
#'   is kept and the others are dropped, with one warning (class
#'   `vantel_skipped`) saying how many; [pb_problems()] gives the frame
#'   number, byte offset, error and field of each. A length prefix that
#'   makes no sense (longer than ten bytes, or above `max_size`) ends the
#'   read there, keeping the rows before it, and a stream that ends inside
#'   a frame drops that frame; both are problems too. A memory ceiling
#'   passed (`max_memory`) and `max_rows` still stop the read with an
#'   error.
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
                              threads = NULL, progress = interactive(),
                              on_error = c("stop", "skip"), offset = 0,
                              length = Inf, chunk_rows = 65536, max_size = 67108864,
                              max_rows = Inf, block_size = 1048576, ...) {
  chunks <- list()
  # Each call's rows are kept as they come and bound once at the end.
  totals <- stream_read(pool, type, file, function(df, at) chunks[[length(chunks) + 1]] <<- df,
                        FALSE, chunk_rows, max_size, max_rows, progress, offset, length,
                        block_size, n_max = n_max, threads = threads, on_error = on_error,
                        fields = fields, defaults = defaults, ...)
  value <- if (!is.null(totals$value)) totals$value
           else if (totals$rows == 0) totals$empty
           else bind_frames(chunks)
  attach_problems(value, totals$problems, type, ended = totals$ended)
}

#' @rdname pb_read_delimited
#' @param callback A function called as `callback(df, offset)` for each
#'   chunk: `df` holds up to `chunk_rows` rows and `offset` is the byte
#'   offset of its first message in the stream. Returning `FALSE` stops the
#'   read after that chunk, quietly (as in readr); any other value goes on.
#' @export
pb_read_delimited_chunked <- function(pool, type, file, callback, n_max = Inf, fields = NULL,
                                      defaults = TRUE, threads = NULL,
                                      progress = interactive(), on_error = c("stop", "skip"),
                                      offset = 0, length = Inf, chunk_rows = 65536,
                                      max_size = 67108864, max_rows = Inf,
                                      block_size = 1048576, ...) {
  if (!is.function(callback)) argument_error("`callback` must be a function.")
  totals <- stream_read(pool, type, file, function(df, at) callback(df, at), TRUE, chunk_rows,
                        max_size, max_rows, progress, offset, length, block_size,
                        n_max = n_max, threads = threads, on_error = on_error, fields = fields,
                        defaults = defaults, ...)
  invisible(attach_problems(c(rows = totals$rows, bytes = totals$bytes), totals$problems, type,
                            ended = totals$ended))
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

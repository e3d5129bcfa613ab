# Many messages at once: data frames from lists of messages, from a repeated
# field, and from length-delimited streams; writing such streams.

# The library's options for a batch decode; the stream functions and
# pb_decode_df() set mode, limits and field on top.
frame_options <- function(int64 = c("integer64", "double", "character"),
                          enums = c("factor", "integer", "character"),
                          defaults = TRUE, bytes = c("raw", "base64"),
                          max_depth = 100, max_memory = Inf,
                          int32 = c("integer", "double"), fields = NULL,
                          times = c("POSIXct", "nanotime")) {
  options <- decode_options(option_word(int64, int64_words, "int64"), option_word(enums, enum_words, "enums"), defaults, FALSE,
                            option_word(bytes, bytes_words, "bytes"), max_depth, max_memory,
                            option_word(int32, int32_words, "int32"), time_option(times))
  if (!is.null(fields) && (!is.character(fields) || anyNA(fields) || anyDuplicated(fields))) {
    argument_error("`fields` must be NULL or the names of fields, each once.")
  }
  c(options, list(mode = 0L, max_size = Inf, max_rows = Inf, chunk_rows = Inf, start = 0,
                  fields = fields, threads = 1L, progress = NULL, progress_every = Inf,
                  wire = 1L, batch_rows = 4096L, presence = 0L))
}

# Threads a read decodes on by default: the option vantel.threads, else the
# environment's VANTEL_THREADS, else the cores the process may use (two at
# most under R CMD check's limit). The cores are asked of the system once a
# session: every read takes this default, and a read of a few rows should
# not pay for the asking.
read_threads <- function() {
  option <- getOption("vantel.threads")
  if (!is.null(option)) return(option)
  env <- suppressWarnings(as.integer(Sys.getenv("VANTEL_THREADS", "")))
  if (!is.na(env) && env >= 1) return(env)
  cores <- machine$cores
  if (is.null(cores)) cores <- machine$cores <- .Call(vtl_cores)
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) cores <- min(cores, 2L)
  cores
}

# What the session learns of the machine once.
machine <- new.env(parent = emptyenv())

check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 ||
      threads != floor(threads) || threads > 1024) {
    argument_error("`threads` must be a whole number from 1 to 1024.")
  }
  as.integer(threads)
}

# A `fields` name that is no field of the type.
unknown_field <- function(result, type) {
  vantel_abort("unknown_field", sprintf("Can't select field `%s`: `%s` has no such field.",
                                        result$field, type),
               field = result$field, type = type)
}

# A count or size argument: a whole number of at least `min`, or Inf.
check_count <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < min ||
      (is.finite(x) && x != floor(x))) {
    argument_error(sprintf("`%s` must be a whole number of at least %s, or Inf.", arg,
                           number(min)))
  }
  as.double(x)
}

number <- function(x) format(x, scientific = FALSE)

frame_failure_reasons <- c(
  decode_failure_reasons,
  frame_too_long = "a repeated field holds more messages than a data frame can have rows",
  bad_field = "it must name a repeated message field (not a map) of the type",
  max_rows = "there are more messages than `max_rows` allows"
)

# The field a failure lies in, as the error message names it.
failure_place <- function(result) {
  if (is.null(result$field)) "" else sprintf(" (field `%s`)", result$field)
}

#' Decode many messages into a data frame
#'
#' Decodes messages of one type into a data frame with a row per message.
#' The messages are either a list of raw vectors, one message each, or one
#' message whose repeated message `field` holds the rows (as an address
#' book holds people). For length-delimited streams in files or
#' connections, see [pb_read_delimited()]. In proto3, `false`, `0` and `""`
#' are not written; a field without presence still reads as that value
#' (as `NA` with `defaults = FALSE`).
#'
#' Every field of the type is a column, whether or not any message sets it,
#' followed by a column per extension the pool knows (named like
#' `"[pkg.ext]"`) and a character column per `oneof` naming the member set
#' in each row (named `"<oneof>_case"`, with underscores added if a field
#' already has that name). Values map as in [pb_decode()]. A field with
#' presence that a message lacks is `NA`; a field without presence holds its
#' value, zero included (`NA` for zeros with `defaults = FALSE`). A
#' singular sub-message becomes a nested
#' data frame, of `NA` values in the rows that lack it (and in every row when
#' none has it, so that every chunk of a stream has the same columns, but
#' for `.present` below); a
#' singular sub-message whose type contains the row's type again (a tree) is
#' a list column holding a one-row data frame or `NULL` per row; a repeated
#' sub-message becomes a list column holding a data frame per row; maps and
#' other repeated fields become list columns of vectors. An empty input
#' gives a data frame with no rows and every column.
#'
#' A row may have a sub-message that shows no value (proto2's `sub {}`, an
#' empty group, a proto3 message whose fields all have presence, set to
#' none): its nested row is all `NA`, as an absent one is. Such a nested data
#' frame gets a last logical column `.present`, `TRUE` in the rows that have
#' the message and `FALSE` in the others; frames where no row needs it have
#' none, so it costs nothing there. It is a column like the others: it is
#' subset with the rows (`df[i, ]`, `dplyr::filter()`), and
#' [pb_bind_frames()], chunked reads and [pb_unnest()] bind parts with and
#' without it (`NA` for the rows of parts without it, whose values tell).
#' [pb_encode_df()] and [pb_write_delimited()] write a nested row's message
#' when any of its columns gives a value or `.present` is `TRUE`. A
#' `google.protobuf.Value` column holds `NA` for a Value set to null and
#' `NULL` where the field is unset, and is written back so.
#'
#' A data frame takes memory that a message does not (a million empty
#' messages take a million bytes, and a row each): the R objects a call
#' builds are held to the same ceiling as its decoding, with a row's columns
#' allowed for every row, and within half the memory the system has
#' available when the call starts (a few megabytes of empty messages would
#' otherwise be millions of rows); passing it is an error of class
#' `vantel_arena_limit`; `max_memory` sets another limit. Messages that hold
#' nothing but fields the type does not know (messages of another type) give
#' a warning of class `vantel_unknown_fields`.
#'
#' @param pool A pool from [pb_pool()].
#' @param type The message type's full name, such as `"tutorial.Person"`.
#'   With `field`, the type of the one message that holds the rows.
#' @param x A list of raw vectors, one message each; or, with `field`, one
#'   raw vector holding a message of `type`.
#' @param field `NULL`, or the name of the repeated message field of `type`
#'   whose elements become the rows.
#' @inheritParams pb_decode
#' @param defaults `TRUE` (the default): a field without presence (a proto3
#'   field not marked `optional`), which has no unset state, reads as its
#'   value, zero included (proto3's `false`, `0`, `""`); `FALSE`: such zeros
#'   are `NA`. A field with presence is `NA` where unset either way.
#' @param max_rows The largest number of rows accepted.
#' @param fields `NULL` for every field, or the names of the top-level
#'   fields to make columns of (in the type's order; a `oneof`'s case column
#'   comes with any of its members). The others are skipped, not converted.
#' @return A data frame. A failure is an error of class `vantel_<error>`
#'   (as for [pb_decode()], plus `vantel_bad_field` and `vantel_max_rows`),
#'   whose `index` is the number of the message at fault where known.
#' @seealso [pb_decode()] for one message; [pb_unnest()] for the rows of a
#'   repeated sub-message column;
#'   `vignette("vantel", package = "vantel")` for a guide, with a table of
#'   how each protobuf type becomes an R value.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- lapply(1:3, function(i) {
#'   pb_encode(pool, "tutorial.Person", list(name = paste("Person", i), id = i,
#'                                           phones = list(list(number = "555-0100"))))
#' })
#' df <- pb_decode_df(pool, "tutorial.Person", people)
#' df[, c("name", "id")]
#' df$phones[[1]]
#'
#' # The rows of one address book:
#' book <- pb_encode(pool, "tutorial.AddressBook",
#'                   list(people = lapply(people, pb_decode, pool = pool,
#'                                        type = "tutorial.Person")))
#' pb_decode_df(pool, "tutorial.AddressBook", book, field = "people")$name
pb_decode_df <- function(pool, type, x, field = NULL,
                         int64 = c("integer64", "double", "character"),
                         int32 = c("integer", "double"),
                         enums = c("factor", "integer", "character"),
                         defaults = TRUE, bytes = c("raw", "base64"), max_depth = 100,
                         max_rows = Inf, max_memory = Inf, fields = NULL,
                         times = c("POSIXct", "nanotime")) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- frame_options(int64, enums, defaults, bytes, max_depth, max_memory, int32, fields,
                           times)
  options$max_rows <- check_count(max_rows, "max_rows")
  if (is.null(field)) {
    if (!is.list(x) || is.data.frame(x) || !all(vapply(x, is.raw, TRUE, USE.NAMES = FALSE))) {
      argument_error("`x` must be a list of raw vectors, or one raw vector with `field`.")
    }
    if (length(x) > options$max_rows) {
      vantel_abort("max_rows", sprintf("Can't decode `x`: it holds %s, more than `max_rows` (%s).",
                                       count_phrase(length(x), "message"),
                                       number(max_rows)),
                   type = type)
    }
  } else {
    check_name(field, "field")
    if (!is.raw(x)) argument_error("`x` must be a raw vector holding one message when `field` is given.")
    options$mode <- 1L
    options$field <- field
  }
  result <- .Call(vtl_decode_df, ptr, type, x, options)
  if (!is.null(result$error)) frame_failure(result, type, field)
  warn_read_counts(result$loss_kinds, result$unknown_enum, result$unknown_rows,
                   nrows(result$value), options, type)
  result$value
}

frame_failure <- function(result, type, field) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type)
  if (error == "unknown_field") unknown_field(result, type)
  reason <- failure_reason(frame_failure_reasons, error)
  index <- if (result$index > 0) result$index else NULL
  what <- if (error == "bad_field") {
    sprintf("Can't take rows from field `%s` of `%s`", field, type)
  } else if (!is.null(field)) {
    sprintf("Can't decode `x` as `%s` with rows from `%s`%s", type, field, failure_place(result))
  } else if (!is.null(index)) {
    sprintf("Can't decode element %s of `x` as `%s`%s", number(index), type,
            failure_place(result))
  } else {
    sprintf("Can't decode `x` as `%s`%s", type, failure_place(result))
  }
  vantel_abort(error, sprintf("%s: %s.", what, reason), field = result$field,
               index = index, type = type)
}

# ---- binding chunks ------------------------------------------------------------

nrows <- function(df) .row_names_info(df, 2L)

# One data frame from data frames with the same columns, keeping each
# column's class and attributes (factor levels, integer64, time zones).
# `path` names a nested data frame's column in the outer ones.
bind_frames <- function(frames, path = character()) {
  if (length(frames) == 1) return(frames[[1]])
  first <- frames[[1]]
  columns <- lapply(seq_along(first), function(j) {
    bind_column(.Call(vtl_frame_column, frames, j), c(path, names(first)[[j]]))
  })
  n <- sum(as.double(.Call(vtl_frame_rows, frames)))
  structure(columns, names = names(first), row.names = c(NA_integer_, -as.integer(n)),
            class = "data.frame")
}

column_mismatch <- function(path, what) {
  argument_error(sprintf("`frames` must have the same column types: column `%s` %s.",
                         paste(path, collapse = "$"), what))
}

column_kind <- function(x) if (is.data.frame(x)) "a data frame" else class(x)[[1]]

# The parts are checked and bound natively: a loop over them in R costs
# more than the copy once the parts are many and small.
bind_column <- function(parts, path) {
  first <- parts[[1]]
  # Parts of the first one's type and class are no data frames when it is
  # none: the common case needs one pass over the parts.
  k <- if (is.data.frame(first)) NA else .Call(vtl_bind_mismatch, parts)
  frames <- if (identical(k, 0L)) FALSE else !is.na(.Call(vtl_frame_rows, parts))
  if (any(frames)) {
    # A sub-message that no row of a part set may come as a logical NA
    # column: the only other shape that stands for a data frame.
    loose <- which(!frames)
    unset <- vapply(parts[loose], function(p) is.logical(p) && is.null(attributes(p)) && all(is.na(p)),
                    TRUE)
    framed <- which(frames)
    other <- loose[!unset]
    if (length(other)) {
      column_mismatch(path, sprintf("is a data frame in part %d but %s in part %d", framed[1],
                                    column_kind(parts[[other[1]]]), other[1]))
    }
    renamed <- .Call(vtl_bind_mismatch, parts[framed])
    if (renamed > 0) {
      parts[framed] <- add_presence(parts[framed])
      renamed <- .Call(vtl_bind_mismatch, parts[framed])
    }
    if (renamed > 0) column_mismatch(path, sprintf("has other columns in part %d", framed[renamed]))
    template <- parts[[framed[1]]]
    parts[loose] <- lapply(parts[loose], function(p) na_frame(template, length(p)))
    return(bind_frames(parts, path))
  }
  # Type, class and the attributes that give values their meaning (factor
  # levels, time zone, units) must agree: the first part's are kept.
  if (k > 0) {
    part <- parts[[k]]
    if (typeof(part) != typeof(first) || !identical(class(part), class(first))) {
      column_mismatch(path, sprintf("is %s in part 1 but %s in part %d",
                                    column_kind(first), column_kind(part), k))
    }
    column_mismatch(path, sprintf("has other levels, time zone or units in part %d", k))
  }
  bound <- .Call(vtl_bind_vectors, parts)
  if (!is.null(bound)) return(bound)
  if (is.list(first)) return(do.call(c, parts))
  values <- do.call(c, lapply(parts, unclass))
  attributes(values) <- attributes(first)
  values
}

# A sub-message's data frame has the column ".present" only where a row
# needs it (a message that shows no value): parts without it get it as NA,
# their values telling which rows have the message.
add_presence <- function(frames) {
  has <- vapply(frames, function(f) ".present" %in% names(f), TRUE, USE.NAMES = FALSE)
  if (!any(has) || all(has)) return(frames)
  frames[!has] <- lapply(frames[!has], function(f) {
    n <- nrows(f)
    structure(c(unclass(f), list(.present = rep(NA, n))), names = c(names(f), ".present"),
              row.names = c(NA_integer_, -as.integer(n)), class = "data.frame")
  })
  frames
}

# The bits of integer64's NA (the smallest 64-bit integer) as a double.
na_integer64 <- readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80)), "double", endian = "little")

# n rows of a data frame's shape, every value absent.
na_frame <- function(template, n) {
  columns <- lapply(template, function(column) {
    if (is.data.frame(column)) return(na_frame(column, n))
    if (is.list(column)) return(vector("list", n))
    na <- if (inherits(column, "integer64")) na_integer64 else unclass(column)[NA_integer_]
    values <- rep(na, n)
    attributes(values) <- attributes(column)
    values
  })
  structure(columns, names = names(template), row.names = c(NA_integer_, -as.integer(n)),
            class = "data.frame")
}

# ---- streams ---------------------------------------------------------------------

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

# A progress bar of a read (cli's: shown once a read has taken a couple of
# seconds, in interactive sessions): bytes of the total where it is known,
# and rows.
progress_start <- function(enabled, total) {
  state <- new.env(parent = baseenv())
  state$rows <- 0
  state$id <- NULL
  if (isTRUE(enabled) && interactive()) {
    known <- !is.na(total) && is.finite(total) && total > 0
    state$id <- cli::cli_progress_bar(
      format = if (known) {
        "Reading {cli::pb_bar} {cli::pb_percent} | {cli::pb_current_bytes} of {cli::pb_total_bytes} | {format(rows, big.mark = ',')} rows | {cli::pb_eta}"
      } else {
        "Reading {cli::pb_spin} {cli::pb_current_bytes} | {format(rows, big.mark = ',')} rows | {cli::pb_elapsed}"
      },
      total = if (known) total else NA, clear = TRUE, .envir = state)
  }
  state
}

progress_update <- function(state, bytes, rows) {
  if (is.null(state$id)) return(invisible())
  state$rows <- rows
  cli::cli_progress_update(id = state$id, set = bytes, .envir = state)
}

progress_end <- function(state) {
  if (!is.null(state$id)) cli::cli_progress_done(id = state$id, .envir = state)
}

# What the native reader calls between batches, at most every `every`
# seconds: the bytes and rows read so far; NULL without a bar.
progress_callback <- function(state) {
  if (is.null(state$id)) return(NULL)
  function(bytes, rows) progress_update(state, bytes, rows)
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
#'   R's thread makes the strings and nested values. The default is the
#'   option `vantel.threads`, else the environment variable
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
#'   on reads that take more than a couple of seconds in interactive
#'   sessions; the bar shows how much of the total is done where the total
#'   is known (files, raw vectors, byte ranges).
#' @param offset Bytes to skip before the first frame; it must be a frame
#'   boundary. Sources that can't be read from a position (pipes,
#'   compressed files, connections) are read up to it.
#' @param length Bytes to read from `offset` on (`Inf`: to the end); the
#'   range must end on a frame boundary.
#' @param block_size Bytes read at a time.
#' @param ... Decode options, as for [pb_decode_df()]: `int64`, `int32`,
#'   `enums`, `times`, `bytes`, `max_depth`, `max_memory` (which holds each call's
#'   decode: the whole read of a raw vector or a plain file, else up to
#'   `chunk_rows` rows).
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
                              threads = read_threads(), progress = interactive(), offset = 0,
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
                                      defaults = TRUE, threads = read_threads(),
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

#' Bind data frames of one message type
#'
#' Binds the data frames of [pb_read_delimited()], [pb_decode_df()] or a
#' chunked read, decoded from messages of one type with the same options,
#' into one, in order: the parts of one stream decoded on many workers (see
#' [pb_stream_index()]) become the data frame of one read. Unlike [rbind()]
#' it keeps every column's class and attributes (factor levels, `integer64`,
#' time zones), binds nested data frames and list columns, and takes a
#' sub-message column that no row of a part set (a logical `NA` column) as
#' absent values. A nested data frame's `.present` column (see
#' [pb_decode_df()]) may be in some parts only: the others get it as `NA`.
#'
#' @param frames A list of data frames with the same columns.
#' @return One data frame. Parts whose columns differ, in name or in type,
#'   class, factor levels, time zone or units (as parts decoded with other
#'   options or from two versions of a schema do), are an error naming the
#'   first such column, nested ones as `lead$id`.
#' @seealso [pb_stream_index()], which splits a stream into the ranges that
#'   such parts are read from; [pb_unnest()] for the rows of a list column
#'   of data frames.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' stream <- pb_write_delimited(pool, "tutorial.Person",
#'                              list(list(name = "Ada", id = 1), list(name = "Alan", id = 2)))
#' parts <- list(pb_read_delimited(pool, "tutorial.Person", stream, length = 8),
#'               pb_read_delimited(pool, "tutorial.Person", stream, offset = 8))
#' pb_bind_frames(parts)[, c("name", "id")]
pb_bind_frames <- function(frames) {
  if (typeof(frames) != "list" || is.data.frame(frames) || length(frames) == 0 ||
      anyNA(.Call(vtl_frame_rows, frames))) {
    argument_error("`frames` must be a non-empty list of data frames.")
  }
  if (.Call(vtl_bind_mismatch, frames) > 0) {
    frames <- add_presence(frames)
    if (.Call(vtl_bind_mismatch, frames) > 0) argument_error("`frames` must all have the same columns.")
  }
  # The parts' own names (from split(), say) would name the list columns' cells.
  bind_frames(unname(frames))
}

#' Unnest a repeated sub-message column
#'
#' Makes one data frame of the rows of a list column of data frames, as
#' [pb_decode_df()] and [pb_read_delimited()] give a repeated message field
#' (the items of each order, the phones of each person), with a first
#' column `.row` giving the row of `df` that each row came from. Columns
#' keep their classes (factor levels, `integer64`, `POSIXct`, nested data
#' frames, list columns), as in [pb_bind_frames()]; the work is a copy of
#' each column's values, not a bind per row.
#'
#' @param df A data frame.
#' @param column The name of a list column of `df` whose cells are data
#'   frames with the same columns (or `NULL`).
#' @return A data frame: `.row` (integer) and the columns of the cells,
#'   with a row per row of each cell, in order. `NULL` cells and cells of no
#'   rows add nothing; when no cell has rows the result has none, with the
#'   cells' columns if any cell is a data frame.
#' @seealso [pb_bind_frames()] to bind whole data frames; [pb_decode_df()]
#'   and [pb_read_delimited()], which make such columns.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- list(
#'   list(name = "Ada", phones = list(list(number = "555-0100", type = "HOME"),
#'                                    list(number = "555-0101"))),
#'   list(name = "Alan"),
#'   list(name = "Grace", phones = list(list(number = "555-0199", type = "WORK"))))
#' stream <- pb_write_delimited(pool, "tutorial.Person", people)
#' df <- pb_read_delimited(pool, "tutorial.Person", stream)
#' phones <- pb_unnest(df, "phones")
#' phones
#' # The parents' columns, joined by row:
#' cbind(name = df$name[phones$.row], phones)
pb_unnest <- function(df, column) {
  if (!is.data.frame(df)) argument_error("`df` must be a data frame.")
  if (!is.character(column) || length(column) != 1 || is.na(column) || !column %in% names(df)) {
    argument_error("`column` must name a column of `df`.")
  }
  cells <- .subset2(df, column)
  if (typeof(cells) != "list" || is.data.frame(cells)) {
    argument_error(sprintf("Column `%s` must be a list column of data frames (a repeated message field).",
                           column))
  }
  rows <- .Call(vtl_frame_rows, cells)
  loose <- which(is.na(rows))
  stray <- loose[!vapply(cells[loose], is.null, TRUE, USE.NAMES = FALSE)]
  if (length(stray)) {
    argument_error(sprintf("Column `%s` must hold data frames or NULL: row %d holds %s.", column,
                           stray[[1]], column_kind(cells[[stray[[1]]]])))
  }
  rows[loose] <- 0L
  keep <- which(rows > 0)
  framed <- if (length(keep)) keep else setdiff(seq_along(cells), loose)[1]
  if (is.na(framed[1])) return(as_frame(list(.row = integer())))
  parts <- unname(cells[framed])
  differs <- .Call(vtl_bind_mismatch, parts)
  if (differs > 0) {
    argument_error(sprintf("Column `%s` must hold data frames of the same columns: rows %d and %d differ.",
                           column, framed[[1]], framed[[differs]]))
  }
  bound <- bind_frames(parts)
  index <- rep.int(keep, rows[keep])
  structure(c(list(.row = index), bound), names = c(".row", names(bound)),
            row.names = .set_row_names(length(index)), class = "data.frame")
}

#' Write messages as a length-delimited stream
#'
#' Writes messages one after another, each preceded by its length as a
#' varint, the format that [pb_read_delimited()] reads.
#'
#' A path is overwritten unless `append = TRUE`: the stream is written to a
#' new file beside it, which then takes its place, so a write that fails
#' leaves the file as it was (or no file). An append that fails is cut back
#' to the file's old size. A path ending in `.gz`, `.bz2` or `.xz` is
#' written compressed (gzip, bzip2 or xz; an append adds a compressed
#' member, which [pb_read_delimited()] reads on from the first).
#'
#' A data frame is written a message per row, as [pb_encode_df()] encodes
#' it: a data frame read by [pb_read_delimited()] (with its default
#' `defaults = TRUE`, which keeps zeros, `false` and `""`) is written back
#' as the same messages.
#'
#' @inheritParams pb_encode
#' @param ignore_unknown If `TRUE`, list names and columns that are not
#'   fields of the message type are skipped instead of being an error.
#' @param bytes `"base64"` lets `bytes` fields take base64 text (columns of
#'   it, in a data frame) as well as raw vectors: a frame read with
#'   `bytes = "base64"` is written back with it.
#' @param messages A list of messages: R values as [pb_encode()] takes them,
#'   or raw vectors holding serialised messages (written as they are); or a
#'   data frame of the shape [pb_read_delimited()] gives, a message per row.
#' @param file `NULL` to return the stream as a raw vector; a path; or a
#'   connection. A connection that is not open is opened (for appending when
#'   `append = TRUE`) and closed again; an open one is written where it
#'   stands, and a failure that it reports only when closed (such as the
#'   last bytes of its buffer not fitting on the disk) is seen by the
#'   caller's [close()]. R's compressed connections ([gzfile()] and its
#'   kin) report no failure on closing at all: give a `.gz`, `.bz2` or
#'   `.xz` path instead, which is compressed here and checked.
#' @param append `FALSE` to replace what `file` holds, `TRUE` to add to its
#'   end.
#' @return The stream as a raw vector when `file` is `NULL`, else `file`,
#'   invisibly. A message that cannot be encoded is an error as for
#'   [pb_encode()] whose `index` is its position in `messages` (for a data
#'   frame, as for [pb_encode_df()], whose `row` is its row); nothing is
#'   written then. A write that fails (a full disk, a directory that cannot
#'   be written) is an error of class `vantel_write_failed` naming the file.
#' @seealso [pb_read_delimited()] to read such streams; [pb_encode()] for one
#'   message.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' stream <- pb_write_delimited(pool, "tutorial.Person",
#'                              list(list(name = "Ada", id = 1), list(name = "Alan", id = 2)))
#' stream
#' pb_read_delimited(pool, "tutorial.Person", stream)[, c("name", "id")]
#'
#' path <- tempfile(fileext = ".bin.gz")
#' pb_write_delimited(pool, "tutorial.Person", list(list(name = "Ada", id = 1)), path)
#' pb_write_delimited(pool, "tutorial.Person", list(list(name = "Alan", id = 2)), path,
#'                    append = TRUE)
#' pb_read_delimited(pool, "tutorial.Person", path)[, c("name", "id")]
pb_write_delimited <- function(pool, type, messages, file = NULL, append = FALSE,
                               deterministic = TRUE, check_required = TRUE,
                               ignore_unknown = FALSE, bytes = c("raw", "base64")) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  if (!is.list(messages)) {
    argument_error("`messages` must be a list of messages (R values or raw vectors) or a data frame.")
  }
  if (!is.null(file) && !inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1 || is.na(file))) {
    argument_error("`file` must be NULL, a path or a connection.")
  }
  check_flag(append, "append")
  options <- encode_options(deterministic, check_required, TRUE, ignore_unknown, bytes)
  if (is.data.frame(messages)) {
    stream <- encode_frame(ptr, type, messages, options, stream = TRUE)
    return(write_stream(stream, file, append))
  }
  encoded <- vector("list", length(messages))
  for (i in seq_along(messages)) {
    message <- messages[[i]]
    if (is.raw(message)) {
      encoded[[i]] <- message
      next
    }
    result <- .Call(vtl_encode, ptr, type, message, options)
    if (!is.raw(result)) {
      cnd <- tryCatch(encode_failure(result, type), vantel_error = function(e) e)
      cnd$message <- sprintf("Can't write message %d: %s", i, cnd$message)
      cnd$index <- i
      stop(cnd)
    }
    encoded[[i]] <- result
  }
  stream <- .Call(vtl_frame_delimited, encoded)
  if (is.null(stream)) {
    vantel_abort("stream_too_long", "Can't write the stream: it would be longer than 2^52 bytes.")
  }
  write_stream(stream, file, append)
}

# The stream itself, or written to a path or connection (file, invisibly).
write_stream <- function(stream, file, append) {
  if (is.null(file)) return(stream)
  if (is.character(file)) write_path(stream, file, append) else write_connection(stream, file, append)
  invisible(file)
}

write_failed <- function(file, reason) {
  vantel_abort("write_failed", sprintf("Can't write `%s`: %s.", file, reason), file = file)
}

# Evaluates expr and returns NULL, or why it failed: the first warning or
# error, without the part that names the connection (R reports a write or a
# close that fails only with a warning).
io_problem <- function(expr) {
  problem <- NULL
  note <- function(cnd) if (is.null(problem)) problem <<- io_reason(cnd)
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    note(w)
    invokeRestart("muffleWarning")
  }), error = note)
  problem
}

io_reason <- function(cnd) sub(".*:\\s+", "", conditionMessage(cnd))

# Writes bytes to the connection that open_con() opens, closes it, and
# returns NULL or why the write failed. Warnings of the opening itself
# (R's remarks on the kind of file) are passed on when it opens.
write_bytes <- function(open_con, bytes) {
  remarks <- list()
  con <- NULL
  problem <- io_problem(withCallingHandlers(con <- open_con(), warning = function(w) {
    remarks[[length(remarks) + 1]] <<- w
    invokeRestart("muffleWarning")
  }))
  # R says why a file can't be opened in a warning before its error.
  if (is.null(con)) return(if (length(remarks)) io_reason(remarks[[1]]) else problem)
  for (remark in remarks) warning(remark)
  problem <- io_problem(writeBin(bytes, con))
  status <- NULL
  closing <- io_problem(status <- close(con))
  problem %||% closing %||% if (!is.null(status) && !is.na(status) && status != 0) "it could not be closed"
}

`%||%` <- function(a, b) if (is.null(a)) b else a

magic_bytes <- list(gzip = as.raw(c(0x1f, 0x8b)), bzip2 = charToRaw("BZh"),
                    xz = as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))

# The stream as the compressed file format a path's name asks for; appended
# to a file of that format, it is read on as one stream.
compress_stream <- function(stream, compression) {
  if (compression == "gzip") return(.Call(vtl_gzip_member, memCompress(stream, "gzip"), stream))
  memCompress(stream, compression)
}

# A new file is written beside the target and takes its place, so that a
# failure leaves the old file (or none); an append that fails is cut back
# to the old size. Pipes and devices are written in place.
write_path <- function(stream, file, append) {
  path <- path.expand(file)
  kind <- file_kind(path)
  if (kind == "directory") write_failed(file, "it is a directory")
  # Through a symbolic link to the file it names.
  if (kind == "regular") path <- normalizePath(path)
  append <- append && kind != "missing"
  compression <- path_compression(path)
  if (compression != "") {
    magic <- magic_bytes[[compression]]
    if (append && kind == "regular" && file.size(path) > 0 &&
        !identical(readBin(path, "raw", length(magic)), magic)) {
      write_failed(file, sprintf("it is not %s-compressed, so it can't be appended to as %s",
                                 compression, compression))
    }
    stream <- compress_stream(stream, compression)
  }
  if (kind == "other") {
    problem <- write_bytes(function() file(path, if (append) "ab" else "wb", raw = TRUE), stream)
  } else if (append) {
    size <- file.size(path)
    problem <- write_bytes(function() file(path, "ab", raw = TRUE), stream)
    if (!is.null(problem) && file.size(path) != size) {
      cut <- io_problem({
        con <- file(path, "r+b", raw = TRUE)
        seek(con, size, rw = "write")
        truncate(con)
        close(con)
      })
      if (!is.null(cut)) problem <- sprintf("%s; and it could not be cut back to its old size: %s", problem, cut)
    }
  } else {
    temp <- tempfile(paste0(".", basename(path), "."), tmpdir = dirname(path))
    # Gone once renamed; left by a failure or an interrupt, removed.
    on.exit(if (file.exists(temp)) unlink(temp))
    problem <- write_bytes(function() file(temp, "wb", raw = TRUE), stream)
    if (is.null(problem)) {
      if (kind == "regular") Sys.chmod(temp, file.info(path)$mode, use_umask = FALSE)
      problem <- io_problem(if (!file.rename(temp, path)) stop("it could not be renamed into place"))
    }
  }
  if (!is.null(problem)) write_failed(file, problem)
}

write_connection <- function(stream, con, append) {
  description <- summary(con)$description
  problem <- if (isOpen(con)) {
    io_problem(writeBin(stream, con))
  } else {
    write_bytes(function() {
      open(con, if (append) "ab" else "wb")
      con
    }, stream)
  }
  if (!is.null(problem)) write_failed(description, problem)
}

# Writing length-delimited streams (pb_write_delimited()): to a raw vector, a
# path (compressed as its name asks, replaced whole) or a connection.

#' Write messages as a length-delimited stream
#'
#' Writes messages one after another, each preceded by its length as a
#' varint, the format that [pb_read_delimited()] reads.
#'
#' The stream is written as it is made, a block at a time, so that a long
#' write holds little more than its messages. A path is overwritten unless
#' `append = TRUE`: the stream is written to a new file beside it, which
#' then takes its place, so a write that fails or is interrupted leaves the
#' file as it was (or no file). An append that fails is cut back to the
#' file's old size. A path ending in `.gz`, `.bz2` or `.xz` is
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
#'   `.xz` path instead, which is compressed here and checked. A pipe, a
#'   device or a connection is written in place: a write that fails there
#'   may leave the blocks written before it.
#' @inheritParams pb_encode_df
#' @param append `FALSE` to replace what `file` holds, `TRUE` to add to its
#'   end.
#' @param progress Show a progress bar (cli's) of the rows and bytes
#'   written, once a write has taken a couple of seconds.
#' @return The stream as a raw vector when `file` is `NULL`, else `file`,
#'   invisibly. A message that cannot be encoded is an error as for
#'   [pb_encode()] whose `index` is its position in `messages` (for a data
#'   frame, as for [pb_encode_df()], whose `row` is its row); a path is
#'   then left as it was. A write that fails (a full disk, a directory that cannot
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
                               ignore_unknown = FALSE, bytes = c("raw", "base64"),
                               progress = interactive(), threads = NULL) {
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
  check_flag(progress, "progress")
  options <- encode_options(deterministic, check_required, TRUE, ignore_unknown, bytes)
  threads <- check_threads(threads %||% read_threads())
  # In memory, a frame's encoder gives the stream itself.
  if (is.null(file) && is.data.frame(messages)) {
    return(encode_frame(ptr, type, messages, options, stream = TRUE, threads = threads,
                        pool = pool))
  }
  rows <- if (is.data.frame(messages)) nrow(messages) else length(messages)
  bar <- write_progress_start(progress, rows)
  on.exit(progress_end(bar))
  # The frame encoder's options: one stream, the direct writer's mode, threads.
  options <- c(options, list(TRUE, direct_writer_mode(), threads))
  produce <- function(sink) write_messages(ptr, type, messages, options, sink, pool)
  write_to(file, append, produce, write_progress_callback(bar))
}

# Encodes messages (a list or a data frame's rows) into a sink; NULL, or
# why the sink stopped taking bytes. A message that can't be encoded is an
# error naming it.
write_messages <- function(ptr, type, messages, options, sink, pool = NULL) {
  result <- .Call(vtl_write_delimited, ptr, type, messages, options, sink)
  if (is.null(result) || is.character(result)) return(result)
  if (is.data.frame(messages)) row_failure(result, type, pool)
  index <- result[[1]]
  if (index <= .Machine$integer.max) index <- as.integer(index)
  cnd <- tryCatch(encode_failure(result[[2]], type, pool), vantel_error = function(e) e)
  cnd$message <- sprintf("Can't write message %.0f: %s", index, cnd$message)
  cnd$index <- index
  stop(cnd)
}

# Sends what produce(sink) emits where `file` says: the stream when it is
# NULL, else file, invisibly. produce() returns NULL, or why the sink
# stopped taking bytes.
write_to <- function(file, append, produce, progress = NULL) {
  if (is.null(file)) {
    stream <- run_sink(NULL, sink_options(progress), produce)
    if (is_write_problem(stream)) {
      error <- if (grepl("2^52", stream, fixed = TRUE)) "stream_too_long" else "out_of_memory"
      vantel_abort(error, sprintf("Can't write the stream: %s.", stream))
    }
    return(stream)
  }
  if (is.character(file)) {
    write_path(file, append, produce, progress)
  } else {
    write_connection(file, append, produce, progress)
  }
  invisible(file)
}

write_failed <- function(file, reason) {
  vantel_abort("write_failed", sprintf("Can't write `%s`: %s.", file, reason), file = file)
}

# What a sink's native side reads: undo is what a write that fails does to
# its file (nothing, remove the new file, or cut it back to its old size).
# progress is NULL or a function of the bytes and rows written, called at
# most every attr(progress, "every") seconds (without it, at every report).
sink_options <- function(progress, append = FALSE, undo = c("none", "remove", "cut"),
                         gzip = FALSE) {
  undo <- match(match.arg(undo), c("none", "remove", "cut")) - 1L
  list(append = as.integer(append), undo = undo, gzip = as.integer(gzip), progress = progress,
       progress_every = attr(progress, "every") %||% 0)
}

write_problem <- function(reason) structure(reason, class = "vantel_write_problem")
is_write_problem <- function(x) inherits(x, "vantel_write_problem")

# Opens a sink on target (NULL: memory; a path; a function taking each
# block), lets produce() fill it, and ends it. The stream for memory, NULL,
# or a write problem saying why it failed. A failure, an error or an
# interrupt ends it undone: a new file removed, an append cut back.
run_sink <- function(target, options, produce) {
  sink <- .Call(vtl_sink_open, target, options)
  if (is.character(sink)) return(write_problem(sink))
  on.exit(.Call(vtl_sink_abort, sink))
  problem <- produce(sink)
  result <- if (is.null(problem)) .Call(vtl_sink_close, sink) else problem
  if (!is.character(result)) return(result)
  cut <- .Call(vtl_sink_abort, sink)
  if (!is.null(cut)) result <- sprintf("%s; and it could not be cut back to its old size: %s", result, cut)
  write_problem(result)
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

# What a connection's sink calls with each block.
connection_writer <- function(con) function(bytes) io_problem(writeBin(bytes, con))

# Opens the connection that open_con() gives, writes to it what produce()
# emits, closes it, and returns NULL or why the write failed. Warnings of the
# opening itself (R's remarks on the kind of file) are passed on when it
# opens.
write_opened <- function(open_con, produce, progress) {
  remarks <- list()
  con <- NULL
  problem <- io_problem(withCallingHandlers(con <- open_con(), warning = function(w) {
    remarks[[length(remarks) + 1]] <<- w
    invokeRestart("muffleWarning")
  }))
  # R says why a file can't be opened in a warning before its error.
  if (is.null(con)) return(if (length(remarks)) io_reason(remarks[[1]]) else problem)
  for (remark in remarks) warning(remark)
  # What is opened here is closed here, whatever stops the write.
  open <- TRUE
  on.exit(if (open) try(close(con), silent = TRUE))
  result <- run_sink(connection_writer(con), sink_options(progress), produce)
  open <- FALSE
  status <- NULL
  closing <- io_problem(status <- close(con))
  if (is_write_problem(result)) return(unclass(result))
  closing %||% if (!is.null(status) && !is.na(status) && status != 0) "it could not be closed"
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
# to the old size. Pipes and devices are written in place. gzip is written
# a block at a time; bzip2 and xz (and gzip where the build lacks zlib)
# compress the whole stream in memory.
write_path <- function(file, append, produce, progress) {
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
  }
  gzip <- compression == "gzip" && .Call(vtl_sink_gzip)
  if (compression != "" && !gzip) {
    stream <- run_sink(NULL, sink_options(progress), produce)
    if (is_write_problem(stream)) write_failed(file, unclass(stream))
    stream <- compress_stream(stream, compression)
    produce <- function(sink) .Call(vtl_sink_write, sink, stream)
    progress <- NULL
  }
  if (kind == "other") {
    result <- run_sink(path, sink_options(progress, append, "none", gzip), produce)
  } else if (append) {
    result <- run_sink(path, sink_options(progress, TRUE, "cut", gzip), produce)
  } else {
    temp <- tempfile(paste0(".", basename(path), "."), tmpdir = dirname(path))
    # Gone once renamed; a failure removes it, and so does this if the
    # rename fails.
    on.exit(if (file.exists(temp)) unlink(temp))
    result <- run_sink(temp, sink_options(progress, FALSE, "remove", gzip), produce)
    if (!is_write_problem(result)) {
      if (kind == "regular") Sys.chmod(temp, file.info(path)$mode, use_umask = FALSE)
      problem <- io_problem(if (!file.rename(temp, path)) stop("it could not be renamed into place"))
      if (!is.null(problem)) result <- write_problem(problem)
    }
  }
  if (is_write_problem(result)) write_failed(file, unclass(result))
}

write_connection <- function(con, append, produce, progress) {
  description <- summary(con)$description
  problem <- if (isOpen(con)) {
    result <- run_sink(connection_writer(con), sink_options(progress), produce)
    if (is_write_problem(result)) unclass(result)
  } else {
    write_opened(function() {
      open(con, if (append) "ab" else "wb")
      con
    }, produce, progress)
  }
  if (!is.null(problem)) write_failed(description, problem)
}

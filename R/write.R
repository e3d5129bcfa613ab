# Writing length-delimited streams (pb_write_delimited()): to a raw vector, a
# path (compressed as its name asks, replaced whole) or a connection.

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
#' @inheritParams pb_encode_df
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
                               ignore_unknown = FALSE, bytes = c("raw", "base64"),
                               threads = NULL) {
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
    stream <- encode_frame(ptr, type, messages, options, stream = TRUE, threads = threads)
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

# Encoding R values into messages.

# The library's positional encode options; the one place where the R flags
# become the list the library reads.
encode_options <- function(deterministic, check_required, unknown, ignore_unknown,
                           bytes = "raw") {
  # Each flag on its own: joined first, a flag of length 2 and one of length
  # 0 would pass together and shift the others.
  list(
    check_flag(deterministic, "deterministic"),
    check_flag(check_required, "check_required"),
    check_flag(unknown, "unknown"),
    check_flag(ignore_unknown, "ignore_unknown"),
    option_word(bytes, bytes_words, "bytes") == "base64"
  )
}

#' Encode a message
#'
#' Encodes an R value into the serialised bytes of one message. The value
#' has the shape that [pb_decode()] gives: a named list of fields under
#' their schema names, extensions under their full names in brackets (as
#' `"[pkg.ext]"`), repeated fields as vectors (lists for messages and
#' bytes), maps as vectors or lists named by their keys, and the
#' well-known types in their R forms (`POSIXct` or `POSIXlt` for `Timestamp`,
#' `difftime` or seconds for `Duration`, plain scalars for the wrappers,
#' `NULL`, scalars, named and unnamed lists for `Value`, `Struct` and
#' `ListValue`, a character vector for `FieldMask`, and
#' `list(type_url, value)` for `Any`).
#'
#' 64-bit integers are taken from numbers (whole and in range), from
#' decimal text, or from `integer64` vectors (bit64); enums from factors,
#' names or numbers; bytes only from raw vectors. A `NULL` element, or `NA`
#' for a singular field, leaves the field unset.
#'
#' Times are written at the microsecond precision [pb_decode()] gives them
#' (plain numbers of seconds keep nanoseconds), so that decoding and encoding
#' again gives the same bytes.
#'
#' @param pool A pool from [pb_pool()].
#' @param type The message type's full name, such as `"tutorial.Person"`.
#' @param value The message as an R value, usually a named list.
#' @param deterministic If `TRUE`, map entries are written in key order, so
#'   that equal values give equal bytes.
#' @param check_required If `TRUE`, a message (at any depth) that lacks a
#'   required field of a proto2 schema is an error.
#' @param unknown If `TRUE`, the `"proto_unknown"` attribute that
#'   [pb_decode()] attaches with `unknown = TRUE` is written back as the
#'   message's unknown fields.
#' @param ignore_unknown If `TRUE`, list names that are not fields of the
#'   message type are skipped instead of being an error.
#' @param bytes `"base64"` lets `bytes` fields take base64 text as well as
#'   raw vectors, as the readers give them with `bytes = "base64"`; with
#'   `"raw"`, raw vectors only.
#' @return A raw vector. A value that cannot be encoded is an error of class
#'   `vantel_<error>` (`vantel_type_mismatch`, `vantel_unknown_field`,
#'   `vantel_max_depth`, `vantel_missing_required`,
#'   `vantel_message_too_large`, `vantel_out_of_memory`), whose `path` names
#'   the offending element (such as `"phones[2].number"`, or the first
#'   required field left unset) and whose `detail` says what is wrong with
#'   it.
#' @family messages
#' @seealso [pb_decode()] for the way back; [pb_write_delimited()] for many
#'   messages.
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' person <- list(name = "Ada", id = 1815L, email = "ada@example.org",
#'                phones = list(list(number = "555-0100", type = "HOME")),
#'                last_updated = as.POSIXct("2024-12-01", tz = "UTC"),
#'                tags = c(era = "victorian"))
#' bytes <- pb_encode(pool, "tutorial.Person", person)
#' bytes
#' str(pb_decode(pool, "tutorial.Person", bytes, enums = "character"))
#'
#' # A bad value names the element at fault:
#' try(pb_encode(pool, "tutorial.Person", list(phones = list(list(number = 5550100)))))
pb_encode <- function(pool, type, value, deterministic = TRUE, check_required = TRUE,
                      unknown = TRUE, ignore_unknown = FALSE,
                      bytes = c("raw", "base64")) {
  # Three arguments: every option takes its default.
  options <- if (nargs() == 3L) {
    default_encode_options
  } else {
    encode_options(deterministic, check_required, unknown, ignore_unknown, bytes)
  }
  result <- .Call(vtl_encode, pool, type, value, options)
  if (is.raw(result)) return(result)
  encode_record(result, pool, type, value, options)
}

# The bytes of an encode whose routine gave a record: a failure, or an
# argument the routine leaves to R to explain.
encode_record <- function(result, pool, type, value, options) {
  if (identical(result$error, "bad_pool")) {
    result <- .Call(vtl_encode, pool_ptr(pool), type, value, options)
    if (is.raw(result)) return(result)
  }
  if (identical(result$error, "bad_argument")) check_name(type, "type")
  encode_failure(result, type, pool)
}

encode_failure_reasons <- c(
  missing_required = "a required field is not set",
  max_depth = "messages nest more than 1001 levels deep, or deeper than the C stack allows",
  message_too_large = "the message would be larger than 2 GiB - 1 byte, the most a message can hold",
  out_of_memory = "the system ran out of memory",
  other = "upb reported an encode failure"
)

encode_failure <- function(result, type, pool = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
  if (is.null(result$detail)) {
    message <- sprintf("Can't encode `%s`: %s.", type, encode_failure_reasons[[error]])
  } else {
    where <- if (nzchar(result$path)) sprintf("`%s`", result$path) else sprintf("`value` as `%s`", type)
    message <- sprintf("Can't encode %s: %s.", where, result$detail)
  }
  vantel_abort(error, message, path = result$path, detail = result$detail, type = type,
               hint = encode_hint(error, "names"))
}

# What to do about a field the value names that the type lacks (`names` of a
# list, or columns of a data frame), or a required field it does not set.
encode_hint <- function(error, what) {
  switch(error,
    unknown_field = sprintf("Use `ignore_unknown = TRUE` to skip %s that are not fields.", what),
    missing_required = "Use `check_required = FALSE` to write it anyway.")
}

#' Encode the rows of a data frame as messages
#'
#' Encodes a data frame, a message per row, natively and column by column.
#' The data frame has the shape that [pb_decode_df()] and
#' [pb_read_delimited()] give: a column per field, nested data frames for
#' sub-messages, list columns for repeated fields and maps (a vector or a
#' data frame per row), bytes, and the well-known types without a scalar
#' form, and a `<oneof>_case` column per oneof. Scalar columns take what
#' [pb_encode()] takes: factors, names or numbers for enums, `integer64`,
#' text or numbers for 64-bit integers, `POSIXct` for Timestamps,
#' `difftime` for Durations.
#'
#' `NA` (or `NULL` in a list column) leaves the field unset, as in
#' [pb_encode()]; a nested row whose every value is absent leaves its
#' sub-message unset, unless the nested data frame's logical `.present`
#' column is `TRUE` there (an empty message; see [pb_decode_df()]). A case column that names a member no column sets
#' gives that member its zero value (an empty message), so that a oneof
#' member holding a default survives the trip. Columns may come in any
#' order and may be left out; a column that is no field is an error unless
#' `ignore_unknown = TRUE`.
#'
#' In proto3, zeros, `false` and `""` of fields without presence are not
#' written. Read with the readers' default `defaults = TRUE`, a stream
#' written deterministically comes back byte for byte through
#' [pb_write_delimited()].
#'
#' @inheritParams pb_encode
#' @param df A data frame, a message per row.
#' @param threads The threads that write the rows: `NULL` for the readers'
#'   default (the option `vantel.threads`, then the environment variable
#'   `VANTEL_THREADS`, then the cores). The messages are the same whatever
#'   the threads, and a failure names the first failing row.
#' @param ignore_unknown If `TRUE`, columns that are not fields of the
#'   message type are skipped instead of being an error.
#' @param bytes `"base64"` takes `bytes` fields from columns of base64 text
#'   (as the readers give them with `bytes = "base64"`) as well as list
#'   columns of raw vectors.
#' @return A list of raw vectors, one per row. A row that cannot be encoded
#'   is an error as for [pb_encode()] (such as `vantel_type_mismatch`), whose
#'   `row` is the row and `path` the element in it: "Can't encode row
#'   1,207, `items[2].qty`: must be numeric.". A column refused before any
#'   row is encoded has `row` `NA`.
#' @seealso [pb_write_delimited()] to write the rows as one stream,
#'   [pb_read_delimited()] and [pb_decode_df()] for the way back.
#' @family messages
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' df <- data.frame(name = c("Ada", "Alan"), id = 1:2)
#' df$phones <- list(data.frame(number = "555-0100", type = "HOME"), NULL)
#' messages <- pb_encode_df(pool, "tutorial.Person", df)
#' pb_decode_df(pool, "tutorial.Person", messages, enums = "character")$phones
#'
#' # A bad value names its row and its place:
#' df$phones[[2]] <- data.frame(number = 5550100)
#' try(pb_encode_df(pool, "tutorial.Person", df))
pb_encode_df <- function(pool, type, df, deterministic = TRUE, check_required = TRUE,
                         ignore_unknown = FALSE, bytes = c("raw", "base64"), threads = NULL) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- encode_options(deterministic, check_required, TRUE, ignore_unknown, bytes)
  encode_frame(ptr, type, df, options, stream = FALSE, threads = threads, pool = pool)
}

# A data frame's rows as a list of messages or, with stream, one
# length-delimited stream; errors name the row.
encode_frame <- function(ptr, type, df, options, stream, threads = NULL, pool = NULL) {
  if (!is.data.frame(df)) argument_error("`df` must be a data frame.")
  threads <- check_threads(threads %||% read_threads())
  result <- .Call(vtl_encode_df, ptr, type, df,
                  c(options, list(stream, direct_writer_mode(), threads)))
  if (!inherits(result, "vantel_record")) return(result)
  row_failure(result, type, pool)
}

# The error of a data frame's row (or column) that could not be encoded.
row_failure <- function(result, type, pool) {
  if (result$error == "unknown_type") unknown_type(type, pool)
  if (result$error == "stream_too_long") {
    vantel_abort("stream_too_long", "Can't write the stream: it would be longer than 2^52 bytes.")
  }
  row <- result$row
  where <- if (is.null(result$path)) "" else sprintf(", `%s`", result$path)
  message <- if (is.na(row) && is.null(result$path)) {
    sprintf("Can't encode the data frame: %s.", result$detail)
  } else if (is.na(row)) {
    sprintf("Can't encode column `%s`: %s.", result$path, result$detail)
  } else if (is.null(result$detail)) {
    sprintf("Can't encode row %s%s: %s.", format_count(row), where,
            encode_failure_reasons[[result$error]])
  } else {
    sprintf("Can't encode row %s%s: %s.", format_count(row), where, result$detail)
  }
  vantel_abort(result$error, message, row = row, path = result$path, detail = result$detail,
               type = type, hint = encode_hint(result$error, "columns"))
}

# How rows are written: straight from the columns where the direct writer
# takes the frame (1), or always through upb's messages (0). The option
# vantel.direct_writer = FALSE is the way round a fault of the direct
# writer; the tests write every frame both ways, and "always" makes a frame
# the direct writer does not take an error.
direct_writer_mode <- function() {
  mode <- getOption("vantel.direct_writer", TRUE)
  if (identical(mode, "always")) 2L else if (isFALSE(mode)) 0L else 1L
}

# The options of a call that takes every default, made once.
default_encode_options <- encode_options(TRUE, TRUE, TRUE, FALSE)

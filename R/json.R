# Messages to Protocol Buffers JSON and back.

json_enum_words <- c("name", "integer")

# The nesting and memory limits of a conversion, checked, as the library
# reads them.
limit_options <- function(max_depth, max_memory) {
  if (!is.numeric(max_depth) || length(max_depth) != 1 || is.na(max_depth) ||
      max_depth < 1 || max_depth > 65535) {
    argument_error("`max_depth` must be a number from 1 to 65535.")
  }
  if (!is.numeric(max_memory) || length(max_memory) != 1 || is.na(max_memory) ||
      max_memory < 0) {
    argument_error("`max_memory` must be a number of bytes, or Inf.")
  }
  list(max_depth = as.integer(max_depth), max_memory = as.double(max_memory))
}

# The library's options for pb_to_json(); the one place where the R words
# become the encoder's bits (1 defaults, 2 proto names, 4 enum numbers).
to_json_options <- function(defaults, proto_names, enums, max_depth, max_memory = Inf) {
  c(limit_options(max_depth, max_memory), list(
    json_options = as.integer(check_flag(defaults, "defaults")) +
      2L * as.integer(check_flag(proto_names, "proto_names")) +
      4L * as.integer(enums == "integer")
  ))
}

# The library's options for pb_from_json().
from_json_options <- function(ignore_unknown, check_required) {
  list(ignore_unknown = as.integer(check_flag(ignore_unknown, "ignore_unknown")),
       check_required = as.integer(check_flag(check_required, "check_required")))
}

#' Convert messages to JSON and back
#'
#' `pb_to_json()` writes the serialised bytes of one message as Protocol
#' Buffers JSON: fields under their JSON names (lowerCamelCase), 64-bit
#' integers as strings, bytes as base64, enums by name, `Timestamp` and
#' `Duration` as strings such as `"2024-12-01T00:00:00Z"` and `"1.5s"`,
#' wrappers as bare values, `Struct`, `Value` and `ListValue` as plain JSON,
#' `FieldMask` as one comma-joined string, and `Any` as an object with an
#' `"@type"` member. `pb_from_json()` reads such text back into message
#' bytes.
#'
#' Both read untrusted input under a memory ceiling. `pb_to_json()` decodes
#' the bytes (and the payload of every `Any` whose type the pool knows) as
#' [pb_decode()] does, and refuses a string that is not valid UTF-8.
#' `pb_from_json()` refuses JSON that the mapping does not allow, such as a
#' number given as an empty string or text after the top-level value.
#'
#' @param pool A pool from [pb_pool()].
#' @param type The message type's full name, such as `"tutorial.Person"`.
#' @param x A raw vector with the serialised message, or the path of a
#'   file holding it (read whole, whatever its size).
#' @param defaults If `TRUE`, fields that hold their default values (and
#'   empty repeated and map fields) are written too.
#' @param proto_names If `TRUE`, fields are named as declared in the
#'   `.proto` file instead of by their JSON names.
#' @param enums How enum values are written: by `"name"` or as `"integer"`
#'   numbers.
#' @param max_depth How deeply messages (and the payloads of `Any`) may nest
#'   below the top one.
#' @param max_memory The memory, in bytes, that `pb_to_json()` may use,
#'   `Any` payloads included, in place of the ceiling vantel computes from
#'   the schema and the input size (`Inf`: that ceiling, to which each `Any`
#'   payload adds what its bytes justify). A message of many empty payloads
#'   of a wide type fails with `vantel_arena_limit` unless a larger figure is
#'   given here.
#' @param json The JSON text: a string, a path to a file of UTF-8 JSON, or
#'   a connection (read as bytes, like a file). A string is read as a path
#'   when it is one line that does not start with a brace, a bracket or a
#'   double quote and names an existing file; such a string that ends in
#'   `.json` or holds a path separator names a file even when none is there
#'   (error `vantel_file_not_found`).
#' @param ignore_unknown If `TRUE`, members that name no field of the type
#'   are skipped instead of being an error.
#' @param check_required If `TRUE`, a message that lacks a required field
#'   of a proto2 schema is an error.
#' @return `pb_to_json()`: one string of JSON (UTF-8). `pb_from_json()`: a
#'   raw vector of message bytes, written deterministically (maps in key
#'   order). A failure is an error of class `vantel_<error>`: `vantel_json`
#'   for JSON that cannot be written or read (with the reason in `detail`),
#'   and otherwise as for [pb_decode()] and [pb_encode()]
#'   (`vantel_malformed`, `vantel_invalid_utf8`, `vantel_max_depth`,
#'   `vantel_missing_required`, `vantel_arena_limit`, ...).
#' @family messages
#' @seealso [pb_decode()] and [pb_encode()] for messages as R values.
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' path <- system.file("extdata", "person.bin", package = "vantel")
#' json <- pb_to_json(pool, "tutorial.Person", path)
#' bytes <- readBin(path, "raw", file.size(path))
#' cat(json, "\n")
#' pb_to_json(pool, "tutorial.Person", bytes, proto_names = TRUE, enums = "integer")
#' back <- pb_from_json(pool, "tutorial.Person", json)
#' identical(pb_decode(pool, "tutorial.Person", back), pb_decode(pool, "tutorial.Person", bytes))
#'
#' # JSON that is not a Person fails with the parser's reason:
#' try(pb_from_json(pool, "tutorial.Person", '{"id": ""}'))
pb_to_json <- function(pool, type, x, defaults = FALSE, proto_names = FALSE,
                       enums = c("name", "integer"), max_depth = 100, max_memory = Inf) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  x <- message_bytes(x)
  options <- to_json_options(defaults, proto_names,
                             option_word(enums, json_enum_words, "enums"), max_depth,
                             max_memory)
  result <- .Call(vtl_to_json, ptr, type, x, options)
  if (!is.null(result$error)) json_failure(result, type, "write", pool)
  result$value
}

#' @rdname pb_to_json
#' @export
pb_from_json <- function(pool, type, json, ignore_unknown = FALSE, check_required = TRUE) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- from_json_options(ignore_unknown, check_required)
  text <- json_text(json)
  result <- .Call(vtl_from_json, ptr, type, text, options)
  if (!is.null(result$error)) json_failure(result, type, "read", pool)
  result$value
}

# The JSON text of a string, a path or a connection, as one string. Paths
# and connections are read as bytes, so that the same bytes give the same
# answer whatever their source.
json_text <- function(json) {
  if (inherits(json, "connection")) {
    source <- sprintf("the connection `%s`", summary(json)$description)
    return(json_from_bytes(read_connection(json), source))
  }
  if (!is.character(json) || length(json) < 1 || anyNA(json)) {
    argument_error("`json` must be a string, a file path or a connection.")
  }
  if (length(json) > 1) return(paste(json, collapse = "\n"))
  if (grepl("^[[:space:]]*[[{\"]", json) || grepl("\n", json, fixed = TRUE)) return(json)
  if (file.exists(json) && !dir.exists(json)) {
    return(json_from_bytes(file_bytes(json), sprintf("`%s`", json)))
  }
  # No JSON value (a bare number, true, false or null) ends in ".json" or
  # holds a path separator: such a string names a file.
  if (grepl("[.]json$", json, ignore.case = TRUE) || grepl("[/\\]", json)) {
    what <- if (dir.exists(json)) "it is a directory" else "there is no such file"
    file_error(sprintf("Can't read JSON from `%s`: %s.", json, what), path = json,
                       error = "file_not_found")
  }
  json
}

# All bytes of a connection. One not yet open is opened for binary reading;
# one open as text can only give lines, with a NUL noticed by its warning.
read_connection <- function(con) {
  if (!isOpen(con)) {
    open(con, "rb")
    on.exit(close(con), add = TRUE)
  }
  if (summary(con)$text == "binary") {
    chunks <- list()
    repeat {
      chunk <- readBin(con, "raw", 65536L)
      if (length(chunk) == 0) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    return(if (length(chunks)) unlist(chunks) else raw())
  }
  nul <- FALSE
  lines <- withCallingHandlers(readLines(con), warning = function(w) {
    if (grepl("nul", conditionMessage(w), ignore.case = TRUE)) nul <<- TRUE
    invokeRestart("muffleWarning")
  })
  bytes <- charToRaw(enc2utf8(paste(lines, collapse = "\n")))
  # The NUL that the lines lost, for json_from_bytes() to refuse.
  if (nul) c(bytes, as.raw(0)) else bytes
}

# JSON text of bytes from a file or a connection (JSON is UTF-8; a byte
# order mark is dropped). Text format, also UTF-8, is read the same way.
json_from_bytes <- function(bytes, source, what = "JSON", error = "json") {
  if (length(bytes) >= 3 && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) {
    bytes <- bytes[-(1:3)]
  }
  if (any(bytes == 0)) {
    vantel_abort(error, sprintf("Can't read %s from %s: it holds a NUL byte.", what, source),
                 detail = sprintf("the %s holds a NUL byte", sub("^JSON$", "JSON text", what)))
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  text
}

json_failure_reasons <- c(
  malformed = "the bytes are not a valid message of this type",
  max_depth = "messages are nested deeper than `max_depth` allows",
  invalid_utf8 = "a string holds bytes that are not valid UTF-8",
  arena_limit = "it needed more memory than the ceiling for this input allows",
  out_of_memory = "the system ran out of memory",
  missing_required = "a required field is not set (use `check_required = FALSE` to read it anyway)",
  other = "upb reported a decode failure"
)

json_failure <- function(result, type, direction, pool = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
  reason <- if (error == "json") {
    if (nzchar(result$detail)) result$detail else "the text is empty"
  } else if (error == "arena_limit") {
    failure_reason(json_failure_reasons, error)
  } else {
    json_failure_reasons[[error]]
  }
  what <- if (direction == "write") "write `%s` as JSON" else "read JSON as `%s`"
  vantel_abort(error, sprintf(paste0("Can't ", what, ": %s."), type, sub("[.]$", "", reason)),
               detail = result$detail, type = type)
}

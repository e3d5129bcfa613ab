# Messages to protobuf text format and back.

# The library's options for pb_to_text() and pb_from_text(): the limits and
# the flags given by name.
text_options <- function(max_depth, max_memory, ...) {
  flags <- list(...)
  for (name in names(flags)) flags[[name]] <- as.integer(check_flag(flags[[name]], name))
  c(limit_options(max_depth, max_memory), flags)
}

#' Convert messages to protobuf text format and back
#'
#' `pb_to_text()` writes the serialised bytes of a message in protobuf's
#' text format, as `protoc --decode` and C++'s `DebugString()` write it:
#' one field a line in field-number order, sub-messages in braces, strings
#' and bytes in double quotes with C escapes, enums by name, extensions as
#' `[pkg.extension]`, maps as one entry message per key in key order,
#' unknown fields by number, and an `Any` whose type the pool knows as
#' `[type.googleapis.com/pkg.Type] { ... }`. `pb_from_text()` reads such
#' text back into message bytes.
#'
#' `pb_from_text()` takes the whole of the text format: `#` comments,
#' fields parted by white space, `,` or `;`, the `:` left out before a
#' message, messages in `{}` or `<>`, repeated fields given again or as a
#' list `[a, b]`, enums by name or number, adjacent strings joined, the
#' escapes `\n`, `\t`, `\'`, octal `\101`, `\x41`, `\u00e9` and
#' `\U0001F600`, `inf` and `nan`, hexadecimal (`0x1F`) and octal (`017`)
#' integers, groups by their type name, extensions as `[pkg.ext]` and `Any`
#' payloads in the expanded form above. A field given twice (unless it is
#' repeated), two fields of one oneof, an integer out of its type's range
#' and a string that is not valid UTF-8 are errors.
#'
#' Both work on untrusted input under a memory ceiling and a nesting limit,
#' as [pb_decode()] does. Text is for people and for fixtures; the binary
#' form is much smaller and faster.
#'
#' A decoded message stays a plain named list, and `print()` shows it as
#' such: vantel does not class it, so that it is the same list whatever
#' code made it. `cat(pb_to_text(pool, type, bytes))` shows the message as
#' text.
#'
#' @inheritParams pb_to_json
#' @param x A raw vector with the serialised message, the path of a file
#'   holding it, or a list of raw vectors (one text each).
#' @param single_line If `TRUE`, the text is one line, with fields parted by
#'   spaces (as C++'s `ShortDebugString()` writes it).
#' @param unknown If `TRUE`, fields that the type does not declare are
#'   written by number (`1001: 5`); if `FALSE`, they are left out.
#'   `pb_from_text()` does not read them back.
#' @param max_depth How deeply messages (and `Any` payloads) may nest below
#'   the top one.
#' @param max_memory The memory, in bytes, that the call may use in place of
#'   the ceiling vantel computes from the schema and the input size (`Inf`:
#'   that ceiling).
#' @param text The text: a character vector (its elements are lines of one
#'   text) or a connection (read whole, as UTF-8).
#' @param check_required If `TRUE`, a message that lacks a required field
#'   of a proto2 schema is an error.
#' @return `pb_to_text()`: a string of UTF-8 text (a character vector of
#'   them for a list), ending with a new line unless it is empty or
#'   `single_line` is `TRUE`. `pb_from_text()`: a raw vector of message
#'   bytes, written deterministically (maps in key order). A failure is an
#'   error of class `vantel_<error>`: `vantel_text_format` for text that
#'   cannot be read, with `line`, `column` and the reason (`detail`) as its
#'   fields; otherwise as for [pb_decode()] and [pb_encode()]
#'   (`vantel_malformed`, `vantel_invalid_utf8`, `vantel_max_depth`,
#'   `vantel_missing_required`, `vantel_arena_limit`, ...).
#' @family messages
#' @seealso [pb_to_json()] for JSON, [pb_decode()] for R values.
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' path <- system.file("extdata", "person.bin", package = "vantel")
#' text <- pb_to_text(pool, "tutorial.Person", path)
#' cat(text)
#' pb_to_text(pool, "tutorial.Person", path, single_line = TRUE)
#' bytes <- pb_from_text(pool, "tutorial.Person", text)
#' identical(pb_decode(pool, "tutorial.Person", bytes), pb_decode(pool, "tutorial.Person", path))
#'
#' # Text written by hand: comments, a list, an enum by name
#' pb_from_text(pool, "tutorial.Person", '
#'   name: "Ada"  # the first programmer
#'   id: 0x10
#'   phones [{ number: "555-0100" type: HOME }, { number: "555-0101" }]
#' ')
#'
#' # A mistake names its line and column:
#' try(pb_from_text(pool, "tutorial.Person", "name: 'Ada'\nid: twelve"))
pb_to_text <- function(pool, type, x, single_line = FALSE, unknown = TRUE, max_depth = 100,
                       max_memory = Inf) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- text_options(max_depth, max_memory, single_line = single_line, unknown = unknown)
  one <- function(bytes) {
    result <- .Call(vtl_to_text, ptr, type, bytes, options)
    if (!is.null(result$error)) text_failure(result, type, "write", pool)
    result$value
  }
  if (is.list(x)) {
    if (!all(vapply(x, is.raw, TRUE))) {
      argument_error("`x` must be a raw vector, a file path, or a list of raw vectors.")
    }
    return(vapply(x, one, ""))
  }
  one(message_bytes(x))
}

#' @rdname pb_to_text
#' @export
pb_from_text <- function(pool, type, text, check_required = TRUE, max_depth = 100,
                         max_memory = Inf) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- text_options(max_depth, max_memory, check_required = check_required)
  result <- .Call(vtl_from_text, ptr, type, text_input(text), options)
  if (!is.null(result$error)) text_failure(result, type, "read", pool)
  result$value
}

# The text of a character vector or a connection, as one string.
text_input <- function(text) {
  if (inherits(text, "connection")) {
    source <- sprintf("the connection `%s`", summary(text)$description)
    return(json_from_bytes(read_connection(text), source, "text format", "text_format"))
  }
  if (!is.character(text) || anyNA(text)) {
    argument_error("`text` must be a character vector or a connection.")
  }
  if (length(text) == 1) text else paste(text, collapse = "\n")
}

text_failure_reasons <- c(
  json_failure_reasons,
  message_too_large = "a message has 2 GiB or more",
  text_too_long = "the text is longer than an R string may be"
)

text_failure <- function(result, type, direction, pool = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
  if (error == "missing_required") {
    vantel_abort(error, sprintf(
      "Can't read text format as `%s`: the required field `%s` is not set (use `check_required = FALSE` to read it anyway).",
      type, result$detail), path = result$detail, type = type)
  }
  reason <- if (error == "text_format") result$detail else text_failure_reasons[[error]]
  if (error == "arena_limit") reason <- paste(reason, "(see `max_memory`)")
  what <- if (direction == "write") "Can't write `%s` as text format: %s%s." else
    "Can't read text format as `%s`: %s%s."
  where <- if (is.null(result$line)) "" else sprintf("line %d, column %d: ", result$line, result$column)
  vantel_abort(error, sprintf(what, type, where, reason), detail = result$detail,
               line = result$line, column = result$column, type = type)
}

# Decoding messages into R values.

# The library's integer codes for the decode options; the one place where R
# option words become codes.
decode_options <- function(int64, enums, defaults, unknown, bytes, max_depth,
                           max_memory = Inf, int32 = "integer", times = "POSIXct") {
  if (!is.numeric(max_memory) || length(max_memory) != 1 || is.na(max_memory) ||
      max_memory < 0) {
    argument_error("`max_memory` must be a number of bytes, or Inf.")
  }
  if (!is.numeric(max_depth) || length(max_depth) != 1 || is.na(max_depth) ||
      max_depth < 1 || max_depth > 65535) {
    argument_error("`max_depth` must be a number from 1 to 65535.")
  }
  list(
    int64 = int64_codes[[int64]],
    enums = match(enums, enum_words) - 1L,
    defaults = as.integer(check_flag(defaults, "defaults")),
    keep_unknown = as.integer(check_flag(unknown, "unknown")),
    bytes_base64 = as.integer(bytes == "base64"),
    max_depth = as.integer(max_depth),
    max_memory = as.double(max_memory),
    int32 = match(int32, int32_words) - 1L,
    times = match(times, time_words) - 1L
  )
}

# The first word of each set is the option's default.
int64_words <- c("integer64", "double", "character")
int64_codes <- c(double = 0L, character = 1L, integer64 = 2L)
int32_words <- c("integer", "double")
enum_words <- c("factor", "integer", "character")
bytes_words <- c("raw", "base64")
time_words <- c("POSIXct", "nanotime")

# match.arg() for an option word (unique prefixes included), without its
# cost when the default is taken.
option_word <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1]])
  i <- if (is.character(x) && length(x) == 1 && !is.na(x) && nzchar(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    argument_error(sprintf("`%s` must be one of %s.", arg,
                           paste0("\"", choices, "\"", collapse = ", ")))
  }
  choices[[i]]
}

# The times option's word; nanotime values need nanotime's classes and
# methods, loaded here.
time_option <- function(times) {
  times <- option_word(times, time_words, "times")
  if (times == "nanotime" && !requireNamespace("nanotime", quietly = TRUE)) {
    argument_error("`times = \"nanotime\"` needs the nanotime package; install it (Debian: r-cran-nanotime) or choose \"POSIXct\".")
  }
  times
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    argument_error(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
  x
}

# A message's bytes: `x` itself, or the whole of the file it names.
message_bytes <- function(x) {
  if (is.raw(x)) return(x)
  expected <- "`x` must be a raw vector of message bytes, or the path of a file holding them."
  if (!is.character(x) || length(x) != 1 || is.na(x)) argument_error(expected)
  if (!file.exists(path.expand(x))) {
    file_error(sprintf("Can't find file `%s`: %s", x, expected), path = x)
  }
  file_bytes(x)
}

# Every byte of the file at `path`. A message has less than 2 GiB, so a
# larger file is refused before it is read.
file_bytes <- function(path) {
  expanded <- path.expand(path)
  kind <- file_kind(expanded)
  if (kind %in% c("missing", "directory")) missing_file(path)
  if (kind != "regular") return(read_connection(file(expanded, raw = TRUE)))
  size <- file.size(expanded)
  if (size > .Machine$integer.max) {
    vantel_abort("message_too_large", sprintf(
      "Can't read `%s`: it holds %s, more than a message can (2 GiB - 1 byte).",
      path, count_phrase(size, "byte")), path = path)
  }
  bytes <- readBin(expanded, "raw", size)
  if (length(bytes) != size) file_error(sprintf("Can't read file `%s`.", path), path = path)
  bytes
}

missing_file <- function(path) file_error(sprintf("Can't find file `%s`.", path), path = path)

#' Decode a message
#'
#' Decodes the serialised bytes of one message into a named list holding the
#' fields that are present, in schema order, followed by set extensions
#' (named by their full name in brackets, as `"[pkg.ext]"`).
#'
#' Values map to R as follows: 32-bit integers to integer, unsigned 32-bit
#' integers, floats and doubles to double, 64-bit integers by `int64`, enums
#' by `enums`, strings to character (UTF-8), bytes by `bytes`, repeated
#' fields to vectors (lists for messages and raw bytes), maps to vectors
#' named by their keys in key order, `Timestamp` to `POSIXct` (UTC),
#' `Duration` to `difftime`, wrappers to their value, `Struct`, `Value` and
#' `ListValue` to named lists, scalars and lists, `FieldMask` to a character
#' vector, and `Any` to `list(type_url, value)`.
#'
#' The input is untrusted: decoding runs under a memory ceiling computed from
#' the schema and the input size, nesting is limited to `max_depth`, and
#' every string is checked for valid UTF-8.
#'
#' @param pool A pool from [pb_pool()].
#' @param type The message type's full name, such as `"tutorial.Person"`.
#' @param x A raw vector with the serialised message, or the path of a
#'   file holding it (read whole, whatever its size).
#' @param int64 How 64-bit integers are returned: `"integer64"` (the
#'   default: the class of the bit64 package, exact; -2^63, which is its
#'   `NA`, and uint64 values from 2^63 on become `NA`, with a warning),
#'   `"double"` (rounded
#'   to the nearest double, with a warning when a value was not exact) or
#'   `"character"` (decimal text, exact for every value).
#' @param int32 How 32-bit integers (`int32`, `sint32`, `sfixed32`, and enum
#'   numbers under `enums = "integer"`) are returned: `"integer"` (the
#'   default), where -2^31 is R's `NA` (with a warning when a value was), or
#'   `"double"`, which keeps every value exact.
#' @param times How `Timestamp` and `Duration` values are returned:
#'   `"POSIXct"` (the default; UTC) and `difftime` (seconds), doubles that
#'   hold whole microseconds only within about 270 years of 1970 (with a warning when a
#'   value was not exact), or `"nanotime"`, the nanotime package's
#'   `nanotime` and `nanoduration`, exact to the nanosecond within about 292
#'   years of 1970 (`NA`, with a warning, beyond).
#' @param enums How enum values are returned: `"factor"` (the default;
#'   levels are all the enum's names), `"integer"` (numbers) or
#'   `"character"` (names).
#' @param defaults If `TRUE`, fields without presence that hold their zero
#'   value, and empty repeated and map fields, are listed too; `FALSE` (the
#'   default) leaves them out, as they were not written.
#' @param unknown If `TRUE`, fields the schema does not know are kept as the
#'   raw-vector attribute `"proto_unknown"` of their message, which
#'   [pb_encode()] writes back.
#' @param bytes How `bytes` fields are returned: `"raw"` vectors (the
#'   default) or `"base64"` text.
#' @param max_depth How deeply messages may nest below the top one. Each
#'   map entry counts as a level of its own (a message that is a map value
#'   sits two levels below the map's message), and so does each level of a
#'   `Struct`, `Value` and `ListValue` nesting. Whatever its value, decoding
#'   also stops, with the same error, before nesting could exhaust the C
#'   stack.
#' @param max_memory The memory, in bytes, the decode may use (`Inf`: the
#'   ceiling vantel computes from the schema and the input size, held to
#'   half the memory the system has available when the call starts, as
#'   Linux's `MemAvailable` tells, once that ceiling passes 256 MiB). A
#'   number below the ceiling caps it; one above it lets a call that needs
#'   more go on. For data frames it holds the R objects a call builds too,
#'   counted as R allocates them.
#' @return The message as a named list (or, for the well-known types, their
#'   R value). A failure is an error of class `vantel_<error>`, such as
#'   `vantel_malformed`, `vantel_invalid_utf8`, `vantel_max_depth`,
#'   `vantel_arena_limit` or `vantel_message_too_large` (input of 2 GiB or
#'   more), with the field at fault in `field` where known.
#' @family messages
#' @seealso [pb_encode()] for the way back; [pb_decode_df()] and
#'   [pb_read_delimited()] for many messages;
#'   `vignette("vantel", package = "vantel")` for a guide, with a table of
#'   how each protobuf type becomes an R value.
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' path <- system.file("extdata", "person.bin", package = "vantel")
#' pb_decode(pool, "tutorial.Person", path)
#' bytes <- readBin(path, "raw", file.size(path))
#' pb_decode(pool, "tutorial.Person", bytes, enums = "character")
pb_decode <- function(pool, type, x, int64 = c("integer64", "double", "character"),
                      int32 = c("integer", "double"),
                      enums = c("factor", "integer", "character"),
                      defaults = FALSE, unknown = FALSE, bytes = c("raw", "base64"),
                      max_depth = 100, max_memory = Inf,
                      times = c("POSIXct", "nanotime")) {
  # Three arguments: every option takes its default.
  options <- if (nargs() == 3L) {
    default_decode_options
  } else {
    decode_options(option_word(int64, int64_words, "int64"),
                   option_word(enums, enum_words, "enums"), defaults, unknown,
                   option_word(bytes, bytes_words, "bytes"), max_depth, max_memory,
                   option_word(int32, int32_words, "int32"), time_option(times))
  }
  result <- .Call(vtl_decode, pool, type, x, options)
  if (is.object(result) && inherits(result, "vantel_record")) {
    return(decode_record(result, pool, type, x, options))
  }
  result
}

# The value of a decode whose routine gave a record: one with a failure or
# warnings to give, or an argument the routine leaves to R to explain.
decode_record <- function(result, pool, type, x, options) {
  if (identical(result$error, "bad_pool")) {
    result <- .Call(vtl_decode, pool_ptr(pool), type, x, options)
    if (!inherits(result, "vantel_record")) return(result)
  }
  if (identical(result$error, "bad_argument")) {
    check_name(type, "type")
    if (!is.raw(x)) {
      result <- .Call(vtl_decode, pool_ptr(pool), type, message_bytes(x), options)
      if (!inherits(result, "vantel_record")) return(result)
    }
  }
  if (!is.null(result$error)) decode_failure(result, type, pool)
  warn_conversion_counts(result$loss_kinds, result$unknown_enum, options$int64, options$times)
  result$value
}

decode_failure_reasons <- c(
  unknown_type = "the type is not in the pool",
  malformed = "the bytes are not a valid message of this type",
  max_depth = "messages are nested deeper than `max_depth` (or the C stack) allows",
  message_too_large = "the input is larger than 2 GiB - 1 byte, the most a message can hold",
  invalid_utf8 = "a string holds bytes that are not valid UTF-8",
  nul_in_string = "a string holds a NUL byte, which R strings cannot hold",
  string_too_long = "a string or bytes value is too long for an R string",
  arena_limit = "decoding needed more memory than the call may take",
  out_of_memory = "the system ran out of memory",
  other = "upb reported a decode failure"
)

# The reason an error's message gives: the table's, and for a call that
# ran out of memory, the ceiling and how to raise it. The available memory
# is read again here: the call's own figure was the same moments before.
failure_reason <- function(reasons, error) {
  reason <- reasons[[error]]
  if (error != "arena_limit") return(reason)
  half <- .Call(vtl_memory_available_call) / 2
  sprintf(paste0("%s (`max_memory`, else what the input justifies, within half the memory the ",
                 "system has available: %s now); set `max_memory` (bytes) to allow more"),
          reason, if (is.finite(half)) format_bytes(half) else "unknown")
}

format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI", digits = 1)
}

decode_failure <- function(result, type, pool = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
  reason <- failure_reason(decode_failure_reasons, error)
  where <- if (is.null(result$field)) sprintf("`%s`", type) else sprintf("field `%s`", result$field)
  vantel_abort(error, sprintf("Can't decode %s: %s.", where, reason),
               field = result$field, type = type)
}

# The options of a call that takes every default, made once.
default_decode_options <- decode_options("integer64", "factor", FALSE, FALSE, "raw", 100)

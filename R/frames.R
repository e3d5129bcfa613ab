# Data frames of many messages: from a list of messages or a repeated field
# (pb_decode_df()), and the options every batch decode takes, streams too.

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
    argument_error("`fields` must be NULL or the names of fields (or paths such as \"user.country\"), each once.")
  }
  c(options, list(mode = 0L, max_size = Inf, max_rows = Inf, chunk_rows = Inf, start = 0,
                  fields = fields, threads = 1L, progress = NULL, progress_every = Inf,
                  wire = 1L, batch_rows = 4096L, presence = 0L, skip = 0L))
}

# Threads a read decodes on by default: the option vantel.threads, else the
# environment's VANTEL_THREADS, else the cores the process may use (two at
# most under R CMD check's limit, and no more than a read takes). The cores
# are asked of the system once a session: every read takes this default,
# and a read of a few rows should not pay for the asking.
read_threads <- function() {
  option <- getOption("vantel.threads")
  if (!is.null(option)) return(option)
  env <- suppressWarnings(as.integer(Sys.getenv("VANTEL_THREADS", "")))
  if (!is.na(env) && env >= 1) return(env)
  cores <- machine$cores
  if (is.null(cores)) cores <- machine$cores <- .Call(vtl_cores)
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) cores <- min(cores, 2L)
  min(cores, 1024L)
}

# What the session learns of the machine once.
machine <- new.env(parent = emptyenv())

# `threads` as given, or for NULL the default above; a bad default names
# where it came from.
check_threads <- function(threads) {
  what <- "`threads`"
  if (is.null(threads)) {
    threads <- read_threads()
    what <- if (!is.null(getOption("vantel.threads"))) "The option `vantel.threads`"
            else "The environment variable `VANTEL_THREADS`"
  }
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 ||
      threads != floor(threads) || threads > 1024) {
    argument_error(sprintf("%s must be a whole number from 1 to 1024.", what))
  }
  as.integer(threads)
}

# A `fields` path that names no field of the type. The record tells how
# many of the path's bytes name sub-messages that exist (`index`), and why
# the name after them fails (`consumed`): 1 for a field that is no
# sub-message, 2 for a path too deep to follow. The message names the step.
unknown_field <- function(result, type) {
  path <- result$field
  matched <- if (is.numeric(result$index)) result$index else 0
  bytes <- charToRaw(path)
  lead <- if (matched > 0) rawToChar(bytes[seq_len(matched)]) else ""
  rest <- if (matched > 0) rawToChar(bytes[-seq_len(matched + 1)]) else path
  step <- if (startsWith(rest, "[")) sub("^(\\[[^]]*\\]).*$", "\\1", rest) else sub("\\..*$", "", rest)
  Encoding(lead) <- Encoding(step) <- "UTF-8"
  where <- if (nzchar(lead)) sprintf("the sub-message `%s` of `%s`", lead, type) else sprintf("`%s`", type)
  why <- if (identical(result$consumed, 2)) {
    sprintf("it goes deeper than R's C stack allows, past `%s`", lead)
  } else if (identical(result$consumed, 1)) {
    sprintf("field `%s` of %s is no sub-message, so a path can't go on from it", step, where)
  } else if (nzchar(lead) || grepl(".", path, fixed = TRUE)) {
    sprintf("%s has no field `%s`", where, step)
  } else {
    sprintf("`%s` has no such field", type)
  }
  vantel_abort("unknown_field", sprintf("Can't select field `%s`: %s.", path, why),
               field = path, type = type)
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

number <- function(x) format(x, scientific = FALSE, trim = TRUE)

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
#' without it (in a part without it, the rows that show a value have the
#' message, so a bound frame is the one a read of the parts together gives).
#' The chunks [pb_read_delimited_chunked()] hands over have it wherever the
#' type can need it, so that every chunk has the same columns.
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
#' @param on_error `"stop"` (the default): a message that fails to decode
#'   is an error. `"skip"`: the messages that decode are kept and the others
#'   dropped, with a warning (class `vantel_skipped`); [pb_problems()] gives
#'   each one's element number, error and field. Not with `field`.
#' @param fields `NULL` for every field, or the fields to make columns of,
#'   each named by its name or by a path into sub-messages with dots, such
#'   as `"user.country"`. Columns come in the type's order; a `oneof`'s case
#'   column comes with any of its members. A path makes the sub-message's
#'   nested data frame (or the data frames of a repeated one) hold only the
#'   fields that paths name in it; a sub-message's own name keeps all of it.
#'   The others are skipped, not converted. A path that names no field is
#'   an error of class `vantel_unknown_field` saying which step fails.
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
                         times = c("POSIXct", "nanotime"), on_error = c("stop", "skip")) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  options <- frame_options(int64, enums, defaults, bytes, max_depth, max_memory, int32, fields,
                           times)
  options$max_rows <- check_count(max_rows, "max_rows")
  skip <- on_error_word(on_error) == "skip"
  if (skip && !is.null(field)) {
    argument_error("`on_error = \"skip\"` takes a list of messages: with `field`, the one message decodes whole or fails.")
  }
  options$skip <- as.integer(skip)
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
  if (!is.null(result$error)) frame_failure(result, type, field, pool)
  value <- result$value
  skipped <- result$skipped
  if (length(skipped$row)) value <- drop_rows(value, skipped$row)
  warn_read_counts(result$loss_kinds, result$unknown_enum, result$unknown_rows,
                   nrows(value), options, type)
  if (!length(skipped$row)) return(value)
  place <- ifelse(is.na(skipped$field), "", sprintf(" (field `%s`)", skipped$field))
  reason <- vapply(skipped$error, function(e) failure_reason(frame_failure_reasons, e), "",
                   USE.NAMES = FALSE)
  problems <- problem_rows(skipped$row, rep(NA_real_, length(skipped$row)), skipped$error,
                           skipped$field,
                           sprintf("Can't decode element %s of `x` as `%s`%s: %s.",
                                   number(skipped$row), type, place, reason))
  attach_problems(value, problems, type, what = "message")
}

frame_failure <- function(result, type, field, pool = NULL) {
  error <- result$error
  if (error == "unknown_type") unknown_type(type, pool)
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

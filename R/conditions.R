# Conditions: every failure reaches the user as a classed R condition.

# Called by the native library when its calling contract is broken.
vtl_raise_internal <- function(message) {
  stop(structure(
    class = c("vantel_internal_error", "vantel_error", "error", "condition"),
    list(message = paste0("vantel internal error: ", message), call = NULL)
  ))
}

# Signals a failure as a condition of class vantel_<error> (and of the
# further vantel_<error> classes when `error` names several, most specific
# first), with the record's fields (field, path, detail, index, consumed)
# carried along, naming the call the user made. `message` is the headline;
# `hint`: NULL, or one sentence on what to do, shown after it and kept as
# the field `hint`.
vantel_abort <- function(error, message, ..., hint = NULL, call = user_call()) {
  fields <- list(...)
  fields <- fields[!vapply(fields, is.null, logical(1))]
  fields$hint <- hint
  stop(structure(
    class = c(paste0("vantel_", error), "vantel_error", "error", "condition"),
    c(list(message = error_message(message, fields, hint), call = call, error = error[[1]]),
      fields)
  ))
}

# An error's message as tidyverse errors read: the headline as written, then
# a bullet (cli's info symbol, or "i" where the output is not UTF-8) for the
# place (row, byte offset, field path) where the headline does not name it,
# and one for the hint. cli's own formatter is not used: it takes some 15 ms
# a message, which a loop that catches errors would pay each time, and it
# would wrap the lines to the console's width and fold the headline's line
# breaks.
error_message <- function(headline, fields = list(), hint = NULL) {
  bullets <- c(error_place(headline, fields), hint)
  if (!length(bullets)) return(headline)
  paste(c(headline, paste(cli::symbol$info, bullets)), collapse = "\n")
}

# Where a failure lies, from the condition's fields, as a sentence: the row
# (`row`, else `index`: the message's number), the byte offset and the field
# path, each left out where the headline already names it. NULL for none.
error_place <- function(headline, fields) {
  number_named <- function(words, n) {
    forms <- unique(c(number(n), format_count(n)))
    any(vapply(forms, function(form) {
      grepl(sprintf("\\b(%s) %s\\b", words, form), headline, perl = TRUE)
    }, logical(1)))
  }
  single_number <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x)
  row <- if (!is.null(fields[["row"]])) fields[["row"]] else fields[["index"]]
  path <- if (!is.null(fields[["path"]])) fields[["path"]] else fields[["field"]]
  offset <- fields[["offset"]]
  parts <- c(
    if (single_number(row) && !number_named("row|frame|element|message|line", row)) {
      sprintf("row %s", format_count(row))
    },
    if (single_number(offset) && !number_named("byte", offset)) {
      sprintf("byte %s", number(offset))
    },
    if (is.character(path) && length(path) == 1 && !is.na(path) && nzchar(path) &&
        !grepl(sprintf("`%s`", path), headline, fixed = TRUE)) {
      sprintf("field `%s`", path)
    })
  if (length(parts)) sprintf("At %s.", paste(parts, collapse = ", "))
}

# An argument the function can't work with (a wrong type, a bad option
# word, a bad count).
argument_error <- function(message, ...) vantel_abort("argument", message, ...)

# A file that can't be found or read; `error` adds a more specific class.
file_error <- function(message, ..., error = character()) {
  vantel_abort(c(error, "file"), message, ...)
}

vantel_warn <- function(class, message) {
  warning(structure(
    class = c(class, "vantel_warning", "warning", "condition"),
    list(message = message, call = user_call())
  ))
}

# The call of the package's exported function that the user's code made
# (the innermost one called from outside the package: a callback's own
# call to the package counts as the user's), or NULL. Looked up from the
# stack, so that helpers need not pass it along.
user_call <- function() {
  ns <- topenv(environment(user_call))
  frames <- sys.nframe() - 1
  # The code may also run outside its namespace (sourced, as the fuzz
  # harness does): then there is no exported function to name.
  if (frames < 1 || !isNamespace(ns)) return(NULL)
  exported <- mget(getNamespaceExports(ns), envir = ns, inherits = FALSE)
  callers <- sys.parents()
  ours <- function(frame) {
    env <- if (frame > 0) environment(sys.function(frame))
    !is.null(env) && identical(topenv(env), ns)
  }
  for (frame in rev(seq_len(frames))) {
    f <- sys.function(frame)
    if (!ours(callers[[frame]]) && any(vapply(exported, identical, TRUE, f))) {
      return(sys.call(frame))
    }
  }
  NULL
}

# Warnings for what a conversion counted but did not stop for. losses:
# values that lost precision as 32-bit integers, 64-bit integers and times,
# and Values with no kind;
# int64: the code of the int64 option the call used.
warn_conversion_counts <- function(losses, unknown_enum, int64 = 0L, times = 0L) {
  if (length(losses) && losses[[1]] > 0) {
    vantel_warn("vantel_precision_loss", sprintf(
      "%s equal to -2^31 became NA (R's integers hold -2^31 as NA); use `int32 = \"double\"` to keep 32-bit integers exact.",
      count_phrase(losses[[1]], "32-bit value")))
  }
  if (length(losses) && losses[[2]] > 0) {
    advice <- if (identical(int64, 2L)) {
      "became NA (integer64 holds -2^63 as NA, and no value of 2^63 or more); use `int64 = \"character\"` to keep them exact."
    } else {
      "lost precision on their way into R; use `int64 = \"character\"` or \"integer64\" to keep 64-bit integers exact."
    }
    vantel_warn("vantel_precision_loss", sprintf("%s %s", count_phrase(losses[[2]], "64-bit value"),
                                                 advice))
  }
  if (length(losses) && losses[[3]] > 0) {
    advice <- if (identical(times, 1L)) {
      "became NA (nanotime and nanoduration hold about 292 years either side of 1970); use `times = \"POSIXct\"` to read them to the microsecond."
    } else {
      "lost precision (POSIXct and difftime hold whole microseconds only within about 270 years of 1970, and no nanoseconds); use `times = \"nanotime\"` to keep them exact."
    }
    vantel_warn("vantel_precision_loss", sprintf("%s %s", count_phrase(losses[[3]], "time"), advice))
  }
  if (length(losses) >= 4 && losses[[4]] > 0) {
    vantel_warn("vantel_precision_loss", sprintf(
      "%s with no kind set became null (R has no value between null and unset for it), and is written back as a null value.",
      count_phrase(losses[[4]], "google.protobuf.Value message")))
  }
  if (unknown_enum > 0) {
    vantel_warn("vantel_unknown_enum", sprintf(
      "%s had no name in their enum and became NA; use `enums = \"integer\"` to keep the numbers.",
      count_phrase(unknown_enum, "enum number")))
  }
  invisible()
}

# Messages of another type decode as rows of unknown fields, every column
# NA: when no row held a field of the type, that is more likely a mistake.
warn_unknown_rows <- function(unknown_rows, rows, type) {
  if (rows > 0 && unknown_rows == rows) {
    vantel_warn("vantel_unknown_fields", sprintf(
      "Every one of the %s held only fields that `%s` does not know, so every row is empty: are they of another type?",
      count_phrase(rows, "message"), type))
  }
  invisible()
}

# A count as people write it: 1,207.
format_count <- function(n) format(n, big.mark = ",", scientific = FALSE)

count_phrase <- function(n, noun) {
  sprintf("%s %s%s", format_count(n), noun,
          if (n == 1) "" else "s")
}

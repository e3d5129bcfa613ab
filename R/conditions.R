# Conditions: every failure reaches the user as a classed R condition.

# Called by the native library when its calling contract is broken.
vtl_raise_internal <- function(message) {
  stop(structure(
    class = c("vantel_internal_error", "vantel_error", "error", "condition"),
    list(message = paste0("vantel internal error: ", message), call = NULL)
  ))
}

# Signals a failure of the data as a condition of class vantel_<error>, with
# the record's fields (field, path, detail, index, consumed) carried along.
vantel_abort <- function(error, message, ..., call = NULL) {
  fields <- list(...)
  fields <- fields[!vapply(fields, is.null, logical(1))]
  stop(structure(
    class = c(paste0("vantel_", error), "vantel_error", "error", "condition"),
    c(list(message = message, call = call, error = error), fields)
  ))
}

vantel_warn <- function(class, message) {
  warning(structure(
    class = c(class, "vantel_warning", "warning", "condition"),
    list(message = message, call = NULL)
  ))
}

# Warnings for what a conversion counted but did not stop for.
warn_conversion_counts <- function(precision_loss, unknown_enum) {
  if (precision_loss > 0) {
    vantel_warn("vantel_precision_loss", sprintf(
      "%s lost precision on their way into R; use `int64 = \"character\"` or \"integer64\" to keep 64-bit integers exact.",
      count_phrase(precision_loss, "value")))
  }
  if (unknown_enum > 0) {
    vantel_warn("vantel_unknown_enum", sprintf(
      "%s had no name in their enum and became NA; use `enums = \"integer\"` to keep the numbers.",
      count_phrase(unknown_enum, "enum number")))
  }
  invisible()
}

count_phrase <- function(n, noun) {
  sprintf("%s %s%s", format(n, big.mark = ",", scientific = FALSE), noun,
          if (n == 1) "" else "s")
}

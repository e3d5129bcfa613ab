# The progress of a read: a bar when asked for (interactive sessions ask
# by default), and what the native reader calls between batches to move it.

# A progress bar of a read (cli's, shown once a read has taken a couple of
# seconds): bytes of the total where it is known, and rows. An explicit
# `progress = TRUE` shows it outside interactive sessions too, where cli
# writes a line now and then instead of redrawing one. Each form fits 80
# columns at any size: cli's bar takes 32 of them.
progress_start <- function(enabled, total) {
  state <- new.env(parent = baseenv())
  state$rows <- "0"
  state$id <- NULL
  if (isTRUE(enabled)) {
    known <- !is.na(total) && is.finite(total) && total > 0
    state$id <- cli::cli_progress_bar(
      format = if (known) {
        "{cli::pb_bar}{cli::pb_percent} | {cli::pb_current_bytes} | {rows} rows | ETA {cli::pb_eta}"
      } else {
        "Reading {cli::pb_spin} {cli::pb_current_bytes} | {rows} rows | {cli::pb_elapsed}"
      },
      total = if (known) total else NA, clear = TRUE, .envir = state)
  }
  state
}

progress_update <- function(state, bytes, rows) {
  if (is.null(state$id)) return(invisible())
  state$rows <- format_count(rows)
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

# A progress bar of a write (as a read's): rows of the total, and the bytes
# written so far.
write_progress_start <- function(enabled, total) {
  state <- new.env(parent = baseenv())
  state$written <- ""
  state$id <- NULL
  if (isTRUE(enabled) && interactive() && total > 0) {
    state$id <- cli::cli_progress_bar(
      format = "Writing {cli::pb_bar} {cli::pb_percent} | {format(cli::pb_current, big.mark = ',')} of {format(cli::pb_total, big.mark = ',')} rows | {written} | {cli::pb_eta}",
      total = total, clear = TRUE, .envir = state)
  }
  state
}

# What the native writer calls now and then: the bytes and rows written so
# far; NULL without a bar.
write_progress_callback <- function(state) {
  if (is.null(state$id)) return(NULL)
  structure(function(bytes, rows) {
    state$written <- format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")
    cli::cli_progress_update(id = state$id, set = rows, .envir = state)
  }, every = 0.2)
}

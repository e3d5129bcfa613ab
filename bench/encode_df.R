# Data frames to messages: pb_encode_df() and pb_write_delimited() of a data
# frame of 1,000,000 small flat rows (bench/flat.proto), against encoding
# the same rows one by one with pb_encode(): the rows made into lists as a
# caller would (.mapply over the columns) and encoded, and, the strictest
# baseline, only the pb_encode() calls on lists made beforehand (the enum as
# text, so that no factor method runs). Medians of several rounds, CPU
# time; the figures are ratios within this run.
#
#   Rscript bench/encode_df.R [rows] [rounds]
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
root <- if (file.exists("bench/encode_df.R")) "." else ".."
source(file.path(root, "bench", "flat.R"))
pool <- pb_pool(flat_desc())
type <- "bench.Flat"

stream_file <- tempfile(fileext = ".bin")
write_flat_stream(pool, n, stream_file)
df <- pb_read_delimited(pool, type, stream_file, defaults = TRUE, progress = FALSE)
stream <- readBin(stream_file, "raw", file.size(stream_file))
stopifnot(identical(pb_write_delimited(pool, type, df), stream))
cat(sprintf("%s rows, %.1f MB as a delimited stream\n\n", format(n, big.mark = ","),
            length(stream) / 1e6))

cpu <- function(expr) {
  start <- proc.time()
  force(expr)
  elapsed <- proc.time() - start
  elapsed[["user.self"]] + elapsed[["sys.self"]]
}
ns <- function(seconds) seconds / n * 1e9
row_by_row <- function() {
  rows <- .mapply(list, df, NULL)
  lapply(rows, function(row) pb_encode(pool, type, row))
}
plain <- df
plain$kind <- as.character(plain$kind)
ready_rows <- .mapply(list, plain, NULL)
calls_only <- function() lapply(ready_rows, function(row) pb_encode(pool, type, row))

# The writers' threads, where this version has them: CPU time on one
# thread, and elapsed time on the default threads beside it.
threaded <- "threads" %in% names(formals(pb_encode_df))
wall <- function(expr) {
  start <- proc.time()
  force(expr)
  (proc.time() - start)[["elapsed"]]
}

timings <- list()
note <- function(label, value) timings[[label]] <<- c(timings[[label]], value)
for (r in seq_len(rounds)) {
  gc()
  note("encode_df", ns(cpu(pb_encode_df(pool, type, df))))
  gc()
  note("write_df", ns(cpu(pb_write_delimited(pool, type, df))))
  if (threaded) {
    gc()
    note("encode_df_1", ns(cpu(pb_encode_df(pool, type, df, threads = 1))))
    gc()
    note("write_df_1", ns(cpu(pb_write_delimited(pool, type, df, threads = 1))))
    gc()
    note("encode_df_wall", ns(wall(pb_encode_df(pool, type, df))))
    gc()
    note("write_df_wall", ns(wall(pb_write_delimited(pool, type, df))))
  }
  gc()
  note("rows", ns(cpu(encoded <- row_by_row())))
  gc()
  note("calls", ns(cpu(calls_only())))
  gc()
  note("write_rows", ns(cpu(pb_write_delimited(pool, type, .mapply(list, df, NULL)))))
}
stopifnot(identical(encoded, pb_encode_df(pool, type, df)))
med <- vapply(timings, median, 0)
line <- function(label, value, base) {
  cat(sprintf("%-58s %9.0f ns/row  %6.1fx\n", label, value, base / value))
}
cat(sprintf("ns per row, medians of %d rounds (CPU); last column: times faster than the pb_encode() calls alone\n",
            rounds))
base <- med[["calls"]]
line("pb_encode() row by row (rows made into lists, then a call each)", med[["rows"]], base)
line("pb_write_delimited() of those lists", med[["write_rows"]], base)
line("pb_encode() calls alone, on lists made beforehand", base, base)
line("pb_encode_df(): a list of messages", med[["encode_df"]], base)
line("pb_write_delimited() of the data frame: one stream", med[["write_df"]], base)
if (threaded) {
  line("pb_encode_df(threads = 1)", med[["encode_df_1"]], base)
  line("pb_write_delimited(threads = 1)", med[["write_df_1"]], base)
  cat(sprintf("elapsed on the default threads (%d): pb_encode_df() %.0f ns/row, pb_write_delimited() %.0f ns/row\n",
              vantel:::read_threads(), med[["encode_df_wall"]], med[["write_df_wall"]]))
}

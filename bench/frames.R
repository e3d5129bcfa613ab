# Stream benchmark: 1,000,000 small flat messages (an int64, a double, a
# string, an enum, a bool, an int32) read from one length-delimited file
# into a data frame on 1, 2 and all the cores' threads, against
#   - a bare upb_Decode loop over the same frames into one arena that keeps
#     its memory between rounds (bench/driver frames, from bench/bare_upb.c),
#   - a floor: R building the same data frame from values already in C,
#   - data.table's fread() and vroom of the same rows as CSV on as many
#     threads (Debian's r-cran-data.table and r-cran-vroom),
#   - RProtoBuf's read() of the same messages one by one (Debian's
#     r-cran-rprotobuf; skipped with a note when it is not installed),
# and the peak memory of the read. Medians of several rounds: CPU time for
# the single-threaded baselines, elapsed time for the reads.
#
#   sh bench/build-driver.sh && Rscript bench/frames.R [messages] [rounds]
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
root <- if (file.exists("bench/frames.R")) "." else ".."
driver <- file.path(root, "bench", "driver")
if (!file.exists(driver)) stop("build the driver first: sh bench/build-driver.sh")

source(file.path(root, "bench", "flat.R"))
desc <- flat_desc()
pool <- pb_pool(desc)
type <- "bench.Flat"

# The messages, written once with pb_write_delimited() in slices.
stream_file <- tempfile(fileext = ".bin")
write_flat_stream(pool, n, stream_file)
bytes <- file.size(stream_file)
cat(sprintf("%s messages, %.1f MB in one delimited stream\n\n",
            format(n, big.mark = ","), bytes / 1e6))

cpu <- function(expr) {
  start <- proc.time()
  force(expr)
  elapsed <- proc.time() - start
  elapsed[["user.self"]] + elapsed[["sys.self"]]
}

# The floor: R's own work for the same data frame, from values already in C.
floor_dir <- tempfile("floor")
dir.create(floor_dir)
invisible(file.copy(file.path(root, "bench", "floor.c"), floor_dir))
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", file.path(floor_dir, "floor.so"),
                                         file.path(floor_dir, "floor.c")),
        stdout = FALSE, stderr = FALSE)
floor_dll <- dyn.load(file.path(floor_dir, "floor.so"))
floor_values <- .Call(getNativeSymbolInfo("floor_prepare", floor_dll), n)

cores <- parallel::detectCores()
thread_counts <- unique(c(1, 2, cores))

# What users would pick instead: the same rows as CSV, read by data.table's
# fread() and by vroom (its values made, not left to ALTREP), on as many
# threads.
csv_file <- tempfile(fileext = ".csv")
has_dt <- requireNamespace("data.table", quietly = TRUE)
has_vroom <- requireNamespace("vroom", quietly = TRUE)
if (has_dt) {
  rows_df <- pb_read_delimited(pool, type, stream_file, progress = FALSE, threads = 1)
  data.table::fwrite(rows_df, csv_file)
  rm(rows_df)
}

elapsed <- function(expr) {
  start <- proc.time()
  force(expr)
  (proc.time() - start)[["elapsed"]]
}
ns <- function(seconds) seconds / n * 1e9
timings <- list()
note <- function(label, value) timings[[label]] <<- c(timings[[label]], value)
for (r in seq_len(rounds)) {
  note("bare", as.numeric(system2(driver, c(desc, type, stream_file, "frames", 3),
                                  stdout = TRUE, stderr = FALSE)))
  gc()
  note("floor", ns(cpu(built <- .Call(getNativeSymbolInfo("floor_build", floor_dll),
                                      floor_values))))
  rm(built)
  for (t in thread_counts) {
    gc()
    note(paste("ours", t), ns(elapsed(df <- pb_read_delimited(pool, type, stream_file,
                                                              progress = FALSE, threads = t))))
    rm(df)
    if (has_dt) {
      gc()
      data.table::setDTthreads(t)
      note(paste("fread", t), ns(elapsed(dt <- data.table::fread(csv_file))))
      rm(dt)
    }
    if (has_vroom) {
      gc()
      note(paste("vroom", t), ns(elapsed(vr <- vroom::vroom(csv_file, num_threads = t,
                                                            altrep = FALSE,
                                                            show_col_types = FALSE,
                                                            progress = FALSE))))
      rm(vr)
    }
  }
}
df <- pb_read_delimited(pool, type, stream_file, progress = FALSE)
stopifnot(nrow(df) == n, identical(df$label[n], sprintf("user-%07d", n)))
floor_df <- .Call(getNativeSymbolInfo("floor_build", floor_dll), floor_values)
for (column in names(df)) stopifnot(identical(floor_df[[column]], df[[column]]))
rm(floor_df)

med <- function(label) median(timings[[label]])
bare <- med("bare")
cat(sprintf("%-58s %10s %8s\n", "", "ns/msg", "/ bare"))
line <- function(text, value) cat(sprintf("%-58s %10.0f %8.2f\n", text, value, value / bare))
line("bare upb_Decode loop, one arena kept (CPU)", bare)
line("floor: R builds the same data frame from C arrays (CPU)", med("floor"))
for (t in thread_counts) {
  line(sprintf("pb_read_delimited() from the file, %d thread%s (elapsed)", t,
               if (t == 1) "" else "s"), med(paste("ours", t)))
  if (has_dt) line(sprintf("data.table::fread() of the same rows as CSV, %d (elapsed)", t),
                   med(paste("fread", t)))
  if (has_vroom) line(sprintf("vroom::vroom(altrep = FALSE) of the CSV, %d (elapsed)", t),
                      med(paste("vroom", t)))
}
cat("\n")
cat(sprintf("pb_read_delimited(threads = 1) / floor:   %.2f\n", med("ours 1") / med("floor")))
for (t in thread_counts[-1]) {
  cat(sprintf("threads = 1 / threads = %d:               %.2f\n", t,
              med("ours 1") / med(paste("ours", t))))
}
if (has_dt) {
  for (t in thread_counts) {
    cat(sprintf("pb_read_delimited / fread, %d thread%s:     %.2f\n", t, if (t == 1) " " else "s",
                med(paste("ours", t)) / med(paste("fread", t))))
  }
} else {
  cat("data.table is not installed (Debian: r-cran-data.table): fread is skipped\n")
}
unlink(csv_file)
ours_ns <- timings[["ours 1"]]

# RProtoBuf: read() of the messages one by one, on a sample.
if (requireNamespace("RProtoBuf", quietly = TRUE)) {
  suppressPackageStartupMessages(library(RProtoBuf))
  readProtoFiles(file.path(root, "bench", "flat.proto"))
  descriptor <- P(type)
  sample_n <- min(n, 20000)
  messages <- lapply(seq_len(sample_n), function(i) pb_encode(pool, type, flat_message(i)))
  # read() leaves the values in C++; as.list() brings them into R, as a
  # data frame holds them.
  peer_ns <- peer_list_ns <- numeric(rounds)
  for (r in seq_len(rounds)) {
    peer_ns[r] <- cpu(for (m in messages) read(descriptor, m)) / sample_n * 1e9
    peer_list_ns[r] <- cpu(for (m in messages) as.list(read(descriptor, m))) / sample_n * 1e9
  }
  sample_label <- format(sample_n, big.mark = ",")
  line(sprintf("RProtoBuf read(), one by one (%s messages, CPU)", sample_label),
       median(peer_ns))
  line(sprintf("RProtoBuf as.list(read()), one by one (%s, CPU)", sample_label),
       median(peer_list_ns))
  cat(sprintf("\npb_read_delimited() per message is %.1f times faster than RProtoBuf's read(),\n",
              median(peer_ns) / median(ours_ns)))
  cat(sprintf("%.1f times faster than its as.list(read()); bare upb is %.1f times faster than read()\n",
              median(peer_list_ns) / median(ours_ns), median(peer_ns) / bare))
} else {
  cat("\nRProtoBuf is not installed (Debian: r-cran-rprotobuf): its comparison is skipped\n")
}

# Peak memory: a fresh R process reads the file; its peak resident size is
# compared with its size before the read and with the data frame returned,
# for the whole file and for a quarter of it, and for one stream-mode call
# on the whole stream held in memory (the stream's own bytes not counted).
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(vantel))",
  "args <- commandArgs(trailingOnly = TRUE)",
  "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
  "pool <- pb_pool(args[[1]])",
  "invisible(pb_read_delimited(pool, 'bench.Flat', raw(), progress = FALSE))",
  "one_call <- args[[4]] == 'call'",
  "if (one_call) stream <- readBin(args[[2]], 'raw', as.numeric(args[[3]]))",
  "invisible(gc())",
  "writeLines('5', '/proc/self/clear_refs')",
  "before <- status('^VmRSS')",
  "options <- vantel:::frame_options()",
  "options$mode <- 2L",
  "df <- if (one_call) .Call(vantel:::vtl_decode_df, pool$ptr, 'bench.Flat', stream, options)$value else",
  "  pb_read_delimited(pool, 'bench.Flat', args[[2]], length = as.numeric(args[[3]]), progress = FALSE)",
  "cat(nrow(df), status('^VmHWM') - before, as.numeric(object.size(df)), '\\n')"
), peak_script)
# The first quarter of the messages ends where the second chunk of n / 4 begins.
offsets <- numeric()
pb_read_delimited_chunked(pool, type, stream_file, function(df, offset) offsets <<- c(offsets, offset),
                          chunk_rows = ceiling(n / 4), progress = FALSE)
head_bytes <- offsets[[2]]
cat(sprintf("\n%-26s %12s %16s %16s\n", "peak memory", "messages", "peak growth MB", "data frame MB"))
runs <- list(list("first quarter", head_bytes, "file"), list("whole file", bytes, "file"),
             list("one call, stream in memory", bytes, "call"))
for (run in runs) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(peak_script, desc, stream_file, run[[2]], run[[3]]),
                 stdout = TRUE)
  fields <- as.numeric(strsplit(trimws(out), " +")[[1]])
  cat(sprintf("%-26s %12s %16.1f %16.1f\n", run[[1]],
              format(fields[1], big.mark = ","), fields[2] / 1e6, fields[3] / 1e6))
}
unlink(c(stream_file, desc, peak_script, floor_dir), recursive = TRUE)

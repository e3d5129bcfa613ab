# Stream benchmark: 1,000,000 small flat messages (an int64, a double, a
# string, an enum, a bool, an int32) read from one length-delimited file
# into a data frame, against
#   - a bare upb_Decode loop over the same frames into one arena that keeps
#     its memory between rounds (bench/driver frames, from bench/bare_upb.c),
#   - RProtoBuf's read() of the same messages one by one (Debian's
#     r-cran-rprotobuf; skipped with a note when it is not installed),
# and the peak memory of the read. CPU time, medians of several rounds.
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

bare_ns <- ours_ns <- call_ns <- floor_ns <- numeric(rounds)
in_memory <- readBin(stream_file, "raw", bytes)
options <- vantel:::frame_options()
options$mode <- 2L
for (r in seq_len(rounds)) {
  bare_ns[r] <- as.numeric(system2(driver, c(desc, type, stream_file, "frames", 3),
                                   stdout = TRUE, stderr = FALSE))
  gc()
  floor_ns[r] <- cpu(built <- .Call(getNativeSymbolInfo("floor_build", floor_dll), floor_values)) /
    n * 1e9
  rm(built)
  gc()
  ours_ns[r] <- cpu(df <- pb_read_delimited(pool, type, stream_file, progress = FALSE)) / n * 1e9
  rm(df)
  gc()
  call_ns[r] <- cpu(one <- .Call(vantel:::vtl_decode_df, pool$ptr, type, in_memory, options)) / n * 1e9
  stopifnot(is.null(one$error), nrow(one$value) == n)
  rm(one)
}
df <- pb_read_delimited(pool, type, stream_file, progress = FALSE)
stopifnot(nrow(df) == n, identical(df$label[n], sprintf("user-%07d", n)))
floor_df <- .Call(getNativeSymbolInfo("floor_build", floor_dll), floor_values)
for (column in names(df)) stopifnot(identical(floor_df[[column]], df[[column]]))
rm(floor_df)

cat(sprintf("%-58s %10s %8s\n", "", "ns/msg", "ratio"))
cat(sprintf("%-58s %10.0f %8s\n", "bare upb_Decode loop, one arena kept between rounds",
            median(bare_ns), "1.00"))
cat(sprintf("%-58s %10.0f %8.2f\n", "floor: R builds the same data frame from C arrays",
            median(floor_ns), median(floor_ns) / median(bare_ns)))
cat(sprintf("%-58s %10.0f %8.2f\n", "pb_read_delimited() from the file (1 MiB blocks)",
            median(ours_ns), median(ours_ns) / median(bare_ns)))
cat(sprintf("%-58s %10.0f %8.2f\n", "one stream-mode call on the stream in memory",
            median(call_ns), median(call_ns) / median(bare_ns)))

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
  cat(sprintf("%-58s %10.0f %8.2f\n", sprintf("RProtoBuf read(), one by one (%s messages)", sample_label),
              median(peer_ns), median(peer_ns) / median(bare_ns)))
  cat(sprintf("%-58s %10.0f %8.2f\n", sprintf("RProtoBuf as.list(read()), one by one (%s)", sample_label),
              median(peer_list_ns), median(peer_list_ns) / median(bare_ns)))
  cat(sprintf("\npb_read_delimited() per message is %.1f times faster than RProtoBuf's read(),\n",
              median(peer_ns) / median(ours_ns)))
  cat(sprintf("%.1f times faster than its as.list(read()); bare upb is %.1f times faster than read()\n",
              median(peer_list_ns) / median(ours_ns), median(peer_ns) / median(bare_ns)))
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

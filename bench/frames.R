# Stream benchmark: length-delimited files read into data frames.
#
# - flat: 1,000,000 small flat messages (bench/flat.proto: an int64, a
#   double, a string, an enum, a bool, an int32) read on 1, 2 and all the
#   cores' threads, against
#     - a bare upb_Decode loop over the same frames into one arena that
#       keeps its memory between rounds (bench/driver frames),
#     - a floor: R building the same data frame from values already in C
#       arrays (bench/floor.c),
#     - data.table's fread() and vroom of the same rows as CSV on as many
#       threads (Debian's r-cran-data.table and r-cran-vroom).
# - nested: 1,000,000 people of the bundled address book (bench/people.R:
#   two phone sub-messages, a Timestamp, a map of two tags each) against
#   bare upb and a floor that builds the same data frame from C arrays
#   (bench/floor_people.c).
# - memory: the peak resident size of a fresh R process that reads a file
#   whole (and a quarter of it, and chunk by chunk), against the size of the
#   data frame it gets.
#
# Medians of several rounds; within a round the order of the floor and the
# reads alternates from round to round. The single-threaded baselines in
# CPU time; the reads in elapsed time (threads work), and at one thread in
# CPU time too. R's garbage collector runs when R's heap says so, a few
# full passes over it that cost more the more the session holds: its share
# differs from call to call, so the floor and the one-thread read are also
# given without the time R spent collecting (gc.time()).
#
#   sh bench/build-driver.sh && Rscript bench/frames.R [messages] [rounds] [parts]
#
# parts: a comma-separated subset of flat,nested,memory (default: all).
# The vantel measured is the one library(vantel) finds: set R_LIBS to
# measure a private library; the child R processes inherit it.
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
parts <- if (length(args) >= 3) strsplit(args[[3]], ",")[[1]] else c("flat", "nested", "memory")
root <- if (file.exists("bench/frames.R")) "." else ".."
driver <- file.path(root, "bench", "driver")
if (!file.exists(driver)) stop("build the driver first: sh bench/build-driver.sh")

load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
cat(sprintf("vantel %s from %s; %d cores; load average %s\n",
            packageVersion("vantel"), find.package("vantel"), parallel::detectCores(),
            paste(load_average(), collapse = " ")))

source(file.path(root, "bench", "flat.R"))
source(file.path(root, "bench", "people.R"))
cores <- parallel::detectCores()
thread_counts <- unique(c(1, 2, cores))
n_label <- format(n, big.mark = ",", scientific = FALSE)

cpu <- function(expr) {
  start <- proc.time()
  force(expr)
  elapsed <- proc.time() - start
  elapsed[["user.self"]] + elapsed[["sys.self"]]
}
# Elapsed and CPU seconds of one evaluation, after a collection, and the
# CPU seconds R spent collecting during it.
collecting <- function() sum(gc.time()[1:2])
clock <- function(expr) {
  gc()
  collected <- collecting()
  start <- proc.time()
  force(expr)
  d <- proc.time() - start
  c(elapsed = d[["elapsed"]], cpu = d[["user.self"]] + d[["sys.self"]],
    gc = collecting() - collected)
}
ns <- function(seconds) seconds / n * 1e9

timings <- list()
note <- function(label, value) timings[[label]] <<- c(timings[[label]], value)
med <- function(label) median(timings[[label]])
# The median over rounds of the ratio of two figures taken in the same
# round: the machine's speed drifts over minutes, far less within a round.
ratio_of <- function(a, b) median(timings[[a]] / timings[[b]])

# A floor library built from bench/NAME.c into a temporary folder.
floor_library <- function(name) {
  dir <- tempfile("floor")
  dir.create(dir)
  invisible(file.copy(file.path(root, "bench", paste0(name, ".c")), dir))
  so <- file.path(dir, paste0(name, ".so"))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so,
                                           file.path(dir, paste0(name, ".c"))),
          stdout = FALSE, stderr = FALSE)
  dyn.load(so)
}

table_head <- function(baseline) {
  cat(sprintf("%-62s %10s %9s\n", "", "ns/msg", paste("/", baseline)))
}
# One line of a table: the figure and its ratio to the base.
line <- function(text, value, base) {
  cat(sprintf("%-62s %10s %9.2f\n", text, format(round(value), big.mark = ","), value / base))
}
ratio <- function(text, value) cat(sprintf("%-62s %10.2f\n", text, value))
cat_ratios <- function() {
  cat("Ratios: medians over the rounds of the ratios within each round.\n")
}

# ---- flat --------------------------------------------------------------------------

flat_desc_file <- flat_desc()
flat_pool <- pb_pool(flat_desc_file)
flat_file <- tempfile(fileext = ".bin")
write_flat_stream(flat_pool, n, flat_file)

if ("flat" %in% parts) {
  cat(sprintf("\nflat: %s messages, %.1f MB in one delimited stream\n", n_label,
              file.size(flat_file) / 1e6))
  floor_dll <- floor_library("floor")
  floor_values <- .Call(getNativeSymbolInfo("floor_prepare", floor_dll), n)

  # What users would pick instead: the same rows as CSV, read by
  # data.table's fread() and by vroom (its values made, not left to ALTREP).
  csv_file <- tempfile(fileext = ".csv")
  has_dt <- requireNamespace("data.table", quietly = TRUE)
  has_vroom <- requireNamespace("vroom", quietly = TRUE)
  if (has_dt) {
    rows_df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file, progress = FALSE,
                                 threads = 1)
    data.table::fwrite(rows_df, csv_file)
    rm(rows_df)
  }
  floor_round <- function() {
    took <- clock(built <- .Call(getNativeSymbolInfo("floor_build", floor_dll), floor_values))
    note("floor", ns(took[["cpu"]]))
    note("floor outside gc", ns(took[["cpu"]] - took[["gc"]]))
    took <- clock(built <- .Call(getNativeSymbolInfo("floor_strings", floor_dll), floor_values))
    note("floor strings", ns(took[["cpu"]]))
  }
  # The same rows without their string column: what threads gain where R's
  # thread has no strings to make.
  number_fields <- c("id", "value", "kind", "flag", "count")
  for (r in seq_len(rounds)) {
    note("bare", as.numeric(system2(driver, c(flat_desc_file, "bench.Flat", flat_file,
                                              "frames", 3), stdout = TRUE, stderr = FALSE)))
    if (r %% 2 == 1) floor_round()
    # As users call it: every argument left at its default.
    took <- clock(df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file))
    note("ours default", ns(took[["elapsed"]]))
    rm(df)
    for (t in thread_counts) {
      took <- clock(df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file,
                                            progress = FALSE, threads = t))
      note(paste("ours", t), ns(took[["elapsed"]]))
      if (t == 1) {
        note("ours cpu", ns(took[["cpu"]]))
        note("ours outside gc", ns(took[["cpu"]] - took[["gc"]]))
      }
      rm(df)
      took <- clock(df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file, progress = FALSE,
                                            threads = t, fields = number_fields))
      note(paste("ours numbers", t), ns(took[["elapsed"]]))
      rm(df)
      if (has_dt) {
        data.table::setDTthreads(t)
        note(paste("fread", t), ns(clock(dt <- data.table::fread(csv_file))[["elapsed"]]))
        rm(dt)
      }
      if (has_vroom) {
        note(paste("vroom", t), ns(clock(vr <- vroom::vroom(csv_file, num_threads = t,
                                                            altrep = FALSE,
                                                            show_col_types = FALSE,
                                                            progress = FALSE))[["elapsed"]]))
        rm(vr)
      }
    }
    if (r %% 2 == 0) floor_round()
  }
  df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file, progress = FALSE)
  stopifnot(nrow(df) == n, identical(df$label[n], sprintf("user-%07d", n)))
  floor_df <- .Call(getNativeSymbolInfo("floor_build", floor_dll), floor_values)
  stopifnot(identical(floor_df, df))
  rm(floor_df, df, floor_values)
  unlink(csv_file)

  bare <- med("bare")
  table_head("bare")
  line("bare upb_Decode loop, one arena kept (CPU)", bare, bare)
  line("floor: R builds the same data frame from C arrays (CPU)", med("floor"), bare)
  line("  the same, outside R's garbage collector", med("floor outside gc"), bare)
  line("  its string column alone (R's thread only can make strings)", med("floor strings"), bare)
  line("pb_read_delimited() from the file, 1 thread (CPU)", med("ours cpu"), bare)
  line("  the same, outside R's garbage collector", med("ours outside gc"), bare)
  for (t in thread_counts) {
    line(sprintf("pb_read_delimited() from the file, %d thread%s (elapsed)", t,
                 if (t == 1) "" else "s"), med(paste("ours", t)), bare)
    if (has_dt) line(sprintf("data.table::fread() of the same rows as CSV, %d (elapsed)", t),
                     med(paste("fread", t)), bare)
    if (has_vroom) line(sprintf("vroom::vroom(altrep = FALSE) of the CSV, %d (elapsed)", t),
                        med(paste("vroom", t)), bare)
  }
  line("pb_read_delimited() with every default (elapsed)", med("ours default"), bare)
  for (t in thread_counts) {
    line(sprintf("pb_read_delimited(fields = the numbers), %d thread%s (elapsed)", t,
                 if (t == 1) "" else "s"), med(paste("ours numbers", t)), bare)
  }
  cat("\n")
  cat_ratios()
  ratio("pb_read_delimited(threads = 1) / floor, CPU", ratio_of("ours cpu", "floor"))
  ratio("  the same, outside R's garbage collector",
        ratio_of("ours outside gc", "floor outside gc"))
  ratio("pb_read_delimited(threads = 1) / floor, elapsed", ratio_of("ours 1", "floor"))
  for (t in thread_counts[-1]) {
    ratio(sprintf("speed-up of %d threads over 1 (elapsed)", t),
          ratio_of("ours 1", paste("ours", t)))
  }
  ratio("  the most any number of threads can give: 1 thread / the strings alone",
        ratio_of("ours 1", "floor strings"))
  for (t in thread_counts[-1]) {
    ratio(sprintf("speed-up of %d threads over 1, the numbers alone (elapsed)", t),
          ratio_of("ours numbers 1", paste("ours numbers", t)))
  }
  for (t in thread_counts) {
    if (has_dt) ratio(sprintf("pb_read_delimited / fread, %d thread%s", t, if (t == 1) "" else "s"),
                      ratio_of(paste("ours", t), paste("fread", t)))
    if (has_vroom) ratio(sprintf("pb_read_delimited / vroom, %d thread%s", t, if (t == 1) "" else "s"),
                         ratio_of(paste("ours", t), paste("vroom", t)))
  }
  if (has_dt) ratio(sprintf("pb_read_delimited() with every default / fread, %d threads",
                            max(thread_counts)),
                    ratio_of("ours default", paste("fread", max(thread_counts))))
  if (!has_dt) cat("data.table is not installed (Debian: r-cran-data.table): fread is skipped\n")
  if (!has_vroom) cat("vroom is not installed (Debian: r-cran-vroom): vroom is skipped\n")
  # RProtoBuf is not run here. The issue that set the targets quotes
  # 25,100 ns a message for its read() one by one, measured elsewhere.
  outside <- 25100
  cat(sprintf("\nRProtoBuf read() one by one: not measured here. Outside reference only\n"))
  cat(sprintf("(the issue's figure, %s ns a message, another machine and run):\n",
              format(outside, big.mark = ",")))
  ratio("  that figure / pb_read_delimited(threads = 1), elapsed", outside / med("ours 1"))
  ratio(sprintf("  that figure / pb_read_delimited(threads = %d), elapsed", max(thread_counts)),
        outside / med(paste("ours", max(thread_counts))))
}

# ---- nested --------------------------------------------------------------------------

people_pool <- pb_pool(people_desc())
people_file <- NULL
if (any(c("nested", "memory") %in% parts)) {
  people_file <- tempfile(fileext = ".bin")
  write_people_stream(people_pool, n, people_file)
}
if ("nested" %in% parts) {
  cat(sprintf("\nnested: %s people, %.1f MB in one delimited stream\n", n_label,
              file.size(people_file) / 1e6))
  people_dll <- floor_library("floor_people")
  people_values <- .Call(getNativeSymbolInfo("floor_people_prepare", people_dll), n)
  people_floor_round <- function() {
    took <- clock(built <- .Call(getNativeSymbolInfo("floor_people_build", people_dll),
                                 people_values))
    note("people floor", ns(took[["cpu"]]))
    note("people floor outside gc", ns(took[["cpu"]] - took[["gc"]]))
  }
  for (r in seq_len(rounds)) {
    note("people bare", as.numeric(system2(driver, c(people_desc(), "tutorial.Person",
                                                     people_file, "frames", 3),
                                           stdout = TRUE, stderr = FALSE)))
    if (r %% 2 == 1) people_floor_round()
    for (t in thread_counts) {
      took <- clock(df <- pb_read_delimited(people_pool, "tutorial.Person", people_file,
                                            progress = FALSE, threads = t))
      note(paste("people", t), ns(took[["elapsed"]]))
      if (t == 1) {
        note("people cpu", ns(took[["cpu"]]))
        note("people outside gc", ns(took[["cpu"]] - took[["gc"]]))
      }
      rm(df)
    }
    if (r %% 2 == 0) people_floor_round()
  }
  df <- pb_read_delimited(people_pool, "tutorial.Person", people_file, progress = FALSE)
  floor_df <- .Call(getNativeSymbolInfo("floor_people_build", people_dll), people_values)
  stopifnot(nrow(df) == n, identical(floor_df, df))
  rm(floor_df, df, people_values)

  bare <- med("people bare")
  floor_ns <- med("people floor")
  table_head("floor")
  line("bare upb_Decode loop, one arena kept (CPU)", bare, floor_ns)
  line("floor: R builds the same data frame from C arrays (CPU)", floor_ns, floor_ns)
  line("  the same, outside R's garbage collector", med("people floor outside gc"), floor_ns)
  line("pb_read_delimited() from the file, 1 thread (CPU)", med("people cpu"), floor_ns)
  line("  the same, outside R's garbage collector", med("people outside gc"), floor_ns)
  for (t in thread_counts) {
    line(sprintf("pb_read_delimited() from the file, %d thread%s (elapsed)", t,
                 if (t == 1) "" else "s"), med(paste("people", t)), floor_ns)
  }
  cat("\n")
  cat_ratios()
  ratio("pb_read_delimited(threads = 1) / floor, CPU", ratio_of("people cpu", "people floor"))
  ratio("  the same, outside R's garbage collector",
        ratio_of("people outside gc", "people floor outside gc"))
  for (t in thread_counts[-1]) {
    ratio(sprintf("speed-up of %d threads over 1 (elapsed)", t),
          ratio_of("people 1", paste("people", t)))
  }
}

# ---- memory ------------------------------------------------------------------------

# A fresh R process reads a file; its peak resident size (VmHWM, reset just
# before the read) less its size before the read, against the data frame it
# returns (object.size(), which counts attributes shared between the nested
# frames at each use). For one stream-mode call on the stream held in
# memory the stream's own bytes are not counted. A chunked read keeps no
# chunk: its peak against the largest chunk's data frame, for a quarter of
# the file and for all of it.
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(vantel))",
  "args <- commandArgs(trailingOnly = TRUE)",
  "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
  "pool <- pb_pool(args[[1]])",
  "type <- args[[2]]; path <- args[[3]]; length <- as.numeric(args[[4]]); how <- args[[5]]",
  "invisible(pb_read_delimited(pool, type, raw(), progress = FALSE))",
  "if (how == 'call') stream <- readBin(path, 'raw', length)",
  "invisible(gc())",
  "writeLines('5', '/proc/self/clear_refs')",
  "before <- status('^VmRSS')",
  "size <- 0",
  "if (how == 'call') {",
  "  options <- vantel:::frame_options()",
  "  options$mode <- 2L",
  "  df <- .Call(vantel:::vtl_decode_df, pool$ptr, type, stream, options)$value",
  "} else if (how == 'chunks') {",
  "  pb_read_delimited_chunked(pool, type, path, function(df, offset) NULL,",
  "                            length = length, chunk_rows = as.numeric(args[[6]]), progress = FALSE)",
  "  df <- data.frame()",
  "} else {",
  "  df <- pb_read_delimited(pool, type, path, length = length, progress = FALSE)",
  "}",
  "peak <- status('^VmHWM') - before",
  "# The size of a chunk's data frame, measured once the peak is read.",
  "size <- if (how == 'chunks') as.numeric(object.size(pb_read_delimited(pool, type, path, n_max = as.numeric(args[[6]]), progress = FALSE))) else as.numeric(object.size(df))",
  "cat(nrow(df), peak, size, '\\n')"
), peak_script)

if ("memory" %in% parts) {
  # The first quarter of the flat messages ends where the second chunk of n / 4 begins.
  offsets <- numeric()
  pb_read_delimited_chunked(flat_pool, "bench.Flat", flat_file,
                            function(df, offset) offsets <<- c(offsets, offset),
                            chunk_rows = ceiling(n / 4), progress = FALSE)
  chunk <- ceiling(n / 20)
  runs <- list(
    list("flat, first quarter", flat_desc_file, "bench.Flat", flat_file, offsets[[2]], "file"),
    list("flat, whole file", flat_desc_file, "bench.Flat", flat_file, file.size(flat_file), "file"),
    list("flat, one call, stream in memory", flat_desc_file, "bench.Flat", flat_file,
         file.size(flat_file), "call"),
    list(sprintf("flat, first quarter, chunks of %s", format(chunk, big.mark = ",")),
         flat_desc_file, "bench.Flat", flat_file, offsets[[2]], "chunks"),
    list(sprintf("flat, whole file, chunks of %s", format(chunk, big.mark = ",")),
         flat_desc_file, "bench.Flat", flat_file, file.size(flat_file), "chunks"),
    list("nested, whole file", people_desc(), "tutorial.Person", people_file,
         file.size(people_file), "file"))
  cat(sprintf("\n%-34s %10s %12s %12s %7s\n", "peak memory", "rows", "growth MB",
              "frame MB", "ratio"))
  for (run in runs) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(peak_script, run[[2]], run[[3]], run[[4]], run[[5]], run[[6]], chunk),
                   stdout = TRUE)
    fields <- as.numeric(strsplit(trimws(out), " +")[[1]])
    rows <- if (run[[6]] == "chunks") "" else format(fields[1], big.mark = ",")
    cat(sprintf("%-34s %10s %12.1f %12.1f %7.2f\n", run[[1]], rows, fields[2] / 1e6,
                fields[3] / 1e6, fields[2] / fields[3]))
  }
}
cat(sprintf("\nload average at the end: %s\n", paste(load_average(), collapse = " ")))
unlink(c(flat_file, people_file, flat_desc_file, peak_script))

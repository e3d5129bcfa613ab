# Write benchmark: data frames written as length-delimited files, against
# what users would pick instead.
#
# - flat: 1,000,000 rows of bench/flat.proto (an int64, a double, a string,
#   an enum, a bool, an int32), read from a stream into a data frame and
#   written back with pb_write_delimited() to a plain file, against
#   data.table's fwrite() of the same data frame as CSV, on 1 and 2
#   threads; and pb_encode_df() of the same rows, against the same call
#   through upb's messages (options(vantel.direct_writer = FALSE): the way
#   every row took before the direct writer).
# - nested: the people of bench/people.R (two phone sub-messages, a
#   Timestamp, a map of two tags each) written back, against fwrite() of
#   the same data normalised into three CSV tables (people, phones, tags).
# - rprotobuf: RProtoBuf building and serialising one message per flat
#   row, on a slice of the rows (Debian's r-cran-rprotobuf; skipped without
#   it).
# - memory: the peak resident size of a fresh R process writing the flat
#   rows, and one writing the people, against the data frame's size.
#
# The functions are called as users call them, defaults included (where
# pb_write_delimited() has no `threads` yet, the thread count applies to
# fwrite() only). Medians of several rounds, in elapsed time; the order of
# ours and fwrite alternates from round to round, and ratios are medians of
# the ratios within each round.
#
#   Rscript bench/write.R [rows] [rounds] [parts] [people]
#
# parts: a comma-separated subset of flat,nested,rprotobuf,memory (default:
# all); people: how many people (default: rows). The vantel measured is the
# one library(vantel) finds: set R_LIBS to measure a private library; the
# child R process inherits it.
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
parts <- if (length(args) >= 3) strsplit(args[[3]], ",")[[1]] else
  c("flat", "nested", "rprotobuf", "memory")
n_people <- if (length(args) >= 4) as.numeric(args[[4]]) else n
root <- if (file.exists("bench/write.R")) "." else ".."

load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
cat(sprintf("vantel %s from %s; %d cores; load average %s\n",
            packageVersion("vantel"), find.package("vantel"), parallel::detectCores(),
            paste(load_average(), collapse = " ")))

source(file.path(root, "bench", "flat.R"))
source(file.path(root, "bench", "people.R"))
has_dt <- requireNamespace("data.table", quietly = TRUE)
if (!has_dt) cat("data.table is not installed (Debian: r-cran-data.table): fwrite is skipped\n")
thread_counts <- c(1, 2)
# pb_write_delimited() takes the readers' `threads` once the writer has it.
writer_threads <- "threads" %in% names(formals(pb_write_delimited))
label <- function(count) format(count, big.mark = ",", scientific = FALSE)

# Elapsed seconds of one evaluation, after a collection, with the files it
# writes removed first: each write makes its files anew. (Written over, a
# file's old pages are given back while the new ones are taken, which some
# virtual machines make costly and uneven; ours writes a new file beside
# the old one and fwrite() cuts the old one, so they would pay unevenly.)
elapsed <- function(expr, files = character()) {
  unlink(files)
  gc()
  start <- proc.time()
  force(expr)
  (proc.time() - start)[["elapsed"]]
}

timings <- list()
note <- function(name, value) timings[[name]] <<- c(timings[[name]], value)
med <- function(name) median(timings[[name]])
ratio_of <- function(a, b) median(timings[[a]] / timings[[b]])
line <- function(text, seconds, rows) {
  cat(sprintf("%-64s %10s ns/row\n", text, format(round(seconds / rows * 1e9), big.mark = ",")))
}
ratio <- function(text, value, target = NULL) {
  cat(sprintf("%-64s %10.2f%s\n", text, value, if (is.null(target)) "" else
    sprintf("   (target %s)", target)))
}

write_ours <- function(pool, type, df, path, threads) {
  if (writer_threads) {
    pb_write_delimited(pool, type, df, path, threads = threads)
  } else {
    pb_write_delimited(pool, type, df, path)
  }
}

out_bin <- tempfile(fileext = ".bin")
out_csv <- tempfile(fileext = ".csv")
flat_desc_file <- flat_desc()
flat_pool <- pb_pool(flat_desc_file)
flat_file <- tempfile(fileext = ".bin")
write_flat_stream(flat_pool, n, flat_file)
flat_df <- pb_read_delimited(flat_pool, "bench.Flat", flat_file, progress = FALSE)

# ---- flat --------------------------------------------------------------------------

if ("flat" %in% parts) {
  cat(sprintf("\nflat: %s rows, %.1f MB as a delimited stream\n", label(n),
              file.size(flat_file) / 1e6))
  for (r in seq_len(rounds)) {
    for (t in if (r %% 2 == 1) thread_counts else rev(thread_counts)) {
      ours <- function() note(paste("ours", t), elapsed(write_ours(flat_pool, "bench.Flat", flat_df,
                                                                    out_bin, t), out_bin))
      theirs <- function() note(paste("fwrite", t), elapsed(data.table::fwrite(flat_df, out_csv,
                                                                              nThread = t), out_csv))
      if (!has_dt) ours() else if (r %% 2 == 1) { ours(); theirs() } else { theirs(); ours() }
    }
    note("encode_df", elapsed(pb_encode_df(flat_pool, "bench.Flat", flat_df)))
    local({
      old <- options(vantel.direct_writer = FALSE)
      on.exit(options(old))
      note("encode_df upb", elapsed(pb_encode_df(flat_pool, "bench.Flat", flat_df)))
    })
  }
  stopifnot(identical(readBin(out_bin, "raw", file.size(out_bin)),
                      pb_write_delimited(flat_pool, "bench.Flat", flat_df)))
  if (has_dt) cat(sprintf("the same rows as CSV: %.1f MB\n", file.size(out_csv) / 1e6))
  for (t in thread_counts) {
    line(sprintf("pb_write_delimited() to a plain file, %d thread%s%s", t, if (t == 1) "" else "s",
                 if (writer_threads) "" else " (fwrite's)"), med(paste("ours", t)), n)
    if (has_dt) line(sprintf("data.table::fwrite() as CSV, %d thread%s", t, if (t == 1) "" else "s"),
                     med(paste("fwrite", t)), n)
  }
  line("pb_encode_df() (a raw vector per row)", med("encode_df"), n)
  line("pb_encode_df() through upb's messages (direct_writer = FALSE)", med("encode_df upb"), n)
  if (has_dt) {
    for (t in thread_counts) {
      ratio(sprintf("pb_write_delimited / fwrite, %d thread%s", t, if (t == 1) "" else "s"),
            ratio_of(paste("ours", t), paste("fwrite", t)), "at most 1.0")
    }
  }
  ratio("pb_encode_df() through upb's messages / directly", ratio_of("encode_df upb", "encode_df"),
        "at least 3")
}

# ---- nested ------------------------------------------------------------------------

if ("nested" %in% parts) {
  people_pool <- pb_pool(people_desc())
  people_file <- tempfile(fileext = ".bin")
  write_people_stream(people_pool, n_people, people_file)
  people <- pb_read_delimited(people_pool, "tutorial.Person", people_file, progress = FALSE)
  # The same data as a CSV user keeps it: one table a level, joined by id.
  tables <- list(
    people = people[c("name", "id", "email", "last_updated")],
    phones = {
      phones <- pb_unnest(people, "phones")
      data.frame(id = people$id[phones$.row], number = phones$number, type = phones$type)
    },
    tags = data.frame(id = rep(people$id, lengths(people$tags)),
                      key = unlist(lapply(people$tags, names), use.names = FALSE),
                      value = unlist(people$tags, use.names = FALSE)))
  csv_files <- vapply(names(tables), function(x) tempfile(x, fileext = ".csv"), "")
  cat(sprintf("\nnested: %s people, %.1f MB as a delimited stream\n", label(n_people),
              file.size(people_file) / 1e6))
  # The same writes to /dev/null as well: the writers' own work, without
  # the file system's (which this comparison is not about, and which is
  # uneven on virtual machines).
  null_device <- if (file.exists("/dev/null")) "/dev/null" else NULL
  for (r in seq_len(rounds)) {
    for (t in if (r %% 2 == 1) thread_counts else rev(thread_counts)) {
      for (to in c("file", if (!is.null(null_device)) "null")) {
        ours_out <- if (to == "file") out_bin else null_device
        csv_out <- if (to == "file") csv_files else rep(null_device, length(csv_files))
        key <- if (to == "file") "" else " null"
        ours <- function() note(paste0("people", key, t), elapsed(
          write_ours(people_pool, "tutorial.Person", people, ours_out, t),
          if (to == "file") out_bin))
        theirs <- function() note(paste0("people fwrite", key, t), elapsed(
          for (k in seq_along(tables)) data.table::fwrite(tables[[k]], csv_out[[k]], nThread = t),
          if (to == "file") csv_files))
        if (!has_dt) ours() else if (r %% 2 == 1) { ours(); theirs() } else { theirs(); ours() }
      }
    }
  }
  stopifnot(identical(readBin(out_bin, "raw", file.size(out_bin)),
                      readBin(people_file, "raw", file.size(people_file))))
  for (t in thread_counts) {
    line(sprintf("pb_write_delimited() of the people, %d thread%s%s", t, if (t == 1) "" else "s",
                 if (writer_threads) "" else " (fwrite's)"), med(paste0("people", t)), n_people)
    if (has_dt) line(sprintf("fwrite() of people, phones and tags as CSV, %d thread%s", t,
                             if (t == 1) "" else "s"), med(paste0("people fwrite", t)), n_people)
  }
  if (has_dt) {
    for (t in thread_counts) {
      ratio(sprintf("pb_write_delimited / fwrite of three tables, %d thread%s", t,
                    if (t == 1) "" else "s"),
            ratio_of(paste0("people", t), paste0("people fwrite", t)), "at most 1.0")
    }
    if (!is.null(null_device)) {
      for (t in thread_counts) {
        ratio(sprintf("the same, both to /dev/null, %d thread%s", t, if (t == 1) "" else "s"),
              ratio_of(paste0("people null", t), paste0("people fwrite null", t)))
      }
    }
  }
  unlink(c(people_file, csv_files))
  rm(people, tables)
}

# ---- RProtoBuf ---------------------------------------------------------------------

if ("rprotobuf" %in% parts) {
  if (!requireNamespace("RProtoBuf", quietly = TRUE)) {
    cat("\nRProtoBuf is not installed (Debian: r-cran-rprotobuf): its line is skipped\n")
  } else {
    # A slice of the rows: RProtoBuf takes long over all of them.
    slice <- min(n, 20000)
    rows <- flat_df[seq_len(slice), ]
    RProtoBuf::readProtoFiles(file.path(root, "bench", "flat.proto"))
    descriptor <- RProtoBuf::P("bench.Flat")
    con <- file(out_bin, "wb")
    took <- elapsed(for (i in seq_len(slice)) {
      message <- RProtoBuf::new(descriptor, id = as.numeric(rows$id[[i]]), value = rows$value[[i]],
                                label = rows$label[[i]], kind = as.integer(rows$kind[[i]]) - 1L,
                                flag = rows$flag[[i]], count = rows$count[[i]])
      RProtoBuf::serialize(message, con)
    })
    close(con)
    # Ours takes a few milliseconds, near the clock's resolution: the
    # median of more rounds.
    ours <- median(vapply(seq_len(max(rounds, 25)), function(r) {
      elapsed(pb_write_delimited(flat_pool, "bench.Flat", rows, out_bin))
    }, 0))
    cat(sprintf("\nRProtoBuf, one message a row, %s rows\n", label(slice)))
    line("RProtoBuf: new() and serialize() a row", took, slice)
    line("pb_write_delimited() of the same rows", ours, slice)
    ratio("RProtoBuf / pb_write_delimited", took / ours, "at least 100")
  }
}

# ---- memory ------------------------------------------------------------------------

# A fresh R process reads the rows and writes them to a file; its peak
# resident size while writing (VmHWM, reset just before) less its size
# before, against the data frame's object.size(). Flat rows, and the nested
# people (a list column of data frames and one of named vectors, which the
# writer reads batch by batch).
if ("memory" %in% parts) {
  peak_script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(vantel))",
    "args <- commandArgs(trailingOnly = TRUE)",
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
    "pool <- pb_pool(args[[1]])",
    "df <- pb_read_delimited(pool, args[[4]], args[[2]], progress = FALSE)",
    "invisible(pb_write_delimited(pool, args[[4]], df[1:10, ], args[[3]]))",
    "invisible(gc())",
    "writeLines('5', '/proc/self/clear_refs')",
    "before <- status('^VmRSS')",
    "pb_write_delimited(pool, args[[4]], df, args[[3]])",
    "peak <- status('^VmHWM') - before",
    "cat(nrow(df), peak, as.numeric(object.size(df)), '\\n')"
  ), peak_script)
  peak_of <- function(what, desc, file, type) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(peak_script, desc, file, out_bin, type),
                   stdout = TRUE)
    fields <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
    cat(sprintf("\npeak memory of writing %s %s to a file\n", label(fields[1]), what))
    cat(sprintf("%-64s %10.1f MB\n", "the data frame (object.size)", fields[3] / 1e6))
    cat(sprintf("%-64s %10.1f MB   (target at most 64 MB)\n",
                "growth of the peak resident size while writing", fields[2] / 1e6))
  }
  peak_of("flat rows", flat_desc_file, flat_file, "bench.Flat")
  people_pool <- pb_pool(people_desc())
  people_file <- tempfile(fileext = ".bin")
  write_people_stream(people_pool, n_people, people_file)
  peak_of("people", people_desc(), people_file, "tutorial.Person")
  unlink(c(peak_script, people_file))
}

cat(sprintf("\nload average at the end: %s\n", paste(load_average(), collapse = " ")))
unlink(c(flat_file, flat_desc_file, out_bin, out_csv))

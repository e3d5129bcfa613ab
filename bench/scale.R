# Scale-out benchmark: 1,000,000 small flat messages (bench/flat.proto) in
# one length-delimited file, read
#   - in this process, by one pb_read_delimited() (the baseline),
#   - on one worker and on two workers of a PSOCK cluster, through the
#     documented pattern: pb_stream_index(), future.apply::future_lapply()
#     over the ranges on a future plan of the cluster;
# and the time of pb_stream_index() as a share of the baseline.
#
# Three uses are timed (see read_on_workers()). "Reduced": each worker
# decodes its range into a data frame and returns a summary of it (rows and
# a column total), as a job does that filters, aggregates or writes its part
# elsewhere; this is the decode spread over the workers. "Gathered": each
# worker returns its data frame, and this process binds the parts
# (pb_bind_frames()) into the data frame of one read; R serialises each part
# to send it, and this process unserialises it, which for a frame of short
# strings costs about as much as decoding it. "Arithmetic": the same pattern
# with a job of pure arithmetic as long as the decode, the most that two
# workers can gain on these cores.
#
# Parallel speed-up is a matter of wall time, so this benchmark reports
# elapsed time (medians of several rounds), not CPU time: CPU time adds up
# over processes and shows cost, not speed. The machine is shared, so the
# load average is printed before and after: other work on the cores lowers
# the speed-up.
#
# Every timed run starts after a garbage collection in this process and on
# the workers, so that no run inherits the heap another left; "keep" as the
# third argument skips the workers' collection (their heaps then stay as
# large as the previous run made them, and fewer collections fall in a run).
#
#   Rscript bench/scale.R [messages] [rounds] [collect|keep]
suppressPackageStartupMessages(library(vantel))
for (package in c("future", "future.apply")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("bench/scale.R needs %s (Debian: r-cran-%s)", package, package))
  }
}

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
collect_workers <- length(args) < 3 || args[[3]] != "keep"
root <- if (file.exists("bench/scale.R")) "." else ".."

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
cat(sprintf("cores: %d; load average (1, 5, 15 min): %s\n", parallel::detectCores(),
            load_average()))

source(file.path(root, "bench", "flat.R"))
desc <- flat_desc()
pool <- pb_pool(desc)
type <- "bench.Flat"
path <- tempfile(fileext = ".bin")
write_flat_stream(pool, n, path)
cat(sprintf("%s messages, %.1f MB in one delimited stream\n\n",
            format(n, big.mark = ","), file.size(path) / 1e6))

wall <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

# The documented pattern on the current plan, with one of three jobs per
# range: "reduced" decodes it and returns its rows and the total of `count`;
# "gathered" decodes it and returns the data frame, which this process binds;
# "arithmetic" decodes nothing and spins through `spins_per_row` additions
# per row of the range, the same pattern with work that neither allocates
# nor touches memory: what two workers can gain on these cores at all.
# Returns the value, the time of each step and each worker's CPU time.
read_on_workers <- function(workers, use) {
  times <- c(index = 0, workers = 0, bind = 0)
  times[["index"]] <- wall(ranges <- pb_stream_index(path, workers))
  times[["workers"]] <- wall(parts <- future.apply::future_lapply(seq_len(nrow(ranges)), function(i) {
    start <- proc.time()
    if (use == "arithmetic") {
      total <- 0
      for (j in seq_len(ranges$rows[i] * spins_per_row)) total <- total + 1
      value <- c(rows = ranges$rows[i], count = total)
    } else {
      df <- vantel::pb_read_delimited(pool, type, path, offset = ranges$offset[i],
                                      length = ranges$length[i], progress = FALSE)
      if (use == "gathered") return(df)
      value <- c(rows = nrow(df), count = sum(as.double(df$count)))
    }
    cpu <- proc.time() - start
    c(value, cpu = cpu[["user.self"]] + cpu[["sys.self"]])
  }, future.seed = NULL))
  gather <- use == "gathered"
  times[["bind"]] <- wall(out <- if (gather) pb_bind_frames(parts) else Reduce(`+`, parts))
  cpu <- if (!gather) vapply(parts, function(p) p[["cpu"]], 0)
  if (!gather) out <- out[c("rows", "count")]
  list(value = out, times = times, cpu = cpu)
}

# R's sockets send with Nagle's algorithm on by default: a task larger than
# a packet then waits for the worker's delayed acknowledgement, about 40 ms
# per future on Linux. The documented pattern turns it off ("no-delay")
# before the workers start; the cost it saves is measured below.
trivial_future_ms <- function(cluster) {
  future::plan(future::cluster, workers = cluster)
  future::value(future::future(1))
  1000 * stats::median(replicate(10, wall(future::value(future::future(1)))))
}
plain <- parallel::makePSOCKcluster(1)
latency_plain <- trivial_future_ms(plain)
parallel::stopCluster(plain)
options(socketOptions = "no-delay")

# Workers that load vantel from this process's library, started once.
clusters <- lapply(1:2, function(k) {
  cluster <- parallel::makePSOCKcluster(k)
  parallel::clusterCall(cluster, function(paths) invisible(.libPaths(paths)), .libPaths())
  parallel::clusterEvalQ(cluster, suppressPackageStartupMessages(library(vantel)))
  cluster
})

read_time <- system.time(baseline <- pb_read_delimited(pool, type, path,
                                                      progress = FALSE))[["elapsed"]]
summary <- c(rows = nrow(baseline), count = sum(as.double(baseline$count)))
# The arithmetic job takes about as long per row as a decode in this process.
spins <- 2e6
spin_time <- system.time({ total <- 0; for (j in seq_len(spins)) total <- total + 1 })[["elapsed"]]
spins_per_row <- max(1, round(spins / spin_time * read_time / n))
uses <- c("reduced", "gathered", "arithmetic")
for (k in 1:2) {
  # A first round that is not counted: the workers load vantel's code.
  future::plan(future::cluster, workers = clusters[[k]])
  stopifnot(identical(read_on_workers(k, "gathered")$value, baseline),
            identical(read_on_workers(k, "reduced")$value, summary))
}
rm(baseline)
single <- index_cpu <- index_wall <- numeric(rounds)
totals <- array(0, c(rounds, 2, 3), list(NULL, c("1", "2"), uses))
# CPU time of the busiest worker's job
worker_cpu <- array(0, c(rounds, 2, 3), list(NULL, c("1", "2"), uses))
steps <- array(0, c(rounds, 2, 3, 3), list(NULL, c("1", "2"), uses, c("index", "workers", "bind")))
for (r in seq_len(rounds)) {
  gc()
  single[r] <- wall(df <- pb_read_delimited(pool, type, path, progress = FALSE))
  rm(df)
  cpu_start <- proc.time()
  index_wall[r] <- wall(pb_stream_index(path, 2))
  cpu <- proc.time() - cpu_start
  index_cpu[r] <- cpu[["user.self"]] + cpu[["sys.self"]]
  for (k in 1:2) {
    future::plan(future::cluster, workers = clusters[[k]])
    for (use in uses) {
      gc()
      if (collect_workers) parallel::clusterEvalQ(clusters[[k]], invisible(gc()))
      totals[r, k, use] <- wall(out <- read_on_workers(k, use))
      steps[r, k, use, ] <- out$times
      if (use != "gathered") worker_cpu[r, k, use] <- max(out$cpu)
      rm(out)
    }
  }
}
latency_no_delay <- trivial_future_ms(clusters[[1]])
future::plan(future::sequential)
invisible(lapply(clusters, parallel::stopCluster))

ms <- function(x) sprintf("%4.0f ms", 1000 * stats::median(x))
speed_up <- function(use) stats::median(totals[, 1, use]) / stats::median(totals[, 2, use])
cat(sprintf("rounds: %d (medians; elapsed time); workers' heaps %s before each run\n", rounds,
            if (collect_workers) "collected" else "kept"))
cat(sprintf("in this process, one pb_read_delimited(): %s\n", ms(single)))
for (use in uses) {
  for (k in 1:2) {
    cat(sprintf("%-10s on %d worker%s: %s  (index %s, workers %s, %s %s)\n", use, k,
                if (k == 1) " " else "s", ms(totals[, k, use]), ms(steps[, k, use, "index"]),
                ms(steps[, k, use, "workers"]), if (use == "gathered") "bind" else "sum",
                ms(steps[, k, use, "bind"])))
  }
  cat(sprintf("  speed-up of 2 workers over 1: %.2f; over this process: %.2f\n",
              speed_up(use), stats::median(single) / stats::median(totals[, 2, use])))
  if (use != "gathered") {
    cat(sprintf("  CPU time of the busiest worker's job: %s on 1 worker, %s on 2 (%.2f times less)\n",
                ms(worker_cpu[, 1, use]), ms(worker_cpu[, 2, use]),
                stats::median(worker_cpu[, 1, use]) / stats::median(worker_cpu[, 2, use])))
  }
}
cat(sprintf("reduced use's speed-up as a share of the arithmetic's (these cores' ceiling): %.0f%%\n",
            100 * (speed_up("reduced") - 1) / (speed_up("arithmetic") - 1)))
cat(sprintf("pb_stream_index(): %s elapsed (%.1f ms CPU), %.1f%% of the single read\n",
            ms(index_wall), 1000 * stats::median(index_cpu),
            100 * stats::median(index_wall) / stats::median(single)))
cat(sprintf("one trivial future: %.0f ms with R's default sockets, %.0f ms with \"no-delay\"\n",
            latency_plain, latency_no_delay))
cat(sprintf("load average after (1, 5, 15 min): %s\n", load_average()))

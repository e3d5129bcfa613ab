# Per-call benchmark: the cost of one pb_decode() or pb_encode() call, side by
# side with three baselines on the same messages in the same run:
#   - bare upb (bench/driver from bench/bare_upb.c), memory kept between
#     iterations,
#   - the floor: a .Call that builds the same R value from the same bytes, or
#     writes the same bytes from the same R value, without upb
#     (bench/floor_calls.c, built here with R CMD SHLIB),
#   - RProtoBuf, the peer R users have today (Debian's r-cran-rprotobuf;
#     skipped with a note when it is not installed): read() and
#     as.list(read()) to decode, serialize(new(...), NULL) to encode.
# Workloads: the bundled small person, one call; small flat messages (an
# int64, a double, a string, an enum, a bool, an int32), one call each; the
# address book of 20,000 people.
#
# Times are CPU time (user + system) per call; each round runs every side of
# a workload in turn, and the medians over the rounds are reported, with the
# spread of the rounds ((max - min) / median) as the noise. Each workload
# runs in a fresh R process holding only its own inputs, since the heap's
# size sets how often R collects garbage. Memory and GC are measured in a
# fresh process per workload and side: peak MB is how far the peak resident
# size rose over one run of the workload (the peak is reset through
# /proc/self/clear_refs first, so loading the inputs does not count), GC %
# the share of CPU time that R's garbage collector took (gc.time() around
# about 1.5 s of runs).
#
#   sh bench/build-driver.sh && Rscript bench/calls.R [rounds] [flat messages]
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
root <- if (file.exists("bench/calls.R")) "." else ".."
have_peer <- requireNamespace("RProtoBuf", quietly = TRUE)

# ---- the inputs, and everything a side's expression refers to ----

# The peer reads its own copies of the schemas: RProtoBuf already knows a
# message called tutorial.Person of another shape, so the address book goes
# under another package name (the wire format does not carry it).
write_peer_protos <- function(dir) {
  dir.create(dir, showWarnings = FALSE)
  lines <- readLines(system.file("extdata", "addressbook.proto", package = "vantel"))
  writeLines(sub("^package tutorial;", "package peer_tutorial;", lines),
             file.path(dir, "peer_addressbook.proto"))
  file.copy(file.path(root, "bench", "flat.proto"), dir, overwrite = TRUE)
}

make_state <- function(work, flat_n) {
  desc <- system.file("extdata", "addressbook.desc", package = "vantel")
  source(file.path(root, "bench", "flat.R"), local = TRUE)
  flat_desc_path <- flat_desc(file.path(work, "flat.desc"))
  flat_pool <- pb_pool(flat_desc_path)

  person_bytes <- readBin(system.file("extdata", "person.bin", package = "vantel"), "raw", 1e6)
  # The address book of the other benchmarks.
  source(file.path(root, "bench", "common.R"), local = TRUE)
  book_bytes <- Filter(function(case) case$type == "tutorial.AddressBook", cases)[[1]]$bytes

  # The same values as bench/frames.R's stream, one message each.
  flat_fields <- lapply(seq_len(flat_n), function(i) {
    list(id = i * 1000003, value = i / 7, label = sprintf("user-%07d", i),
         kind = as.integer(i %% 4), flag = i %% 2 == 0, count = as.integer(i %% 100000))
  })
  flat_bytes <- lapply(flat_fields, function(v) pb_encode(flat_pool, "bench.Flat", v))

  floor_so <- file.path(work, "floor_calls.so")
  file.copy(file.path(root, "bench", "floor_calls.c"), work)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", floor_so, file.path(work, "floor_calls.c")),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(floor_so)) stop("cannot build bench/floor_calls.c")
  if (have_peer) write_peer_protos(file.path(work, "peer"))

  list(work = work, desc = desc, flat_desc = flat_desc_path, floor_so = floor_so,
       person_bytes = person_bytes, book_bytes = book_bytes, flat_fields = flat_fields,
       flat_bytes = flat_bytes)
}

# An environment holding the pools, the inputs, the floor's routines and the
# peer's descriptors, in which the sides' expressions are evaluated.
make_env <- function(state, peer) {
  env <- new.env(parent = globalenv())
  env$pool <- pb_pool(state$desc)
  env$flat_pool <- pb_pool(state$flat_desc)
  env$person_bytes <- state$person_bytes
  env$book_bytes <- state$book_bytes
  env$flat_bytes <- state$flat_bytes
  env$flat_fields <- state$flat_fields
  env$person_value <- pb_decode(env$pool, "tutorial.Person", state$person_bytes)
  # Made when first used: a process measuring one workload needs few of them.
  delayedAssign("book_value", pb_decode(pool, "tutorial.AddressBook", book_bytes), env, env)
  delayedAssign("flat_values", lapply(flat_bytes, function(m) pb_decode(flat_pool, "bench.Flat", m)),
                env, env)
  dll <- dyn.load(state$floor_so)
  for (name in c("floor_decode_person", "floor_encode_person", "floor_decode_book",
                 "floor_encode_book", "floor_decode_flat", "floor_encode_flat")) {
    assign(name, getNativeSymbolInfo(name, dll), envir = env)
  }
  if (peer) {
    suppressPackageStartupMessages(library(RProtoBuf))
    dir <- file.path(state$work, "peer")
    RProtoBuf::readProtoFiles2(c("peer_addressbook.proto", "flat.proto"),
                               protoPath = c(dir, "/usr/include", "/usr/local/include"))
    env$peer_person <- RProtoBuf::P("peer_tutorial.Person")
    env$peer_book <- RProtoBuf::P("peer_tutorial.AddressBook")
    env$peer_phone <- RProtoBuf::P("peer_tutorial.Person.PhoneNumber")
    env$peer_entry <- RProtoBuf::P("peer_tutorial.Person.TagsEntry")
    env$peer_time <- RProtoBuf::message_type(env$peer_person$last_updated)
    env$peer_flat <- RProtoBuf::P("bench.Flat")
    # The small person's values as a peer user holds them, for new().
    p <- env$person_value
    seconds <- floor(unclass(p$last_updated))
    env$pp <- list(name = p$name, id = p$id, email = p$email,
                   number1 = p$phones[[1]]$number, type1 = as.integer(p$phones[[1]]$type) - 1L,
                   number2 = p$phones[[2]]$number, seconds = seconds,
                   nanos = as.integer(round((unclass(p$last_updated) - seconds) * 1e6) * 1000),
                   key1 = names(p$tags)[[1]], value1 = p$tags[[1]],
                   key2 = names(p$tags)[[2]], value2 = p$tags[[2]])
  }
  env
}

# ---- the workloads ----

workloads <- function(state, flat_n) {
  peer_encode_person <- quote(serialize(new(
    peer_person, name = pp$name, id = pp$id, email = pp$email,
    phones = list(new(peer_phone, number = pp$number1, type = pp$type1),
                  new(peer_phone, number = pp$number2)),
    last_updated = new(peer_time, seconds = pp$seconds, nanos = pp$nanos),
    tags = list(new(peer_entry, key = pp$key1, value = pp$value1),
                new(peer_entry, key = pp$key2, value = pp$value2))), NULL))
  flat_label <- format(flat_n, big.mark = ",", scientific = FALSE)
  list(
    list(key = "person-decode", per_run = 1,
         title = sprintf("small person (%d bytes), decode, one call", length(state$person_bytes)),
         bare = list(desc = state$desc, type = "tutorial.Person", file = "person.bin",
                     mode = "decode", iterations = 200000),
         sides = list(
           vantel = quote(pb_decode(pool, "tutorial.Person", person_bytes)),
           floor = quote(.Call(floor_decode_person, person_bytes)),
           "RProtoBuf read()" = quote(read(peer_person, person_bytes)),
           "RProtoBuf as.list(read())" = quote(as.list(read(peer_person, person_bytes)))),
         target = list(text = "pb_decode at most 2 x the floor", over = "floor", at_most = 2)),
    list(key = "person-encode", per_run = 1,
         title = "small person, encode, one call",
         bare = list(desc = state$desc, type = "tutorial.Person", file = "person.bin",
                     mode = "encode", iterations = 200000),
         sides = list(
           vantel = quote(pb_encode(pool, "tutorial.Person", person_value)),
           floor = quote(.Call(floor_encode_person, person_value)),
           "RProtoBuf serialize(new())" = peer_encode_person),
         target = list(text = "pb_encode at most 3 x the floor", over = "floor", at_most = 3)),
    list(key = "flat-decode", per_run = flat_n,
         title = sprintf("%s small flat messages, decode, one call each", flat_label),
         bare = list(desc = state$flat_desc, type = "bench.Flat", file = "flat.stream",
                     mode = "each-decode", iterations = 3),
         sides = list(
           vantel = quote(for (m in flat_bytes) pb_decode(flat_pool, "bench.Flat", m)),
           floor = quote(for (m in flat_bytes) .Call(floor_decode_flat, m)),
           "RProtoBuf read()" = quote(for (m in flat_bytes) read(peer_flat, m)),
           "RProtoBuf as.list(read())" = quote(for (m in flat_bytes) as.list(read(peer_flat, m)))),
         target = list(text = "pb_decode at least 3 x faster than as.list(read())",
                       over = "RProtoBuf as.list(read())", at_least = 3)),
    list(key = "flat-encode", per_run = flat_n,
         title = sprintf("%s small flat messages, encode, one call each", flat_label),
         bare = list(desc = state$flat_desc, type = "bench.Flat", file = "flat.stream",
                     mode = "each-encode", iterations = 3),
         sides = list(
           vantel = quote(for (v in flat_values) pb_encode(flat_pool, "bench.Flat", v)),
           floor = quote(for (v in flat_values) .Call(floor_encode_flat, v)),
           "RProtoBuf serialize(new())" = quote(for (v in flat_fields) serialize(new(
             peer_flat, id = v$id, value = v$value, label = v$label, kind = v$kind,
             flag = v$flag, count = v$count), NULL))),
         target = list(text = "pb_encode at least 5 x faster than serialize(new())",
                       over = "RProtoBuf serialize(new())", at_least = 5)),
    list(key = "book-decode", per_run = 1,
         title = sprintf("address book, 20,000 people (%.1f MB), decode",
                         length(state$book_bytes) / 1e6),
         bare = list(desc = state$desc, type = "tutorial.AddressBook", file = "book.bin",
                     mode = "decode", iterations = 20),
         sides = list(
           vantel = quote(pb_decode(pool, "tutorial.AddressBook", book_bytes)),
           floor = quote(.Call(floor_decode_book, book_bytes)),
           "RProtoBuf read()" = quote(read(peer_book, book_bytes)),
           # as.list() converts the top level only: the people stay messages.
           "RProtoBuf as.list(read())" = quote(as.list(read(peer_book, book_bytes)))),
         target = list(text = "pb_decode at most 5 x bare upb", over = "bare", at_most = 5)),
    list(key = "book-encode", per_run = 1,
         title = "address book, 20,000 people, encode (no peer: 100,000 new() calls)",
         bare = list(desc = state$desc, type = "tutorial.AddressBook", file = "book.bin",
                     mode = "encode", iterations = 20),
         sides = list(
           vantel = quote(pb_encode(pool, "tutorial.AddressBook", book_value)),
           floor = quote(.Call(floor_encode_book, book_value))))
  )
}

is_peer <- function(side) startsWith(side, "RProtoBuf")

# A compiled function that evaluates expr iterations times in env.
timed_loop <- function(expr, iterations, env) {
  f <- eval(bquote(function() for (.k in seq_len(.(iterations))) .(expr)), env)
  compiler::cmpfun(f)
}

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# Iterations that make one timed loop of expr last about `seconds` of CPU,
# well above the clock's resolution.
calibrate <- function(expr, env, seconds) {
  n <- 1
  repeat {
    loop <- timed_loop(expr, n, env)
    start <- cpu_seconds()
    loop()
    spent <- cpu_seconds() - start
    if (spent >= 0.02 || n >= 1e7) break
    n <- n * 10
  }
  max(1, round(n * seconds / max(spent, 1e-3)))
}

# ---- fresh processes: one per workload for the times, one per workload
# and side for memory and GC ----

driver <- file.path(root, "bench", "driver")

bare_ns <- function(state, bare) {
  out <- system2(driver, c(bare$desc, bare$type, file.path(state$work, bare$file), bare$mode,
                           format(bare$iterations, scientific = FALSE)),
                 stdout = TRUE, stderr = FALSE)
  as.numeric(out[[1]])
}

bare_peak <- function(state, bare) {
  err <- tempfile()
  system2(driver, c(bare$desc, bare$type, file.path(state$work, bare$file), bare$mode, 1),
          stdout = FALSE, stderr = err)
  line <- grep("^peak-growth-kb", readLines(err), value = TRUE)
  kb <- as.numeric(sub("peak-growth-kb ", "", line))
  if (length(kb) == 1 && kb >= 0) kb * 1024 else NA
}

# The workload named key and an environment with its inputs (the state file
# holds only those), so that the heap, and so R's garbage collection and the
# memory already resident, are what a user's session with those inputs has.
child_setup <- function(state_file, key, peer) {
  state <- readRDS(state_file)
  work <- Filter(function(w) w$key == key, workloads(state, length(state$flat_bytes)))[[1]]
  sides <- work$sides
  if (!peer) sides <- sides[!vapply(names(sides), is_peer, logical(1))]
  env <- make_env(state, peer)
  for (name in intersect(unlist(lapply(sides, all.vars)), ls(env))) force(get(name, envir = env))
  list(state = state, work = work, sides = sides, env = env)
}

# Times: every side of the workload in turn, round after round.
if (length(args) >= 1 && args[[1]] == "--time") {
  setup <- child_setup(args[[2]], args[[3]], have_peer)
  rounds <- as.integer(args[[4]])
  work <- setup$work
  sides <- setup$sides
  # One call per run: each side gets as many iterations as fill 0.4 s (which
  # also warms the caches); a run of many messages is timed once per round.
  iterations <- vapply(sides, function(expr) {
    if (work$per_run == 1) calibrate(expr, setup$env, 0.4) else 1
  }, numeric(1))
  loops <- Map(timed_loop, sides, iterations, list(setup$env))
  ns <- matrix(NA_real_, rounds, length(sides) + 1, dimnames = list(NULL, c(names(sides), "bare")))
  for (r in seq_len(rounds)) {
    ns[r, "bare"] <- bare_ns(setup$state, work$bare)
    for (side in names(sides)) {
      invisible(gc())
      start <- cpu_seconds()
      loops[[side]]()
      ns[r, side] <- (cpu_seconds() - start) / (iterations[[side]] * work$per_run) * 1e9
    }
  }
  saveRDS(ns, args[[5]])
  quit(save = "no")
}

# Memory and GC of one side: prints the peak growth in bytes and the GC share.
if (length(args) >= 1 && args[[1]] == "--peak") {
  side <- args[[4]]
  setup <- child_setup(args[[2]], args[[3]], is_peer(side))
  expr <- setup$work$sides[[side]]
  run <- timed_loop(expr, 1, setup$env)
  status_kb <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line))
  }
  invisible(gc())
  gc_start <- sum(gc.time()[1:2])  # the first call also starts GC timing
  start <- cpu_seconds()
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  before <- status_kb("VmRSS")
  run()
  peak <- if (reset) (status_kb("VmHWM") - before) * 1024 else NA
  # Collections come in bursts, so the GC share is taken over about 1.5 s
  # of runs.
  timed_loop(expr, calibrate(expr, setup$env, 1.5), setup$env)()
  cat(peak, (sum(gc.time()[1:2]) - gc_start) / (cpu_seconds() - start), "\n")
  quit(save = "no")
}

# ---- the run ----

rounds <- if (length(args) >= 1) as.integer(args[[1]]) else 5L
flat_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 200000
if (!file.exists(driver)) stop("build the driver first: sh bench/build-driver.sh")

work_dir <- tempfile("calls")
dir.create(work_dir)
load_start <- readLines("/proc/loadavg")
state <- make_state(work_dir, flat_n)
# A state file per workload, with only the inputs it uses.
state_file <- function(key) file.path(work_dir, paste0(key, ".rds"))
for (work in workloads(state, flat_n)) {
  needed <- state
  if (!startsWith(work$key, "flat")) needed$flat_bytes <- list()
  if (work$key != "flat-encode") needed$flat_fields <- list()
  if (!startsWith(work$key, "book")) needed$book_bytes <- raw()
  saveRDS(needed, state_file(work$key))
}
writeBin(state$person_bytes, file.path(work_dir, "person.bin"))
writeBin(state$book_bytes, file.path(work_dir, "book.bin"))
env <- make_env(state, have_peer)
pb_write_delimited(env$flat_pool, "bench.Flat", env$flat_values, file.path(work_dir, "flat.stream"))
# The floors build the same values and write the same bytes; the peer writes
# the same bytes too.
with(env, {
  stopifnot(identical(.Call(floor_decode_person, person_bytes), person_value),
            identical(.Call(floor_encode_person, person_value),
                      pb_encode(pool, "tutorial.Person", person_value)),
            identical(.Call(floor_decode_book, book_bytes), book_value),
            identical(.Call(floor_encode_book, book_value),
                      pb_encode(pool, "tutorial.AddressBook", book_value)))
  for (k in unique(c(1:8, length(flat_bytes)))) {
    stopifnot(identical(.Call(floor_decode_flat, flat_bytes[[k]]), flat_values[[k]]),
              identical(.Call(floor_encode_flat, flat_values[[k]]), flat_bytes[[k]]))
  }
})
if (have_peer) {
  peer_flat <- lapply(env$flat_fields[1:8], function(v) serialize(new(
    env$peer_flat, id = v$id, value = v$value, label = v$label, kind = v$kind, flag = v$flag,
    count = v$count), NULL))
  stopifnot(identical(peer_flat, env$flat_bytes[1:8]),
            identical(eval(workloads(state, flat_n)[[2]]$sides[[3]], env),
                      pb_encode(env$pool, "tutorial.Person", env$person_value)))
}

rm(env)

rscript <- function(...) {
  system2(file.path(R.home("bin"), "Rscript"), c(file.path(root, "bench", "calls.R"), ...),
          stdout = TRUE, stderr = FALSE)
}
# Peak growth in bytes and GC share of one side, from a fresh process.
side_fresh <- function(key, side) {
  out <- rscript("--peak", state_file(key), key, shQuote(side))
  fields <- suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]))
  if (length(fields) == 2) fields else c(NA, NA)
}

cat(sprintf("%d rounds; load average at the start: %s\n", rounds, load_start))
if (!have_peer) {
  cat("RProtoBuf is not installed (Debian: r-cran-rprotobuf): its columns are skipped\n")
}
verdicts <- character()
for (work in workloads(state, flat_n)) {
  times_file <- file.path(work_dir, "times.rds")
  rscript("--time", state_file(work$key), work$key, rounds, times_file)
  ns <- readRDS(times_file)
  sides <- setdiff(colnames(ns), "bare")
  medians <- apply(ns, 2, median)
  spread <- apply(ns, 2, function(x) (max(x) - min(x)) / median(x))
  fresh <- vapply(sides, function(side) side_fresh(work$key, side), numeric(2))
  peaks <- c(fresh[1, ], bare = bare_peak(state, work$bare))
  gc_share <- fresh[2, ]

  bare_label <- sprintf("bare upb (%s), memory kept", work$bare$mode)
  labels <- setNames(c(sides, bare_label), c(sides, "bare"))
  labels[labels == "vantel"] <- if (grepl("decode", work$key)) "vantel pb_decode()" else "vantel pb_encode()"
  labels[labels == "floor"] <- "floor .Call, no upb"
  cat(sprintf("\n%s: medians of %d rounds\n", work$title, rounds))
  cat(sprintf("  %-34s %11s %7s %9s %8s %9s %6s %8s\n", "", "ns/call", "spread",
              "/ vantel", "/ floor", "/ bare", "GC %", "peak MB"))
  for (side in c("vantel", "bare", setdiff(sides, "vantel"))) {
    gc_text <- if (side == "bare") "" else sprintf("%.1f", 100 * gc_share[[side]])
    cat(sprintf("  %-34s %11s %6.0f%% %9.2f %8.2f %9.1f %6s %8.1f\n", labels[[side]],
                format(round(medians[[side]]), big.mark = ",", scientific = FALSE),
                100 * spread[[side]], medians[[side]] / medians[["vantel"]],
                medians[[side]] / medians[["floor"]], medians[[side]] / medians[["bare"]],
                gc_text, peaks[[side]] / 1e6))
  }
  target <- work$target
  if (!is.null(target) && target$over %in% colnames(ns)) {
    ratio <- if (!is.null(target$at_most)) medians[["vantel"]] / medians[[target$over]]
             else medians[[target$over]] / medians[["vantel"]]
    met <- if (!is.null(target$at_most)) ratio <= target$at_most else ratio >= target$at_least
    verdict <- sprintf("%-55s %6.2f  %s", target$text, ratio, if (met) "met" else "NOT met")
    cat("  target:", verdict, "\n")
    verdicts <- c(verdicts, verdict)
  }
}
cat(sprintf("\nload average at the end: %s\n", readLines("/proc/loadavg")))
cat("\ntargets\n")
cat(paste0("  ", verdicts, "\n"), sep = "")
unlink(work_dir, recursive = TRUE)

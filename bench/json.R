# JSON benchmark: pb_to_json and pb_from_json of the benchmark messages
# against bare upb_JsonEncode and upb_JsonDecode of the same message
# (bench/driver, built from bench/bare_upb.c, keeps its buffer and arena
# memory between iterations), as MB/s of JSON text and a ratio within one
# run: CPU time, medians of alternating rounds.
#
#   sh bench/build-driver.sh && Rscript bench/json.R
source(file.path(if (file.exists("bench/common.R")) "bench" else ".", "common.R"))

rounds <- 5
json_cases <- cases[1:2]

cat(sprintf("%-44s %-9s %9s %10s %10s %9s %9s %6s\n", "message", "direction", "JSON MB",
            "vantel ms", "upb ms", "vantel MB/s", "upb MB/s", "ratio"))
for (case in json_cases) {
  json <- pb_to_json(pool, case$type, case$bytes)
  stopifnot(identical(pb_to_json(pool, case$type, pb_from_json(pool, case$type, json)), json))
  mb <- nchar(json, type = "bytes") / 1e6
  iterations <- max(1, case$iterations %/% 2)
  sides <- list(
    write = list(ours = function() pb_to_json(pool, case$type, case$bytes), bare = "json-encode"),
    read = list(ours = function() pb_from_json(pool, case$type, json), bare = "json-decode"))
  for (direction in names(sides)) {
    side <- sides[[direction]]
    ours <- bare <- numeric(rounds)
    for (r in seq_len(rounds)) {
      bare[r] <- time_bare(modifyList(case, list(iterations = iterations)), side$bare)
      ours[r] <- time_calls(side$ours, iterations)
    }
    ours_ms <- median(ours) / 1e6
    bare_ms <- median(bare) / 1e6
    cat(sprintf("%-44s %-9s %9.2f %10.2f %10.2f %9.0f %9.0f %6.2f\n", case$name, direction, mb,
                ours_ms, bare_ms, mb / ours_ms * 1e3, mb / bare_ms * 1e3, ours_ms / bare_ms))
  }
}

# JSON Lines: pb_read_json() of a file of people against jsonlite's
# stream_in() of the same lines (the R reader of JSON Lines most used), as
# elapsed time; jsonlite is skipped where it is not installed.
lines_n <- 50000
people <- lapply(seq_len(lines_n), function(i) {
  list(name = sprintf("Person number %d", i), id = i, email = sprintf("person%d@example.org", i),
       phones = list(list(number = sprintf("+44 20 7946 %04d", i %% 10000), type = "HOME"),
                     list(number = sprintf("+44 7700 9%05d", i))),
       last_updated = as.POSIXct(1700000000 + i, origin = "1970-01-01", tz = "UTC"),
       tags = c(site = paste0("s", i %% 3), team = paste0("t", i %% 7)))
})
messages <- lapply(people, function(p) pb_encode(pool, "tutorial.Person", p))
path <- tempfile(fileext = ".jsonl")
pb_write_json(pool, "tutorial.Person", messages, path)
mb <- file.size(path) / 1e6
elapsed <- function(f) system.time(f())[["elapsed"]]
ours <- median(vapply(1:3, function(r) elapsed(function() pb_read_json(pool, "tutorial.Person", path)), 0))
df <- pb_read_json(pool, "tutorial.Person", path)
stopifnot(nrow(df) == lines_n)
cat(sprintf("\nJSON Lines, %d people (%.1f MB): pb_read_json %.3f s (%.0f MB/s)", lines_n, mb,
            ours, mb / ours))
if (requireNamespace("jsonlite", quietly = TRUE)) {
  theirs <- elapsed(function() jsonlite::stream_in(file(path), verbose = FALSE))
  cat(sprintf(", jsonlite::stream_in %.3f s: %.1f times faster\n", theirs, theirs / ours))
} else {
  cat(", jsonlite not installed (Debian: r-cran-jsonlite)\n")
}
written <- elapsed(function() pb_write_json(pool, "tutorial.Person", df, path))
cat(sprintf("pb_write_json of the data frame: %.3f s (%.0f MB/s)\n", written, mb / written))

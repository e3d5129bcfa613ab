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

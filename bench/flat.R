# The small flat messages of the stream and per-call benchmarks
# (bench/flat.proto): an int64, a double, a string, an enum, a bool and an
# int32 each. Sourced with `root` set to the project's folder.

# The schema, compiled by protoc into a descriptor set at desc.
flat_desc <- function(desc = tempfile(fileext = ".desc")) {
  system2("protoc", c("--include_imports", paste0("--descriptor_set_out=", desc),
                      paste0("--proto_path=", file.path(root, "bench")), "flat.proto"))
  desc
}

flat_message <- function(i) {
  list(id = i * 1000003, value = i / 7, label = sprintf("user-%07d", i),
       kind = i %% 4, flag = i %% 2 == 0, count = as.integer(i %% 100000))
}

# Messages 1 to n written to path as one length-delimited stream, in slices.
write_flat_stream <- function(pool, n, path) {
  for (from in seq(1, n, by = 1e5)) {
    slice <- lapply(seq(from, min(n, from + 1e5 - 1)), flat_message)
    pb_write_delimited(pool, "bench.Flat", slice, path, append = from > 1)
  }
}

# A stream that another runtime wrote comes back from a data frame as it
# was: protobuf's own test schemas (every field kind, maps, oneofs, groups,
# extensions, well-known types), filled at random by python-protobuf with a
# fixed seed and written deterministically, are read into data frames and
# written back with pb_write_delimited(). With the options that keep values
# exact every message must come back byte for byte (times stay within the
# range nanotime holds); under the default options, messages holding only
# values R holds must parse as they were.
#
# Needs the two schemas that set-up extracts into tools/test-protos
# (tools/fetch-upb.sh --test-protos; VANTEL_TEST_PROTOS names another
# folder) and a python3 with the protobuf module (Debian: python3-protobuf);
# skipped without them.

schema_types <- c(proto3 = "protobuf_test_messages.proto3.TestAllTypesProto3",
                  proto2 = "protobuf_test_messages.proto2.TestAllTypesProto2")
schema_files <- c(proto3 = "test_messages_proto3.proto", proto2 = "test_messages_proto2.proto")
schema_messages <- 1000
schema_env <- new.env(parent = emptyenv())

# The python that has the protobuf module: VANTEL_PYTHON, else the system's
# (where Debian's python3-protobuf lives), else the first on the path.
protobuf_python <- function() {
  for (python in unique(c(Sys.getenv("VANTEL_PYTHON"), "/usr/bin/python3", Sys.which("python3")))) {
    if (!nzchar(python) || !file.exists(python)) next
    status <- suppressWarnings(system2(python, c("-c", shQuote("import google.protobuf")),
                                       stdout = FALSE, stderr = FALSE))
    if (identical(as.integer(status), 0L)) return(python)
  }
  ""
}

# The pool and the python modules of both schemas, made once per run.
schema_setup <- function() {
  if (!is.null(schema_env$setup)) return(schema_env$setup)
  skip_if_no_protoc()
  protos <- Sys.getenv("VANTEL_TEST_PROTOS", test_path("..", "..", "tools", "test-protos"))
  skip_if_not(all(file.exists(file.path(protos, schema_files))),
              "protobuf's test schemas are not extracted (tools/fetch-upb.sh --test-protos)")
  python <- protobuf_python()
  skip_if_not(nzchar(python), "no python3 with the protobuf module (Debian: python3-protobuf)")
  modules <- tempfile("pb2-")
  dir.create(modules)
  file.copy(test_path("python", "test_messages.py"), modules)
  log <- system2(protoc_path(), shQuote(c(paste0("--proto_path=", protos),
                                          paste0("--python_out=", modules), schema_files)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(file.path(modules, "test_messages_proto3_pb2.py"))) {
    stop("protoc made no python modules: ", paste(log, collapse = "\n"))
  }
  pool <- pb_pool()
  pb_load_proto(pool, schema_files, import_paths = protos)
  schema_env$setup <- list(python = python, modules = modules, pool = pool)
  schema_env$setup
}

# Runs the python helper (beside the schemas' modules, which it imports from
# its own folder); its output lines.
run_python <- function(setup, args) {
  script <- file.path(setup$modules, "test_messages.py")
  out <- suppressWarnings(system2(setup$python, shQuote(c(script, args)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("python failed: ", paste(out, collapse = "\n"))
  out
}

# A stream of random messages of a schema, made once per run.
python_stream <- function(setup, schema, profile) {
  key <- paste(schema, profile)
  if (!is.null(schema_env[[key]])) return(schema_env[[key]])
  path <- tempfile(paste0(schema, "-", profile, "-"), fileext = ".bin")
  run_python(setup, c("fill", schema, profile, "25", schema_messages, path))
  schema_env[[key]] <- path
  path
}

# The messages of `written` that differ from those of `original`, as python
# sees them: a data frame of the message's number, "bytes" (parse equal) or
# "parse" (a value changed; "count" when the streams hold different numbers
# of messages) and the paths of the fields that differ.
stream_differences <- function(setup, schema, original, written) {
  lines <- run_python(setup, c("compare", schema, original, written))
  parts <- strsplit(lines, "\t", fixed = TRUE)
  data.frame(index = as.integer(vapply(parts, `[`, "", 1)),
             kind = vapply(parts, `[`, "", 2),
             fields = vapply(parts, function(p) if (length(p) > 2) p[[3]] else "", ""))
}

# One line for a failed expectation: how many messages differ, grouped by
# the fields that differ, with an example of each.
difference_summary <- function(diffs, schema) {
  paths <- strsplit(diffs$fields, ",", fixed = TRUE)
  paths[lengths(paths) == 0] <- "(field order only)"
  counts <- sort(table(unlist(paths)), decreasing = TRUE)
  first <- vapply(names(counts), function(p) {
    diffs$index[vapply(paths, function(x) p %in% x, TRUE)][[1]]
  }, 1L)
  sprintf("%d of %d %s messages differ, by field: %s", nrow(diffs), schema_messages, schema,
          paste(sprintf("%s %d (message %d)", names(counts), counts, first), collapse = "; "))
}

test_that("with the exact options, every message of the test schemas comes back byte for byte", {
  setup <- schema_setup()
  skip_if_not_installed("nanotime")
  for (schema in names(schema_types)) {
    input <- python_stream(setup, schema, "exact")
    df <- pb_read_delimited(setup$pool, schema_types[[schema]], input, int64 = "character",
                            int32 = "double", enums = "integer", times = "nanotime",
                            defaults = TRUE, progress = FALSE)
    expect_equal(nrow(df), schema_messages)
    output <- tempfile(fileext = ".bin")
    pb_write_delimited(setup$pool, schema_types[[schema]], df, output)
    diffs <- stream_differences(setup, schema, input, output)
    expect(nrow(diffs) == 0, difference_summary(diffs, schema))
  }
})

test_that("under the default options, every message of values R holds parses as it was", {
  setup <- schema_setup()
  for (schema in names(schema_types)) {
    input <- python_stream(setup, schema, "held")
    # Values R holds read without a word of lost precision.
    expect_no_warning(df <- pb_read_delimited(setup$pool, schema_types[[schema]], input,
                                              progress = FALSE))
    expect_equal(nrow(df), schema_messages)
    output <- tempfile(fileext = ".bin")
    pb_write_delimited(setup$pool, schema_types[[schema]], df, output)
    diffs <- stream_differences(setup, schema, input, output)
    diffs <- diffs[diffs$kind != "bytes", ]
    expect(nrow(diffs) == 0, difference_summary(diffs, schema))
  }
})

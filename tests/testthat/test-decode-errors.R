bad_utf8 <- as.raw(0xff)
string_field <- function(number, bytes = bad_utf8) wire_bytes(number, bytes)

test_that("bad input gives its error name and the field where known", {
  pool <- test_pool_cached()
  legacy_labels <- function(key, value) {
    wire_bytes(11, c(wire_bytes(1, key), wire_bytes(2, value)))
  }
  id <- c(wire_tag(1, 0), wire_varint(1))
  cases <- list(
    list("vt.Scalars", pb_text("vt.Scalars", 'f_string: "abc"')[1:3], "malformed", NULL),
    list("vt.Scalars", as.raw(c(0x0a, 0x08, 0x01)), "malformed", NULL),
    # Text upb refuses (proto3's) is found where upb met it: nested, in a
    # map's key, past a group and fields of another wire type.
    list("vt.Scalars", string_field(14), "invalid_utf8", "vt.Scalars.f_string"),
    list("vt.Nested", c(string_field(1, charToRaw("ok")), wire_bytes(3, string_field(1, charToRaw("a"))),
                        wire_bytes(2, wire_bytes(4, string_field(14)))),
         "invalid_utf8", "vt.Scalars.f_string"),
    list("vt.Maps", wire_bytes(7, c(wire_bytes(1, bad_utf8), wire_tag(2, 0), wire_varint(1))),
         "invalid_utf8", "vt.Maps.ColorsEntry.key"),
    list("vt.Nested", c(wire_tag(9, 3), string_field(1), wire_tag(9, 4), wire_tag(1, 5), as.raw(1:4),
                        string_field(1)),
         "invalid_utf8", "vt.Nested.name"),
    list("vt2.Legacy", c(id, string_field(2)), "invalid_utf8", "vt2.Legacy.name"),
    list("vt2.Legacy", c(id, string_field(7)), "invalid_utf8", "vt2.Legacy.names"),
    list("vt2.Legacy", c(id, string_field(100)), "invalid_utf8", "vt2ext.tag"),
    list("vt2.Legacy", c(id, legacy_labels(bad_utf8, charToRaw("v"))), "invalid_utf8",
         "vt2.Legacy.LabelsEntry.key"),
    list("vt2.Legacy", c(id, legacy_labels(charToRaw("k"), bad_utf8)), "invalid_utf8",
         "vt2.Legacy.LabelsEntry.value"),
    list("vt2.Holder", wire_bytes(2, c(id, wire_bytes(10, c(id, string_field(2))))),
         "invalid_utf8", "vt2.Legacy.name"),
    list("vt2.Legacy", c(id, string_field(2, as.raw(c(0x61, 0, 0x62)))), "nul_in_string",
         "vt2.Legacy.name"),
    list("vt.Scalars", string_field(14, as.raw(c(0x61, 0, 0x62))), "nul_in_string",
         "vt.Scalars.f_string"),
    list("vt.Wkt", wire_bytes(14, string_field(1, as.raw(c(0x61, 0)))), "nul_in_string",
         "google.protobuf.FieldMask.paths"),
    list("vt.Wkt", wire_bytes(15, wire_bytes(1, wire_bytes(1, as.raw(c(0x6b, 0))))),
         "nul_in_string", "google.protobuf.Struct.fields")
  )
  for (case in cases) {
    label <- paste(case[[1]], case[[3]], paste(as.character(case[[2]]), collapse = " "))
    err <- expect_error(pb_decode(pool, case[[1]], case[[2]]), class = paste0("vantel_", case[[3]]),
                        info = label)
    expect_identical(err$field, case[[4]], info = label)
    if (!is.null(case[[4]])) expect_match(conditionMessage(err), case[[4]], fixed = TRUE)
  }
  expect_error(pb_decode(pool, "vt.Nope", raw()), class = "vantel_unknown_type")
})

test_that("bytes fields are never checked for UTF-8", {
  pool <- test_pool_cached()
  expect_identical(pb_decode(pool, "vt2.Legacy", c(wire_tag(1, 0), wire_varint(1),
                                                   wire_bytes(3, bad_utf8)))$data, bad_utf8)
  expect_identical(pb_decode(pool, "vt.Scalars", string_field(15))$f_bytes, bad_utf8)
})

test_that("nesting is limited by max_depth", {
  pool <- test_pool_cached()
  nest <- function(levels) {
    bytes <- raw()
    for (i in seq_len(levels)) bytes <- wire_bytes(2, bytes)
    bytes
  }
  expect_silent(pb_decode(pool, "vt.Nested", nest(2), max_depth = 2))
  expect_error(pb_decode(pool, "vt.Nested", nest(3), max_depth = 2), class = "vantel_max_depth")
  expect_silent(pb_decode(pool, "vt.Nested", nest(100)))
  expect_error(pb_decode(pool, "vt.Nested", nest(101)), class = "vantel_max_depth")
  # The limit comes from the option, so deeper trees decode when asked for.
  deep <- pb_decode(pool, "vt.Nested", nest(500), max_depth = 500)
  expect_identical(deep[[c(rep("child", 499))]], list(child = setNames(list(), character())))
  # max_depth 0 reaches the library as its default of 100.
  opts <- vantel:::decode_options("double", "factor", FALSE, FALSE, "raw", 1)
  opts$max_depth <- 0L
  expect_false(inherits(.Call(vantel:::vtl_decode, pool$ptr, "vt.Nested", nest(100), opts),
                        "vantel_record"))
  expect_identical(.Call(vantel:::vtl_decode, pool$ptr, "vt.Nested", nest(101), opts)$error,
                   "max_depth")
})

test_that("a decode past its memory cap fails cleanly", {
  pool <- test_pool_cached()
  many <- rep(wire_bytes(3, raw()), 20000)  # 20000 empty children
  expect_length(pb_decode(pool, "vt.Nested", many)$children, 20000)
  expect_error(pb_decode(pool, "vt.Nested", many, max_memory = 100000),
               class = "vantel_arena_limit")
  expect_error(pb_decode(pool, "vt.Nested", raw(), max_memory = 0), class = "vantel_arena_limit")
  expect_error(pb_decode(pool, "vt.Nested", raw(), max_memory = -1), "max_memory")
})

test_that("the routine gives the value, or a record when there is something to say", {
  pool <- test_pool_cached()
  opts <- vantel:::decode_options("double", "factor", FALSE, FALSE, "raw", 100)
  plain <- pb_text("vt.Scalars", "f_int64: 5")
  expect_identical(.Call(vantel:::vtl_decode, pool, "vt.Scalars", plain, opts),
                   .Call(vantel:::vtl_decode, pool$ptr, "vt.Scalars", plain, opts))
  expect_identical(.Call(vantel:::vtl_decode, pool, "vt.Scalars", plain, opts)$f_int64, 5)
  ok <- .Call(vantel:::vtl_decode, pool$ptr, "vt.Scalars",
              pb_text("vt.Scalars", "f_int64: 9007199254740993 f_enum: 9"), opts)
  expect_s3_class(ok, "vantel_record")
  expect_identical(names(ok), c("value", "error", "field", "precision_loss", "unknown_enum",
                                "loss_kinds"))
  expect_null(ok$error)
  expect_null(ok$field)
  expect_identical(c(ok$precision_loss, ok$unknown_enum), c(1, 1))
  expect_identical(ok$loss_kinds, c(0, 1, 0, 0))
  # What the wrapper leaves to the routine comes back for it to explain.
  for (case in list(list(pool = list(), type = "vt.Scalars", x = raw(), error = "bad_pool"),
                    list(pool = pool, type = NA_character_, x = raw(), error = "bad_argument"),
                    list(pool = pool, type = c("a", "b"), x = raw(), error = "bad_argument"),
                    list(pool = pool, type = "vt.Scalars", x = "00", error = "bad_argument"))) {
    expect_identical(.Call(vantel:::vtl_decode, case$pool, case$type, case$x, opts)$error,
                     case$error)
  }

  # An unknown type is reported before any option is read.
  expect_identical(.Call(vantel:::vtl_decode, pool$ptr, "vt.Nope", raw(), list())$error,
                   "unknown_type")
  # TRUE reads as 1, 2.9 as 2, and the first of two equal names wins.
  odd <- c(list(int64 = 2.9, int32 = 0L, enums = 0L, defaults = TRUE, keep_unknown = FALSE,
                bytes_base64 = FALSE, times = 0L, max_depth = 100L, max_memory = Inf),
           list(int64 = 1L))
  x <- .Call(vantel:::vtl_decode, pool$ptr, "vt.Scalars", raw(), odd)
  expect_identical(class(x$f_int64), "integer64")
  err <- expect_error(.Call(vantel:::vtl_decode, pool$ptr, "vt.Scalars", raw(),
                            opts[names(opts) != "bytes_base64"]),
                      class = "vantel_internal_error")
  expect_match(conditionMessage(err), "missing decode option 'bytes_base64'", fixed = TRUE)
  for (bad in list(as.raw(1), 1:2, list(1), "1")) {
    odd$int64 <- bad
    expect_error(.Call(vantel:::vtl_decode, pool$ptr, "vt.Scalars", raw(), odd),
                 "decode option 'int64' must be one number", class = "vantel_internal_error")
  }
  expect_error(pb_decode(pool, "vt.Scalars", raw(), int64 = "long"), "int64")
  expect_error(pb_decode(pool, "vt.Scalars", "not raw"), "raw vector")
})

test_that("option words take unique prefixes; integer64 brings in bit64", {
  pool <- test_pool_cached()
  bytes <- pb_text("vt.Scalars", "f_int64: 5 f_enum: BLUE f_bytes: 'ab'")
  expect_identical(pb_decode(pool, "vt.Scalars", bytes, int64 = "char", enums = "int", bytes = "b"),
                   pb_decode(pool, "vt.Scalars", bytes, int64 = "character", enums = "integer",
                             bytes = "base64"))
  for (bad in list("", "x", NA_character_, c("double", "character"))) {
    expect_error(pb_decode(pool, "vt.Scalars", bytes, int64 = bad), "`int64` must be one of")
  }
  skip_if_not_installed("bit64")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(
    "library(vantel);",
    sprintf("pool <- pb_pool('%s');", fixture_desc()),
    "x <- pb_decode(pool, 'vt.Scalars', as.raw(c(0x20, 5)), int64 = 'integer64');",
    "cat(isNamespaceLoaded('bit64'), format(x$f_int64))"))), stdout = TRUE)
  expect_identical(tail(out, 1), "TRUE 5")
})

test_that("pb_decode and pb_to_json take a path and read the whole file", {
  pool <- test_pool_cached()
  bytes <- pb_text("vt.Scalars", sprintf("f_string: '%s' f_int32: 7", strrep("x", 3e6)))
  path <- temp_path(".bin")
  writeBin(bytes, path)
  expect_gt(file.size(path), 1e6)  # more than the examples once read
  expect_identical(pb_decode(pool, "vt.Scalars", path), pb_decode(pool, "vt.Scalars", bytes))
  expect_identical(pb_decode(pool, "vt.Scalars", path, enums = "integer"),
                   pb_decode(pool, "vt.Scalars", bytes, enums = "integer"))
  expect_identical(pb_to_json(pool, "vt.Scalars", path), pb_to_json(pool, "vt.Scalars", bytes))
  empty <- temp_path(".bin")
  file.create(empty)
  expect_identical(pb_decode(pool, "vt.Scalars", empty), pb_decode(pool, "vt.Scalars", raw()))
})

test_that("errors name the user's call; argument and file errors are classed", {
  pool <- test_pool_cached()
  missing <- file.path(tempdir(), "no-such-message.bin")
  cases <- list(
    list(quote(pb_decode(pool, "vt.Scalars", missing)), "pb_decode", "vantel_file",
         "Can't find file"),
    list(quote(pb_decode(pool, "vt.Scalars", tempdir())), "pb_decode", "vantel_file",
         "Can't find file"),
    list(quote(pb_to_json(pool, "vt.Scalars", missing)), "pb_to_json", "vantel_file",
         "Can't find file"),
    list(quote(pb_decode(pool, "vt.Scalars", 1)), "pb_decode", "vantel_argument", "raw vector"),
    list(quote(pb_decode(pool, "vt.Scalars", raw(), int64 = "long")), "pb_decode",
         "vantel_argument", "`int64` must be one of"),
    list(quote(pb_decode(pool, "vt.Scalars", as.raw(255))), "pb_decode", "vantel_malformed",
         "Can't decode"),
    list(quote(pb_read_delimited(pool, "vt.Scalars", missing)), "pb_read_delimited",
         "vantel_file", "Can't find file"),
    list(quote(pb_read_delimited(pool, "vt.Scalars", raw(), n_max = -1)), "pb_read_delimited",
         "vantel_argument", "`n_max` must be a whole number"),
    list(quote(pb_load(pool, missing)), "pb_load", "vantel_file", "Can't find descriptor set file"),
    list(quote(pb_pool(missing)), "pb_pool", "vantel_file", "Can't find descriptor set file"),
    list(quote(pb_from_json(pool, "vt.Scalars", missing)), "pb_from_json", "vantel_file_not_found",
         "Can't read JSON"),
    list(quote(pb_stream_index(missing, 2)), "pb_stream_index", "vantel_file", "Can't find file"),
    list(quote(pb_types(pool, files = 1)), "pb_types", "vantel_argument", "`files` must be"))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[3]], info = deparse(case[[1]]))
    expect_identical(conditionCall(err)[[1]], as.name(case[[2]]), info = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[4]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_s3_class(expect_error(pb_from_json(pool, "vt.Scalars", missing)), "vantel_file")

  # A callback's own call to the package is the call its error names.
  stream <- pb_write_delimited(pool, "vt.Scalars", list(list(f_int32 = 1)))
  err <- expect_error(pb_read_delimited_chunked(pool, "vt.Scalars", stream, function(df, offset) {
    pb_decode(pool, "vt.Scalars", as.raw(255))
  }), class = "vantel_malformed")
  expect_identical(conditionCall(err)[[1]], quote(pb_decode))
  # Warnings name it too.
  warning <- expect_warning(pb_decode(pool, "vt.Scalars", pb_text("vt.Scalars", "f_int64: 9007199254740993"),
                                      int64 = "double"),
                            class = "vantel_precision_loss")
  expect_identical(conditionCall(warning)[[1]], quote(pb_decode))
})

# Input made to hurt: each case once crashed R, read freed memory, changed
# data without an error or ran outside every memory ceiling.

hex_raw <- function(hex) {
  as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L))
}

# Bytes of `levels` messages nested through the field with the given tag,
# built from the innermost level out.
nested_bytes <- function(levels, tag = as.raw(0x12)) {
  lengths <- numeric(levels)
  inner <- 0
  for (k in seq_len(levels)) {
    lengths[k] <- inner
    inner <- inner + 1 + length(wire_varint(inner))
  }
  unlist(lapply(rev(lengths), function(n) c(tag, wire_varint(n))))
}

test_that("a map entry with unknown fields near the end of the input", {
  pool <- test_pool_cached()
  # An i32 entry that also carries field 3, then an unknown field 15: the
  # entry ends within the last 16 bytes. Its own unknown field is skipped.
  bytes <- hex_raw("0a120801120c61616161616161616161616118017a0a00000000000000000000")
  expect_identical(pb_decode(pool, "vt.Maps", bytes), list(i32 = c(`1` = "aaaaaaaaaaaa")))
  kept <- pb_decode(pool, "vt.Maps", bytes, unknown = TRUE)
  expect_identical(attr(kept, "proto_unknown"), bytes[21:32])

  # Entries of every key and value kind, with values whose low byte is 0,
  # near the end of the input and far from it: each reads as it does
  # without the unknown field.
  unknown <- c(wire_tag(3, 0), wire_varint(1))
  entries <- list(
    list(1, c(wire_tag(1, 0), wire_varint(256), wire_bytes(2, charToRaw("x")))),
    list(2, c(wire_tag(1, 0), wire_varint(512), wire_tag(2, 0), wire_varint(1024))),
    list(3, c(wire_tag(1, 0), wire_varint(256), wire_tag(2, 1), as.raw(c(0, 0, 0, 0, 0, 0, 0xf0, 0x3f)))),
    list(5, c(wire_tag(1, 0), wire_varint(1), wire_bytes(2, charToRaw("on")))),
    list(6, c(wire_bytes(1, charToRaw("k")), wire_bytes(2, wire_bytes(1, charToRaw("n"))))),
    list(7, c(wire_bytes(1, charToRaw("c")), wire_tag(2, 0), wire_varint(5))),
    list(9, c(wire_tag(1, 0), wire_varint(512), wire_tag(2, 5), as.raw(c(0, 1, 0, 0))))
  )
  filler <- wire_bytes(15, raw(40))
  for (entry in entries) {
    field <- wire_bytes(entry[[1]], c(entry[[2]], unknown))
    clean <- wire_bytes(entry[[1]], entry[[2]])
    for (tail in list(wire_bytes(15, raw(2)), filler)) {
      for (k in 1:20) {
        got <- pb_decode(pool, "vt.Maps", c(field, tail), unknown = TRUE)
        expect_identical(got, pb_decode(pool, "vt.Maps", c(clean, tail), unknown = TRUE),
                         info = entry[[1]])
      }
    }
  }
  # An entry that does join the unknown fields (a closed-enum number the
  # enum lacks) does so exactly as it came, near the end or not.
  hostile <- hostile_pool()
  lacking <- wire_bytes(1, c(wire_bytes(1, charToRaw("c")), wire_tag(2, 0), wire_varint(7)))
  for (message in list(c(lacking, wire_bytes(15, raw(2))), c(lacking, filler))) {
    for (k in 1:20) {
      got <- pb_decode(hostile, "vth.EnumMap", message, unknown = TRUE)
      expect_identical(attr(got, "proto_unknown"), message)
    }
  }
})

test_that("maps decode cleanly under every small memory cap", {
  pool <- test_pool_cached()
  cases <- list(
    list(type = "vt.Maps", bytes = hex_raw("0a050801120161")),
    list(type = "vt.Maps", bytes = pb_text("vt.Maps",
      'msgs { key: "a" value { name: "x" children { name: "y" } } } colors { key: "b" value: BLUE }')),
    list(type = "vt2.Legacy", bytes = pb_text("vt2.Legacy", 'id: 1 labels { key: "k" value: "v" }'))
  )
  for (case in cases) {
    expected <- pb_decode(pool, case$type, case$bytes)
    for (cap in seq(0, 1500, by = 3)) {
      got <- tryCatch(pb_decode(pool, case$type, case$bytes, max_memory = cap),
                      vantel_arena_limit = function(e) "arena_limit")
      if (!identical(got, "arena_limit")) expect_identical(got, expected, info = cap)
    }
  }
})

# A FileDescriptorProto by hand: a message, and extensions of vt2.Legacy of
# which the last names a type that does not exist.
extension_file <- function(extensions) {
  field <- function(name, number, type, type_name = NULL) {
    c(wire_bytes(1, charToRaw(name)), wire_bytes(2, charToRaw(".vt2.Legacy")),
      wire_tag(3, 0), wire_varint(number), wire_tag(4, 0), wire_varint(1),
      wire_tag(5, 0), wire_varint(type),
      if (!is.null(type_name)) wire_bytes(6, charToRaw(type_name)))
  }
  c(wire_bytes(1, charToRaw("refused.proto")), wire_bytes(2, charToRaw("refused")),
    wire_bytes(3, charToRaw("types2.proto")),
    wire_bytes(4, wire_bytes(1, charToRaw("Kept"))),
    unlist(lapply(extensions, function(e) wire_bytes(7, do.call(field, e)))))
}

test_that("a refused file leaves the pool as it was", {
  pool <- test_pool(c("types2.proto"))
  before <- pb_fields(pool, "vt2.Legacy")
  types_before <- pb_types(pool)
  good <- list(list("first", 150, 5), list("second", 151, 9))
  bad <- c(good, list(list("third", 152, 11, ".nowhere.Missing")))
  expect_error(pb_load(pool, descriptor_set(list(extension_file(bad)))),
               "resolve", class = "vantel_bad_file")
  expect_identical(pb_fields(pool, "vt2.Legacy"), before)
  expect_identical(pb_types(pool), types_before)
  expect_error(pb_fields(pool, "refused.Kept"), class = "vantel_unknown_type")
  # Field 150 is unknown again, and the same names load once the file is right.
  bytes <- c(wire_tag(1, 0), wire_varint(1), wire_tag(150, 0), wire_varint(7))
  expect_identical(pb_decode(pool, "vt2.Legacy", bytes), list(id = 1L))
  pb_load(pool, descriptor_set(list(extension_file(good))))
  expect_identical(pb_decode(pool, "vt2.Legacy", bytes), list(id = 1L, `[refused.first]` = 7L))
  expect_identical(nrow(pb_fields(pool, "vt2.Legacy")), nrow(before) + 2L)
})

test_that("a closed-enum extension with an undeclared number stays unknown", {
  pool <- hostile_pool()
  bytes <- c(wire_tag(1, 0), wire_varint(3),
             wire_tag(100, 0), wire_varint(7),
             wire_tag(101, 0), wire_varint(9), wire_tag(101, 0), wire_varint(1))
  for (enums in c("factor", "integer", "character")) {
    value <- pb_decode(pool, "vth.Target", bytes, enums = enums, unknown = TRUE)
    expect_identical(names(value), c("id", "[vth.closed_exts]"), info = enums)
    expect_identical(attr(value, "proto_unknown"),
                     c(wire_tag(100, 0), wire_varint(7), wire_tag(101, 0), wire_varint(9)))
  }
  # Every number unknown: the repeated extension is absent, not empty.
  only_unknown <- c(wire_tag(101, 0), wire_varint(9))
  expect_identical(pb_decode(pool, "vth.Target", only_unknown), setNames(list(), character()))
})

test_that("nested MessageSet items count toward max_depth", {
  pool <- hostile_pool()
  set_of <- function(item) {
    c(as.raw(0x0b), wire_tag(2, 0), wire_varint(1000), wire_bytes(3, item), as.raw(0x0c))
  }
  nest <- function(levels) {
    item <- c(wire_tag(2, 0), wire_varint(7))
    for (k in seq_len(levels)) item <- wire_bytes(1, set_of(item))
    item
  }
  inner <- list(n = 7L)
  for (k in 1:3) inner <- list(set = list(`[vth.Item.item]` = inner))
  expect_identical(pb_decode(pool, "vth.Item", nest(3)), inner)
  # Each level is a Set and an Item.
  expect_error(pb_decode(pool, "vth.Item", nest(60)), class = "vantel_max_depth")
  expect_no_error(pb_decode(pool, "vth.Item", nest(60), max_depth = 130))
  expect_error(pb_decode(pool, "vth.Item", nest(3000)), class = "vantel_max_depth")
})

test_that("empty maps encode deterministically", {
  pool <- test_pool_cached()
  expect_identical(pb_encode(pool, "vt.Maps", list(i32 = character(), msgs = list())), raw())
})

test_that("schemas that reuse well-known names give ordinary messages", {
  skip_if_no_protoc()
  pool <- pb_pool(fixture_desc("fake_wkt.proto"))
  value <- list(ts = list(s = "x"), dur = list(seconds = bit64::as.integer64(5), nanos = "n"),
                i32 = setNames(list(), character()), sv = list(value = 3L),
                v = list(x = 9L), st = list(fields = 1L), lv = list(values = c("a", "b")),
                any = list(type_url = 4L), fm = list(paths = 2L),
                r_ts = list(list(s = "y")), m = list(k = setNames(list(), character())))
  bytes <- pb_encode(pool, "google.protobuf.Holder", value)
  expect_identical(pb_decode(pool, "google.protobuf.Holder", bytes), value)
  expect_identical(pb_decode(pool, "google.protobuf.Holder", bytes, defaults = TRUE)$ts,
                   list(s = "x"))
  # The shapes of the real types are refused, not trusted.
  shapes <- list(ts = Sys.time(), dur = as.difftime(1, units = "secs"), i32 = 5L,
                 st = list(a = 1), any = list(type_url = "t", value = raw()))
  for (field in names(shapes)) {
    expect_error(pb_encode(pool, "google.protobuf.Holder", shapes[field]),
                 class = "vantel_error", info = field)
  }
  for (type in c("google.protobuf.Timestamp", "google.protobuf.Value",
                 "google.protobuf.Struct", "google.protobuf.Any")) {
    expect_no_error(pb_decode(pool, type, raw()))
    expect_identical(pb_encode(pool, type, list()), raw())
  }
})

test_that("no nesting depth exhausts the C stack", {
  pool <- test_pool_cached()
  deep <- nested_bytes(40000)
  for (max_depth in c(100, 65535)) {
    expect_error(pb_decode(pool, "vt.Nested", deep, max_depth = max_depth),
                 class = "vantel_max_depth")
  }
  expect_identical(length(pb_decode(pool, "vt.Nested", nested_bytes(99))), 1L)

  # In a process with a C stack of a given size: the budget follows the
  # stack's real bounds, so 40,000 levels do not fit in 1 MB and are refused,
  # while 64 MB holds 15,000.
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  input <- tempfile()
  on.exit(unlink(c(script, input)))
  writeLines(c(
    "library(vantel)",
    sprintf("pool <- pb_pool('%s')", fixture_desc()),
    sprintf("bytes <- readBin('%s', 'raw', 1e7)", input),
    "r <- tryCatch({ pb_decode(pool, 'vt.Nested', bytes, max_depth = 65535); 'ok' },",
    "              vantel_max_depth = function(e) 'max_depth')",
    "v <- list(name = 'x'); for (i in 1:1000) v <- list(child = v)",
    "e <- tryCatch(pb_encode(pool, 'vt.Nested', v), vantel_max_depth = function(e) 'max_depth')",
    "cat(r, is.raw(e) || identical(e, 'max_depth'), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  with_stack <- function(kb, levels) {
    writeBin(nested_bytes(levels), input)
    command <- sprintf("ulimit -s %d 2>/dev/null || { echo no-stack; exit; }; '%s' '%s'",
                       kb, rscript, script)
    out <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
    trimws(tail(out, 1))
  }
  expect_identical(with_stack(1024, 40000), "max_depth TRUE")
  large <- with_stack(65536, 15000)
  skip_if(large == "no-stack", "the stack limit cannot be raised to 64 MB")
  expect_identical(large, "ok TRUE")
})

test_that("maps of messages and Any keep their keys under gctorture", {
  pool <- test_pool_cached()
  # No R object may hold the keys and URLs while they are decoded: only
  # then can a collection take a string that is not protected.
  cases <- local({
    keys <- sprintf("key%02d", 1:12)
    text <- paste(sprintf('msgs { key: "%s" value { name: "n%s" children { name: "c" } } }',
                          keys, keys), collapse = " ")
    list(
      list(type = "vt.Maps", bytes = pb_text("vt.Maps", paste(text, 'i32 { key: 3 value: "x" }'))),
      list(type = "vt.Wkt", bytes = pb_text("vt.Wkt", paste(
        'any { type_url: "type.googleapis.com/vt.Nested" value: "\\n\\001x" }',
        'st { fields { key: "a" value { struct_value { fields { key: "b" value { string_value: "s" } } } } } }',
        'm_int32 { key: "k" value { value: 4 } }')))
    )
  })
  invisible(gc())
  for (case in cases) {
    gctorture(TRUE)
    decoded <- pb_decode(pool, case$type, case$bytes)
    again <- pb_encode(pool, case$type, decoded)
    gctorture(FALSE)
    expect_identical(decoded, pb_decode(pool, case$type, case$bytes))
    expect_identical(again, pb_encode(pool, case$type, decoded))
  }
  expect_identical(names(decoded$st), "a")
})

test_that("wide messages decode and encode in memory proportional to the result", {
  pool <- hostile_pool()
  rows <- 20000
  bytes <- rep(c(wire_tag(1, 2), as.raw(0)), rows)
  peak_mb <- function(expr) {
    invisible(gc(reset = TRUE))
    force(expr)
    gc()[2, 6] - gc()[2, 2]
  }
  value <- NULL
  decode_peak <- peak_mb(value <- pb_decode(pool, "vth.Wides", bytes))
  expect_length(value$rows, rows)
  result_mb <- as.numeric(object.size(value)) / 2^20
  expect_lt(decode_peak, 2 * result_mb + 2)
  # Long lists (more names than the encoder keeps on its stack) likewise.
  named <- list(rows = rep(list(as.list(setNames(rep(NA_integer_, 64), sprintf("f%02d", 1:64)))),
                           2000))
  encode_peak <- peak_mb(out <- pb_encode(pool, "vth.Wides", named))
  expect_identical(out, rep(c(wire_tag(1, 2), as.raw(0)), 2000))
  expect_lt(encode_peak, 2)
})

test_that("a message larger than 2 GiB is refused both ways", {
  # Half a minute and gigabytes of memory: CI runs it, CRAN's machines not.
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("VANTEL_SKIP_LARGE")), "VANTEL_SKIP_LARGE is set")
  pool <- test_pool_cached()
  big <- raw(2^31)
  expect_error(pb_decode(pool, "vt.Scalars", big), "2 GiB", class = "vantel_message_too_large")
  expect_error(pb_encode(pool, "vt.Scalars", list(f_bytes = big)), "2 GiB",
               class = "vantel_message_too_large")
})

test_that("descriptor sets found by fuzzing: misshapen well-known types, bad names", {
  fixture <- function(name) {
    readBin(testthat::test_path("fixtures", paste0(name, ".desc")), "raw", 1e5)
  }
  # Names that R cannot hold, or that JSON would not quote, refuse the file.
  for (name in c("schema-enum-name-not-utf8", "schema-oneof-no-name")) {
    expect_error(pb_pool(fixture(name)), "a name is empty, not UTF-8", class = "vantel_bad_file")
  }
  # A well-known type with a renamed field, or a Value whose kinds are not
  # one oneof, is an ordinary message: its R value goes back unchanged.
  for (name in c("schema-any-field-renamed", "schema-value-field-outside-oneof")) {
    pool <- pb_pool(fixture(name))
    for (type in pb_types(pool)$name) {
      bytes <- pb_encode(pool, type, pb_decode(pool, type, raw(), defaults = TRUE))
      expect_identical(pb_decode(pool, type, bytes), pb_decode(pool, type, raw()), info = type)
    }
  }
  pool <- pb_pool(fixture("schema-value-field-outside-oneof"))
  both <- list(number_value = 1, bool_value = TRUE)
  expect_identical(pb_decode(pool, "google.protobuf.Value",
                             pb_encode(pool, "google.protobuf.Value", both)), both)
})

test_that("times with nanos of either sign come back as the same double", {
  pool <- test_pool_cached()
  cases <- c("ts { seconds: 5 nanos: -999 }", "ts { seconds: -5 nanos: -500 }",
             "ts { seconds: 1 nanos: -999999999 }", "ts { seconds: 4294967296 nanos: -1 }",
             "dur { seconds: 5 nanos: -999 }", "dur { seconds: -5 nanos: 999 }",
             "dur { seconds: 0 nanos: -1500 }", "dur { seconds: 3 nanos: 1999999999 }")
  for (text in cases) {
    # Each has nanoseconds a POSIXct or difftime does not hold.
    first <- value_warning(pb_decode(pool, "vt.Wkt", pb_text("vt.Wkt", text)), "vantel_precision_loss")
    again <- pb_decode(pool, "vt.Wkt", pb_encode(pool, "vt.Wkt", first))
    expect_identical(again, first, info = text)
  }
})

test_that("extensions are listed in number order, whatever the wire order", {
  pool <- test_pool_cached()
  bytes <- c(wire_tag(1, 0), wire_varint(1), wire_tag(102, 0), wire_varint(7),
             wire_bytes(100, charToRaw("t")), wire_tag(102, 0), wire_varint(8))
  value <- pb_decode(pool, "vt2.Legacy", bytes)
  expect_identical(names(value), c("id", "[vt2ext.tag]", "[vt2ext.nums]"))
  expect_identical(pb_decode(pool, "vt2.Legacy", pb_encode(pool, "vt2.Legacy", value)), value)
})

test_that("proto_unknown bytes of a known field must decode as that field", {
  pool <- test_pool_cached()
  cases <- list(
    wire_bytes(4, as.raw(c(0x0a, 0x05))),          # scalars: a message cut short
    wire_bytes(1, as.raw(0xff))                    # name: not UTF-8 in proto3
  )
  for (bytes in cases) {
    cnd <- encode_condition(pool, "vt.Nested", structure(list(), proto_unknown = bytes))
    expect_s3_class(cnd, "vantel_type_mismatch")
    expect_identical(cnd$detail, "has a proto_unknown attribute that does not decode as the message type")
  }
  fine <- wire_bytes(4, wire_bytes(14, charToRaw("ok")))
  expect_identical(pb_encode(pool, "vt.Nested", structure(list(), proto_unknown = fine)), fine)
  # proto2 text, which upb does not check, found by fuzzing: a decode could
  # not give it back.
  id <- c(wire_tag(1, 0), wire_varint(1))
  proto2 <- list(
    wire_bytes(2, as.raw(0xff)),                                # name: not UTF-8
    wire_bytes(7, as.raw(c(0x61, 0x00))),                       # names: a NUL
    wire_bytes(10, c(id, wire_bytes(2, as.raw(0xc0)))),         # child's name
    wire_bytes(11, c(wire_bytes(1, as.raw(0x00)), wire_bytes(2, charToRaw("v")))),  # map key
    wire_bytes(100, as.raw(c(0x78, 0x00)))                      # extension [vt2ext.tag]
  )
  for (bytes in proto2) {
    cnd <- encode_condition(pool, "vt2.Legacy", structure(list(id = 1L), proto_unknown = bytes))
    expect_s3_class(cnd, "vantel_type_mismatch")
    expect_identical(cnd$detail, "has a proto_unknown attribute that does not decode as the message type")
  }
  # Empty strings too (found by fuzzing: an empty string's data pointer went
  # to memchr as NULL).
  text <- c(wire_bytes(7, charToRaw("caf\xc3\xa9")), wire_bytes(100, charToRaw("t")),
            wire_bytes(2, raw()), wire_bytes(7, raw()))
  expect_identical(pb_encode(pool, "vt2.Legacy", structure(list(id = 1L), proto_unknown = text)),
                   c(id, text))
})

test_that("a closed-enum map value the enum lacks stays unknown", {
  pool <- hostile_pool()
  entry <- function(key, number) {
    wire_bytes(1, c(wire_bytes(1, charToRaw(key)), wire_tag(2, 0), wire_varint(number)))
  }
  bytes <- c(entry("a", 1), entry("b", 7), entry("c", 0))
  value <- pb_decode(pool, "vth.EnumMap", bytes, enums = "character", unknown = TRUE)
  expect_identical(value$values, c(a = "ONE", c = "ZERO"))
  expect_identical(attr(value, "proto_unknown"), entry("b", 7))
  again <- pb_encode(pool, "vth.EnumMap", value)
  expect_identical(pb_decode(pool, "vth.EnumMap", again, enums = "character", unknown = TRUE), value)
})

test_that("a map entry's unknown fields are skipped and its key and value kept", {
  pool <- hostile_pool()
  key <- function(k) wire_bytes(1, charToRaw(k))
  # An undeclared field, a value under another wire type, and a closed-enum
  # number the enum lacks (which alone sends the entry to the unknown fields).
  extra <- wire_bytes(1, c(key("a"), wire_tag(2, 0), wire_varint(1), wire_tag(3, 0), wire_varint(9)))
  fixed <- wire_bytes(1, c(key("b"), wire_tag(2, 5), as.raw(c(1, 0, 0, 0))))
  lacking <- wire_bytes(1, c(key("c"), wire_tag(2, 0), wire_varint(7)))
  value <- pb_decode(pool, "vth.EnumMap", c(extra, fixed, lacking), enums = "character",
                     unknown = TRUE)
  expect_identical(value$values, c(a = "ONE", b = "ZERO"))
  expect_identical(attr(value, "proto_unknown"), lacking)

  # The same in every reader, for an open map value: no row reads as empty.
  frames <- frame_pool()
  totals <- wire_bytes(4, c(key("k"), wire_tag(2, 0), wire_varint(7), wire_tag(5, 2),
                            wire_varint(1), as.raw(0)))
  expect_identical(pb_decode(frames, "vtf.Group", totals, int64 = "double")$totals, c(k = 7))
  stream <- frame_stream(list(totals, totals))
  for (df in list(pb_decode_df(frames, "vtf.Group", list(totals)),
                  expect_no_warning(pb_read_delimited(frames, "vtf.Group", stream)))) {
    expect_identical(as.numeric(df$totals[[1]]), 7)
    expect_identical(names(df$totals[[1]]), "k")
  }
})

test_that("a type's well-known shape is judged afresh as pools come and go", {
  # Two schemas of one layout: a Timestamp, and one whose first field is
  # renamed. Pools of them made and freed in turn tend to reuse addresses.
  text <- function(field, value) wire_bytes(field, charToRaw(value))
  field <- function(name, number, type) {
    wire_bytes(2, c(text(1, name), wire_tag(3, 0), wire_varint(number),
                    wire_tag(4, 0), wire_varint(1), wire_tag(5, 0), wire_varint(type)))
  }
  timestamp_set <- function(seconds_name) {
    message <- c(text(1, "Timestamp"), field(seconds_name, 1, 3), field("nanos", 2, 5))
    descriptor_set(list(c(text(1, "google/protobuf/timestamp.proto"),
                          text(2, "google.protobuf"), wire_bytes(4, message),
                          text(12, "proto3"))))
  }
  real_set <- timestamp_set("seconds")
  fake_set <- timestamp_set("secondz")
  for (i in 1:10) {
    real <- pb_pool(real_set)
    expect_s3_class(pb_decode(real, "google.protobuf.Timestamp", raw()), "POSIXct")
    rm(real)
    gc()
    fake <- pb_pool(fake_set)
    expect_identical(pb_decode(fake, "google.protobuf.Timestamp", c(as.raw(8), as.raw(5))),
                     list(secondz = bit64::as.integer64(5)))
    rm(fake)
    gc()
  }
})

test_that("R code run mid-call cannot free the pool the call uses", {
  # A POSIXlt Timestamp goes through as.POSIXct(); a method for it that drops
  # the pool's last reference and collects must not free the pool under the
  # encode. The same for a decode whose handle comes from an active binding.
  stamp <- as.POSIXlt(.POSIXct(1.7e9, tz = "UTC"))
  class(stamp) <- c("vtl_evil_time", class(stamp))
  victim <- NULL
  registerS3method("as.POSIXct", "vtl_evil_time", function(x, tz = "", ...) {
    victim$ptr <- NULL
    gc()
    .POSIXct(1.7e9, tz = "UTC")
  }, envir = globalenv())
  for (i in 1:3) {
    victim <- test_pool()
    bytes <- pb_encode(victim, "vt.Wkt", list(ts = stamp))
    expect_identical(bytes, pb_encode(test_pool_cached(), "vt.Wkt",
                                      list(ts = .POSIXct(1.7e9, tz = "UTC"))))
  }
  pool <- test_pool()
  handle <- pool$ptr
  rm("ptr", envir = pool)
  makeActiveBinding("ptr", function() {
    value <- handle
    handle <<- NULL
    gc()
    value
  }, pool)
  expect_identical(pb_decode(pool, "vt.Wkt", bytes)$ts, .POSIXct(1.7e9, tz = "UTC"))
})

test_that("rows that cost no input build no more than their columns", {
  # A megabyte of zeros is a million empty frames: every empty cell is the
  # same value, shared, and max_memory holds the R objects too.
  addressbook <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
  zeros <- raw(1e6)
  gc()
  before <- sum(gc()[, 2])
  df <- pb_read_delimited(addressbook, "tutorial.Person", zeros)
  grown <- sum(gc()[, 2]) - before
  expect_identical(nrow(df), 1e6L)
  expect_identical(df$phones[[1]], df$phones[[1e6]])
  expect_lt(grown, 200)  # megabytes; a data frame per cell took 1.6 GB
  rm(df)
  # max_memory holds each call's R objects (a call decodes up to chunk_rows).
  expect_error(pb_read_delimited(addressbook, "tutorial.Person", zeros, max_memory = 1e7,
                                 chunk_rows = 1e6),
               class = "vantel_arena_limit")

  # A type that holds itself nested 99 deep, then 99,999 empty frames: the
  # levels are one-row frames of the row that has them, not a nested data
  # frame of every row at every level.
  pool <- frame_pool()
  deep <- list(label = "leaf")
  for (k in 1:99) deep <- list(label = paste("level", k), parent = deep)
  stream <- c(pb_write_delimited(pool, "vtf.Group", list(deep)), raw(99999))
  gc()
  before <- sum(gc()[, 2])
  df <- pb_read_delimited(pool, "vtf.Group", stream)
  grown <- sum(gc()[, 2]) - before
  expect_identical(nrow(df), 100000L)
  expect_lt(grown, 100)  # megabytes; 1.8 GB before
  level <- df[1, ]
  for (k in 99:1) {
    expect_identical(level$label, paste("level", k))
    level <- level$parent[[1]]
  }
  expect_identical(level$label, "leaf")
  expect_identical(level$parent, list(NULL))
  expect_null(df$parent[[2]])
})

test_that("messages of another type warn that every row was empty", {
  pool <- frame_pool()
  rows <- lapply(1:3, function(i) pb_encode(pool, "vtf.Row", list(id = i, name = "r")))
  stream <- pb_write_delimited(pool, "vtf.Row", rows)
  expect_warning(df <- pb_read_delimited(pool, "vtf.Empty", stream), class = "vantel_unknown_fields")
  expect_identical(nrow(df), 3L)
  expect_warning(pb_decode_df(pool, "vtf.Empty", rows), "Every one of the 3 messages",
                 class = "vantel_unknown_fields")
  expect_warning(pb_read_delimited_chunked(pool, "vtf.Empty", stream, function(df, at) NULL,
                                           chunk_rows = 1),
                 class = "vantel_unknown_fields")
  # A row the type knows, or rows with nothing at all, are no sign of that.
  expect_silent(pb_read_delimited(pool, "vtf.Empty", c(stream, as.raw(0))))
  expect_silent(pb_read_delimited(pool, "vtf.Row", raw(5)))
})

test_that("without max_memory, a read stops before it takes half the memory the system has available", {
  # It takes half the memory of the machine, which on CRAN's is shared.
  skip_on_cran()
  # Each byte 00 is an empty message: a row of 64 zero columns (256 bytes
  # of R vectors) from one byte of input, as many rows as it takes to pass
  # half of what the system has available.
  half <- .Call(vantel:::vtl_memory_available_call) / 2
  skip_if_not(is.finite(half), "the system tells no available memory")
  n <- ceiling(1.25 * half / 256)
  skip_if(n > 2e8, "too much memory available to pass half of it with a test-sized input")
  err <- expect_error(pb_read_delimited(hostile_pool(), "vtw.Wide", raw(n)),
                      class = "vantel_arena_limit")
  expect_match(conditionMessage(err), "half the memory the system has available: [0-9.]+ [kMGT]?B now\\); set `max_memory`")
  # The caller's max_memory is theirs to raise; a small read is unaffected.
  expect_identical(nrow(pb_read_delimited(hostile_pool(), "vtw.Wide", raw(1000))), 1000L)
})

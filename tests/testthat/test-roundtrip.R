# Decode and encode take each other's values back: pb_decode(pb_encode(x))
# gives x under every option the encoder reads, and bytes that upb wrote
# come back byte for byte.

roundtrip_messages <- list(
  list("vt.Scalars", paste(
    "f_double: -2.5 f_float: 0.1 f_int32: -2147483647 f_int64: -4611686018427387904",
    "f_uint32: 4294967295 f_uint64: 4611686018427388928 f_sint32: -3 f_sint64: -9007199254740992",
    "f_fixed32: 7 f_fixed64: 9007199254740992 f_sfixed32: -8 f_sfixed64: -9",
    "f_bool: true f_string: 'caf\\303\\251' f_bytes: '\\000\\001' f_enum: BLUE",
    "opt_int32: 0 opt_string: ''")),
  list("vt.Scalars", "f_double: nan f_float: -inf"),
  list("vt.Repeated", paste(
    "r_double: [1.5, -0.0] r_float: [2] r_int32: [1, -1] r_int64: [5, -5] r_uint32: [0, 3]",
    "r_uint64: [1, 2] r_bool: [true, false, true] r_string: ['a', '', 'b']",
    "r_bytes: ['x', ''] r_enum: [GREEN, RED] r_msg { f_int32: 1 } r_msg { }")),
  list("vt.Nested", "name: 'a' child { child { name: 'c' children { } } } children { scalars { f_bool: true } }",
       unknown = TRUE),
  list("vt.Maps", paste(
    "i32 { key: -1 value: 'm' } i32 { key: 10 value: 't' } i32 { key: 9 value: '' }",
    "i64 { key: -4611686018427387904 value: 4611686018427387904 } u32 { key: 4294967295 value: 0.5 }",
    "u64 { key: 4611686018427387904 value: true } flags { key: true value: 'y' } flags { key: false value: 'n' }",
    "msgs { key: 'b' value { name: 'B' } } msgs { key: 'a' value { } } colors { key: 'x' value: BLUE }",
    "blobs { key: 'k' value: '\\377' } signed { key: -2 value: -2 }",
    "times { key: 't' value { seconds: 3 nanos: 250000000 } }")),
  list("vte.MoreKeys", paste(
    "f32 { key: 4294967295 value: 1 } f64 { key: 9007199254740992 value: 2 } sf64 { key: -1 value: GREEN }",
    "s32 { key: -2147483648 value: 4611686018427387904 } structs { key: 'st' value { fields { key: 'z' value { bool_value: true } } } }"),
    desc = "encode"),
  list("vt.Oneofs", "c { name: 'in oneof' } opt2: 0"),
  list("vt.Oneofs", "a: 0"),
  list("vt.Wkt", paste(
    "ts { seconds: 1733011200 nanos: 250000000 } dur { seconds: -3 nanos: -500000000 }",
    "r_ts { seconds: -1 } r_ts { seconds: 0 nanos: 500000000 }",
    "w_double { value: 1.5 } w_float { value: 0.25 } w_int64 { value: -4611686018427387904 }",
    "w_uint64 { value: 4611686018427387904 } w_int32 { } w_uint32 { value: 1 } w_string { value: 's' }",
    "w_bytes { value: '\\001' } w_bool { value: true }",
    "any { type_url: 'type.googleapis.com/vt.Nested' value: '\\n\\001x' } mask { paths: 'a' paths: 'b.c' }",
    "st { fields { key: 'n' value { number_value: 2 } } fields { key: 'l' value { list_value { values { null_value: NULL_VALUE } values { string_value: 'x' } } } }",
    "     fields { key: 's' value { struct_value { } } } fields { key: 'e' value { list_value { } } } }",
    "val { bool_value: false } lv { values { number_value: 1 } values { struct_value { fields { key: 'k' value { string_value: 'v' } } } } }",
    "empty { } r_dur { seconds: 60 } r_int64 { value: 1 } r_int64 { } m_int32 { key: 'a' value { value: -1 } }")),
  list("vte.Values", "values { null_value: NULL_VALUE } values { number_value: 1 } value { string_value: '' }",
       desc = "encode"),
  list("vt2.Legacy", paste(
    "id: 1 name: 'l' data: '\\002' closed: TWO with_default: 42 packed: [1, 2] names: ['p', 'q']",
    "Grp { x: 5 } child { id: 2 [vt2ext.tag]: 'inner' } labels { key: 'a' value: 'b' }",
    "[vt2ext.tag]: 'outer' [vt2ext.more] { id: 3 } [vt2ext.nums]: [7, 8]")),
  list("vt2.Holder", "legacy { id: 1 } items { id: 2 } items { id: 3 name: 'three' }")
)

# Unknown fields for the cases that ask for them: at the top, and inside the
# sub-message of field 2 (merged into it by the decoder).
unknown_tail <- c(wire_bytes(999, charToRaw("unknown")), wire_tag(998, 0), wire_varint(5))

roundtrip_bytes <- function(case) {
  desc <- if (identical(case$desc, "encode")) fixture_desc(encode_files) else fixture_desc()
  bytes <- pb_text(case[[1]], case[[2]], desc = desc)
  if (isTRUE(case$unknown)) {
    bytes <- c(bytes, wire_bytes(2, unknown_tail), unknown_tail)
  }
  bytes
}

modes <- expand.grid(int64 = c("double", "character", "integer64"),
                     enums = c("factor", "integer", "character"),
                     defaults = c(FALSE, TRUE), stringsAsFactors = FALSE)

decode_with <- function(pool, type, bytes, mode) {
  pb_decode(pool, type, bytes, int64 = mode$int64, enums = mode$enums,
            defaults = mode$defaults, unknown = TRUE)
}

test_that("decoded values come back from encoding under every decode mode", {
  pool <- encode_pool()
  for (case in roundtrip_messages) {
    type <- case[[1]]
    bytes <- roundtrip_bytes(case)
    for (m in seq_len(nrow(modes))) {
      mode <- modes[m, ]
      x <- decode_with(pool, type, bytes, mode)
      again <- decode_with(pool, type, pb_encode(pool, type, x), mode)
      expect_identical(again, x, info = paste(type, mode$int64, mode$enums, mode$defaults))
    }
  }
})

test_that("bytes written by upb come back byte for byte", {
  pool <- encode_pool()
  for (case in roundtrip_messages) {
    type <- case[[1]]
    original <- roundtrip_bytes(case)
    upb_bytes <- pb_encode(pool, type, pb_decode(pool, type, original, int64 = "character",
                                                 unknown = TRUE))
    for (m in seq_len(nrow(modes))) {
      mode <- modes[m, ]
      expect_identical(pb_encode(pool, type, decode_with(pool, type, upb_bytes, mode)), upb_bytes,
                       info = paste(type, mode$int64, mode$enums, mode$defaults))
    }
    # Without NaN or merged fields, upb writes what protoc wrote.
    if (!grepl("nan", case[[2]]) && !isTRUE(case$unknown)) {
      expect_identical(upb_bytes, original, info = type)
    }
  }
})

test_that("deterministic output is protoc's", {
  desc <- fixture_desc(c("types3.proto", "types2.proto", "ext.proto", "order.proto"))
  pool <- pb_pool(desc)
  cases <- list(
    list("vt.Maps", paste(
      "i32 { key: 10 value: 'a' } i32 { key: -1 value: 'b' } i32 { key: 9 value: 'c' }",
      "i64 { key: 5 value: 1 } i64 { key: -9223372036854775808 value: 2 }",
      "u64 { key: 18446744073709551615 value: true } u64 { key: 1 value: false }",
      "u32 { key: 4294967295 value: 1 } u32 { key: 2 value: 2 }",
      "flags { key: true value: 't' } flags { key: false value: 'f' }",
      "msgs { key: 'ab' value { } } msgs { key: 'a' value { } } msgs { key: '' value { } }",
      "msgs { key: '\\303\\251' value { } } msgs { key: 'b' value { } }",
      "signed { key: 3 value: 1 } signed { key: -3 value: 2 }")),
    list("vto.Interleaved", paste(
      "high: 2 [vto.mid]: 'm' low: 1 [vto.mids]: [3, 4] keys { key: 1 value: '' } keys { key: -1 value: '' }",
      "[vto.inner] { high: 4 [vto.mid]: 'n' low: 3 }")))
  for (case in cases) {
    bytes <- pb_text(case[[1]], case[[2]], desc = desc)
    x <- pb_decode(pool, case[[1]], bytes, int64 = "character")
    expect_identical(pb_encode(pool, case[[1]], x), bytes, info = case[[1]])
    expect_identical(pb_encode(pool, case[[1]], rev(x)), bytes, info = case[[1]])
  }
})

test_that("64-bit extremes come back through text", {
  pool <- test_pool()
  bytes <- pb_text("vt.Scalars", paste(
    "f_int64: -9223372036854775808 f_uint64: 18446744073709551615",
    "f_sfixed64: 9223372036854775807 f_fixed64: 18446744073709551615"))
  x <- pb_decode(pool, "vt.Scalars", bytes, int64 = "character")
  expect_identical(pb_encode(pool, "vt.Scalars", x), bytes)
})

test_that("enum numbers without a name come back as numbers", {
  pool <- test_pool()
  bytes <- pb_text("vt.Repeated", "r_enum: [GREEN, 42, -1]")
  x <- pb_decode(pool, "vt.Repeated", bytes, enums = "integer")
  expect_identical(pb_encode(pool, "vt.Repeated", x), bytes)
})

test_that("a Value set to null stays apart from an unset one", {
  pool <- test_pool()
  null <- wire_bytes(16, as.raw(c(0x08, 0x00)))
  rows <- list(null, raw(), pb_text("vt.Wkt", "val { number_value: 1 }"))
  # Lists: the field is there, holding NULL, or not there at all.
  expect_identical(pb_decode(pool, "vt.Wkt", null), list(val = NULL))
  expect_identical(pb_encode(pool, "vt.Wkt", list(val = NULL)), null)
  expect_identical(pb_encode(pool, "vt.Wkt", list()), raw())
  # Frames: NA in the cell of a null, NULL in an unset one's.
  df <- pb_decode_df(pool, "vt.Wkt", rows)
  expect_identical(df$val, list(NA, NULL, 1))
  expect_identical(pb_encode_df(pool, "vt.Wkt", df), rows)
  stream <- pb_write_delimited(pool, "vt.Wkt", rows)
  expect_identical(pb_write_delimited(pool, "vt.Wkt", pb_read_delimited(pool, "vt.Wkt", stream)),
                   stream)
  # A Value with no kind set has no R value of its own: it reads as null,
  # with a warning, in every reader.
  kindless <- wire_bytes(16, raw())
  expect_warning(value <- pb_decode(pool, "vt.Wkt", kindless), "1 google.protobuf.Value message with no kind",
                 class = "vantel_precision_loss")
  expect_identical(value, list(val = NULL))
  expect_warning(df <- pb_decode_df(pool, "vt.Wkt", list(kindless, null, kindless)),
                 "2 google.protobuf.Value messages", class = "vantel_precision_loss")
  expect_identical(df$val, list(NA, NA, NA))
  expect_warning(pb_read_delimited(pool, "vt.Wkt", pb_write_delimited(pool, "vt.Wkt", list(kindless))),
                 class = "vantel_precision_loss")
})

# Rows of a sub-message present but empty (a proto2 group, a proto3 message
# of fields with presence), beside absent ones and ones with values.
present_rows <- function(pool) {
  list(holder = lapply(c("legacy { id: 1 Grp { } }", "legacy { id: 2 Grp { x: 1 } }",
                         "legacy { id: 3 }", "", "items { id: 4 Grp { } } items { id: 5 }",
                         "legacy { id: 6 child { id: 7 Grp { } } }"),
                       function(text) pb_text("vt2.Holder", text, desc = fixture_desc(frame_files))),
       group = lapply(c("lead { }", "lead { id: 1 }", "", "lead { maybe: 0 }", "lead { at { } }"),
                      function(text) pb_text("vtf.Group", text, desc = fixture_desc(frame_files))))
}

test_that("a sub-message present but empty comes back", {
  pool <- frame_pool()
  rows <- present_rows(pool)
  cases <- list(list("vt2.Holder", rows$holder, FALSE), list("vtf.Group", rows$group, FALSE),
                list("vtf.Group", rows$group, TRUE))
  for (case in cases) {
    type <- case[[1]]
    info <- paste(type, case[[3]])
    df <- pb_decode_df(pool, type, case[[2]], defaults = case[[3]])
    expect_identical(pb_encode_df(pool, type, df), case[[2]], info = info)
    stream <- pb_write_delimited(pool, type, case[[2]])
    back <- pb_read_delimited(pool, type, stream, defaults = case[[3]])
    expect_identical(pb_write_delimited(pool, type, back), stream, info = info)
  }
  # The presence column: only where some row needs it, TRUE where a row has
  # the message (with defaults = FALSE, where a message of zeros shows no
  # value).
  df <- pb_decode_df(pool, "vtf.Group", rows$group, defaults = FALSE)
  expect_identical(df$lead$.present, c(TRUE, TRUE, FALSE, TRUE, TRUE))
  expect_false(".present" %in% names(pb_decode_df(pool, "vtf.Group", rows$group[2:3])$lead))
  expect_false(".present" %in% names(pb_decode_df(pool, "vtf.Group", rows$group, defaults = TRUE)$lead))
  expect_identical(pb_decode_df(pool, "vt2.Holder", rows$holder)$legacy$grp$.present,
                   c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
  # A row may set it for a message of no values, and values make a message
  # whatever it says.
  df$lead$.present <- c(FALSE, FALSE, TRUE, NA, TRUE)
  expect_identical(pb_encode_df(pool, "vtf.Group", df),
                   c(list(raw(), rows$group[[2]], rows$group[[1]]), rows$group[4:5]))
  df$lead$.present <- 1:5
  expect_error(pb_encode_df(pool, "vtf.Group", df), "`lead..present`: must be a logical column",
               class = "vantel_type_mismatch")
})

test_that("presence survives subsetting, binding, chunks and unnesting", {
  pool <- frame_pool()
  rows <- present_rows(pool)$holder
  stream <- pb_write_delimited(pool, "vt2.Holder", rows)
  df <- pb_read_delimited(pool, "vt2.Holder", stream)
  expect_identical(pb_encode_df(pool, "vt2.Holder", df[c(5, 1, 4), ]), rows[c(5, 1, 4)])
  # Chunks of one row, only some of which need the presence column: every
  # chunk has the same columns all the same.
  chunks <- list()
  pb_read_delimited_chunked(pool, "vt2.Holder", stream, function(chunk, at) {
    chunks[[length(chunks) + 1]] <<- chunk
  }, chunk_rows = 1)
  shape <- function(df) lapply(df, function(x) if (is.data.frame(x)) shape(x) else class(x))
  shapes <- lapply(chunks, shape)
  for (shape in shapes[-1]) expect_identical(shape, shapes[[1]])
  expect_identical(pb_write_delimited(pool, "vt2.Holder", pb_bind_frames(chunks)), stream)
  # Read from a connection in small blocks, a piece at a time, some pieces
  # without the column: the same frame as the whole read.
  for (block in c(4, 16)) {
    con <- rawConnection(stream)
    expect_identical(pb_read_delimited(pool, "vt2.Holder", con, block_size = block), df)
    close(con)
  }
  parts <- list(pb_read_delimited(pool, "vt2.Holder", stream, n_max = 2),
                pb_read_delimited(pool, "vt2.Holder", stream, offset = length(c(rows[[1]], rows[[2]])) + 2))
  expect_identical(pb_write_delimited(pool, "vt2.Holder", pb_bind_frames(parts)), stream)
  expect_identical(pb_write_delimited(pool, "vt2.Holder", pb_bind_frames(rev(parts))),
                   pb_write_delimited(pool, "vt2.Holder", rows[c(3:6, 1:2)]))
  # The items of row 5 and the children of row 6: one with an empty group.
  items <- pb_unnest(df, "items")
  expect_identical(pb_encode_df(pool, "vt2.Legacy", items[-1]),
                   pb_encode_df(pool, "vt2.Legacy", df$items[[5]]))
  expect_identical(pb_encode_df(pool, "vt2.Legacy", items[-1])[[1]],
                   pb_text("vt2.Legacy", "id: 4 Grp { }"))
  children <- pb_unnest(df$legacy, "child")
  expect_identical(pb_encode_df(pool, "vt2.Legacy", children[-1]),
                   list(pb_text("vt2.Legacy", "id: 7 Grp { }")))
})

# Messages to JSON and back: the JSON mapping of every well-known type,
# round trips under every output option, enum numbers, and the failures of
# both directions.

json_pool <- function() {
  if (is.null(fixture_env$json_pool)) fixture_env$json_pool <- encode_pool()
  fixture_env$json_pool
}
json_bytes <- function(type, text) pb_text(type, text, desc = fixture_desc(encode_files))
parse_json <- function(json) jsonlite::fromJSON(json, simplifyVector = FALSE)

# The condition of a call, or NULL when it succeeds.
condition_of <- function(expr) tryCatch({
  expr
  NULL
}, vantel_error = function(e) e)

# Messages that together hold every field type: scalars, repeated fields,
# maps of every key type, oneofs, nested and recursive messages, proto2
# groups, required fields, closed enums and extensions, every well-known type.
json_messages <- list(
  list("vt.Scalars", paste(
    "f_double: -2.5 f_float: 0.1 f_int32: -2147483647 f_int64: -9223372036854775808",
    "f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -3 f_sint64: -9007199254740993",
    "f_fixed32: 7 f_fixed64: 9007199254740993 f_sfixed32: -8 f_sfixed64: -9",
    "f_bool: true f_string: 'caf\\303\\251 \"q\" \\\\ \\n \\001' f_bytes: '\\000\\001\\377' f_enum: BLUE",
    "opt_int32: 0 opt_string: ''")),
  list("vt.Scalars", "f_double: nan f_float: -inf opt_string: 'x'"),
  list("vt.Repeated", paste(
    "r_double: [1.5, -0.0, inf] r_float: [2, 1e-45] r_int32: [1, -1] r_int64: [5, -5] r_uint32: [0, 3]",
    "r_uint64: [1, 2] r_bool: [true, false, true] r_string: ['a', '', 'b']",
    "r_bytes: ['x', ''] r_enum: [GREEN, RED, 42] r_msg { f_int32: 1 f_enum: GREEN } r_msg { }")),
  list("vt.Nested", "name: 'a' child { child { name: 'c' children { } } } children { scalars { f_bool: true } }"),
  list("vt.Maps", paste(
    "i32 { key: -1 value: 'm' } i32 { key: 10 value: 't' } i32 { key: 9 value: '' }",
    "i64 { key: -4611686018427387904 value: 4611686018427387904 } u32 { key: 4294967295 value: 0.5 }",
    "u64 { key: 18446744073709551615 value: true } flags { key: true value: 'y' } flags { key: false value: 'n' }",
    "msgs { key: 'b' value { name: 'B' } } msgs { key: 'a' value { } } colors { key: 'x' value: BLUE }",
    "colors { key: 'y' value: RED } blobs { key: 'k\\303\\251' value: '\\377' } signed { key: -2 value: -2 }",
    "times { key: 't' value { seconds: 3 nanos: 250000000 } }")),
  list("vte.MoreKeys", paste(
    "f32 { key: 4294967295 value: 1 } f64 { key: 9007199254740992 value: 2 } sf64 { key: -1 value: GREEN }",
    "s32 { key: -2147483648 value: 4611686018427387904 }",
    "structs { key: 'st' value { fields { key: 'z' value { bool_value: true } } } }")),
  list("vt.Oneofs", "c { name: 'in oneof' } opt2: 0"),
  list("vt.Oneofs", "a: 0"),
  list("vt.Wkt", paste(
    "ts { seconds: 1733011200 nanos: 250000000 } dur { seconds: -3 nanos: -500000000 }",
    "r_ts { seconds: -62135596800 } r_ts { seconds: 253402300799 nanos: 500000000 }",
    "w_double { value: 1.5 } w_float { value: 0.25 } w_int64 { value: -4611686018427387904 }",
    "w_uint64 { value: 4611686018427387904 } w_int32 { } w_uint32 { value: 1 } w_string { value: 's' }",
    "w_bytes { value: '\\001' } w_bool { value: true }",
    "any { type_url: 'type.googleapis.com/vt.Scalars' value: '\\030\\003\\200\\001\\005' }",
    "mask { paths: 'a' paths: 'b_c.d_e' }",
    "st { fields { key: 'n' value { number_value: 2 } } fields { key: 'l' value { list_value { values { null_value: NULL_VALUE } values { string_value: 'x' } } } }",
    "     fields { key: 's' value { struct_value { } } } fields { key: 'e' value { list_value { } } } }",
    "val { bool_value: false } lv { values { number_value: 1 } values { struct_value { fields { key: 'k' value { string_value: 'v' } } } } }",
    "empty { } r_dur { seconds: 60 } r_dur { nanos: 1 } r_int64 { value: 1 } r_int64 { } m_int32 { key: 'a' value { value: -1 } }")),
  list("vt.Wkt", "any { type_url: 'type.googleapis.com/google.protobuf.Duration' value: '\\010\\001' }"),
  list("vte.Values", "values { null_value: NULL_VALUE } values { number_value: 1 } value { string_value: '' }"),
  list("vte.BytesWrappers", "one { value: '\\377' } many { } many { value: 'a' } keyed { key: 'k' value { } }"),
  list("vt2.Legacy", paste(
    "id: 1 name: 'l' data: '\\002' closed: TWO with_default: 42 packed: [1, 2] names: ['p', 'q']",
    "Grp { x: 5 } child { id: 2 closed: ZERO [vt2ext.tag]: 'inner' } labels { key: 'a' value: 'b' }",
    "[vt2ext.tag]: 'outer' [vt2ext.more] { id: 3 } [vt2ext.nums]: [7, 8]")),
  list("vt2.Holder", "legacy { id: 1 } items { id: 2 } items { id: 3 name: 'three' }"),
  list("vt.Scalars", "")
)

json_option_sets <- expand.grid(defaults = c(FALSE, TRUE), proto_names = c(FALSE, TRUE),
                                enums = c("name", "integer"), stringsAsFactors = FALSE)

# Deterministic bytes of a table case, as upb writes them.
canonical_bytes <- function(pool, case) {
  type <- case[[1]]
  # Times as R holds them: a nanosecond a POSIXct drops is dropped here too.
  value <- withCallingHandlers(
    pb_decode(pool, type, json_bytes(type, case[[2]]), int64 = "character", enums = "integer"),
    vantel_precision_loss = function(w) invokeRestart("muffleWarning"))
  pb_encode(pool, type, value)
}

test_that("every message comes back byte for byte under every output option", {
  pool <- json_pool()
  for (case in json_messages) {
    type <- case[[1]]
    bytes <- canonical_bytes(pool, case)
    for (k in seq_len(nrow(json_option_sets))) {
      o <- json_option_sets[k, ]
      label <- paste(type, case[[2]], o$defaults, o$proto_names, o$enums)
      json <- pb_to_json(pool, type, bytes, defaults = o$defaults, proto_names = o$proto_names,
                         enums = o$enums)
      expect_true(validUTF8(json), info = label)
      expect_true(jsonlite::validate(json), info = label)
      expect_identical(pb_from_json(pool, type, json), bytes, info = label)
    }
  }
})

test_that("the JSON mapping of scalars and well-known types, as jsonlite reads it", {
  pool <- json_pool()
  to_value <- function(type, text, ...) parse_json(pb_to_json(pool, type, json_bytes(type, text), ...))
  cases <- list(
    list("vt.Wkt", "ts { seconds: 1733011200 nanos: 250000000 }", list(ts = "2024-12-01T00:00:00.250Z")),
    list("vt.Wkt", "ts { seconds: -62135596800 }", list(ts = "0001-01-01T00:00:00Z")),
    list("vt.Wkt", "dur { seconds: -3 nanos: -500000000 }", list(dur = "-3.500s")),
    list("vt.Wkt", "dur { nanos: 1 } r_dur { seconds: 60 }", list(dur = "0.000000001s", rDur = list("60s"))),
    list("vt.Wkt", "w_int64 { value: -4611686018427387904 } w_uint64 { value: 5 }",
         list(wInt64 = "-4611686018427387904", wUint64 = "5")),
    list("vt.Wkt", "w_double { value: 1.5 } w_float { value: 0.25 } w_int32 { } w_uint32 { value: 7 }",
         list(wDouble = 1.5, wFloat = 0.25, wInt32 = 0, wUint32 = 7)),
    list("vt.Wkt", "w_string { value: 's' } w_bytes { value: '\\001\\002' } w_bool { value: false }",
         list(wString = "s", wBytes = "AQI=", wBool = FALSE)),
    list("vt.Wkt", "r_int64 { value: 1 } r_int64 { } m_int32 { key: 'a' value { value: -1 } }",
         list(rInt64 = list("1", "0"), mInt32 = list(a = -1))),
    list("vt.Wkt", "mask { paths: 'a_b' paths: 'c.d_e_f' }", list(mask = "aB,c.dEF")),
    list("vt.Wkt", "mask { }", list(mask = "")),
    list("vt.Wkt", paste("st { fields { key: 'n' value { number_value: 2 } }",
                         "fields { key: 'l' value { list_value { values { null_value: NULL_VALUE } values { bool_value: true } } } } }"),
         list(st = list(l = list(NULL, TRUE), n = 2))),  # members in key order
    list("vt.Wkt", "val { struct_value { } } lv { values { string_value: 'x' } values { number_value: 0.5 } }",
         list(val = setNames(list(), character()), lv = list("x", 0.5))),
    list("vt.Wkt", "val { null_value: NULL_VALUE } empty { }", list(val = NULL, empty = setNames(list(), character()))),
    list("vt.Wkt", "any { type_url: 'type.googleapis.com/vt.Nested' value: '\\n\\001x' }",
         list(any = list(`@type` = "type.googleapis.com/vt.Nested", name = "x"))),
    list("vt.Wkt", "any { type_url: 'x.org/y/google.protobuf.Timestamp' value: '\\010\\001' }",
         list(any = list(`@type` = "x.org/y/google.protobuf.Timestamp", value = "1970-01-01T00:00:01Z"))),
    list("vt.Scalars", "f_int64: -1 f_uint64: 18446744073709551615 f_sfixed64: 2 f_fixed64: 3 f_sint64: 4",
         list(fInt64 = "-1", fUint64 = "18446744073709551615", fSint64 = "4", fFixed64 = "3",
              fSfixed64 = "2")),
    list("vt.Scalars", "f_double: nan f_float: inf f_bytes: '\\377\\376' f_enum: GREEN f_uint32: 4294967295",
         list(fDouble = "NaN", fFloat = "Infinity", fUint32 = 4294967295, fBytes = "//4=",
              fEnum = "GREEN")),
    list("vt.Scalars", "f_string: 'caf\\303\\251 \\001\"'", list(fString = paste0("caf\u00e9", " \001\""))),
    list("vt.Maps", "i64 { key: -5 value: 6 } flags { key: true value: 'y' } u32 { key: 7 value: 0.5 }",
         list(i64 = list(`-5` = "6"), u32 = list(`7` = 0.5), flags = list(true = "y")))
  )
  for (case in cases) {
    expect_equal(to_value(case[[1]], case[[2]]), case[[3]], info = case[[2]])
  }
  cafe <- pb_to_json(pool, "vt.Scalars", json_bytes("vt.Scalars", "f_string: 'caf\\303\\251'"))
  expect_identical(Encoding(cafe), "UTF-8")
  # The top message itself may be a well-known type.
  ts <- json_bytes("google.protobuf.Timestamp", "seconds: 1")
  expect_identical(pb_to_json(pool, "google.protobuf.Timestamp", ts), "\"1970-01-01T00:00:01Z\"")
  expect_identical(pb_from_json(pool, "google.protobuf.Timestamp", "\"1970-01-01T00:00:01Z\""), ts)
  expect_identical(pb_to_json(pool, "google.protobuf.Int32Value", raw()), "0")
})

test_that("the three output options switch names, defaults and enums", {
  pool <- json_pool()
  bytes <- json_bytes("vt.Scalars", "f_int32: 1 f_enum: BLUE")
  expect_identical(pb_to_json(pool, "vt.Scalars", bytes), '{"fInt32":1,"fEnum":"BLUE"}')
  expect_identical(pb_to_json(pool, "vt.Scalars", bytes, proto_names = TRUE, enums = "integer"),
                   '{"f_int32":1,"f_enum":5}')
  all <- parse_json(pb_to_json(pool, "vt.Scalars", bytes, defaults = TRUE))
  expect_identical(names(all)[1:3], c("fDouble", "fFloat", "fInt32"))
  expect_equal(all$fInt64, "0")
  expect_null(all$optInt32)  # fields with presence stay out when unset
  expect_identical(pb_to_json(pool, "vt.Scalars", raw()), "{}")
  # Extensions stay when defaults are written, and come back.
  legacy <- json_bytes("vt2.Legacy", "id: 1 [vt2ext.tag]: 'x'")
  with_defaults <- parse_json(pb_to_json(pool, "vt2.Legacy", legacy, defaults = TRUE))
  expect_identical(with_defaults[["[vt2ext.tag]"]], "x")
  expect_identical(with_defaults$packed, list())
})

# The JSON with enum names, turned into the JSON with enum numbers.
enum_numbers <- c(RED = 0, BLUE = 5, GREEN = 2, ZERO = 0, ONE = 1, TWO = 2)
names_to_numbers <- function(json) {
  for (name in names(enum_numbers)) {
    json <- gsub(sprintf('"%s"', name), enum_numbers[[name]], json, fixed = TRUE)
  }
  json
}

test_that("enum numbers change nothing but enum values", {
  pool <- json_pool()
  cases <- list(
    list("vt.Nested", "child { scalars { f_enum: BLUE } } children { scalars { f_enum: GREEN } } scalars { }"),
    list("vt.Repeated", "r_enum: [GREEN, RED, 42, BLUE] r_msg { f_enum: BLUE } r_msg { f_enum: RED }"),
    list("vt.Maps", "colors { key: 'x' value: BLUE } colors { key: 'y' value: RED } msgs { key: 'm' value { scalars { f_enum: GREEN } } }"),
    list("vte.MoreKeys", "sf64 { key: -1 value: GREEN } sf64 { key: 3 value: BLUE }"),
    list("vt.Wkt", "any { type_url: 'type.googleapis.com/vt.Scalars' value: '\\200\\001\\005' } st { fields { key: 'n' value { null_value: NULL_VALUE } } }"),
    list("vt.Wkt", "any { type_url: 't/google.protobuf.Any' value: '\\n\\014t/vt.Scalars\\022\\003\\200\\001\\002' }"),
    list("vt2.Legacy", "id: 1 closed: TWO child { id: 2 closed: ONE } [vt2ext.more] { id: 3 closed: ZERO }")
  )
  for (case in cases) {
    bytes <- json_bytes(case[[1]], case[[2]])
    for (k in which(json_option_sets$enums == "name")) {
      o <- json_option_sets[k, ]
      named <- pb_to_json(pool, case[[1]], bytes, defaults = o$defaults, proto_names = o$proto_names)
      numbered <- pb_to_json(pool, case[[1]], bytes, defaults = o$defaults,
                             proto_names = o$proto_names, enums = "integer")
      expect_false(identical(named, numbered), info = case[[2]])
      expect_identical(numbered, names_to_numbers(named), info = paste(case[[2]], o$defaults, o$proto_names))
    }
  }
})

test_that("messages that cannot be written as JSON fail with their error name", {
  pool <- json_pool()
  any <- function(url, payload) {
    wire_bytes(13, c(wire_bytes(1, charToRaw(url)), wire_bytes(2, payload)))
  }
  scalars <- wire_bytes(14, as.raw(c(0x63, 0xff)))  # f_string "c\xff"
  nested_any <- function(n) {
    payload <- raw()
    for (i in seq_len(n)) payload <- c(wire_bytes(1, charToRaw("x/google.protobuf.Any")), wire_bytes(2, payload))
    payload
  }
  cases <- list(
    list("vt.Wkt", any("type.googleapis.com/vt.Nope", raw()), "json", "Couldn't find Any type: vt.Nope"),
    list("vt.Wkt", any("no-slash", raw()), "json", "Bad type URL: no-slash"),
    list("vt.Wkt", wire_bytes(13, raw()), "json", "Bad type URL: "),
    list("vt.Wkt", any("x/vt.Scalars", as.raw(c(0x0a, 0x05, 0x01))), "malformed", NULL),
    list("vt.Wkt", any("x/vt.Scalars", scalars), "invalid_utf8", NULL),
    list("vt.Wkt", wire_bytes(13, nested_any(120)), "max_depth", NULL),
    list("vt2.Legacy", c(wire_tag(1, 0), wire_varint(1), wire_bytes(2, as.raw(0xc0))), "invalid_utf8", NULL),
    list("vt2.Legacy", c(wire_tag(1, 0), wire_varint(1), wire_bytes(100, as.raw(0xff))), "invalid_utf8", NULL),
    list("vt2.Legacy", c(wire_tag(1, 0), wire_varint(1),
                         wire_bytes(11, c(wire_bytes(1, as.raw(0xfe)), wire_bytes(2, charToRaw("v"))))),
         "invalid_utf8", NULL),
    list("vt.Wkt", wire_bytes(1, c(wire_tag(1, 0), wire_varint(253402300800))), "json",
         "error formatting timestamp as JSON: maximum acceptable value is 9999-12-31T23:59:59Z"),
    list("vt.Wkt", wire_bytes(2, c(wire_tag(1, 0), wire_varint(1), wire_tag(2, 0), as.raw(c(rep(0xff, 9), 1)))),
         "json", "bad duration"),
    list("vt.Wkt", wire_bytes(14, wire_bytes(1, charToRaw("a_B"))), "json",
         "Underscore must be followed by a lowercase letter."),
    list("vt.Wkt", wire_bytes(16, raw()), "json", "No value set in Value proto"),
    list("vt.Wkt", as.raw(c(0x0a, 0x05)), "malformed", NULL)
  )
  for (case in cases) {
    for (enums in c("name", "integer")) {
      cnd <- condition_of(pb_to_json(pool, case[[1]], case[[2]], enums = enums))
      expect_s3_class(cnd, paste0("vantel_", case[[3]]))
      expect_identical(cnd$detail, case[[4]], info = case[[4]])
    }
  }
  expect_s3_class(condition_of(pb_to_json(pool, "vt.Nope", raw())), "vantel_unknown_type")
})

# A vt.Nested with name "x" at the given depth of children (field 2).
nested_bytes <- function(levels) {
  inner <- wire_bytes(1, charToRaw("x"))
  size <- length(inner)
  prefixes <- vector("list", levels)
  for (i in seq_len(levels)) {
    prefixes[[i]] <- c(as.raw(0x12), wire_varint(size))
    size <- size + length(prefixes[[i]])
  }
  c(unlist(rev(prefixes)), inner)
}

test_that("max_depth counts sub-messages and Any payloads", {
  pool <- json_pool()
  expect_match(pb_to_json(pool, "vt.Nested", nested_bytes(10), max_depth = 10), '"name":"x"')
  expect_s3_class(condition_of(pb_to_json(pool, "vt.Nested", nested_bytes(11), max_depth = 10)),
                  "vantel_max_depth")
  # An Any holding an Any holding a Nested: one more level for each payload.
  inner <- c(wire_bytes(1, charToRaw("x/vt.Nested")), wire_bytes(2, nested_bytes(1)))
  outer <- wire_bytes(13, c(wire_bytes(1, charToRaw("x/google.protobuf.Any")), wire_bytes(2, inner)))
  expect_match(pb_to_json(pool, "vt.Wkt", outer, max_depth = 4), "@type")
  expect_s3_class(condition_of(pb_to_json(pool, "vt.Wkt", outer, max_depth = 3)), "vantel_max_depth")
  # Deep nesting in both writers; deeper than the C stack holds is refused.
  deep <- nested_bytes(1000)
  for (enums in c("name", "integer")) {
    json <- pb_to_json(pool, "vt.Nested", deep, max_depth = 1000, enums = enums)
    expect_identical(nchar(json), 10L * 1000L + 12L)
  }
  deeper <- nested_bytes(60000)
  expect_s3_class(condition_of(pb_to_json(pool, "vt.Nested", deeper, max_depth = 65535)),
                  "vantel_max_depth")
  expect_error(pb_to_json(pool, "vt.Nested", deep, max_depth = 65536), "max_depth")
  expect_error(pb_to_json(pool, "vt.Nested", deep, enums = "number"), "enums")
})

test_that("JSON that the mapping does not allow fails with vantel_json", {
  pool <- json_pool()
  cases <- list(
    list("vt.Scalars", '{"fInt32": ""}', "Empty string is not a valid number (field: vt.Scalars.f_int32)"),
    list("vt.Scalars", '{"fInt64": ""}', "Empty string is not a valid number (field: vt.Scalars.f_int64)"),
    list("vt.Scalars", '{"fUint64": ""}', "Empty string is not a valid number (field: vt.Scalars.f_uint64)"),
    list("vt.Scalars", '{"fDouble": ""}', "Empty string is not a valid number (field: vt.Scalars.f_double)"),
    list("vt.Scalars", '{"fFloat": "1.5x"}', "Non-number characters in quoted number (field: vt.Scalars.f_float)"),
    list("vt.Scalars", '{"fDouble": "2 "}', "Non-number characters in quoted number (field: vt.Scalars.f_double)"),
    list("vt.Scalars", '{"fInt32": "12abc"}', "Non-number characters in quoted integer"),
    list("vt.Scalars", '{"fSint32": "-"}', "Non-number characters in quoted integer (field: vt.Scalars.f_sint32)"),
    list("vt.Repeated", '{"rDouble": [1, "\\u0031x"]}', "Non-number characters in quoted number (field: vt.Repeated.r_double)"),
    list("vt.Maps", '{"i32": {"": "x"}}', "Empty string is not a valid number (field: vt.Maps.I32Entry.key)"),
    list("vt.Maps", '{"u32": {"1": ""}}', "Empty string is not a valid number (field: vt.Maps.U32Entry.value)"),
    list("vt.Wkt", '{"wDouble": ""}', "Empty string is not a valid number (field: google.protobuf.DoubleValue.value)"),
    list("vt.Wkt", '{"any": {"fDouble": "", "@type": "x/vt.Scalars"}}', "Empty string is not a valid number (field: vt.Scalars.f_double)"),
    list("vt.Wkt", '{"any": {"@type": "x/google.protobuf.Int64Value", "value": ""}}', "Empty string is not a valid number (field: google.protobuf.Int64Value.value)"),
    list("vt2.Legacy", '{"id": 1, "[vt2ext.nums]": [""]}', "Empty string is not a valid number (field: vt2ext.nums)"),
    list("vt.Scalars", '{"fInt32": 1} {"fInt32": 2}', "unexpected trailing characters"),
    list("vt.Scalars", '{"fInt32": 1}\n x', "Error parsing JSON @2:2: unexpected trailing characters"),
    list("vt.Scalars", '{"nope": 1}', "No such field: nope"),
    list("vt.Scalars", '{"fEnum": "PURPLE"}', "Unknown enumerator: 'PURPLE'"),
    list("vt.Scalars", "  ", "Unexpected EOF"),
    list("vt.Scalars", '{"fInt32": 1.5}', "not integral"),
    list("vt.Wkt", '{"any": {"fDouble": "", "\\u0040type": "x/vt.Scalars"}}', "Empty string is not a valid number (field: vt.Scalars.f_double)"),
    # An empty Any or Value has no JSON form, so one cannot be read either.
    list("google.protobuf.Any", '{"@type": "x/google.protobuf.Any"}', 'Error parsing JSON @1:1: an Any that holds an Any or a Value needs its "value"'),
    list("vt.Wkt", '{"any": {"@type": "x/google.protobuf.Any", "value": {"@type": "x/google.protobuf.Any"}}}', 'needs its "value"'),
    list("vt.Wkt", '{"any": {"\\u0040type": "x/google.protobuf.Value"}}', 'needs its "value"'),
    list("vt.Scalars", "", NULL)
  )
  for (case in cases) {
    cnd <- condition_of(pb_from_json(pool, case[[1]], case[[2]]))
    expect_s3_class(cnd, "vantel_json")
    if (is.null(case[[3]])) {
      expect_identical(cnd$detail, "")
    } else {
      expect_true(grepl(case[[3]], cnd$detail, fixed = TRUE), info = paste(case[[2]], cnd$detail))
    }
  }
  # What the mapping allows in quoted numbers.
  expect_identical(pb_from_json(pool, "vt.Scalars", '{"fDouble": "1e3", "fFloat": "-Infinity", "fInt64": "-7"}'),
                   json_bytes("vt.Scalars", "f_double: 1000 f_float: -inf f_int64: -7"))
  expect_identical(pb_from_json(pool, "vt.Wkt", '{"dur": "-1.5s", "rDur": ["-0s", "0.5s"]}'),
                   json_bytes("vt.Wkt", "dur { seconds: -1 nanos: -500000000 } r_dur { } r_dur { nanos: 500000000 }"))
  expect_identical(pb_from_json(pool, "vt.Scalars", ' {"f_int32": "12", "fString": "\\u00e9"} \n'),
                   json_bytes("vt.Scalars", "f_int32: 12 f_string: '\\303\\251'"))
})

test_that("unknown members, required fields and empty objects follow the options", {
  pool <- json_pool()
  expect_s3_class(condition_of(pb_from_json(pool, "vt.Scalars", '{"nope": {"a": [1]}}')), "vantel_json")
  expect_identical(pb_from_json(pool, "vt.Scalars", '{"nope": {"a": [""]}, "fInt32": 3}',
                                ignore_unknown = TRUE),
                   json_bytes("vt.Scalars", "f_int32: 3"))
  expect_s3_class(condition_of(pb_from_json(pool, "vt2.Legacy", '{"name": "x"}')), "vantel_missing_required")
  expect_s3_class(condition_of(pb_from_json(pool, "vt2.Holder", '{"items": [{"id": 1}, {}]}')),
                  "vantel_missing_required")
  expect_identical(pb_from_json(pool, "vt2.Legacy", '{"name": "x"}', check_required = FALSE),
                   json_bytes("vt2.Legacy", "name: 'x'"))
  expect_identical(pb_from_json(pool, "vt2.Legacy", "{}", check_required = FALSE), raw())
  expect_identical(pb_from_json(pool, "vt.Scalars", "{}"), raw())
  # Maps come out in key order whatever the order of the members.
  expect_identical(pb_from_json(pool, "vt.Maps", '{"i32": {"2": "b", "-1": "a"}}'),
                   pb_from_json(pool, "vt.Maps", '{"i32": {"-1": "a", "2": "b"}}'))
  expect_s3_class(condition_of(pb_from_json(pool, "vt.Nope", "{}")), "vantel_unknown_type")
})

test_that("unquoted 64-bit integers are read exactly", {
  # Read through a double, they lost their last digits or were refused.
  pool <- json_pool()
  cases <- list(
    list('{"fInt64": 9007199254740993, "fUint64": 123456789012345678}',
         "f_int64: 9007199254740993 f_uint64: 123456789012345678"),
    list('{"fInt64": 9223372036854775807, "fSfixed64": -9223372036854775808}',
         "f_int64: 9223372036854775807 f_sfixed64: -9223372036854775808"),
    list('{"fUint64": 18446744073709551615, "fFixed64": 1.8446744073709551615e19}',
         "f_uint64: 18446744073709551615 f_fixed64: 18446744073709551615"),
    list('{"fInt64": 1.23456789012345678E+17, "fSint64": -90071992547409930e-1}',
         "f_int64: 123456789012345678 f_sint64: -9007199254740993"),
    list('{"fInt32": 1e3, "fUint32": 5.0, "fSint32": -20E-1, "fUint64": -0, "fSfixed32": 0.0e99}',
         "f_int32: 1000 f_uint32: 5 f_sint32: -2"),
    list('{"rInt64": [9007199254740993, -1], "rUint64": [18446744073709551615]}',
         "r_int64: [9007199254740993, -1] r_uint64: [18446744073709551615]", "vt.Repeated"),
    list('{"i64": {"1": 9007199254740993}}', "i64 { key: 1 value: 9007199254740993 }", "vt.Maps"),
    list('{"wInt64": 9007199254740993, "wUint64": 18446744073709551615}',
         "w_int64 { value: 9007199254740993 } w_uint64 { value: 18446744073709551615 }", "vt.Wkt")
  )
  for (case in cases) {
    type <- if (length(case) > 2) case[[3]] else "vt.Scalars"
    expect_identical(pb_from_json(pool, type, case[[1]]), json_bytes(type, case[[2]]), info = case[[1]])
  }
  refused <- list(
    list('{"fInt64": 9223372036854775808}', "out of range"),
    list('{"fInt64": -9223372036854775809}', "out of range"),
    list('{"fUint64": 18446744073709551616}', "out of range"),
    list('{"fUint64": -1}', "out of range"),
    list('{"fInt64": 1e19}', "out of range"),
    list('{"fUint64": 1e100000000}', "out of range"),
    list('{"fInt32": 2147483648}', "Integer out of range"),
    list('{"fUint32": 4294967296}', "Integer out of range"),
    list('{"fInt32": 1.5}', "not integral"),
    list('{"fInt64": 9007199254740993.5}', "not integral"),
    list('{"fInt64": 1e-1}', "not integral")
  )
  for (case in refused) {
    cnd <- condition_of(pb_from_json(pool, "vt.Scalars", case[[1]]))
    expect_s3_class(cnd, "vantel_json")
    expect_match(cnd$detail, case[[2]], fixed = TRUE, info = case[[1]])
  }
})

test_that("ignore_unknown drops enum names the enum lacks", {
  # They were read as 0: an element or entry that was not there, or a
  # proto2 field set to its first value.
  pool <- json_pool()
  cases <- list(
    list("vt.Repeated", '{"rEnum": ["GREEN", "PURPLE", "BLUE"]}', "r_enum: [GREEN, BLUE]"),
    list("vt.Scalars", '{"fEnum": "PURPLE", "optInt32": 1}', "opt_int32: 1"),
    list("vt.Maps", '{"colors": {"x": "PURPLE", "y": "BLUE"}}', "colors { key: 'y' value: BLUE }"),
    list("vt2.Legacy", '{"id": 1, "closed": "NOPE"}', "id: 1")
  )
  for (case in cases) {
    expect_s3_class(condition_of(pb_from_json(pool, case[[1]], case[[2]])), "vantel_json")
    expect_identical(pb_from_json(pool, case[[1]], case[[2]], ignore_unknown = TRUE),
                     json_bytes(case[[1]], case[[3]]), info = case[[2]])
  }
  # A closed enum's number that the enum lacks stays, as an unknown field.
  pool <- hostile_pool()
  bytes <- pb_from_json(pool, "vth.Target", '{"id": 1, "[vth.closed_exts]": ["ONE", "NOPE", 7, 0]}',
                        ignore_unknown = TRUE)
  value <- pb_decode(pool, "vth.Target", bytes, unknown = TRUE, enums = "character")
  expect_identical(value[["[vth.closed_exts]"]], c("ONE", "ZERO"))
  expect_identical(attr(value, "proto_unknown"), c(wire_tag(101, 0), wire_varint(7)))
})

test_that("the largest floats read back", {
  # Values above FLT_MAX that round to it were refused as out of range.
  pool <- json_pool()
  for (sign in c("", "-")) {
    bytes <- json_bytes("vt.Scalars", sprintf("f_float: %s3.4028234663852886e38", sign))
    expect_identical(pb_from_json(pool, "vt.Scalars", pb_to_json(pool, "vt.Scalars", bytes)), bytes)
    for (text in c("%s3.4028235e38", "%s3.40282347e+38", "\"%s3.4028235e38\"")) {
      json <- sprintf('{"fFloat": %s}', sprintf(text, sign))
      expect_identical(pb_from_json(pool, "vt.Scalars", json), bytes, info = json)
    }
    for (text in c("%s3.4028236e38", "%s3.5e38", "\"%s1e39\"")) {
      json <- sprintf('{"fFloat": %s}', sprintf(text, sign))
      expect_match(condition_of(pb_from_json(pool, "vt.Scalars", json))$detail, "Float out of range",
                   info = json)
    }
  }
})

test_that("durations above minus one second keep their sign", {
  # They could not be written, and "-0.500s" read as half a second forward.
  pool <- json_pool()
  cases <- list(
    list("dur { nanos: -500000000 }", '{"dur":"-0.500s"}'),
    list("dur { nanos: -1 } r_dur { nanos: -250000000 } r_dur { nanos: 250000000 }",
         '{"dur":"-0.000000001s","rDur":["-0.250s","0.250s"]}')
  )
  for (case in cases) {
    bytes <- json_bytes("vt.Wkt", case[[1]])
    expect_identical(pb_to_json(pool, "vt.Wkt", bytes), case[[2]])
    expect_identical(pb_from_json(pool, "vt.Wkt", case[[2]]), bytes)
  }
  expect_identical(pb_from_json(pool, "vt.Wkt", '{"dur": "-00.1s"}'),
                   json_bytes("vt.Wkt", "dur { nanos: -100000000 }"))
})

test_that("Any payloads stay within the call's memory", {
  # Each payload raised the ceiling by at least 1 MiB, and upb's encoder
  # decoded every payload again outside the budget.
  pool <- test_pool("json_any.proto")
  item <- wire_bytes(1, wire_bytes(1, charToRaw("x/vtj.Wide256")))
  many <- rep(item, 20000)
  expect_s3_class(condition_of(pb_to_json(pool, "vtj.Anys", many)), "vantel_arena_limit")
  json <- pb_to_json(pool, "vtj.Anys", many, max_memory = 1e9)
  expect_identical(nchar(json), 10L + 20000L * 26L - 1L + 2L)
  # A figure of the caller's holds the payloads too.
  expect_s3_class(condition_of(pb_to_json(pool, "vtj.Anys", rep(item, 10), max_memory = 1000)),
                  "vantel_arena_limit")
  set <- wire_bytes(1, c(wire_bytes(1, charToRaw("x/vtj.Wide256")), wire_bytes(2, as.raw(c(8, 1)))))
  expect_match(pb_to_json(pool, "vtj.Anys", rep(set, 400)), '"f001":"1"')
  expect_s3_class(condition_of(pb_to_json(pool, "vtj.Anys", rep(set, 400), max_memory = 5e5)),
                  "vantel_arena_limit")
  expect_identical(pb_from_json(pool, "vtj.Anys", pb_to_json(pool, "vtj.Anys", rep(item, 10))),
                   rep(item, 10))
  # Payloads are written from the walk's decode, which knows extensions.
  pool <- json_pool()
  payload <- json_bytes("vt2.Legacy", "id: 1 [vt2ext.tag]: 'x'")
  bytes <- wire_bytes(13, c(wire_bytes(1, charToRaw("x/vt2.Legacy")), wire_bytes(2, payload)))
  json <- pb_to_json(pool, "vt.Wkt", bytes)
  expect_identical(json, '{"any":{"@type":"x/vt2.Legacy","id":1,"[vt2ext.tag]":"x"}}')
  expect_identical(pb_from_json(pool, "vt.Wkt", json), bytes)
})

test_that("JSON text comes from a string, a path or a connection, checked as UTF-8", {
  pool <- json_pool()
  expected <- json_bytes("vt.Scalars", "f_string: 'caf\\303\\251'")
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw('{"fString": "caf\u00e9"}')), path)
  expect_identical(pb_from_json(pool, "vt.Scalars", path), expected)
  expect_identical(pb_from_json(pool, "vt.Scalars", file(path)), expected)
  expect_identical(pb_from_json(pool, "vt.Scalars", c("{", '"fString": "caf\u00e9"}')), expected)
  latin1 <- '{"fString": "caf\xe9"}'
  Encoding(latin1) <- "latin1"
  expect_identical(pb_from_json(pool, "vt.Scalars", latin1), expected)

  bytes_marked <- '{"fString": "caf\xe9"}'
  Encoding(bytes_marked) <- "bytes"
  invalid <- '{"fString": "caf\xe9"}'
  Encoding(invalid) <- "UTF-8"
  expect_identical(condition_of(pb_from_json(pool, "vt.Scalars", bytes_marked))$detail,
                   "the JSON text is marked as bytes, not text")
  expect_identical(condition_of(pb_from_json(pool, "vt.Scalars", invalid))$detail,
                   "the JSON text is not valid UTF-8")
  writeBin(as.raw(c(0x7b, 0x00, 0x7d)), path)
  expect_s3_class(condition_of(pb_from_json(pool, "vt.Scalars", path)), "vantel_json")
  expect_error(pb_from_json(pool, "vt.Scalars", 1), "json")
})

test_that("the same bytes give the same answer from a path or a connection", {
  # Lines read from a connection stopped at a NUL, so text after it was
  # never seen.
  pool <- json_pool()
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  cases <- list(
    list(c(charToRaw('{"fInt32": 1}'), as.raw(0), charToRaw(" garbage")), "vantel_json"),
    list(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw('{"fInt32": 1}\n')), NULL),
    list(charToRaw('{"fInt32": 1}\r\n\r\n{"fInt32": 2}'), "vantel_json"),
    list(raw(), "vantel_json")
  )
  for (case in cases) {
    writeBin(case[[1]], path)
    for (source in list(path, file(path), gzfile(path))) {
      answer <- tryCatch(pb_from_json(pool, "vt.Scalars", source), vantel_error = function(e) e)
      if (is.null(case[[2]])) {
        expect_identical(answer, json_bytes("vt.Scalars", "f_int32: 1"))
      } else {
        expect_s3_class(answer, case[[2]])
      }
    }
    # A connection already open, in binary or in text mode.
    for (mode in c("rb", "r")) {
      con <- file(path, mode)
      answer <- tryCatch(pb_from_json(pool, "vt.Scalars", con), vantel_error = function(e) e)
      close(con)
      if (is.null(case[[2]])) expect_true(is.raw(answer)) else expect_s3_class(answer, case[[2]])
    }
  }
})

test_that("a string that names a missing file says so", {
  # It was read as JSON and failed with a syntax error.
  pool <- json_pool()
  for (path in c("no-such-file.json", "data/x.JSON", "dir/file", "C:\\data\\x", tempdir())) {
    cnd <- condition_of(pb_from_json(pool, "vt.Scalars", path))
    expect_s3_class(cnd, "vantel_file_not_found")
    expect_identical(cnd$path, path)
  }
  # Text that is JSON is never taken for a path.
  cases <- list(
    list("google.protobuf.Int32Value", "5", "value: 5"),
    list("google.protobuf.Value", "true", "bool_value: true"),
    list("google.protobuf.Value", "null", "null_value: NULL_VALUE"),
    list("google.protobuf.StringValue", '"a/b.json"', "value: 'a/b.json'"),
    list("google.protobuf.Value", ' ["x/y"]', "list_value { values { string_value: 'x/y' } }")
  )
  for (case in cases) {
    expect_identical(pb_from_json(pool, case[[1]], case[[2]]), json_bytes(case[[1]], case[[3]]))
  }
})

test_that("the memory ceiling holds for JSON input", {
  pool <- json_pool()
  # Each "{}" here makes a Value, a Struct and its map: more than the
  # ceiling allows for three bytes of text, and refused without a crash.
  many <- paste0("[", paste(rep("{}", 100000), collapse = ","), "]")
  expect_s3_class(condition_of(pb_from_json(pool, "google.protobuf.ListValue", many)),
                  "vantel_arena_limit")
  few <- paste0("[", paste(rep("{}", 10), collapse = ","), "]")
  expect_identical(pb_to_json(pool, "google.protobuf.ListValue",
                              pb_from_json(pool, "google.protobuf.ListValue", few)),
                   few)
})

test_that("a pool whose well-known type names hold other fields is refused", {
  pool <- pb_pool(fixture_desc("fake_wkt.proto"))
  bytes <- wire_bytes(3, charToRaw("noon"))
  for (type in c("google.protobuf.Timestamp", "google.protobuf.Holder")) {
    expect_match(condition_of(pb_to_json(pool, type, bytes))$detail,
                 "does not have the fields of the well-known type")
  }
  expect_s3_class(condition_of(pb_from_json(pool, "google.protobuf.Timestamp", '"noon"')),
                  "vantel_json")
})

# Found by fuzzing (tests/fuzz, target "json").

test_that("negative whole-second durations are written as JSON", {
  pool <- json_pool()
  for (case in list(list("seconds: -5", "-5s"), list("seconds: -31599999999", "-31599999999s"),
                    list("seconds: -1 nanos: -500000000", "-1.500s"))) {
    bytes <- json_bytes("vt.Wkt", sprintf("dur { %s }", case[[1]]))
    json <- pb_to_json(pool, "vt.Wkt", bytes)
    expect_identical(parse_json(json)$dur, case[[2]])
    expect_identical(pb_from_json(pool, "vt.Wkt", json), bytes)
  }
  # Nanos of the other sign than the seconds' are still refused.
  cnd <- condition_of(pb_to_json(pool, "vt.Wkt", json_bytes("vt.Wkt", "dur { seconds: -1 nanos: 5 }")))
  expect_identical(cnd$detail, "bad duration")
})

test_that("values that JSON cannot carry are refused rather than changed", {
  pool <- json_pool()
  cases <- list(
    # Written as the strings "NaN" and "Infinity", they read back as strings.
    list("st { fields { key: 'a' value { number_value: nan } } }", "must be finite"),
    list("val { number_value: -inf }", "must be finite"),
    # Paths are written as they are: these broke the string or split the path.
    list("mask { paths: 'a\"b' }", "may not have a quote"),
    list("mask { paths: 'a\\nb' }", "may not have a quote"),
    list("mask { paths: 'a,b' }", "may not have a quote"),
    list("mask { paths: 'a' paths: '' }", "may not be empty")
  )
  for (case in cases) {
    cnd <- condition_of(pb_to_json(pool, "vt.Wkt", json_bytes("vt.Wkt", case[[1]])))
    expect_s3_class(cnd, "vantel_json")
    expect_true(grepl(case[[2]], cnd$detail, fixed = TRUE), info = case[[1]])
  }
  # A repeated closed-enum extension whose every number went to the unknown
  # fields is absent, not "[]".
  pool <- hostile_pool()
  bytes <- c(wire_tag(1, 0), wire_varint(3), wire_tag(101, 0), wire_varint(9))
  expect_identical(pb_to_json(pool, "vth.Target", bytes), '{"id":3}')
  expect_identical(pb_to_json(pool, "vth.Target", bytes, defaults = TRUE), '{"id":3}')
})

test_that("timestamps whose digits are out of range are not JSON", {
  pool <- json_pool()
  for (json in c('{"ts": "9999-12-32T31:59:99Z"}', '{"ts": "2023-02-29T00:00:00Z"}',
                 '{"ts": "2024-01-01T24:00:00Z"}', '{"ts": "2024-01-01T00:00:60Z"}',
                 '{"rTs": ["2024-13-01T00:00:00Z"]}', '{"ts": "2024-01-01T00:00:00+24:00"}',
                 '{"ts": "9999-12-31T23:00:00-05:00"}')) {
    expect_s3_class(condition_of(pb_from_json(pool, "vt.Wkt", json)), "vantel_json")
  }
  expect_identical(pb_from_json(pool, "vt.Wkt", '{"ts": "2024-02-29T23:59:59.5+05:30"}'),
                   json_bytes("vt.Wkt", "ts { seconds: 1709231399 nanos: 500000000 }"))
  expect_identical(pb_from_json(pool, "vt.Wkt", '{"ts": "9999-12-31T23:59:59Z"}'),
                   json_bytes("vt.Wkt", "ts { seconds: 253402300799 }"))
})

test_that("non-ASCII text in a bytes value is corrupt base64", {
  # upb looked each byte up in a 256-entry table as a negative index.
  pool <- json_pool()
  for (json in c('{"wBytes": "\\u00e9&s"}', '{"wBytes": "ab\u00e9"}', '{"fBytes": "\u00ff\u00ff\u00ff\u00ff"}')) {
    type <- if (grepl("wBytes", json)) "vt.Wkt" else "vt.Scalars"
    expect_s3_class(condition_of(pb_from_json(pool, type, json)), "vantel_json")
  }
})

test_that("a number in hexadecimal is not JSON", {
  pool <- json_pool()
  for (json in c('{"fDouble": 0x10}', '{"fInt32": 0x1p3}', '{"fInt32": 0}')) {
    cnd <- condition_of(pb_from_json(pool, "vt.Scalars", json))
    if (json == '{"fInt32": 0}') expect_null(cnd) else expect_s3_class(cnd, "vantel_json")
  }
  expect_s3_class(condition_of(pb_from_json(pool, "google.protobuf.Value", "0xe")), "vantel_json")
})

# ---- many messages: JSON Lines and arrays ------------------------------------------

test_that("JSON Lines both ways: a data frame of every field type written and read back is itself", {
  pool <- json_pool()
  types <- unique(vapply(json_messages, `[[`, "", 1))
  for (type in types) {
    texts <- Filter(function(case) case[[1]] == type, json_messages)
    # Years 1 and 9999 are beyond nanotime, and their nanoseconds beyond
    # POSIXct: no data frame holds them exactly.
    texts <- lapply(texts, function(case) {
      sub("r_ts { seconds: -62135596800 } r_ts { seconds: 253402300799 nanos: 500000000 }",
          "r_ts { seconds: -1 nanos: 5 }", case[[2]], fixed = TRUE)
    })
    raws <- lapply(texts, function(text) json_bytes(type, text))
    # The exact options: every value read is the value written.
    df <- pb_decode_df(pool, type, raws, int64 = "character", enums = "integer",
                       times = "nanotime")
    # One JSON text per message, as pb_to_json() writes each alone.
    expected <- vapply(raws, function(raw) pb_to_json(pool, type, raw), "")
    expect_identical(pb_to_json(pool, type, raws), expected, info = type)
    expect_identical(pb_to_json(pool, type, df), expected, info = type)
    for (ext in c(".jsonl", ".jsonl.gz")) {
      path <- temp_path(ext)
      pb_write_json(pool, type, df, path)
      expect_identical(pb_read_json(pool, type, path, int64 = "character", enums = "integer",
                                    times = "nanotime"), df, info = paste(type, ext))
    }
    lines <- readLines(path)
    expect_identical(lines, enc2native(expected), info = type)
    array <- charToRaw(paste0("[\n", paste(expected, collapse = ",\n"), "\n]\n"))
    expect_identical(pb_read_json(pool, type, array, int64 = "character", enums = "integer",
                                  times = "nanotime"), df, info = type)
  }
  # A message that fails is named by its place in the list.
  cnd <- condition_of(pb_to_json(pool, "vt.Nested", list(json_bytes("vt.Nested", "name: 'a'"),
                                                          as.raw(c(0x0a, 0x05)))))
  expect_s3_class(cnd, "vantel_malformed")
  expect_identical(cnd$index, 2)
  expect_identical(pb_to_json(pool, "vt.Nested", list()), character())
  # No messages: an empty file, and the frame of no rows with every column.
  path <- temp_path(".jsonl")
  pb_write_json(pool, "vt.Nested", list(), path)
  expect_identical(file.size(path), 0)
  expect_identical(pb_read_json(pool, "vt.Nested", path),
                   pb_decode_df(pool, "vt.Nested", list()))
  expect_identical(pb_read_json(pool, "vt.Nested", charToRaw(" [ ] ")),
                   pb_decode_df(pool, "vt.Nested", list()))
  # append adds lines.
  pb_write_json(pool, "vt.Nested", list(json_bytes("vt.Nested", "name: 'a'")), path)
  pb_write_json(pool, "vt.Nested", list(json_bytes("vt.Nested", "name: 'b'")), path, append = TRUE)
  expect_identical(pb_read_json(pool, "vt.Nested", path)$name, c("a", "b"))
})

test_that("JSON Lines: blank lines, CRLF, a byte order mark, n_max and fields", {
  pool <- json_pool()
  text <- paste0("\xef\xbb\xbf", '{"name": "a"}\r\n', "\r\n", "   \n",
                 '  {"name": "b", "child": {"name": "c"}}  \n', '{"name":"d"}')
  df <- pb_read_json(pool, "vt.Nested", charToRaw(text))
  expect_identical(df$name, c("a", "b", "d"))
  expect_identical(df$child[[2]]$name, "c")
  expect_null(df$child[[3]])
  expect_identical(pb_read_json(pool, "vt.Nested", charToRaw(text), n_max = 2)$name, c("a", "b"))
  expect_identical(names(pb_read_json(pool, "vt.Nested", charToRaw(text), fields = "name")), "name")
  expect_error(pb_read_json(pool, "vt.Nested", charToRaw(text), fields = "nope"),
               class = "vantel_unknown_field")
  # From a connection, as from a file.
  con <- rawConnection(charToRaw(text))
  expect_identical(pb_read_json(pool, "vt.Nested", con), df)
  close(con)
})

test_that("a line that fails stops the read naming it, or is skipped into the problems", {
  pool <- json_pool()
  lines <- c('{"name": "a"}',
             '{"name": "b", "nope": 1}',         # line 2: no such field
             'not json',                          # line 3
             '{"name": "\xff"}',                  # line 4: not UTF-8
             '{"name": "nul\\u0000"}',            # line 5: R strings hold no NUL
             '{"name": "f", "scalars": {"fInt32": "x"}}',  # line 6: not a number
             '{"name": "g"}')
  text <- charToRaw(paste(lines, collapse = "\n"))
  offsets <- cumsum(c(0, nchar(lines, type = "bytes") + 1))[1:7]
  cnd <- tryCatch(pb_read_json(pool, "vt.Nested", text), vantel_error = function(e) e)
  expect_s3_class(cnd, "vantel_json")
  expect_identical(c(cnd$index, cnd$offset), c(2, offsets[[2]]))
  expect_match(conditionMessage(cnd), "line 2 (at byte 14)", fixed = TRUE)

  expect_warning(df <- pb_read_json(pool, "vt.Nested", text, on_error = "skip"),
                 "Skipped 5 lines that failed to decode", class = "vantel_skipped")
  expect_identical(df$name, c("a", "g"))
  problems <- pb_problems(df)
  expect_identical(problems$row, c(2, 3, 4, 5, 6))
  expect_identical(problems$offset, offsets[2:6])
  expect_identical(problems$error, c("json", "json", "invalid_utf8", "nul_in_string", "json"))
  expect_identical(problems$field, c(NA, NA, NA, "vt.Nested.name", NA))
  expect_match(problems$message[[5]], "Non-number characters")
  # A value R cannot hold stops the read at its line too, found as the
  # frame is built.
  cnd <- tryCatch(pb_read_json(pool, "vt.Nested", charToRaw(paste(lines[c(1, 7, 5)], collapse = "\n"))),
                  vantel_error = function(e) e)
  expect_s3_class(cnd, "vantel_nul_in_string")
  expect_identical(c(cnd$index, cnd$offset, cnd$field), c(3, 28, "vt.Nested.name"))
  # ... and "skip" finds it at any depth: repeated, nested, a map's key.
  nested <- c('{"children": [{"name": "x"}, {"child": {"name": "\\u0000"}}]}', '{"name": "ok"}')
  expect_warning(df <- pb_read_json(pool, "vt.Nested", charToRaw(paste(nested, collapse = "\n")),
                                    on_error = "skip"), class = "vantel_skipped")
  expect_identical(df$name, "ok")
  expect_identical(pb_problems(df)$field, "vt.Nested.name")
  expect_warning(df <- pb_read_json(pool, "vt.Maps", charToRaw('{"colors": {"a\\u0000": "RED"}}'),
                                    on_error = "skip"), class = "vantel_skipped")
  expect_identical(pb_problems(df)$field, "vt.Maps.colors")
  # ignore_unknown takes line 2.
  expect_identical(suppressWarnings(pb_read_json(pool, "vt.Nested", text, on_error = "skip",
                                                 ignore_unknown = TRUE))$name, c("a", "b", "g"))
  # Nothing skipped: no attribute, and pb_problems() gives the empty record.
  clean <- pb_read_json(pool, "vt.Nested", charToRaw(lines[[1]]), on_error = "skip")
  expect_null(attr(clean, "problems"))
  expect_identical(names(pb_problems(clean)), c("row", "offset", "error", "field", "message"))
  expect_identical(nrow(pb_problems(clean)), 0L)
  # An array that is not closed: the elements before the fault cannot be
  # told from the rest, so even "skip" stops there.
  expect_error(pb_read_json(pool, "vt.Nested", charToRaw('[{"name": "a"} {"name": "b"}]'),
                            on_error = "skip"),
               "element 1", class = "vantel_json")
  expect_error(pb_read_json(pool, "vt.Nested", charToRaw('[{"name": "a"}, 5]')),
               "element 2", class = "vantel_json")
})

test_that("JSON Lines keep to the memory ceiling and the nesting limit", {
  pool <- json_pool()
  text <- charToRaw(paste(rep('{"name": "a", "child": {"child": {"name": "c"}}}', 50),
                          collapse = "\n"))
  expect_error(pb_read_json(pool, "vt.Nested", text, max_memory = 2048),
               class = "vantel_arena_limit")
  expect_identical(nrow(suppressWarnings(
    pb_read_json(pool, "vt.Nested", text, max_depth = 1, on_error = "skip"))), 0L)
  cnd <- tryCatch(pb_read_json(pool, "vt.Nested", text, max_depth = 1),
                  vantel_error = function(e) e)
  expect_s3_class(cnd, "vantel_max_depth")
  expect_identical(cnd$index, 1)
  expect_identical(nrow(pb_read_json(pool, "vt.Nested", text, max_depth = 2)), 50L)
  # Nesting past the parser's own limit fails its line, not the session.
  deep <- paste0(strrep('{"child":', 200), "{}", strrep("}", 200))
  expect_error(pb_read_json(pool, "vt.Nested", charToRaw(deep)), class = "vantel_json")
})

test_that("pb_from_json(as = \"r\") gives the value pb_decode() gives, with its options", {
  pool <- json_pool()
  for (case in json_messages) {
    bytes <- json_bytes(case[[1]], case[[2]])
    json <- pb_to_json(pool, case[[1]], bytes)
    raw <- pb_from_json(pool, case[[1]], json)
    # The same warnings come of both.
    expect_identical(suppressWarnings(pb_from_json(pool, case[[1]], json, as = "r")),
                     suppressWarnings(pb_decode(pool, case[[1]], raw)), info = case[[2]])
    expect_identical(suppressWarnings(pb_from_json(pool, case[[1]], json, as = "r",
                                                   int64 = "character", enums = "integer",
                                                   defaults = TRUE, times = "nanotime")),
                     suppressWarnings(pb_decode(pool, case[[1]], raw, int64 = "character",
                                                enums = "integer", defaults = TRUE,
                                                times = "nanotime")), info = case[[2]])
  }
  expect_error(pb_from_json(pool, "vt.Nested", "{}", int64 = "double"), class = "vantel_argument")
  expect_error(pb_from_json(pool, "vt.Nested", "{}", as = "list"), class = "vantel_argument")
})

test_that("pb_to_json() writes map entries in key order, as pb_decode() and pb_from_json() order them", {
  pool <- json_pool()
  text <- paste(
    "i32 { key: 10 value: 'a' } i32 { key: -1 value: 'b' } i32 { key: 9 value: 'c' }",
    "i64 { key: 5 value: 0 } i64 { key: -9223372036854775808 value: 0 } i64 { key: -3 value: 0 }",
    "u32 { key: 4294967295 value: 0 } u32 { key: 2 value: 0 }",
    "u64 { key: 18446744073709551615 value: true } u64 { key: 10 value: true } u64 { key: 9 value: true }",
    "flags { key: true value: 't' } flags { key: false value: 'f' }",
    "colors { key: '\\303\\251' value: RED } colors { key: 'b' value: RED } colors { key: 'B' value: RED }",
    "colors { key: 'a' value: RED } colors { key: '' value: RED } colors { key: 'aa' value: RED }")
  bytes <- json_bytes("vt.Maps", text)
  expected <- list(i32 = c("-1", "9", "10"),
                   i64 = c("-9223372036854775808", "-3", "5"),
                   u32 = c("2", "4294967295"),
                   u64 = c("9", "10", "18446744073709551615"),
                   flags = c("false", "true"),
                   colors = c("", "B", "a", "aa", "b", "\u00e9"))
  for (enums in c("name", "integer")) {
    json <- pb_to_json(pool, "vt.Maps", bytes, enums = enums)
    keys <- lapply(parse_json(json), names)
    expect_identical(keys[names(expected)], expected)
    # The order pb_decode() gives the names, and the same text again from
    # the message that pb_from_json() makes of it.
    value <- pb_decode(pool, "vt.Maps", bytes, int64 = "character")
    expect_identical(lapply(value[names(expected)], names), expected)
    again <- pb_from_json(pool, "vt.Maps", json)
    expect_identical(pb_to_json(pool, "vt.Maps", again, enums = enums), json)
  }
  # A Struct's members, at any depth.
  st <- json_bytes("vt.Wkt", paste(
    "st { fields { key: 'z' value { number_value: 1 } } fields { key: 'a' value { struct_value {",
    "fields { key: 'y' value { bool_value: true } } fields { key: 'b' value { null_value: NULL_VALUE } } } } } }"))
  expect_identical(pb_to_json(pool, "vt.Wkt", st), '{"st":{"a":{"b":null,"y":true},"z":1}}')
})

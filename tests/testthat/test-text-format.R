# Protobuf text format both ways: the printer against protoc --decode, the
# parser's syntax against protoc --encode, failures with their line and
# column, and the memory and depth limits of both.

text_pool <- function() test_pool_cached()

# protoc's own printing of message bytes.
protoc_decode <- function(type, bytes, desc = fixture_desc()) {
  input <- tempfile()
  on.exit(unlink(input))
  writeBin(bytes, input)
  out <- system2(protoc_path(), shQuote(c(paste0("--descriptor_set_in=", desc),
                                          paste0("--decode=", type))),
                 stdin = input, stdout = TRUE)
  if (length(out)) paste0(paste(out, collapse = "\n"), "\n") else ""
}

# The message bytes as R values, for comparing bytes whose map entries may
# come in another order.
same_message <- function(pool, type, a, b) {
  read <- function(x) {
    pb_decode(pool, type, x, int64 = "character", int32 = "double", enums = "integer",
              unknown = TRUE)
  }
  expect_identical(read(a), read(b))
}

# Messages that hold every kind of field. protoc prints them as vantel
# does, except for strings beyond ASCII (protoc escapes them; vantel keeps
# UTF-8 as C++'s DebugString does) and an Any (vantel expands it).
text_cases <- list(
  list("vt.Scalars", paste(
    "f_double: -2.5 f_float: 0.1 f_int32: -2147483648 f_int64: -9223372036854775808",
    "f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -3 f_sint64: -9007199254740993",
    "f_fixed32: 7 f_fixed64: 9007199254740993 f_sfixed32: -8 f_sfixed64: -9",
    "f_bool: true f_string: '\"q\" \\\\ \\n \\001 \\177' f_bytes: '\\000\\001\\377' f_enum: BLUE",
    "opt_int32: 0 opt_string: ''")),
  list("vt.Scalars", "f_double: nan f_float: -inf f_enum: 7 opt_string: 'x'"),
  list("vt.Scalars", "f_double: 1e+300 f_float: 3.40282347e+38 f_int64: 1"),
  list("vt.Repeated", paste(
    "r_double: [1.5, -0.0, inf, 0.1, 1e-320] r_float: [2, 1e-45, 0.3] r_int32: [1, -1]",
    "r_uint64: [1, 2] r_bool: [true, false] r_string: ['a', '', 'b'] r_bytes: ['x', '']",
    "r_enum: [GREEN, RED, 42] r_msg { f_int32: 1 f_enum: GREEN } r_msg { }")),
  list("vt.Nested", "name: 'a' child { child { name: 'c' children { } } } children { scalars { f_bool: true } }"),
  list("vt.Maps", paste(
    "i32 { key: -1 value: 'm' } i32 { key: 10 value: 't' } i32 { key: 9 value: '' }",
    "i64 { key: -4 value: 4 } u32 { key: 4294967295 value: 0.5 } u64 { key: 1 value: true }",
    "flags { key: true value: 'y' } flags { key: false value: 'n' } msgs { key: 'b' value { name: 'B' } }",
    "msgs { key: 'a' value { } } colors { key: 'x' value: BLUE } signed { key: -2 value: -2 }")),
  list("vt.Oneofs", "c { name: 'in oneof' } opt2: 0"),
  list("vt.Wkt", paste(
    "ts { seconds: 1733011200 nanos: 250000000 } w_int32 { } mask { paths: 'a' paths: 'b' }",
    "st { fields { key: 'n' value { number_value: 2 } } } empty { } m_int32 { key: 'a' value { value: -1 } }")),
  list("vt2.Legacy", paste(
    "id: 1 name: 'l' data: '\\002' closed: TWO with_default: 42 packed: [1, 2] names: ['p', 'q']",
    "Grp { x: 5 } child { id: 2 closed: ZERO [vt2ext.tag]: 'inner' } labels { key: 'a' value: 'b' }",
    "[vt2ext.tag]: 'outer' [vt2ext.more] { id: 3 } [vt2ext.nums]: [7, 8]")),
  list("vt.Scalars", "")
)

test_that("messages print as protoc --decode prints them, and read back", {
  pool <- text_pool()
  for (case in text_cases) {
    type <- case[[1]]
    bytes <- pb_text(type, case[[2]])
    text <- pb_to_text(pool, type, bytes)
    expect_identical(text, protoc_decode(type, bytes), label = case[[2]])
    back <- pb_from_text(pool, type, text)
    same_message(pool, type, back, bytes)
    # One line holds the same fields.
    same_message(pool, type, pb_from_text(pool, type, pb_to_text(pool, type, bytes, single_line = TRUE)),
                 bytes)
  }
})

test_that("the printer's own forms: one line, UTF-8, Any, lists of messages", {
  pool <- text_pool()
  bytes <- pb_text("vt.Nested", "name: 'caf\\303\\251' child { name: 'x' } scalars { f_bytes: '\\303\\251' }")
  expect_identical(pb_to_text(pool, "vt.Nested", bytes),
                   "name: \"café\"\nchild {\n  name: \"x\"\n}\nscalars {\n  f_bytes: \"\\303\\251\"\n}\n")
  expect_identical(pb_to_text(pool, "vt.Nested", bytes, single_line = TRUE),
                   "name: \"café\" child { name: \"x\" } scalars { f_bytes: \"\\303\\251\" }")
  expect_identical(Encoding(pb_to_text(pool, "vt.Nested", bytes)), "UTF-8")

  # An Any whose type the pool knows is expanded; others stay as fields.
  any <- pb_text("vt.Wkt", "any { type_url: 'type.googleapis.com/vt.Scalars' value: '\\030\\003' }")
  expect_identical(pb_to_text(pool, "vt.Wkt", any),
                   "any {\n  [type.googleapis.com/vt.Scalars] {\n    f_int32: 3\n  }\n}\n")
  same_message(pool, "vt.Wkt", pb_from_text(pool, "vt.Wkt", pb_to_text(pool, "vt.Wkt", any)), any)
  for (url in c("type.googleapis.com/vt.Missing", "no-slash", "a b/vt.Scalars")) {
    other <- pb_text("vt.Wkt", sprintf("any { type_url: '%s' value: '\\030\\003' }", url))
    expect_match(pb_to_text(pool, "vt.Wkt", other), "type_url: ", fixed = TRUE)
  }
  no_url <- pb_text("vt.Wkt", "any { value: '\\030\\003' }")
  expect_identical(pb_to_text(pool, "vt.Wkt", no_url), "any {\n  value: \"\\030\\003\"\n}\n")

  texts <- pb_to_text(pool, "vt.Oneofs", list(a = pb_text("vt.Oneofs", "a: 1"), b = raw()))
  expect_identical(texts, c(a = "a: 1\n", b = ""))
})

test_that("unknown fields print by number, or not at all", {
  pool <- text_pool()
  unknown <- c(wire_tag(100, 0), wire_varint(300),
               wire_tag(101, 5), as.raw(c(1, 0, 0, 0)),
               wire_tag(102, 1), as.raw(c(2, 0, 0, 0, 0, 0, 0, 0)),
               wire_bytes(103, charToRaw("hi\n")),
               wire_bytes(104, c(wire_tag(1, 0), wire_varint(7))),
               wire_tag(105, 3), wire_tag(1, 0), wire_varint(8), wire_tag(105, 4))
  bytes <- c(pb_text("vt.Oneofs", "a: 1"), unknown)
  expect_identical(pb_to_text(pool, "vt.Oneofs", bytes), paste0(
    "a: 1\n100: 300\n101: 0x00000001\n102: 0x0000000000000002\n103: \"hi\\n\"\n",
    "104 {\n  1: 7\n}\n105 {\n  1: 8\n}\n"))
  expect_identical(pb_to_text(pool, "vt.Oneofs", bytes, unknown = FALSE), "a: 1\n")
  expect_identical(pb_to_text(pool, "vt.Oneofs", bytes), protoc_decode("vt.Oneofs", bytes))
})

test_that("the printer refuses what pb_decode() refuses", {
  pool <- text_pool()
  bad_utf8 <- wire_bytes(2, as.raw(c(0x61, 0xc0)))  # vt2.Legacy.name, a proto2 string
  expect_error(pb_to_text(pool, "vt2.Legacy", bad_utf8), class = "vantel_invalid_utf8",
               regexp = "Can't write `vt2.Legacy` as text format: a string holds bytes that are not valid UTF-8.",
               fixed = TRUE)
  expect_error(pb_to_text(pool, "vt.Oneofs", as.raw(c(0x0a, 0x05))), class = "vantel_malformed")
  expect_error(pb_to_text(pool, "vt.Nope", raw()), class = "vantel_unknown_type")
  expect_error(pb_to_text(pool, "vt.Oneofs", list(raw(), "x")), class = "vantel_argument")
})

test_that("every form of the text format reads as its plain form", {
  pool <- text_pool()
  forms <- list(
    # type, text, the same in protoc's plain form
    c("vt.Nested", "# a comment\nname: 'a' # another\n", "name: 'a'"),
    c("vt.Nested", "child < name: 'x' >, children: { }; children [{name: 'y'}, <>]",
      "child { name: 'x' } children { } children { name: 'y' } children { }"),
    c("vt.Repeated", "r_int32: [] r_int32: [1, 2,3] r_int32: 4 r_enum: [BLUE, 2]",
      "r_int32: 1 r_int32: 2 r_int32: 3 r_int32: 4 r_enum: BLUE r_enum: GREEN"),
    c("vt.Scalars", "f_string: 'a' \"b\"\n 'c'", "f_string: 'abc'"),
    c("vt.Scalars", "f_string: '\\a\\b\\f\\n\\r\\t\\v\\?\\\\\\'\\\"'",
      "f_string: '\\007\\010\\014\\012\\015\\011\\013?\\\\\\'\"'"),
    c("vt.Scalars", "f_string: '\\101\\x42\\u00e9\\U0001F600'",
      "f_string: 'AB\\303\\251\\360\\237\\230\\200'"),
    c("vt.Scalars", "f_bytes: '\\xe1\\x8\\341\\0'", "f_bytes: '\\341\\010\\341\\000'"),
    c("vt.Scalars", "f_int32: 0x7fffffff f_int64: -0x10 f_uint32: 017 f_sint32: - 5 f_float: 1.5f",
      "f_int32: 2147483647 f_int64: -16 f_uint32: 15 f_sint32: -5 f_float: 1.5"),
    c("vt.Scalars", "f_double: -Infinity f_float: .5e1 f_bool: t", "f_double: -inf f_float: 5 f_bool: true"),
    c("vt.Scalars", "f_float: 3.4028235e+39 f_double: 18446744073709551616 f_bool: 1",
      "f_float: inf f_double: 1.8446744073709552e+19 f_bool: true"),
    c("vt.Scalars", "f_float: 3.4028235e+38", "f_float: 3.40282347e+38"),
    c("vt2.Legacy", "id: 1 grp { x: 1 } [ vt2ext.nums ]: [1] [vt2ext.more] < id: 2 >",
      "id: 1 Grp { x: 1 } [vt2ext.nums]: 1 [vt2ext.more] { id: 2 }"),
    c("vt.Maps", "msgs { key: 'k' value { name: 'a' } } msgs { key: 'k' value { } } msgs { key: 'e' }",
      "msgs { key: 'k' value { } } msgs { key: 'e' value { } }"),
    c("vt2.Legacy", "id: 1 labels { value: 'v' } labels < key: 'k' >",
      "id: 1 labels { key: '' value: 'v' } labels { key: 'k' value: '' }"),
    c("vt.Wkt", "any { [type.googleapis.com/vt.Scalars]: { f_int32: 3 } }",
      "any { type_url: 'type.googleapis.com/vt.Scalars' value: '\\030\\003' }"),
    c("vt.Oneofs", "", "")
  )
  for (form in forms) {
    same_message(pool, form[[1]], pb_from_text(pool, form[[1]], form[[2]]),
                 pb_text(form[[1]], form[[3]]))
  }
  # Lines, and a connection, are one text.
  expect_identical(pb_from_text(pool, "vt.Nested", c("name: 'a'", "child {}")),
                   pb_text("vt.Nested", "name: 'a' child {}"))
  path <- tempfile()
  writeLines("name: 'caf\u00e9'", path, useBytes = TRUE)
  expect_identical(pb_from_text(pool, "vt.Nested", file(path)),
                   pb_text("vt.Nested", "name: 'caf\\303\\251'"))
})

test_that("a text that is not a message fails with its line and column", {
  pool <- text_pool()
  cases <- list(
    # type, text, line, column, detail
    list("vt.Nested", "name: 'a'\n  nme: 'b'", 2, 3, "has no field named 'nme'"),
    list("vt.Nested", "name: 'a' name: 'b'", 1, 11, "given more than once"),
    list("vt.Nested", "child {} child {}", 1, 10, "given more than once"),
    list("vt.Oneofs", "a: 1 b: 'x'", 1, 6, "the oneof choice already holds a"),
    list("vt.Scalars", "f_int32: 2147483648", 1, 10, "out of range"),
    list("vt.Scalars", "f_int32: -2147483649", 1, 10, "out of range"),
    list("vt.Scalars", "f_uint32: -1", 1, 11, "out of range"),
    list("vt.Scalars", "f_uint64: 18446744073709551616", 1, 11, "out of range"),
    list("vt.Scalars", "f_int32: 1.5", 1, 10, "expected an integer"),
    list("vt.Scalars", "f_int32: 09", 1, 10, "not an octal number"),
    list("vt.Scalars", "f_int32: 12abc", 1, 10, "runs into other characters"),
    list("vt.Scalars", "f_int32 5", 1, 9, "expected ':'"),
    list("vt.Scalars", "f_bool: yes", 1, 9, "expected true or false"),
    list("vt.Scalars", "f_enum: PURPLE", 1, 9, "no value named 'PURPLE'"),
    list("vt2.Legacy", "id: 1 closed: 7", 1, 15, "no value numbered 7"),
    list("vt.Scalars", "f_string: 'first\nsecond'", 1, 17, "end of its line"),
    list("vt.Scalars", "f_string: 'open", 1, 11, "not closed"),
    list("vt.Scalars", "f_string: '\\q'", 1, 12, "unknown escape"),
    list("vt.Scalars", "f_string: '\\ud800'", 1, 12, "surrogate"),
    list("vt.Scalars", "f_bytes: '\\U00110000'", 1, 11, "beyond the last Unicode character"),
    list("vt.Scalars", "f_string: '\\400'", 1, 12, "above \\377"),
    list("vt.Scalars", "f_string: '\\xc0'", 1, 11, "not valid UTF-8"),
    list("vt.Scalars", "\u00e9t\u00e9: 1", 1, 1, "expected a field name, found '\u00e9'"),
    list("vt.Nested", "child { name: 'a'", 1, 18, "expected '}', found the end of the text"),
    list("vt.Nested", "child }", 1, 7, "expected '{' or '<'"),
    list("vt.Nested", "}", 1, 1, "expected a field name"),
    list("vt.Nested", "name: ['a']", 1, 7, "expected a string"),
    list("vt.Wkt", "any { [type.googleapis.com/vt.Missing] {} }", 1, 7, "no message type for"),
    list("vt.Wkt", "ts { [type.googleapis.com/vt.Scalars] {} }", 1, 6, "outside an Any"),
    list("vt.Wkt", "any { [type.googleapis.com/vt.Scalars] {} type_url: 'x' }", 1, 43, "more than once"),
    list("vt2.Legacy", "[vt2ext.missing]: 1", 1, 1, "has no extension [vt2ext.missing]"),
    list("vt2.Holder", "[vt2ext.tag]: 'a'", 1, 1, "vt2.Holder has no extension")
  )
  for (case in cases) {
    e <- tryCatch(pb_from_text(pool, case[[1]], case[[2]], check_required = FALSE),
                  vantel_error = function(e) e)
    expect_s3_class(e, "vantel_text_format")
    expect_identical(c(e$line, e$column), as.integer(c(case[[3]], case[[4]])), label = case[[2]])
    expect_match(e$detail, case[[5]], fixed = TRUE, label = case[[2]])
    expect_match(conditionMessage(e), sprintf("line %d, column %d: ", case[[3]], case[[4]]),
                 fixed = TRUE)
  }
  bad <- "name: 'a'\n  child { name: 'b\xff' }"
  Encoding(bad) <- "UTF-8"
  e <- tryCatch(pb_from_text(pool, "vt.Nested", bad), vantel_error = function(e) e)
  expect_s3_class(e, "vantel_text_format")
  expect_identical(c(e$line, e$column), c(2L, 19L))
  bytes_text <- "name: '\xe9'"
  Encoding(bytes_text) <- "bytes"
  expect_error(pb_from_text(pool, "vt.Nested", bytes_text), class = "vantel_text_format")
  expect_error(pb_from_text(pool, "vt.Nested", NA_character_), class = "vantel_argument")
})

test_that("required fields are checked unless asked not to be", {
  pool <- text_pool()
  e <- tryCatch(pb_from_text(pool, "vt2.Holder", "legacy { name: 'x' }"),
                vantel_error = function(e) e)
  expect_s3_class(e, "vantel_missing_required")
  expect_identical(e$path, "legacy.id")
  expect_identical(pb_from_text(pool, "vt2.Holder", "legacy { name: 'x' }", check_required = FALSE),
                   pb_text("vt2.Holder", "legacy { name: 'x' }"))
})

test_that("both directions keep to max_depth, the C stack and the memory ceiling", {
  pool <- text_pool()
  nest <- function(n) paste0(strrep("child { ", n), strrep("} ", n))
  expect_silent(pb_from_text(pool, "vt.Nested", nest(5), max_depth = 5))
  e <- tryCatch(pb_from_text(pool, "vt.Nested", nest(6), max_depth = 5), vantel_error = function(e) e)
  expect_s3_class(e, "vantel_max_depth")
  expect_identical(c(e$line, e$column), c(1L, 47L))
  # Far deeper than any C stack holds: refused, never a crash.
  expect_error(pb_from_text(pool, "vt.Nested", nest(200000), max_depth = 65535),
               class = "vantel_max_depth")
  deep <- pb_from_text(pool, "vt.Nested", nest(50))
  expect_error(pb_to_text(pool, "vt.Nested", deep, max_depth = 49), class = "vantel_max_depth")
  expect_match(pb_to_text(pool, "vt.Nested", deep, max_depth = 50), "child {", fixed = TRUE)
  # An Any's payload is one level more.
  any <- pb_from_text(pool, "vt.Wkt", "any { [type.googleapis.com/vt.Nested] { child { } } }")
  expect_error(pb_to_text(pool, "vt.Wkt", any, max_depth = 2), class = "vantel_max_depth")
  expect_error(pb_from_text(pool, "vt.Wkt", "any { [type.googleapis.com/vt.Nested] { child { } } }",
                            max_depth = 2), class = "vantel_max_depth")

  many <- strrep("children { } ", 2000)
  expect_error(pb_from_text(pool, "vt.Nested", many, max_memory = 4096), class = "vantel_arena_limit")
  expect_length(pb_from_text(pool, "vt.Nested", many), 4000)
  bytes <- pb_from_text(pool, "vt.Nested", many)
  expect_error(pb_to_text(pool, "vt.Nested", bytes, max_memory = 4096), class = "vantel_arena_limit")
})

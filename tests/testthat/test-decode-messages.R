decode <- function(type, text, ...) pb_decode(test_pool_cached(), type, pb_text(type, text), ...)

test_that("nested and repeated messages become nested lists", {
  x <- decode("vt.Nested", '
    name: "root" child { name: "kid" child { name: "grandkid" } }
    children { name: "a" } children { } children { scalars { f_int32: 1 } }')
  expect_identical(x$child, list(name = "kid", child = list(name = "grandkid")))
  expect_identical(x$children, list(list(name = "a"), setNames(list(), character()),
                                    list(scalars = list(f_int32 = 1L))))
  r <- decode("vt.Repeated", "r_msg { f_bool: true } r_msg { f_string: \"x\" }")
  expect_identical(r$r_msg, list(list(f_bool = TRUE), list(f_string = "x")))
})

test_that("maps become vectors named by their keys, in key order", {
  x <- decode("vt.Maps", '
    i32 { key: 10 value: "ten" } i32 { key: 9 value: "nine" } i32 { key: -1 value: "minus" }
    i64 { key: -9223372036854775808 value: 1 } i64 { key: 5 value: 2 }
    u32 { key: 4294967295 value: 0.5 } u32 { key: 2 value: 1.5 }
    u64 { key: 18446744073709551615 value: true } u64 { key: 1 value: false }
    flags { key: true value: "yes" } flags { key: false value: "no" }
    msgs { key: "b" value: { name: "B" } } msgs { key: "ab" value: { } }
    msgs { key: "a" value: { name: "A" } }
    colors { key: "x" value: GREEN } colors { key: "w" value: RED }
    blobs { key: "k" value: "\\001" }
    signed { key: -3 value: -1 } signed { key: 3 value: 1 }
    times { key: "t" value: { seconds: 60 } }')
  expect_identical(x$i32, c(`-1` = "minus", `9` = "nine", `10` = "ten"))
  expect_identical(x$i64, setNames(bit64::as.integer64(1:2), c("-9223372036854775808", "5")))
  expect_identical(x$u32, c(`2` = 1.5, `4294967295` = 0.5))
  expect_identical(x$u64, c(`1` = FALSE, `18446744073709551615` = TRUE))
  expect_identical(x$flags, c(false = "no", true = "yes"))
  expect_identical(x$msgs, list(a = list(name = "A"), ab = setNames(list(), character()),
                                b = list(name = "B")))
  expect_identical(x$colors, setNames(factor(c("RED", "GREEN"), levels = c("RED", "BLUE", "GREEN")),
                                      c("w", "x")))
  expect_identical(x$blobs, list(k = as.raw(1)))
  expect_identical(x$signed, c(`-3` = -1L, `3` = 1L))
  expect_identical(x$times, structure(c(t = 60), class = c("POSIXct", "POSIXt"), tzone = "UTC"))
})

test_that("string map keys sort bytewise, shorter first", {
  x <- decode("vt.Maps", 'msgs { key: "b" } msgs { key: "ab" } msgs { key: "a" }
                          msgs { key: "B" } msgs { key: "\\303\\251" }')
  expect_identical(names(x$msgs), c("B", "a", "ab", "b", "\u00e9"))
})

test_that("a oneof lists only the member set; optional fields list when set", {
  expect_identical(decode("vt.Oneofs", "b: \"x\""), list(b = "x"))
  expect_identical(decode("vt.Oneofs", "a: 0 opt2: 0"), list(a = 0L, opt2 = 0L))
  expect_identical(decode("vt.Oneofs", "c { }"), list(c = setNames(list(), character())))
  both <- c(pb_text("vt.Oneofs", "a: 1"), pb_text("vt.Oneofs", "b: \"last wins\""))
  expect_identical(pb_decode(test_pool_cached(), "vt.Oneofs", both), list(b = "last wins"))
})

test_that("proto2 messages: groups, presence, extensions after regular fields", {
  x <- decode("vt2.Legacy", '
    id: 1 with_default: 42 Grp { x: 3 } child { id: 2 [vt2ext.tag]: "inner" }
    [vt2ext.tag]: "t" [vt2ext.more] { id: 9 } [vt2ext.nums]: 1 [vt2ext.nums]: 2
    labels { key: "k" value: "v" }')
  expect_identical(names(x)[1:5], c("id", "with_default", "grp", "child", "labels"))
  expect_setequal(names(x)[6:8], c("[vt2ext.tag]", "[vt2ext.more]", "[vt2ext.nums]"))
  expect_identical(x$grp, list(x = 3L))
  expect_identical(x$child, list(id = 2L, `[vt2ext.tag]` = "inner"))
  expect_identical(x$`[vt2ext.more]`, list(id = 9L))
  expect_identical(x$`[vt2ext.nums]`, c(1L, 2L))
  # An unset proto2 field with a default is not listed.
  expect_false("with_default" %in% names(decode("vt2.Legacy", "id: 1")))
})

test_that("unknown fields are kept as raw bytes on their own message", {
  pool <- test_pool_cached()
  known <- pb_text("vt2.Legacy", "id: 1")
  unknown_top <- c(wire_tag(50, 0), wire_varint(300))
  unknown_inner <- c(wire_tag(60, 2), wire_varint(2), charToRaw("hi"))
  child <- c(pb_text("vt2.Legacy", "id: 2"), unknown_inner)
  bytes <- c(known, unknown_top, wire_bytes(10, child))
  x <- pb_decode(pool, "vt2.Legacy", bytes, unknown = TRUE)
  expect_identical(attr(x, "proto_unknown"), unknown_top)
  expect_identical(attr(x$child, "proto_unknown"), unknown_inner)
  expect_identical(x$child$id, 2L)
  plain <- pb_decode(pool, "vt2.Legacy", bytes)
  expect_null(attr(plain, "proto_unknown"))
  expect_null(attr(plain$child, "proto_unknown"))
  expect_null(attr(pb_decode(pool, "vt2.Legacy", known, unknown = TRUE), "proto_unknown"))

  # A pool without the extension file keeps extensions as unknown fields.
  bare <- test_pool("types2.proto")
  ext <- pb_text("vt2.Legacy", "id: 1 [vt2ext.tag]: \"t\"")
  y <- pb_decode(bare, "vt2.Legacy", ext, unknown = TRUE)
  expect_identical(names(y), "id")
  expect_identical(attr(y, "proto_unknown"), c(wire_bytes(100, charToRaw("t"))))
})

test_that("messages of one type with different field sets keep their own names", {
  desc <- fixture_desc("wide.proto")
  pool <- pb_pool(desc)
  # No field, then field 64 alone: their field sets must not be confused.
  x <- pb_decode(pool, "vtw.WideList",
                 pb_text("vtw.WideList", "items { } items { f64: 1 } items { f01: 2 f64: 3 }
                                          items { f64: 4 }", desc))
  expect_identical(x$items, list(setNames(list(), character()), list(f64 = 1L),
                                 list(f01 = 2L, f64 = 3L), list(f64 = 4L)))
})

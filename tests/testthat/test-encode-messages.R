# Messages, repeated fields, maps, oneofs, extensions and unknown fields.

test_that("nested and repeated messages, groups and extensions encode as protoc writes them", {
  pool <- test_pool()
  nested <- list(name = "top", child = list(name = "kid", child = list()),
                 children = list(list(name = "a"), list(scalars = list(f_int32 = 1L))))
  expect_identical(pb_encode(pool, "vt.Nested", nested), pb_text("vt.Nested",
    "name: 'top' child { name: 'kid' child {} } children { name: 'a' } children { scalars { f_int32: 1 } }"))

  legacy <- list(id = 7L, grp = list(x = 3L), child = list(id = 8L),
                 `[vt2ext.tag]` = "t", `[vt2ext.more]` = list(id = 9L), `[vt2ext.nums]` = 1:2)
  expect_identical(pb_encode(pool, "vt2.Legacy", legacy), pb_text("vt2.Legacy",
    "id: 7 Grp { x: 3 } child { id: 8 } [vt2ext.tag]: 't' [vt2ext.more] { id: 9 } [vt2ext.nums]: [1, 2]"))
  # Extensions are written in number order, whatever order the list names them in.
  expect_identical(pb_encode(pool, "vt2.Legacy", legacy[c(6, 1, 5, 2, 4, 3)]),
                   pb_encode(pool, "vt2.Legacy", legacy))

  expect_identical(pb_encode(pool, "vt.Scalars", list()), raw())
  expect_identical(pb_encode(pool, "vt.Nested", list(child = list())), as.raw(c(0x12, 0)))
})

test_that("maps take named vectors and lists, written in key order", {
  pool <- test_pool()
  value <- list(i32 = c(`10` = "ten", `-1` = "minus", `9` = "nine"),
                u64 = c(`18446744073709551615` = TRUE),
                flags = c(true = "t", false = "f"),
                msgs = list(b = list(name = "B"), a = list()),
                colors = c(x = "GREEN"), blobs = list(k = as.raw(1)),
                signed = c(`-3` = -3L), times = list(t = list(seconds = 5)))
  bytes <- pb_encode(pool, "vt.Maps", value)
  back <- pb_decode(pool, "vt.Maps", bytes, enums = "character", int64 = "character")
  expect_identical(names(back$i32), c("-1", "9", "10"))
  expect_identical(back$msgs, list(a = structure(list(), names = character()), b = list(name = "B")))
  expect_identical(back$flags, c(false = "f", true = "t"))
  expect_identical(back$times, structure(.POSIXct(5, tz = "UTC"), names = "t"))

  reordered <- value
  reordered$i32 <- rev(value$i32)
  reordered$msgs <- rev(value$msgs)
  expect_identical(pb_encode(pool, "vt.Maps", reordered), bytes)
  expect_identical(pb_encode(pool, "vt.Maps", list(i32 = character())), raw())
})

test_that("oneofs take one member; NULL and NA leave fields unset", {
  pool <- test_pool()
  expect_identical(pb_encode(pool, "vt.Oneofs", list(a = NULL, b = "x", opt = "o", opt2 = 0L)),
                   pb_text("vt.Oneofs", "b: 'x' opt: 'o' opt2: 0"))
  expect_identical(pb_encode(pool, "vt.Oneofs", list(a = NA, c = list())),
                   pb_text("vt.Oneofs", "c {}"))
})

test_that("bad messages are refused with the path to the element", {
  pool <- test_pool()
  tm <- "type_mismatch"
  not_field <- "is not a field of the message type"
  deep_list <- list(name = "x", child = list(children = list(list(), list(name = 1))))
  expect_encode_failures(pool, list(
    fail_case("vt.Nested", 1, tm, "", "must be a list"),
    fail_case("vt.Nested", NULL, tm, "", "must be a list"),
    fail_case("vt.Nested", mean, tm, "", "must be a vector or a list"),
    fail_case("vt.Nested", list(1), tm, "", "must be a named list"),
    fail_case("vt.Nested", stats::setNames(list(1), NA), tm, "", "must not have NA names"),
    fail_case("vt.Nested", list(nope = 1), "unknown_field", "nope", not_field),
    fail_case("vt.Nested", list(child = list(Name = "x")), "unknown_field", "child.Name", not_field),
    fail_case("vt.Nested", list(choice = 1), "unknown_field", "choice", not_field),
    fail_case("vt.Oneofs", list(choice = 1), "unknown_field", "choice", not_field),
    fail_case("vt.Nested", stats::setNames(list("a", 1), c("name", "")), tm, "[2]",
              "list elements must be named by fields"),
    fail_case("vt.Nested", list(child = stats::setNames(list(1), "")), tm, "child[1]",
              "list elements must be named by fields"),
    fail_case("vt.Nested", deep_list, tm, "child.children[2].name", "must be a character vector"),
    fail_case("vt.Nested", list(name = NULL, name = "x"), tm, "name", "is a field given twice"),
    fail_case("vt.Oneofs", list(a = 1L, opt = "o", b = "x"), tm, "b",
              "is a second member of a oneof given a value"),
    fail_case("vt.Nested", list(children = 1:2), tm, "children", "must be a list of messages"),
    fail_case("vt.Nested", list(children = list(NULL)), tm, "children[1]", "must be a list"),
    fail_case("vt.Nested", list(child = "x"), tm, "child", "must be a list"),
    fail_case("vt.Nested", list(child = quote(x)), tm, "child", "must be a vector or a list"),
    fail_case("vt.Maps", list(i32 = c("a", "b")), tm, "i32",
              "must be a named vector or list, the names being the keys"),
    fail_case("vt.Maps", list(i32 = c(`2147483648` = "a")), tm, "i32[\"2147483648\"]",
              "is a map key that is not a decimal integer in range"),
    fail_case("vt.Maps", list(u32 = c(`-1` = 1)), tm, "u32[\"-1\"]",
              "is a map key that is not a decimal integer in range"),
    fail_case("vt.Maps", list(i64 = c(` 1` = 1)), tm, "i64[\" 1\"]",
              "is a map key that is not a decimal integer in range"),
    fail_case("vt.Maps", list(flags = c(`TRUE` = "a")), tm, "flags[\"TRUE\"]",
              "is a bool map key that is not \"true\" or \"false\""),
    fail_case("vt.Maps", list(i32 = c(`1` = "a", `01` = "b")), tm, "i32[\"01\"]",
              "is a key given twice"),
    fail_case("vt.Maps", list(msgs = c(k = 1)), tm, "msgs[\"k\"]", "must be a named list of messages"),
    fail_case("vt.Maps", list(msgs = list(k = list(name = 2))), tm, "msgs[\"k\"].name",
              "must be a character vector"),
    fail_case("vt.Maps", list(i32 = stats::setNames("a", NA)), tm, "i32",
              "must not have NA names"),
    fail_case("vt.Maps", list(blobs = c(k = "AA==")), tm, "blobs[\"k\"]",
              "must be a list of raw vectors"),
    fail_case("vt2.Holder", list(legacy = list(id = 1L, `[vt2ext.tag]` = 1)), tm,
              "legacy.[vt2ext.tag]", "must be a character vector"),
    fail_case("vt2.Legacy", list(`[vt2ext.tag` = "x"), "unknown_field", "[vt2ext.tag", not_field),
    fail_case("vt2.Legacy", list(`[vt2ext.nope]` = "x"), "unknown_field", "[vt2ext.nope]", not_field),
    fail_case("vt2.Holder", list(`[vt2ext.tag]` = "x"), "unknown_field", "[vt2ext.tag]", not_field),
    fail_case("google.protobuf.Any", list(type_url = "x"), tm, "",
              "must be list(type_url = <string>, value = <raw>)")
  ))
})

test_that("ignore_unknown skips names that are no field, whatever their value", {
  pool <- test_pool()
  value <- list(nope = mean, name = "x", child = list(other = list(1, 2)))
  expect_identical(pb_encode(pool, "vt.Nested", value, ignore_unknown = TRUE),
                   pb_encode(pool, "vt.Nested", list(name = "x", child = list())))
})

test_that("unknown_field errors say how to skip, and the condition carries the place", {
  pool <- test_pool()
  cnd <- encode_condition(pool, "vt.Nested", list(children = list(list(), list(x = 1))))
  # The hint is a bullet of its own (cli's info symbol, "i" in the tests).
  expect_identical(conditionMessage(cnd), paste(
    "Can't encode `children[2].x`: is not a field of the message type.",
    "i Use `ignore_unknown = TRUE` to skip names that are not fields.", sep = "\n"))
  expect_s3_class(cnd, c("vantel_unknown_field", "vantel_error", "error", "condition"), exact = TRUE)
  expect_identical(cnd$type, "vt.Nested")

  top <- encode_condition(pool, "vt.Nested", 1)
  expect_identical(conditionMessage(top), "Can't encode `value` as `vt.Nested`: must be a list.")
  expect_error(pb_encode(pool, "vt.Nope", list()), class = "vantel_unknown_type")
  expect_error(pb_encode(pool, "vt.Nested", list(), deterministic = NA), "deterministic")
})

test_that("paths are cut at 1023 bytes", {
  pool <- test_pool()
  long <- strrep("x", 2000)
  cnd <- encode_condition(pool, "vt.Nested", list(child = stats::setNames(list(1), long)))
  expect_identical(cnd$path, substr(paste0("child.", long), 1, 1023))
  # On a character boundary when the cut falls inside one.
  wide <- strrep("\u00e9", 600)
  cnd <- encode_condition(pool, "vt.Nested", list(child = stats::setNames(list(1), wide)))
  expect_identical(cnd$path, paste0("child.", strrep("\u00e9", 508)))
  expect_identical(Encoding(cnd$path), "UTF-8")
})

# A chain of n messages counting the top one.
nested_chain <- function(n) {
  x <- list()
  for (i in seq_len(n - 1)) x <- list(child = x)
  x
}

test_that("nesting is limited to 1001 levels, in the conversion and in the written message", {
  pool <- test_pool()
  expect_type(pb_encode(pool, "vt.Nested", nested_chain(1001)), "raw")
  cnd <- encode_condition(pool, "vt.Nested", nested_chain(1002))
  expect_s3_class(cnd, "vantel_max_depth")
  expect_identical(cnd$detail, "is nested too deep")
  expect_identical(nchar(cnd$path, "bytes"), 1023L)

  # Each list inside a Value counts one level while it converts, but writes
  # two (the ListValue and the Value in it).
  values <- NULL
  for (i in 1:600) values <- list(values)
  cnd <- encode_condition(pool, "vt.Wkt", list(val = values))
  expect_s3_class(cnd, "vantel_max_depth")
  expect_null(cnd$path)
  expect_identical(conditionMessage(cnd),
                   "Can't encode `vt.Wkt`: messages nest more than 1001 levels deep, or deeper than the C stack allows.")
  values <- NULL
  for (i in 1:499) values <- list(values)
  expect_type(pb_encode(pool, "vt.Wkt", list(val = values)), "raw")
})

test_that("required fields are checked at any depth unless turned off", {
  pool <- test_pool()
  # The first missing field is named with its path.
  missing <- list(
    list("vt2.Legacy", list(name = "x"), "id"),
    list("vt2.Holder", list(items = list(list(id = 1L), list(name = "no id"))), "items[2].id"),
    list("vt2.Legacy", list(id = 1L, `[vt2ext.more]` = list()), "[vt2ext.more].id"),
    list("vt2.Legacy", list(id = 1L, child = list(id = 2L, child = list()),
                            `[vt2ext.more]` = list(id = 3L)), "child.child.id"),
    list("vt2.Holder", list(legacy = list(id = 1L, child = list(id = 2L)),
                            items = list(list(id = 4L), list(id = 5L, child = list()))),
         "items[2].child.id")
  )
  for (case in missing) {
    cnd <- encode_condition(pool, case[[1]], case[[2]])
    expect_s3_class(cnd, "vantel_missing_required")
    expect_identical(cnd$path, case[[3]])
    expect_identical(conditionMessage(cnd), sprintf(
      "Can't encode `%s`: is a required field that is not set.\ni Use `check_required = FALSE` to write it anyway.",
      case[[3]]))
    expect_type(pb_encode(pool, case[[1]], case[[2]], check_required = FALSE), "raw")
  }
  expect_identical(pb_encode(pool, "vt2.Holder", list(items = list(list(id = 1L)))),
                   pb_text("vt2.Holder", "items { id: 1 }"))
})

test_that("proto_unknown bytes are written back when asked, and must be whole fields", {
  pool <- test_pool()
  extra <- c(wire_bytes(99, charToRaw("hi")), wire_tag(98, 0), wire_varint(300))
  decoded <- pb_decode(pool, "vt.Nested", c(wire_bytes(1, charToRaw("n")), extra), unknown = TRUE)
  expect_identical(attr(decoded, "proto_unknown"), extra)
  expect_identical(pb_encode(pool, "vt.Nested", decoded), c(wire_bytes(1, charToRaw("n")), extra))
  expect_identical(pb_encode(pool, "vt.Nested", decoded, unknown = FALSE), wire_bytes(1, charToRaw("n")))

  group <- c(wire_tag(50, 3), wire_tag(1, 0), as.raw(1), wire_tag(50, 4))
  nested <- list(child = structure(list(), proto_unknown = group))
  expect_identical(pb_encode(pool, "vt.Nested", nested),
                   c(as.raw(0x12), wire_varint(length(group)), group))

  broken <- list(
    wire_bytes(99, charToRaw("hi"))[-5],  # length runs past the end
    wire_tag(0, 0),                        # field number 0
    c(wire_tag(5, 7), as.raw(0)),          # no wire type 7
    c(wire_tag(50, 3), wire_tag(51, 4)),   # group closed by another number
    wire_tag(50, 3),                       # group never closed
    c(wire_tag(1, 0), as.raw(0x80)),       # varint cut off
    c(as.raw(c(0x88, 0x80, 0x80, 0x80, 0x80, 0x00)), as.raw(1)),  # tag in 6 bytes
    c(as.raw(c(0xf8, 0xff, 0xff, 0xff, 0x1f)), as.raw(1)),         # tag above 32 bits
    c(rep(wire_tag(50, 3), 1000), rep(wire_tag(50, 4), 1000))       # groups too deep at level 2
  )
  for (bytes in broken) {
    cnd <- encode_condition(pool, "vt.Nested",
                            list(child = structure(list(name = "x"), proto_unknown = bytes)))
    expect_s3_class(cnd, "vantel_type_mismatch")
    expect_identical(cnd$path, "child")
    expect_type(pb_encode(pool, "vt.Nested", list(child = structure(list(), proto_unknown = bytes)),
                          unknown = FALSE), "raw")
  }
})

test_that("each encode flag is checked on its own", {
  pool <- test_pool_cached()
  expect_error(pb_encode(pool, "vt.Nested", list(name = "x"), unknown = c(TRUE, TRUE),
                         ignore_unknown = logical(0)), "`unknown` must be TRUE or FALSE")
  expect_error(pb_encode(pool, "vt.Nested", list(name = "x"), deterministic = NA),
               "`deterministic` must be TRUE or FALSE")
})

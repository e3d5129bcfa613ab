test_that("build information names the runtime compiled in", {
  expect_identical(pb_build_info(), list(
    protobuf_tag = "v21.12",
    protobuf_commit = "f0dc78d7e6e331b8c6bb2d5283e06aa26883ca7c"
  ))
})

test_that("types are listed depth-first, map entries left out", {
  pool <- test_pool()
  types <- pb_types(pool, "types3.proto")
  expect_identical(types$name, paste0("vt.", c("Scalars", "Repeated", "Nested", "Maps",
                                               "Oneofs", "Wkt")))
  expect_true(all(types$file == "types3.proto"))
  expect_identical(types$fields[types$name == "vt.Maps"], 10L)

  legacy <- pb_types(pool, "types2.proto")
  expect_identical(legacy$name, c("vt2.Legacy", "vt2.Legacy.Grp", "vt2.Holder"))

  all <- pb_types(pool)
  expect_true(all(c("google.protobuf.Timestamp", "google.protobuf.Struct",
                    "google.protobuf.Value") %in% all$name))
  expect_false(any(grepl("Entry$", all$name)))
  expect_identical(nrow(pb_types(pool, c("nope.proto"))), 0L)
  expect_identical(pb_types(pool, c("types2.proto", "types2.proto"))$name,
                   rep(legacy$name, 2))
})

test_that("fields carry their columns, extensions listed last", {
  pool <- test_pool()
  f <- pb_fields(pool, "vt2.Legacy")
  expect_identical(names(f), c("name", "number", "type", "label", "type_name", "oneof",
                               "json_name", "presence", "packed", "map", "extension"))
  expect_identical(f$name[1:3], c("id", "name", "data"))
  expect_identical(f$label[1:2], c("required", "optional"))
  expect_identical(f$type[f$name == "grp"], "group")
  expect_identical(f$type_name[f$name == "closed"], "vt2.Closed")
  expect_identical(f$type_name[f$name == "child"], "vt2.Legacy")
  expect_true(is.na(f$type_name[f$name == "id"]))
  expect_true(f$packed[f$name == "packed"])
  expect_true(f$map[f$name == "labels"])

  ext <- f[f$extension, ]
  expect_setequal(ext$name, c("[vt2ext.tag]", "[vt2ext.more]", "[vt2ext.nums]", "[vt2ext.big]"))
  expect_setequal(ext$number, 100:103)
  expect_true(all(which(f$extension) > sum(!f$extension)))

  o <- pb_fields(pool, "vt.Oneofs")
  expect_identical(o$oneof, c("choice", "choice", "choice", NA, NA))
  expect_identical(o$presence, rep(TRUE, 5))
  s <- pb_fields(pool, "vt.Scalars")
  expect_identical(s$presence[s$name %in% c("f_int32", "opt_int32")], c(FALSE, TRUE))
  expect_identical(s$json_name[s$name == "f_double"], "fDouble")
  expect_identical(s$type, c("double", "float", "int32", "int64", "uint32", "uint64",
                             "sint32", "sint64", "fixed32", "fixed64", "sfixed32",
                             "sfixed64", "bool", "string", "bytes", "enum", "int32",
                             "string"))

  without_ext <- test_pool(c("types2.proto"))
  expect_false(any(pb_fields(without_ext, "vt2.Legacy")$extension))
  expect_error(pb_fields(pool, "vt.Missing"), class = "vantel_unknown_type")
})

test_that("enum values keep declaration order", {
  pool <- test_pool()
  expect_identical(pb_enum_values(pool, "vt.Color"),
                   data.frame(name = c("RED", "BLUE", "GREEN"), number = c(0L, 5L, 2L)))
  expect_error(pb_enum_values(pool, "vt.Scalars"), class = "vantel_unknown_type")
})

test_that("descriptor sets split into files and load in dependency order", {
  set <- .Call(vantel:::vtl_set_files, readBin(fixture_desc(), "raw", 1e6))
  expect_identical(names(set), c("name", "deps", "bytes"))
  expect_true("types3.proto" %in% set$name)
  expect_identical(set$deps[[which(set$name == "types2.proto")]], character())
  expect_identical(set$deps[[which(set$name == "ext.proto")]], "types2.proto")
  # Each file's bytes stand on their own.
  again <- .Call(vantel:::vtl_set_files, descriptor_set(set$bytes[set$name == "ext.proto"]))
  expect_identical(again$name, "ext.proto")
  expect_identical(again$deps, list("types2.proto"))

  empty <- .Call(vantel:::vtl_set_files, raw())
  expect_identical(lengths(empty), c(name = 0L, deps = 0L, bytes = 0L))
  expect_identical(.Call(vantel:::vtl_set_files, as.raw(c(0x0a, 0xff))),
                   "not a serialised FileDescriptorSet")
  expect_error(pb_load(pb_pool(), as.raw(c(0x0a, 0xff))), class = "vantel_bad_descriptor_set")

  # Reversed, every file comes before its dependencies: the R side reorders.
  reversed <- descriptor_set(rev(set$bytes))
  pool <- pb_pool(reversed)
  expect_true("vt2.Legacy" %in% pb_types(pool)$name)
  # Loading again, or another set sharing the well-known types, skips known files.
  expect_silent(pb_load(pool, reversed))
  expect_silent(pb_load(pool, system.file("extdata", "addressbook.desc", package = "vantel")))
  expect_true("tutorial.Person" %in% pb_types(pool)$name)
  expect_identical(sum(pool$files == "google/protobuf/timestamp.proto"), 1L)

  ext_only <- descriptor_set(set$bytes[set$name == "ext.proto"])
  err <- expect_error(pb_load(pb_pool(), ext_only), class = "vantel_missing_dependency")
  expect_match(conditionMessage(err), "types2.proto", fixed = TRUE)
})

test_that("a refused file names the file and upb's reason; the pool stays usable", {
  set <- .Call(vantel:::vtl_set_files, readBin(fixture_desc("types2.proto"), "raw", 1e6))
  pool <- pb_pool()
  ptr <- pool$ptr
  expect_match(.Call(vantel:::vtl_pool_add_file, ptr, raw(0)), ".")  # no name, but valid
  expect_identical(.Call(vantel:::vtl_pool_add_file, ptr, as.raw(c(0x0a, 0x05))),
                   "not a valid FileDescriptorProto")
  expect_null(.Call(vantel:::vtl_pool_add_file, ptr, set$bytes[[1]]))
  reason <- .Call(vantel:::vtl_pool_add_file, ptr, set$bytes[[1]])
  expect_type(reason, "character")
  expect_match(reason, "types2.proto|duplicate", ignore.case = TRUE)

  # The same types under another file name: upb refuses the symbols.
  renamed <- c(set$bytes[[1]], wire_bytes(1, charToRaw("copy.proto")))
  err <- expect_error(pb_load(pb_pool(set$bytes[[1]] |> list() |> descriptor_set()),
                              descriptor_set(list(renamed))), class = "vantel_bad_file")
  expect_match(conditionMessage(err), "Can't load `copy.proto`", fixed = TRUE)
  expect_true(nzchar(err$detail))
  expect_true("vt2.Legacy" %in% pb_types(pool, "types2.proto")$name)
})

test_that("file names that R cannot hold are refused, not raised", {
  named <- function(name, deps = character()) {
    c(wire_bytes(1, name), unlist(lapply(deps, function(d) wire_bytes(3, d))))
  }
  bad <- list(as.raw(c(0x61, 0x00, 0x62)), as.raw(c(0x61, 0xff)))
  for (name in bad) {
    for (file in list(named(name), named(charToRaw("ok.proto"), list(name)))) {
      expect_error(pb_load(pb_pool(), descriptor_set(list(file))), "NUL byte or bytes that are not UTF-8",
                   class = "vantel_bad_descriptor_set")
    }
    expect_identical(.Call(vantel:::vtl_pool_add_file, pb_pool()$ptr, named(name)),
                     "a file name holds a NUL byte or bytes that are not UTF-8")
  }
})

test_that("contract faults reach R as internal errors", {
  err <- expect_error(.Call(vantel:::vtl_pool_types, NULL, "x"), class = "vantel_internal_error")
  expect_match(conditionMessage(err), "not a pool pointer")
  expect_error(.Call(vantel:::vtl_pool_fields, new.env(), "x"), class = "vantel_internal_error")
  expect_false(.Call(vantel:::vtl_pool_is_valid, NULL))
  expect_false(.Call(vantel:::vtl_pool_is_valid, list()))
  expect_true(.Call(vantel:::vtl_pool_is_valid, pb_pool()$ptr))
  # Routines are reached through their registered symbols only.
  expect_error(.Call("vtl_build_info", PACKAGE = "vantel"))

  restored <- unserialize(serialize(pb_pool(), NULL))
  expect_false(.Call(vantel:::vtl_pool_is_valid, restored$ptr))
  err <- expect_error(.Call(vantel:::vtl_pool_types, restored$ptr, "x"),
                      class = "vantel_internal_error")
  expect_match(conditionMessage(err), "the pool's pointer is null")

  a <- pb_pool()
  b <- pb_pool(fixture_desc("types2.proto"))
  expect_identical(nrow(pb_types(a)), 0L)
  expect_output(print(b), "vantel_pool: live, 1 file, 3 message types")
})

test_that("pb_load_proto compiles .proto files with protoc", {
  skip_if_no_protoc()
  pool <- pb_load_proto(pb_pool(), c("types2.proto", "ext.proto"),
                        import_paths = test_path("proto"))
  expect_true(all(c("vt2.Legacy", "vt2ext.Big") %in% pb_types(pool)$name))

  # File names reach protoc as arguments, never through a shell.
  marker <- file.path(tempdir(), "vantel-shell-marker")
  err <- expect_error(pb_load_proto(pb_pool(), sprintf("x.proto; touch %s", marker)),
                      class = "vantel_protoc")
  expect_false(file.exists(marker))
  expect_match(conditionMessage(err), "protoc")

  path <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = path))
  Sys.setenv(PATH = "")
  expect_error(pb_load_proto(pb_pool(), "types2.proto"), "apt-get install protobuf-compiler")
})

test_that("pb_enums lists every enum, nested ones after the file's own", {
  pool <- test_pool(c("service.proto", "types3.proto"))
  enums <- pb_enums(pool)
  expect_identical(enums[enums$file == "service.proto", ],
                   data.frame(name = c("vts.Level", "vts.Ping.Mode", "vts.Ping.Inner.Depth"),
                              file = "service.proto", values = c(2L, 3L, 1L)))
  expect_true("vt.Color" %in% enums$name)
  expect_identical(pb_enums(pool, files = "types3.proto"),
                   `row.names<-`(enums[enums$file == "types3.proto", ], NULL))
  expect_identical(nrow(pb_enums(pool, files = "nothing.proto")), 0L)
  expect_error(pb_enums(pool, files = 1), class = "vantel_argument")
})

test_that("pb_services lists each method with its types and streaming, and empty services", {
  pool <- test_pool("service.proto")
  expect_identical(pb_services(pool), data.frame(
    service = c(rep("vts.Echo", 4), "vts.Idle"),
    method = c("Once", "Listen", "Tell", "Chat", NA),
    input = c(rep("vts.Ping", 4), NA), output = c(rep("vts.Pong", 4), NA),
    client_streaming = c(FALSE, FALSE, TRUE, TRUE, NA),
    server_streaming = c(FALSE, TRUE, FALSE, TRUE, NA),
    file = "service.proto"))
  expect_identical(nrow(pb_services(test_pool())), 0L)
})

test_that("str() and summary() of a pool show what print() shows", {
  pool <- test_pool("service.proto")
  shown <- capture.output(print(pool))
  expect_identical(capture.output(str(pool)), shown)
  expect_identical(capture.output(summary(pool)), shown)
})

test_that("pb_load_proto adds the folder of a file outside the import paths", {
  skip_if_no_protoc()
  outside <- tempfile("protos")
  dir.create(outside)
  file <- file.path(outside, "echo.proto")
  file.copy(test_path("proto", "service.proto"), file)
  pool <- pb_load_proto(pb_pool(), file, import_paths = test_path("proto"))
  expect_identical(pool$files, "echo.proto")
  expect_identical(unique(pb_services(pool)$service), c("vts.Echo", "vts.Idle"))
  # Inside an import path, a file keeps its name relative to it.
  pool <- pb_load_proto(pb_pool(), normalizePath(test_path("proto", "types2.proto")),
                        import_paths = test_path("proto"))
  expect_identical(pool$files, "types2.proto")
  expect_error(pb_load_proto(pb_pool(), NA_character_), class = "vantel_argument")
})

test_that(".proto text given as a descriptor set points to pb_load_proto()", {
  proto <- test_path("proto", "service.proto")
  text <- charToRaw("// a schema\n\nsyntax = \"proto3\";\nmessage A {}\n")
  cases <- list(
    list(x = proto, hint = sprintf("`%s` looks like a `.proto` file: load it with pb_load_proto(pool, \"%s\")", proto, proto)),
    list(x = text, hint = "`x` looks like `.proto` text: load its file with pb_load_proto()"),
    list(x = charToRaw("hello, world"), hint = NULL),
    list(x = as.raw(c(10, 255)), hint = NULL))
  for (case in cases) {
    err <- expect_error(pb_pool(case$x), class = "vantel_bad_descriptor_set")
    expect_match(conditionMessage(err), "^Can't load the descriptor set: ")
    if (is.null(case$hint)) {
      expect_no_match(conditionMessage(err), "pb_load_proto")
    } else {
      expect_match(conditionMessage(err), case$hint, fixed = TRUE)
    }
  }
})

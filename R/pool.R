# Schemas: descriptor pools, loading descriptor sets, listings.

#' Create a descriptor pool
#'
#' A pool holds the schemas (`.proto` files) that messages are decoded and
#' encoded with. Load schemas into it first: `.proto` files with
#' [pb_load_proto()] (which runs `protoc`), or descriptor sets (as
#' `protoc --include_imports --descriptor_set_out` writes them) with
#' [pb_load()] or as arguments of `pb_pool()`. Then give the pool and a
#' message type's full name to the other functions.
#'
#' Pools travel: besides the compiled schemas, a pool keeps the bytes of
#' each descriptor file it loaded, in load order, once (about the size of
#' the descriptor sets loaded). A pool that arrives in another R process,
#' through [serialize()], [saveRDS()], a `parallel` cluster or a `future`,
#' rebuilds itself from those bytes the first time it is used there;
#' `print()` tells whether a pool is live or will rebuild. A pool whose
#' bytes do not rebuild (changed by hand) is an error of class
#' `vantel_pool_rebuild` naming the pool's files. A pool sent with each task
#' rebuilds with each task: export it to a cluster's workers once (as
#' [parallel::clusterExport()] does) to rebuild it once per worker. See
#' [pb_stream_index()] for decoding one stream on many workers.
#'
#' @param ... Descriptor sets to load straight away, as for [pb_load()].
#' @return A pool, of class `vantel_pool`: the `pool` argument of every
#'   other function. It prints its files and message types; [pb_types()],
#'   [pb_enums()] and [pb_fields()] list what it holds, and [pb_load()] and
#'   [pb_load_proto()] add more to it, in place. It can be
#'   saved and sent to other processes, as above.
#' @seealso [pb_types()] and [pb_fields()] for what a pool holds;
#'   [pb_decode()] and [pb_encode()] for messages;
#'   `vignette("vantel", package = "vantel")` for a guide, with a table of
#'   how each protobuf type becomes an R value.
#' @family schemas
#' @export
#' @examples
#' # A schema from its .proto file (protoc compiles it):
#' dir <- system.file("extdata", package = "vantel")
#' if (nzchar(Sys.which("protoc"))) {
#'   pool <- pb_load_proto(pb_pool(), "addressbook.proto", import_paths = dir)
#'   pool
#' }
#'
#' # The same schema from a descriptor set compiled beforehand:
#' pool <- pb_pool(file.path(dir, "addressbook.desc"))
#' pb_fields(pool, "tutorial.Person")[, c("name", "type", "label")]
#'
#' # A copy in another process (here: serialised and read back) rebuilds on
#' # first use.
#' copy <- unserialize(serialize(pool, NULL))
#' copy
#' pb_enum_values(copy, "tutorial.Person.PhoneType")
#' copy
pb_pool <- function(...) {
  pool <- new.env(parent = emptyenv())
  pool$ptr <- .Call(vtl_pool_new)
  pool$files <- character()
  pool$descriptors <- list()
  class(pool) <- "vantel_pool"
  for (x in list(...)) pb_load(pool, x)
  pool
}

# The pool's pointer. Only pb_pool() makes pointers that pass the check, so
# the common case costs one look-up and one .Call; a pool whose pointer did
# not survive serialisation is rebuilt here.
pool_ptr <- function(pool) {
  ptr <- if (is.environment(pool)) .subset2(pool, "ptr")
  if (.Call(vtl_pool_is_valid, ptr)) return(ptr)
  if (!inherits(pool, "vantel_pool") || !is.environment(pool)) {
    argument_error("`pool` must be a pool made by pb_pool().")
  }
  pool_rebuild(pool)
}

# Compiles the pool again from the descriptor bytes it keeps and puts the
# new pointer in its environment, which every reference to the pool in this
# process shares. The pointer is replaced only once every file is in.
pool_rebuild <- function(pool) {
  files <- pool$files
  descriptors <- pool$descriptors
  fail <- function(reason, file = NULL) {
    vantel_abort("pool_rebuild", sprintf(
      "Can't rebuild the pool of %s from its descriptor bytes: %s.", pool_label(files), reason),
      files = if (is.character(files)) files, file = file, detail = reason)
  }
  if (!is.character(files) || anyNA(files) || !is.list(descriptors) ||
      length(descriptors) != length(files) || !all(vapply(descriptors, is.raw, TRUE))) {
    fail("they are missing or do not match its list of files")
  }
  # The bytes as one descriptor set: its file names must be the pool's.
  set <- .Call(vtl_set_files, descriptor_set(descriptors))
  if (is.character(set)) {
    bad <- Find(function(i) is.character(.Call(vtl_set_files, descriptor_set(descriptors[i]))),
                seq_along(descriptors))
    fail(sprintf("`%s` is not a serialised descriptor file", files[[bad]]), files[[bad]])
  }
  renamed <- which(set$name != files)
  if (length(renamed)) {
    fail(sprintf("file %d holds `%s` where the pool lists `%s`", renamed[[1]],
                 set$name[[renamed[[1]]]], files[[renamed[[1]]]]), files[[renamed[[1]]]])
  }
  ptr <- .Call(vtl_pool_new)
  for (i in seq_along(files)) {
    reason <- .Call(vtl_pool_add_file, ptr, descriptors[[i]])
    if (!is.null(reason)) fail(sprintf("`%s`: %s", files[[i]], reason), files[[i]])
  }
  assign("ptr", ptr, envir = pool)
  ptr
}

# A FileDescriptorSet of serialised FileDescriptorProtos: each is field 1,
# length-delimited.
descriptor_set <- function(descriptors) {
  do.call(c, c(list(raw()), lapply(descriptors, function(bytes) {
    c(as.raw(0x0a), varint_bytes(length(bytes)), bytes)
  })))
}

varint_bytes <- function(n) {
  out <- raw()
  while (n >= 128) {
    out <- c(out, as.raw(n %% 128 + 128))
    n <- n %/% 128
  }
  c(out, as.raw(n))
}

# A pool as messages name it: by its files.
pool_label <- function(files) {
  if (!is.character(files) || length(files) == 0) return("no files")
  shown <- paste0("`", utils::head(files, 3), "`", collapse = ", ")
  if (length(files) > 3) shown <- sprintf("%s and %d more", shown, length(files) - 3)
  sprintf("%s (%s)", count_phrase(length(files), "file"), shown)
}

#' Load a descriptor set into a pool
#'
#' Adds the files of a serialised `FileDescriptorSet`, as written by
#' `protoc --include_imports --descriptor_set_out`, to a pool. Files go in
#' after the files they import; a file whose name the pool already holds is
#' skipped, so sets that share files (such as the well-known types) load
#' cleanly one after another.
#'
#' @param pool A pool from [pb_pool()].
#' @param x A path to a descriptor set file, or its bytes as a raw vector.
#' @return The pool, invisibly.
#' @family schemas
#' @export
#' @examples
#' pool <- pb_pool()
#' pb_load(pool, system.file("extdata", "addressbook.desc", package = "vantel"))
#' pb_types(pool)
pb_load <- function(pool, x) {
  ptr <- pool_ptr(pool)
  path <- NULL
  if (is.character(x)) {
    if (length(x) != 1 || is.na(x)) argument_error("`x` must be one file path or a raw vector.")
    if (!file.exists(x)) file_error(sprintf("Can't find descriptor set file `%s`.", x), path = x)
    path <- x
    x <- file_bytes(path)
  }
  if (!is.raw(x)) argument_error("`x` must be a file path or a raw vector.")

  set <- .Call(vtl_set_files, x)
  if (is.character(set)) {
    hint <- if (looks_like_proto(x, path)) {
      if (is.null(path)) {
        "`x` looks like `.proto` text: load its file with pb_load_proto()."
      } else {
        sprintf("`%s` looks like a `.proto` file: load it with pb_load_proto(pool, \"%s\").",
                path, path)
      }
    }
    vantel_abort("bad_descriptor_set", paste0("Can't load the descriptor set: ", set, "."),
                 hint = hint)
  }

  for (i in load_order(set$name, set$deps, pool$files)) {
    reason <- .Call(vtl_pool_add_file, ptr, set$bytes[[i]])
    if (!is.null(reason)) {
      vantel_abort("bad_file", sprintf("Can't load `%s`: %s", set$name[[i]], reason),
                   file = set$name[[i]], detail = reason)
    }
    pool$files <- c(pool$files, set$name[[i]])
    pool$descriptors <- c(pool$descriptors, list(set$bytes[[i]]))
  }
  invisible(pool)
}

# Whether bytes given for a descriptor set are `.proto` source instead: a
# path ending in .proto, or text whose first line that is not blank or a
# comment starts with one of the statements a .proto file opens with.
looks_like_proto <- function(bytes, path = NULL) {
  if (!is.null(path) && grepl("[.]proto$", path, ignore.case = TRUE)) return(TRUE)
  head <- bytes[seq_len(min(length(bytes), 4096))]
  if (length(head) == 0 || any(head == 0)) return(FALSE)
  text <- rawToChar(head)
  Encoding(text) <- "bytes"
  lines <- trimws(strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1]])
  lines <- lines[nzchar(lines) & !startsWith(lines, "//")]
  length(lines) > 0 &&
    grepl("^(syntax|edition|package|import|option|message|enum|service)\\b", lines[[1]],
          useBytes = TRUE)
}

# Indices of the files to add, each after its dependencies; files already
# loaded are left out.
load_order <- function(names, deps, loaded) {
  pending <- which(!names %in% loaded & !duplicated(names))
  order <- integer()
  available <- loaded
  while (length(pending)) {
    ready <- vapply(pending, function(i) all(deps[[i]] %in% available), logical(1))
    if (!any(ready)) {
      i <- pending[[1]]
      missing <- setdiff(deps[[i]], c(available, names[pending]))
      if (length(missing)) {
        vantel_abort("missing_dependency", sprintf(
          "Can't load `%s`: it imports `%s`, which is neither in the descriptor set nor in the pool.",
          names[[i]], missing[[1]]), file = names[[i]], dependency = missing[[1]])
      }
      vantel_abort("dependency_cycle", sprintf(
        "Can't load `%s`: its imports form a cycle.", names[[i]]), file = names[[i]])
    }
    order <- c(order, pending[ready])
    available <- c(available, names[pending[ready]])
    pending <- pending[!ready]
  }
  order
}

#' Compile `.proto` files and load them into a pool
#'
#' Runs `protoc` (Debian's `protobuf-compiler`) on the files and loads the
#' resulting descriptor set with [pb_load()].
#'
#' @param pool A pool from [pb_pool()].
#' @param files Paths of `.proto` files, relative to one of `import_paths`;
#'   or a file's own path (such as `"/abs/path/x.proto"`), whose folder is
#'   then added to `import_paths` when it lies in none of them.
#' @param import_paths Folders that `protoc` searches for the files and
#'   their imports.
#' @return The pool, invisibly.
#' @family schemas
#' @export
#' @examples
#' if (nzchar(Sys.which("protoc"))) {
#'   dir <- system.file("extdata", package = "vantel")
#'   pool <- pb_load_proto(pb_pool(), "addressbook.proto", import_paths = dir)
#'   pb_fields(pool, "tutorial.Person")
#' }
pb_load_proto <- function(pool, files, import_paths = ".") {
  pool_ptr(pool)
  protoc <- Sys.which("protoc")
  if (!nzchar(protoc)) {
    vantel_abort("protoc", "Can't find `protoc`, which compiles `.proto` files.",
                 hint = "Install it with `apt-get install protobuf-compiler` (Debian, Ubuntu) or from https://protobuf.dev.")
  }
  if (!is.character(files) || length(files) == 0 || anyNA(files)) {
    argument_error("`files` must be the paths of one or more `.proto` files.")
  }
  if (!is.character(import_paths) || anyNA(import_paths)) {
    argument_error("`import_paths` must be a character vector of folders.")
  }
  located <- proto_locations(files, import_paths)
  out <- tempfile(fileext = ".desc")
  on.exit(unlink(out), add = TRUE)
  args <- c("--include_imports", paste0("--descriptor_set_out=", out),
            paste0("--proto_path=", located$import_paths), located$files)
  log <- suppressWarnings(system2(protoc, shQuote(args), stdout = TRUE, stderr = TRUE))
  status <- attr(log, "status")
  if (!is.null(status) && status != 0 || !file.exists(out)) {
    vantel_abort("protoc", paste(c("`protoc` failed:", log), collapse = "\n"),
                 detail = paste(log, collapse = "\n"))
  }
  pb_load(pool, out)
}

# The files as protoc is to be given them, and the import paths. protoc
# takes a file by its name inside an import path, or by a path that starts
# with one as written: a file given by a path of its own (such as
# "/abs/path/x.proto") goes by its name inside the import path that holds
# it, or, when none does, has its folder added to the import paths.
proto_locations <- function(files, import_paths) {
  folders <- paste0(sub("/+$", "", normalizePath(import_paths, mustWork = FALSE)), "/")
  for (i in seq_along(files)) {
    file <- files[[i]]
    if (any(file.exists(file.path(import_paths, file))) || !file.exists(file)) next
    full <- normalizePath(file)
    inside <- which(startsWith(full, folders))
    if (length(inside)) {
      files[[i]] <- substring(full, nchar(folders[[inside[[1]]]]) + 1)
      next
    }
    import_paths <- c(import_paths, dirname(full))
    folders <- c(folders, paste0(dirname(full), "/"))
    # By its full path: protoc refuses it if an earlier import path holds
    # another file of its name, where the bare name would take that one.
    files[[i]] <- full
  }
  list(files = files, import_paths = unique(import_paths))
}

#' List a pool's message types, enums, services, fields and enum values
#'
#' @param pool A pool from [pb_pool()].
#' @param files File names as loaded (for example `"google/protobuf/any.proto"`);
#'   `NULL` means every file loaded.
#' @param type A message type's full name, such as `"tutorial.Person"`.
#' @param enum An enum type's full name.
#' @return A data frame. `pb_types()`: `name`, `file`, `fields` (map entry
#'   types are left out). `pb_enums()`: `name`, `file`, `values` (the number
#'   of values), each file's top-level enums before those nested in its
#'   messages. `pb_services()`: a row per method, with `service` (its full
#'   name), `method`, `input` and `output` (full names of the message
#'   types), `client_streaming`, `server_streaming` and `file`; a service
#'   without methods is a row whose `method` is `NA`. `pb_fields()`: one row per field and then one per
#'   extension, with `name`, `number`, `type`, `label`, `type_name`, `oneof`,
#'   `json_name`, `presence`, `packed`, `map` and `extension`.
#'   `pb_enum_values()`: `name` and `number`.
#' @family schemas
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' pb_types(pool)
#' pb_enums(pool)
#' pb_services(pool)
#' pb_fields(pool, "tutorial.Person")
#' pb_enum_values(pool, "tutorial.Person.PhoneType")
#' @seealso [pb_pool()] and [pb_load()] for what a pool holds.
pb_types <- function(pool, files = NULL) {
  ptr <- pool_ptr(pool)
  as_frame(.Call(vtl_pool_types, ptr, listed_files(pool, files)))
}

#' @rdname pb_types
#' @export
pb_enums <- function(pool, files = NULL) {
  ptr <- pool_ptr(pool)
  as_frame(.Call(vtl_pool_enum_types, ptr, listed_files(pool, files)))
}

#' @rdname pb_types
#' @export
pb_services <- function(pool, files = NULL) {
  ptr <- pool_ptr(pool)
  as_frame(.Call(vtl_pool_services, ptr, listed_files(pool, files)))
}

# The files a listing covers: those named, or every file loaded.
listed_files <- function(pool, files) {
  if (is.null(files)) return(pool$files)
  if (!is.character(files)) argument_error("`files` must be a character vector or NULL.")
  files
}

#' @rdname pb_types
#' @export
pb_fields <- function(pool, type) {
  ptr <- pool_ptr(pool)
  check_name(type, "type")
  out <- .Call(vtl_pool_fields, ptr, type)
  if (is.null(out)) unknown_type(type, pool)
  as_frame(out)
}

#' @rdname pb_types
#' @export
pb_enum_values <- function(pool, enum) {
  ptr <- pool_ptr(pool)
  check_name(enum, "enum")
  out <- .Call(vtl_pool_enums, ptr, enum)
  if (is.null(out)) {
    vantel_abort("unknown_type", sprintf("Can't find enum type `%s` in the pool.", enum), type = enum)
  }
  as_frame(out)
}

#' The protobuf release built in
#'
#' @return A list with `protobuf_tag` and `protobuf_commit`: the protobuf
#'   release whose upb runtime vantel is compiled with.
#' @family schemas
#' @export
#' @examples
#' pb_build_info()
pb_build_info <- function() {
  .Call(vtl_build_info)
}

#' @export
print.vantel_pool <- function(x, ...) {
  if (!.Call(vtl_pool_is_valid, .subset2(x, "ptr"))) {
    if (is.list(x$descriptors) && length(x$descriptors) == length(x$files)) {
      size <- sum(lengths(x$descriptors))
      cat(sprintf("<vantel_pool: %s, not live in this process: rebuilds from its descriptor bytes (%s) on first use>\n",
                  count_phrase(length(x$files), "file"), count_phrase(size, "byte")))
      if (length(x$files)) cat(paste0("  ", utils::head(x$files, 20), collapse = "\n"), "\n", sep = "")
    } else {
      cat("<vantel_pool: no longer valid, and without descriptor bytes to rebuild from>\n")
    }
    return(invisible(x))
  }
  types <- .Call(vtl_pool_types, x$ptr, x$files)$name
  cat(sprintf("<vantel_pool: live, %s, %s>\n", count_phrase(length(x$files), "file"),
              count_phrase(length(types), "message type")))
  if (length(types)) {
    shown <- utils::head(types, 20)
    cat(paste0("  ", shown, collapse = "\n"), "\n", sep = "")
    if (length(types) > 20) cat(sprintf("  ... and %d more\n", length(types) - 20))
  }
  invisible(x)
}

#' @importFrom utils str
#' @export
str.vantel_pool <- function(object, ...) {
  print.vantel_pool(object)
  invisible()
}

#' @export
summary.vantel_pool <- function(object, ...) {
  print.vantel_pool(object)
  invisible(object)
}

check_name <- function(x, arg) {
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    argument_error(sprintf("`%s` must be a single string.", arg))
  }
}

# A message type the pool lacks; with the pool, the error names the types
# the caller may have meant.
unknown_type <- function(type, pool = NULL) {
  vantel_abort("unknown_type", sprintf("Can't find message type `%s` in the pool.", type),
               type = type, hint = did_you_mean(type, pool))
}

# "Did you mean ...?" for a type name the pool lacks, or NULL: the types of
# the same last name in any package (a name given without its package, or
# with another), else the closest by edit distance when that is small; up
# to three.
did_you_mean <- function(type, pool) {
  if (is.null(pool)) return(NULL)
  known <- tryCatch(pb_types(pool)$name, error = function(e) character())
  if (!length(known)) return(NULL)
  last <- function(x) sub("^.*\\.", "", x)
  close <- known[tolower(last(known)) == tolower(last(type))]
  if (!length(close)) {
    distance <- drop(utils::adist(tolower(type), tolower(known)))
    # A third of the name's characters at most, and never a guess from one
    # or two letters.
    best <- min(distance)
    if (best > max(1, min(3, nchar(type) %/% 3))) return(NULL)
    close <- known[distance == best]
  }
  if (!length(close)) return(NULL)
  close <- utils::head(close, 3)
  sprintf("Did you mean %s?", paste0("`", close, "`", collapse = ", "))
}

as_frame <- function(columns) {
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

# What every exported function shares: defaults a user can call, the type
# options on each reader's help page, errors of a headline, a place and a
# hint, the progress bar.

addressbook_pool <- function() {
  pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
}

# The names of the functions a call to `expr` calls, however deep.
called_functions <- function(expr) {
  if (!is.call(expr)) return(character())
  head <- if (is.symbol(expr[[1]])) as.character(expr[[1]])
  c(head, unlist(lapply(as.list(expr)[-1], called_functions)))
}

test_that("every default in a usage line is one a user can write", {
  user_env <- new.env(parent = globalenv())
  for (name in getNamespaceExports("vantel")) {
    f <- getExportedValue("vantel", name)
    if (!is.function(f)) next
    for (arg in names(formals(f))) {
      used <- called_functions(formals(f)[[arg]])
      reachable <- vapply(used, exists, logical(1), envir = user_env)
      expect(all(reachable), sprintf("%s(%s = ) calls %s, which users can't call",
                                     name, arg, paste(used[!reachable], collapse = ", ")))
    }
  }
})

test_that("threads = NULL reads on the option's threads, and a bad option is named", {
  pool <- addressbook_pool()
  people <- lapply(1:5000, function(i) list(name = paste("P", i), id = i))
  stream <- pb_write_delimited(pool, "tutorial.Person", people)
  old <- options(vantel.threads = 2)
  on.exit(options(old))
  expect_identical(pb_read_delimited(pool, "tutorial.Person", stream),
                   pb_read_delimited(pool, "tutorial.Person", stream, threads = 1))
  options(vantel.threads = 0)
  expect_error(pb_read_delimited(pool, "tutorial.Person", stream),
               "The option `vantel.threads` must be", class = "vantel_argument")
  expect_error(pb_read_delimited(pool, "tutorial.Person", stream, threads = 0),
               "^`threads` must be", class = "vantel_argument")
})

test_that("each reader's help page lists the type options with their values", {
  rd <- tools::Rd_db("vantel")
  # The arguments a page describes, by name, with their text: its own and
  # those it lists under `...`.
  arguments <- function(topic) {
    text <- function(node) paste(unlist(node), collapse = "")
    items <- list()
    walk <- function(node) {
      if (identical(attr(node, "Rd_tag"), "\\item") && length(node) == 2) {
        items[[text(node[[1]])]] <<- text(node[[2]])
      }
      if (is.list(node)) for (child in node) walk(child)
    }
    page <- rd[[paste0(topic, ".Rd")]]
    walk(page[vapply(page, attr, "", "Rd_tag") == "\\arguments"])
    items
  }
  options <- list(int64 = vantel:::int64_words, int32 = vantel:::int32_words,
                  enums = vantel:::enum_words, times = vantel:::time_words,
                  bytes = vantel:::bytes_words, defaults = c("TRUE", "FALSE"))
  for (topic in c("pb_decode", "pb_decode_df", "pb_read_delimited")) {
    described <- arguments(topic)
    for (option in names(options)) {
      expect(option %in% names(described), sprintf("?%s does not describe `%s`", topic, option))
      text <- described[[option]]
      for (word in options[[option]]) {
        expect_match(text, word, fixed = TRUE, info = paste(topic, option))
      }
      expect_match(text, "default", info = paste(topic, option))
    }
  }
})

test_that("?pb_pool loads a .proto file first, and its value names no internals", {
  page <- tools::Rd_db("vantel")[["pb_pool.Rd"]]
  section <- function(tag) {
    paste(unlist(page[vapply(page, attr, "", "Rd_tag") == tag]), collapse = "")
  }
  calls <- regmatches(section("\\examples"), gregexpr("pb_[a-z_]+\\(", section("\\examples")))[[1]]
  expect_identical(setdiff(calls, "pb_pool(")[[1]], "pb_load_proto(")
  value <- section("\\value")
  expect_match(value, "pool argument of every\\s+other function")
  for (internal in c("ptr", "descriptors", "environment")) {
    expect_no_match(value, internal, fixed = TRUE)
  }
})

test_that("errors read as a headline, then the place it does not name, then the hint", {
  abort <- function(message, ..., hint = NULL) {
    tryCatch(vantel:::vantel_abort(c("malformed", "stream"), message, ..., hint = hint, call = NULL),
             error = identity)
  }
  # In the tests cli's info symbol is "i".
  cases <- list(
    list("Can't decode the stream as `x.Event`.", list(index = 3, offset = 12, field = "a.b"),
         NULL, "i At row 3, byte 12, field `a.b`."),
    list("Can't decode frame 3 of the stream (at byte 12) as `x.Event` (field `a.b`): bad.",
         list(index = 3, offset = 12, field = "a.b"), NULL, character()),
    list("Can't decode frame 1,207 of the stream.", list(index = 1207, offset = 123456, field = "a"),
         NULL, "i At byte 123456, field `a`."),
    list("Can't encode row 1,207, `id`: bad.", list(row = 1207, path = "id", index = 5), NULL,
         character()),
    # A field of another name (`rows`) is no row; empty paths and NA rows no place.
    list("Can't read it.", list(rows = 3, path = "", row = NA_real_), "Try again.",
         "i Try again."),
    list("`protoc` failed:\nline {x}", list(), "Install it.", "i Install it.")
  )
  for (case in cases) {
    cnd <- do.call(abort, c(list(case[[1]]), case[[2]], list(hint = case[[3]])))
    expect_identical(conditionMessage(cnd), paste(c(case[[1]], case[[4]]), collapse = "\n"))
    # Classes and fields are what they were; the hint is a field too.
    expect_identical(class(cnd), c("vantel_malformed", "vantel_stream", "vantel_error", "error",
                                   "condition"))
    fields <- Filter(Negate(is.null), c(case[[2]], list(hint = case[[3]])))
    expect_setequal(names(cnd), c("message", "call", "error", names(fields)))
    for (field in names(fields)) expect_identical(cnd[[field]], fields[[field]])
  }

  # A call site with a hint: pb_load_proto() without protoc.
  old <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = old))
  Sys.setenv(PATH = tempfile())
  err <- expect_error(pb_load_proto(pb_pool(), "x.proto"), class = "vantel_protoc")
  expect_match(conditionMessage(err), "^Can't find `protoc`, which compiles `.proto` files.\ni Install it with `apt-get install protobuf-compiler`")
})

test_that("progress = TRUE shows the bar outside interactive sessions, within 80 columns", {
  pool <- addressbook_pool()
  stream <- pb_write_delimited(pool, "tutorial.Person",
                               lapply(1:20000, function(i) list(name = "P", id = i)))
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  lines <- character()
  shown <- function(expr) {
    lines <<- character()
    withCallingHandlers(expr, message = function(m) {
      lines <<- c(lines, strsplit(conditionMessage(m), "\n")[[1]])
      invokeRestart("muffleMessage")
    })
    lines
  }
  expect_false(interactive())
  # The default stays quiet here.
  expect_length(shown(pb_read_delimited(pool, "tutorial.Person", stream, threads = 1)), 0)
  # Every form at its widest: a total of terabytes, a row count of twelve
  # digits. cli draws when its timer has ticked since the last drawing.
  for (total in c(1e12, NA)) {
    shown({
      bar <- vantel:::progress_start(TRUE, total)
      for (i in 1:100) {
        Sys.sleep(0.05)
        vantel:::progress_update(bar, 9.99e11, 999999999999)
        if (length(lines)) break
      }
      vantel:::progress_end(bar)
    })
    expect_match(lines, "999,999,999,999 rows", fixed = TRUE, all = TRUE)
    expect_lte(max(cli::ansi_nchar(lines)), 80)
  }
})

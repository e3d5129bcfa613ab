# Length-delimited streams: reading in blocks and chunks, ranges, sources,
# failures, and writing.

test_that("reading in blocks of any size gives the data frame of one whole decode", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  whole <- pb_decode_df(pool, "vtf.Group", fixture$messages, int64 = "integer64")
  expect_s3_class(whole$lead$id, "integer64")
  size <- length(fixture$bytes)
  path <- temp_path()
  writeBin(fixture$bytes, path)
  # Block sizes from one byte to past the whole stream; chunk sizes that
  # split the stream where no row has a lead, and where rows do.
  cases <- data.frame(block = c(1, 2, 3, 5, 16, 100, 257, 1000, size - 1, size, size + 1, 1e6),
                      chunk = c(65536, 7, 1, 4, 7, 65536, 3, 5, 7, 8, 65536, 9))
  for (k in seq_len(nrow(cases))) {
    label <- sprintf("block %d, chunk %d", cases$block[k], cases$chunk[k])
    df <- read_groups(path, block_size = cases$block[k], chunk_rows = cases$chunk[k])
    expect_identical(df, whole, info = label)
  }
  expect_identical(read_groups(fixture$bytes, block_size = 64), whole)
})

test_that("chunks reach the callback with the offsets of their first frames", {
  fixture <- stream_fixture()
  seen <- list()
  rows <- pb_read_delimited_chunked(frame_pool(), "vtf.Group", fixture$bytes, function(df, offset) {
    seen[[length(seen) + 1]] <<- list(df = df, offset = offset)
  }, chunk_rows = 25, block_size = 100, int64 = "integer64")
  expect_identical(rows, c(rows = 60, bytes = length(fixture$bytes)))
  expect_identical(vapply(seen, function(s) nrow(s$df), 0L), c(25L, 25L, 10L))
  expect_identical(vapply(seen, function(s) s$offset, 0), fixture$starts[c(1, 26, 51)])
  expect_identical(vantel:::bind_frames(lapply(seen, function(s) s$df)), read_groups(fixture$bytes))

  # Every chunk has the same columns of the same classes, nested ones too,
  # whether or not its rows set a sub-message (the first chunks set none).
  shape <- function(df) {
    lapply(df, function(column) if (is.data.frame(column)) shape(column) else class(column))
  }
  shapes <- list()
  pb_read_delimited_chunked(frame_pool(), "vtf.Group", fixture$bytes, function(df, offset) {
    shapes[[length(shapes) + 1]] <<- shape(df)
  }, chunk_rows = 5, int64 = "integer64")
  expect_length(shapes, 12)
  for (s in shapes) expect_identical(s, shapes[[1]])
  expect_identical(shapes[[1]]$lead$at, c("POSIXct", "POSIXt"))
})

test_that("a byte range on frame boundaries reads just its frames", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  path <- temp_path()
  writeBin(fixture$bytes, path)
  range_length <- fixture$starts[21] - fixture$starts[11]
  expected <- pb_decode_df(pool, "vtf.Group", fixture$messages[11:20], int64 = "integer64")
  for (file in list(path, fixture$bytes, file(path))) {
    df <- read_groups(file, offset = fixture$starts[11], length = range_length, block_size = 50)
    expect_identical(df, expected)
  }
  seen <- 0
  pb_read_delimited_chunked(pool, "vtf.Group", path, function(df, offset) seen <<- offset,
                            offset = fixture$starts[11], chunk_rows = 1000)
  expect_identical(seen, fixture$starts[11])

  cut <- expect_error(read_groups(path, offset = fixture$starts[11], length = range_length - 3),
                      class = "vantel_truncated")
  expect_identical(c(cut$index, cut$offset), c(10, fixture$starts[20]))
  expect_error(read_groups(path, offset = length(fixture$bytes) + 1), "past the end")
})

test_that("a stream that ends inside a frame names the frame and its offset", {
  fixture <- stream_fixture()
  starts <- fixture$starts
  # Cut inside a one-byte prefix (right after frame 9), and inside payloads.
  cuts <- list(list(starts[10] + 1, 10), list(starts[10] + 3, 10), list(starts[60] + 2, 60),
               list(length(fixture$bytes) - 1, 60))
  for (cut in cuts) {
    for (block in c(1, 64, 1e6)) {
      cnd <- expect_error(read_groups(fixture$bytes[seq_len(cut[[1]])], block_size = block),
                          class = "vantel_truncated")
      expect_identical(c(cnd$index, cnd$offset), c(cut[[2]], starts[cut[[2]]]))
      expect_match(conditionMessage(cnd), sprintf("frame %d, which starts at byte %d",
                                                  cut[[2]], starts[cut[[2]]]), fixed = TRUE)
    }
  }
  # A prefix alone, cut: not a frame yet.
  expect_error(read_groups(c(fixture$bytes, as.raw(0x80))), "ends inside frame 61",
               class = "vantel_truncated")
})

test_that("frames that fail and limits that are passed name frame and offset", {
  fixture <- stream_fixture()
  starts <- fixture$starts
  broken <- fixture$bytes
  broken[starts[33] + 2] <- as.raw(0xff)  # a bad tag in frame 33
  long_prefix <- c(fixture$bytes, as.raw(rep(0xff, 10)), as.raw(1))
  huge <- c(fixture$bytes[seq_len(starts[5])], as.raw(c(0x80, 0x80, 0x80, 0x10)))
  # A small max_size, passed by the first frame longer than the first nine.
  sizes <- lengths(fixture$messages)
  small <- max(sizes[1:9])
  first_over <- which(sizes > small)[1]
  cases <- list(
    list("bad message", broken, list(), "vantel_malformed", 33, starts[33]),
    list("long prefix", long_prefix, list(), "vantel_malformed", 61, length(fixture$bytes)),
    list("over max_size", huge, list(max_size = 1e6), "vantel_max_size", 5, starts[5]),
    list("over max_rows", fixture$bytes, list(max_rows = 20), "vantel_max_rows", 21, starts[21]),
    list("over a small max_size", fixture$bytes, list(max_size = small), "vantel_max_size",
         first_over, starts[first_over]),
    list("over max_size 0", fixture$bytes, list(max_size = 0), "vantel_max_size", 1, 0)
  )
  # Small chunks in a large block: the failing call starts inside its block.
  settings <- list(c(block = 3, chunk = 65536), c(block = 1e6, chunk = 65536),
                   c(block = 1e6, chunk = 7))
  for (case in cases) {
    for (setting in settings) {
      label <- sprintf("%s, block %d, chunks of %d", case[[1]], setting[["block"]],
                       setting[["chunk"]])
      cnd <- tryCatch(do.call(read_groups, c(list(case[[2]], block_size = setting[["block"]],
                                                  chunk_rows = setting[["chunk"]]), case[[3]])),
                      error = function(e) e)
      expect_s3_class(cnd, case[[4]])
      expect_identical(c(cnd$index, cnd$offset), c(case[[5]], case[[6]]), info = label)
      expect_match(conditionMessage(cnd), sprintf("frame %d", case[[5]]), info = label)
    }
  }
  for (chunk in c(65536, 7)) {
    expect_match(conditionMessage(tryCatch(read_groups(long_prefix, chunk_rows = chunk),
                                           error = identity)),
                 "longer than ten bytes", info = chunk)
  }
  expect_identical(nrow(read_groups(fixture$bytes, max_rows = 60)), 60L)

  pool <- frame_pool()
  nul <- frame_stream(list(c(as.raw(0x0a), as.raw(2), as.raw(c(0x41, 0)))))
  expect_error(pb_read_delimited(pool, "vtf2.Text", nul), "field `vtf2.Text.s`",
               class = "vantel_nul_in_string")
})

test_that("every source gives the same frame; an empty stream every column", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  whole <- read_groups(fixture$bytes)
  path <- temp_path()
  writeBin(fixture$bytes, path)
  gz <- temp_path(".gz")
  con <- gzfile(gz, "wb")
  writeBin(fixture$bytes, con)
  close(con)
  expect_identical(read_groups(gz, block_size = 100), whole)
  expect_identical(read_groups(gzfile(gz), block_size = 100), whole)

  # An open connection is read from where it stands and left open.
  con <- file(path, "rb")
  on.exit(close(con))
  readBin(con, "raw", fixture$starts[31])
  expect_identical(nrow(read_groups(con, block_size = 10)), 30L)
  expect_true(isOpen(con))

  empty <- temp_path()
  file.create(empty)
  expect_identical(read_groups(empty), pb_decode_df(pool, "vtf.Group", list(), int64 = "integer64"))
  expect_silent(read_groups(fixture$bytes, progress = TRUE))
  expect_error(read_groups(42), "`file` must be")
  expect_error(read_groups(path, block_size = 0), "`block_size`")
  expect_error(read_groups(path, chunk_rows = 0), "`chunk_rows`")
  expect_error(pb_read_delimited(pool, "vtf.Group", path, int64 = "float"), "`int64`")
  expect_error(read_groups(path, unknown = TRUE), "unused argument")
})

test_that("pb_write_delimited writes what pb_read_delimited reads, and nothing on failure", {
  pool <- frame_pool()
  groups <- stream_groups(12)
  stream <- pb_write_delimited(pool, "vtf.Group", groups)
  expect_identical(stream, stream_fixture()$bytes[seq_len(stream_fixture()$starts[13])])
  encoded <- lapply(groups, function(g) pb_encode(pool, "vtf.Group", g))
  expect_identical(pb_write_delimited(pool, "vtf.Group", c(groups[1:6], encoded[7:12])), stream)
  expect_identical(pb_write_delimited(pool, "vtf.Group", list()), raw())

  # A path or a closed connection is overwritten unless append = TRUE.
  path <- temp_path()
  pb_write_delimited(pool, "vtf.Group", groups, path)
  pb_write_delimited(pool, "vtf.Group", groups, path)
  expect_identical(readBin(path, "raw", 1e6), stream)
  pb_write_delimited(pool, "vtf.Group", groups, file(path))
  expect_identical(readBin(path, "raw", 1e6), stream)
  pb_write_delimited(pool, "vtf.Group", groups, path, append = TRUE)
  pb_write_delimited(pool, "vtf.Group", groups[1:2], file(path), append = TRUE)
  expect_identical(readBin(path, "raw", 1e6), c(stream, stream, stream[seq_len(stream_fixture()$starts[3])]))
  expect_error(pb_write_delimited(pool, "vtf.Group", groups, path, append = NA), "`append`")
  # Replacing a file keeps its mode, and writes through a symbolic link.
  if (.Platform$OS.type == "unix") {
    Sys.chmod(path, "0600")
    link <- temp_path()
    file.symlink(path, link)
    pb_write_delimited(pool, "vtf.Group", groups[1:2], link)
    expect_identical(Sys.readlink(link), path)
    expect_identical(format(file.info(path)$mode), "600")
    expect_identical(readBin(path, "raw", 1e6), stream[seq_len(stream_fixture()$starts[3])])
  }
  pb_write_delimited(pool, "vtf.Group", groups, path)

  # Longer than a block: frames across block ends, and one longer than a
  # block, reach a path and a connection whole.
  long <- c(lapply(1:3000, function(i) as.raw(rep(i %% 256, i %% 900))),
            list(as.raw(rep(1:255, length.out = 3e6))), encoded)
  whole <- frame_stream(long)
  expect_identical(pb_write_delimited(pool, "vtf.Group", long), whole)
  for (target in list(path, file(path))) {
    pb_write_delimited(pool, "vtf.Group", long, target)
    expect_identical(readBin(path, "raw", 1e8), whole)
  }
  pb_write_delimited(pool, "vtf.Group", groups, path)

  bad <- groups
  bad[[4]]$codes <- "seven"
  cnd <- expect_error(pb_write_delimited(pool, "vtf.Group", bad, path),
                      class = "vantel_type_mismatch")
  expect_identical(cnd$index, 4L)
  expect_match(conditionMessage(cnd), "message 4", fixed = TRUE)
  expect_identical(readBin(path, "raw", 1e6), stream)
  expect_error(pb_write_delimited(pool, "vtf.Group", data.frame(a = 1)), class = "vantel_unknown_field")
  expect_error(pb_write_delimited(pool, "vtf.Group", "x"), "list of messages")
})

# A new named pipe, and a writer in the background that feeds it bytes
# (giving up after a while if nothing reads).
fifo_with <- function(bytes = NULL, env = parent.frame()) {
  skip_on_os("windows")
  fifo <- temp_path(env = env)
  if (system2("mkfifo", fifo) != 0) skip("mkfifo failed")
  if (!is.null(bytes)) {
    source <- temp_path(env = env)
    writeBin(bytes, source)
    feed <- sprintf("cat %s > %s", shQuote(source), shQuote(fifo))
    system2("timeout", c("60", "sh", "-c", shQuote(feed)), wait = FALSE, stdout = FALSE,
            stderr = FALSE)
  }
  fifo
}

test_that("a path that is a pipe is read straight through, never by position", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  whole <- read_groups(fixture$bytes)
  # Small blocks: frames cross every block end.
  for (block in c(7, 100)) {
    expect_identical(read_groups(fifo_with(fixture$bytes), block_size = block), whole,
                     info = block)
  }
  # An offset is skipped by reading.
  range_length <- fixture$starts[21] - fixture$starts[11]
  expect_identical(read_groups(fifo_with(fixture$bytes), offset = fixture$starts[11],
                               length = range_length, block_size = 50),
                   pb_decode_df(pool, "vtf.Group", fixture$messages[11:20], int64 = "integer64"))
  expect_error(read_groups(fifo_with(fixture$bytes), offset = length(fixture$bytes) + 1),
               "past the end")
  # Ranges of a pipe cannot be read apart.
  expect_error(pb_stream_index(fifo_with(), 2), "not a regular file")
})

test_that("a producer that fails is an error once its frames are read", {
  fixture <- stream_fixture()
  path <- temp_path()
  writeBin(fixture$bytes, path)
  half <- sprintf("head -c %d %s", fixture$starts[31], shQuote(path))
  expect_identical(read_groups(pipe(half)), read_groups(fixture$bytes[seq_len(fixture$starts[31])]))
  cases <- list(list(paste(half, "; exit 3"), 3L, "exited with status 3"),
                list(paste(half, "; kill -9 $$"), 137L, "ended by signal 9"))
  for (case in cases) {
    cnd <- expect_error(read_groups(pipe(case[[1]]), block_size = 100),
                        class = "vantel_source_failed")
    expect_identical(cnd$status, case[[2]])
    expect_match(conditionMessage(cnd), case[[3]], fixed = TRUE)
    expect_error(pb_read_delimited_chunked(frame_pool(), "vtf.Group", pipe(case[[1]]),
                                           function(df, offset) NULL, chunk_rows = 7),
                 class = "vantel_source_failed")
  }
  # A pipe the caller opened stays open: its status is the caller's to see.
  con <- pipe(cases[[1]][[1]], "rb")
  expect_identical(nrow(read_groups(con)), 30L)
  expect_identical(close(con) %/% 256L, 3L)
})

test_that("compressed paths are written compressed, and appends read back whole", {
  pool <- frame_pool()
  groups <- stream_groups(12)
  stream <- pb_write_delimited(pool, "vtf.Group", groups)
  more <- pb_write_delimited(pool, "vtf.Group", groups[1:3])
  formats <- list(gz = list(gzfile, as.raw(c(0x1f, 0x8b))),
                  bz2 = list(bzfile, charToRaw("BZh")),
                  xz = list(xzfile, as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))))
  for (ext in names(formats)) {
    opener <- formats[[ext]][[1]]
    magic <- formats[[ext]][[2]]
    path <- temp_path(paste0(".bin.", toupper(ext)))
    pb_write_delimited(pool, "vtf.Group", groups, path)
    expect_identical(readBin(path, "raw", length(magic)), magic, info = ext)
    con <- opener(path, "rb")
    expect_identical(readBin(con, "raw", 1e6), stream, info = ext)
    close(con)
    pb_write_delimited(pool, "vtf.Group", groups[1:3], path, append = TRUE)
    expect_identical(read_groups(path), read_groups(c(stream, more)), info = ext)

    # A file that R's own connection wrote, appended to.
    con <- opener(path, "wb")
    writeBin(more, con)
    close(con)
    pb_write_delimited(pool, "vtf.Group", groups, path, append = TRUE)
    expect_identical(read_groups(path, block_size = 100), read_groups(c(more, stream)),
                     info = ext)
  }
  # gzip reads what is written in many blocks, and an append's new member.
  long <- lapply(1:300, function(i) as.raw(sample(0:255, 10000, TRUE)))
  gz <- temp_path(".gz")
  pb_write_delimited(pool, "vtf.Group", long, gz)
  pb_write_delimited(pool, "vtf.Group", groups, gz, append = TRUE)
  expected <- c(frame_stream(long), stream)
  con <- gzfile(gz, "rb")
  expect_identical(readBin(con, "raw", 1e7), expected)
  close(con)
  if (nzchar(Sys.which("gzip"))) {
    out <- temp_path()
    expect_identical(system2("sh", c("-c", shQuote(sprintf("gzip -dc %s > %s", shQuote(gz), shQuote(out))))), 0L)
    expect_identical(readBin(out, "raw", 1e7), expected)
  }

  # Plain bytes under a compressed name are read, but not appended to.
  plain <- temp_path(".gz")
  writeBin(stream, plain)
  expect_identical(read_groups(plain), read_groups(stream))
  expect_error(pb_write_delimited(pool, "vtf.Group", groups, plain, append = TRUE),
               "not gzip-compressed", class = "vantel_write_failed")
  expect_identical(readBin(plain, "raw", 1e6), stream)
  empty <- temp_path(".gz")
  pb_write_delimited(pool, "vtf.Group", list(), empty)
  expect_identical(nrow(read_groups(empty)), 0L)
})

test_that("a write that fails is an error and leaves no part written", {
  pool <- frame_pool()
  stream <- stream_fixture()$bytes
  messages <- stream_fixture()$messages
  unwritable <- if (identical(unname(Sys.info()[["user"]]), "root")) {
    "/proc"  # root writes anywhere else
  } else {
    dir <- temp_path()
    dir.create(dir)
    Sys.chmod(dir, "0555")
    dir
  }
  held <- file("/dev/full", "wb", raw = TRUE)
  on.exit(close(held))
  temp_file <- temp_path()
  file.create(temp_file)
  cases <- list(
    list("a full device", "/dev/full", messages, "No space left on device"),
    list("a closed connection to a full device", file("/dev/full", raw = TRUE), messages,
         "No space left on device"),
    list("a full device opened by the caller", held, list(raw(1e6)), "problem writing"),
    list("a directory that cannot be written", file.path(unwritable, "x.bin"), messages, ""),
    list("a directory that does not exist", file.path(temp_path(), "x.bin"), messages,
         "No such file"),
    list("a directory", tempdir(), messages, "directory"),
    list("a file where a directory should be", file.path(temp_file, "x.bin"), messages,
         "Not a directory")
  )
  for (case in cases) {
    cnd <- expect_error(pb_write_delimited(pool, "vtf.Group", case[[3]], case[[2]]),
                        class = "vantel_write_failed", info = case[[1]])
    expect_match(conditionMessage(cnd), case[[4]], info = case[[1]])
    if (is.character(case[[2]])) {
      expect_match(conditionMessage(cnd), case[[2]], fixed = TRUE, info = case[[1]])
    }
  }
  expect_false(file.exists(file.path(unwritable, "x.bin")))

  # An error or an interrupt in the middle of a write (from its progress
  # callback, with megabytes in the file already) leaves the old file whole
  # and nothing beside it, whether it replaces, appends or compresses.
  dir <- temp_path()
  dir.create(dir)
  long <- lapply(1:20000, function(i) as.raw(sample(0:255, 200, TRUE)))
  produce <- function(sink) {
    vantel:::write_messages(pool$ptr, "vtf.Group", long, c(vantel:::default_encode_options, TRUE),
                            sink)
  }
  stops <- list(error = function() stop("enough"),
                interrupt = function() tools::pskill(Sys.getpid(), tools::SIGINT))
  if (.Platform$OS.type != "unix") stops$interrupt <- NULL
  for (name in c("x.bin", "x.bin.gz")) {
    target <- file.path(dir, name)
    pb_write_delimited(pool, "vtf.Group", messages, target)
    before <- readBin(target, "raw", 1e7)
    for (append in c(FALSE, TRUE)) for (how in names(stops)) {
      info <- paste(name, append, how)
      seen <- NULL
      progress <- function(bytes, rows) {
        seen <<- rbind(seen, c(bytes, rows))
        if (rows > 15000) stops[[how]]()
      }
      stopped <- tryCatch(vantel:::write_to(target, append, produce, progress),
                          interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
      expect_identical(stopped, if (how == "error") "enough" else "interrupt", info = info)
      expect_true(all(diff(seen[, 2]) > 0) && max(seen[, 1]) > 3e6, info = info)
      expect_identical(readBin(target, "raw", 1e7), before, info = info)
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), name, info = info)
    }
    unlink(target)
  }
  # Without a stop, the progress reaches every row and byte.
  seen <- NULL
  target <- file.path(dir, "x.bin")
  vantel:::write_to(target, FALSE, produce, function(bytes, rows) seen <<- rbind(seen, c(bytes, rows)))
  expect_identical(seen[nrow(seen), ], c(file.size(target), 20000))

  # A file that can grow only so far (the size limit of a child process):
  # what was there before stays, whole, and nothing else is left beside it.
  skip_on_os("windows")
  # A ThreadSanitizer build loads only into an R that has its runtime.
  skip_if(Sys.getenv("VANTEL_SANITIZER") == "thread", "a child R can't load this build")
  dir <- temp_path()
  dir.create(dir)
  script <- file.path(dir, "write.R")
  writeLines(c(
    "library(vantel)",
    "pool <- pb_pool()",
    "attempt <- function(...) tryCatch({pb_write_delimited(pool, 'x.Y', ...); 'written'},",
    "                                  vantel_write_failed = function(e) 'failed')",
    "args <- commandArgs(TRUE)",
    "cat(attempt(list(raw(200000)), args[1]),",
    "    attempt(list(raw(200000)), args[2], append = TRUE),",
    "    attempt(list(as.raw(sample(0:255, 200000, TRUE))), args[3]), '\\n')"
  ), script)
  targets <- file.path(dir, c("over.bin", "append.bin", "over.bin.gz"))
  for (target in targets) writeBin(stream, target)
  command <- sprintf("trap '' XFSZ; ulimit -f 64; R_LIBS=%s %s --vanilla %s %s",
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                     paste(shQuote(targets), collapse = " "))
  out <- system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE)
  expect_identical(trimws(out[length(out)]), "failed failed failed")
  for (target in targets) expect_identical(readBin(target, "raw", 1e6), stream, info = target)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("write.R", basename(targets)))
})

# The roads by which the stream fixture's groups can be read, each a
# function of the reader's other arguments; its files go when env ends.
group_roads <- function(env = parent.frame()) {
  pool <- frame_pool()
  fixture <- stream_fixture()
  path <- temp_path(env = env)
  writeBin(fixture$bytes, path)
  gz <- temp_path(".gz", env = env)
  pb_write_delimited(pool, "vtf.Group", fixture$messages, gz)
  chunked <- function(file, ...) {
    parts <- list()
    pb_read_delimited_chunked(pool, "vtf.Group", file, function(df, at) {
      parts[[length(parts) + 1]] <<- df
    }, chunk_rows = 7, int64 = "integer64", ...)
    pb_bind_frames(parts)
  }
  list(
    raw = function(...) read_groups(fixture$bytes, ...),
    path = function(...) read_groups(path, ...),
    range = function(...) read_groups(path, offset = 0, length = length(fixture$bytes), ...),
    gzip = function(...) read_groups(gz, block_size = 100, ...),
    connection = function(...) read_groups(file(path), block_size = 50, ...),
    chunked = function(...) chunked(path, ...)
  )
}

test_that("n_max and fields give the same rows and columns on every road", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  whole <- read_groups(fixture$bytes)
  path <- temp_path()
  writeBin(fixture$bytes, path)
  roads <- group_roads()
  for (road in names(roads)) {
    read <- roads[[road]]
    expect_identical(read(n_max = 13), whole[1:13, ], ignore_attr = "row.names", info = road)
    expect_identical(read(n_max = 1e6), whole, info = road)
    # Only the fields named, in the type's order; a oneof's case column
    # stays while one of its members does.
    picked <- read(fields = c("parent", "label", "totals"))
    expect_identical(picked, whole[c("label", "totals", "parent")], info = road)
    expect_identical(read(n_max = 3, fields = "codes"), whole[1:3, "codes", drop = FALSE],
                     ignore_attr = "row.names", info = road)
  }
  expect_identical(nrow(read_groups(path, n_max = 0)), 0L)
  expect_identical(names(read_groups(path, n_max = 0)), names(whole))
  # n_max stops before a cut frame, quietly: the rest is not read.
  cut <- fixture$bytes[seq_len(fixture$starts[5] + 3)]
  expect_identical(nrow(read_groups(cut, n_max = 4)), 4L)
  expect_error(read_groups(cut, n_max = 5), class = "vantel_truncated")

  err <- expect_error(read_groups(path, fields = c("label", "nope")), class = "vantel_unknown_field")
  expect_identical(err$field, "nope")
  expect_error(pb_decode_df(pool, "vtf.Group", list(), fields = "nope"),
               class = "vantel_unknown_field")
  expect_identical(names(pb_decode_df(pool, "vtf2.Clash", list(), fields = c("d", "b"))),
                   c("b", "d", "kind_case__"))
  expect_error(read_groups(path, fields = c("label", NA)), "`fields` must be")
  expect_error(read_groups(path, n_max = -1), "`n_max`")
})

test_that("fields takes paths into sub-messages, the same on every road", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  whole <- read_groups(fixture$bytes)
  pick <- function(df, columns) {
    structure(unclass(df)[columns], row.names = .set_row_names(nrow(df)), class = "data.frame")
  }
  # A singular sub-message, a repeated one, a tree's own type two levels
  # down, and a whole sub-message named beside a path into it.
  paths <- c("lead.id", "label", "members.name", "parent.lead.color", "parent.label",
             "parent.parent", "parent.parent.label")
  expected <- whole[c("label", "lead", "members", "parent")]
  expected$lead <- pick(whole$lead, "id")
  expected$members <- lapply(whole$members, pick, "name")
  expected$parent <- lapply(whole$parent, function(p) {
    if (is.null(p)) return(NULL)
    p <- pick(p, c("label", "lead", "parent"))
    p$lead <- pick(p$lead, "color")
    p
  })
  roads <- c(group_roads(), list(
    list = function(...) pb_decode_df(pool, "vtf.Group", fixture$messages, int64 = "integer64", ...),
    threads = function(...) {
      df_record(pool, "vtf.Group", fixture$bytes, 2L, batch_rows = 7L, threads = 3L,
                defaults = 1L, int64 = 2L, ...)$value
    }))
  for (road in names(roads)) {
    expect_identical(roads[[road]](fields = paths), expected, info = road)
    # A sub-message whose rows show nothing in the columns chosen is told
    # apart from an absent one by `.present`, as the writer needs.
    lead <- roads[[road]](fields = "lead.maybe")$lead
    expect_identical(names(lead), c("maybe", ".present"), info = road)
    expect_identical(lead$.present, !is.na(whole$lead$id), info = road)
  }
  # The frame written back holds what was read.
  picked <- read_groups(fixture$bytes, fields = "lead.maybe")
  back <- pb_decode_df(pool, "vtf.Group", pb_encode_df(pool, "vtf.Group", picked))
  expect_identical(!is.na(back$lead$id), !is.na(whole$lead$id))

  # A path that names no field says which step fails.
  failures <- c(
    "lead.nope" = "Can't select field `lead.nope`: the sub-message `lead` of `vtf.Group` has no field `nope`.",
    "label.x" = "Can't select field `label.x`: field `label` of `vtf.Group` is no sub-message",
    "parent.lead.id.x" = "field `id` of the sub-message `parent.lead` of `vtf.Group` is no sub-message",
    "totals.a" = "field `totals` of `vtf.Group` is no sub-message",
    "members." = "the sub-message `members` of `vtf.Group` has no field ``.",
    "nope" = "Can't select field `nope`: `vtf.Group` has no such field.")
  for (road in c("raw", "list", "chunked")) {
    for (bad in names(failures)) {
      err <- expect_error(roads[[road]](fields = c("label", bad)), failures[[bad]], fixed = TRUE,
                          class = "vantel_unknown_field")
      expect_identical(err$field, bad)
    }
  }
})

test_that("a file read whole fails as a stream read in blocks does", {
  pool <- frame_pool()
  fixture <- stream_fixture()
  path <- temp_path()
  writeBin(fixture$bytes, path)
  # Failures name the frame and its byte offset, from a path as from bytes.
  bad <- c(fixture$bytes, as.raw(c(3, 0xff, 0xff, 0xff)))
  long <- c(fixture$bytes, as.raw(rep(0xff, 10)), as.raw(0))
  for (stream in list(bad, long)) {
    writeBin(stream, path)
    from_path <- expect_error(read_groups(path), class = "vantel_malformed")
    from_raw <- expect_error(read_groups(stream), class = "vantel_malformed")
    expect_identical(conditionMessage(from_path), conditionMessage(from_raw))
    expect_identical(c(from_path$index, from_path$offset), c(61, length(fixture$bytes)))
  }
  expect_match(conditionMessage(from_path), "longer than ten bytes")
  writeBin(fixture$bytes[-length(fixture$bytes)], path)
  err <- expect_error(read_groups(path, offset = fixture$starts[11]), class = "vantel_truncated")
  expect_identical(c(err$index, err$offset), c(50, fixture$starts[60]))
  expect_error(read_groups(path, offset = length(fixture$bytes) + 1), "past the end")
  expect_error(read_groups(path, max_rows = 10), class = "vantel_max_rows")
})

test_that("reads on worker threads give what one thread gives, failures included", {
  pool <- frame_pool()
  # Enough rows for several batches, with nested frames, lists, cells,
  # integer64 and times for R's thread and plain columns for the workers.
  messages <- lapply(stream_groups(9000), function(g) pb_encode(pool, "vtf.Group", g))
  stream <- frame_stream(messages)
  path <- temp_path()
  writeBin(stream, path)
  one <- read_groups(path, threads = 1)
  for (threads in c(2, 3, 5)) {
    expect_identical(read_groups(path, threads = threads), one, info = threads)
    expect_identical(read_groups(stream, threads = threads, int32 = "double", enums = "integer",
                                 defaults = TRUE),
                     read_groups(stream, threads = 1, int32 = "double", enums = "integer",
                                 defaults = TRUE), info = threads)
    expect_identical(read_groups(path, threads = threads, n_max = 5000, fields = c("label", "lead")),
                     one[1:5000, c("label", "lead")], ignore_attr = "row.names", info = threads)
  }
  # Flat rows: the workers write their plain columns (numbers, codes, times,
  # an optional), set or not.
  flat <- lapply(1:20000, function(i) {
    row <- list(id = i * 1e6, score = i / 7, name = paste("r", i %% 13), flag = i %% 2 == 0,
                color = c("RED", "BLUE", "GREEN")[i %% 3 + 1], count = i - 10000L)
    if (i %% 3 == 0) row$maybe <- 0L
    if (i %% 4 == 0) row$at <- .POSIXct(1.7e9 + i / 8, tz = "UTC")
    row
  })
  rows <- pb_write_delimited(pool, "vtf.Row", flat)
  for (options in list(list(), list(int64 = "integer64", enums = "integer", int32 = "double"),
                       list(defaults = TRUE, enums = "character", int64 = "character"))) {
    read <- function(threads) {
      do.call(pb_read_delimited, c(list(pool, "vtf.Row", rows, threads = threads), options))
    }
    expect_identical(read(4), read(1), info = deparse(options))
  }
  # Each row is counted once, however many batches a worker's slots serve.
  unnamed <- frame_stream(rep(list(pb_encode(pool, "vtf.Row", list(name = "x", color = 99L))),
                              20000))
  warned <- function(threads) {
    said <- character()
    withCallingHandlers(pb_read_delimited(pool, "vtf.Row", unnamed, threads = threads),
                        warning = function(w) {
                          said <<- c(said, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    said
  }
  expect_match(warned(1), "20,000 enum numbers")
  expect_identical(warned(2), warned(1))

  # The first failing frame in stream order is the one named, whichever
  # worker finds it; a value R can't hold is found on R's thread.
  broken <- messages
  broken[[7001]] <- as.raw(c(0xff, 0xff))
  broken[[8500]] <- as.raw(c(0xff, 0xff))
  stream <- frame_stream(broken)
  for (threads in c(1, 4)) {
    err <- expect_error(read_groups(stream, threads = threads), class = "vantel_malformed")
    expect_identical(err$index, 7001)
  }
  text <- lapply(1:9000, function(i) pb_encode(pool, "vtf2.Text", list(s = "ok")))
  text[[6000]] <- c(as.raw(0x0a), as.raw(1), as.raw(0xe9))
  for (threads in c(1, 4)) {
    err <- expect_error(pb_read_delimited(pool, "vtf2.Text", frame_stream(text), threads = threads),
                        class = "vantel_invalid_utf8")
    expect_identical(err$index, 6000)
  }
  expect_error(read_groups(path, threads = 0), "`threads`")
  withr_threads <- options(vantel.threads = 3)
  on.exit(options(withr_threads), add = TRUE)
  expect_identical(vantel:::read_threads(), 3)
  # Without either, the cores the process may use, asked of the system.
  options(vantel.threads = NULL)
  withr_env <- Sys.getenv("VANTEL_THREADS", unset = NA)
  Sys.unsetenv("VANTEL_THREADS")
  on.exit(if (!is.na(withr_env)) Sys.setenv(VANTEL_THREADS = withr_env), add = TRUE)
  cores <- vantel:::read_threads()
  expect_true(is.integer(cores) && cores >= 1 && cores <= parallel::detectCores())
})

test_that("a callback returning FALSE stops the read quietly, and the totals say what was read", {
  fixture <- stream_fixture()
  read <- function(file, answer, chunk_rows = 10) {
    calls <- 0
    totals <- pb_read_delimited_chunked(frame_pool(), "vtf.Group", file, function(df, offset) {
      calls <<- calls + 1
      answer(calls)
    }, chunk_rows = chunk_rows, block_size = 100)
    list(totals = totals, calls = calls)
  }
  stop_at <- function(k) function(calls) if (calls == k) FALSE
  # Only FALSE itself stops; the totals are the rows handed over and their bytes.
  cases <- list(
    list("FALSE at the first chunk", stop_at(1), 1, 10),
    list("FALSE at the third chunk", stop_at(3), 3, 30),
    list("FALSE at the last chunk", stop_at(6), 6, 60),
    list("NULL", function(calls) NULL, 6, 60),
    list("NA", function(calls) NA, 6, 60),
    list("0", function(calls) 0, 6, 60),
    list("\"FALSE\"", function(calls) "FALSE", 6, 60),
    list("c(FALSE, FALSE)", function(calls) c(FALSE, FALSE), 6, 60))
  for (case in cases) {
    got <- read(fixture$bytes, case[[2]])
    bytes <- c(fixture$starts, length(fixture$bytes))[case[[4]] + 1]
    expect_identical(got, list(totals = c(rows = case[[4]], bytes = bytes), calls = case[[3]]),
                     info = case[[1]])
  }

  # Stopped before the end, a stream is not checked for what follows: a
  # frame cut short, or a producer that fails.
  cut <- fixture$bytes[seq_len(fixture$starts[45] + 3)]
  expect_error(read(cut, function(calls) NULL), class = "vantel_truncated")
  expect_identical(read(cut, stop_at(2))$totals, c(rows = 20, bytes = fixture$starts[21]))
  path <- temp_path()
  writeBin(fixture$bytes, path)
  failing <- sprintf("head -c %d %s; exit 3", fixture$starts[31], shQuote(path))
  expect_identical(read(pipe(failing), stop_at(1))$totals, c(rows = 10, bytes = fixture$starts[11]))
})

test_that("a finite max_memory holds for a threaded read: upb's batches stay on R's thread", {
  skip_if_not(dir.exists("/proc/self/task"), "no /proc/self/task to count threads")
  fixture <- stream_fixture()
  tasks <- function() length(list.files("/proc/self/task"))
  running <- tasks()
  # Threads seen while the read is under way, for a max_memory of each kind:
  # with the caller's number every batch of upb's decode has the whole of
  # it, so no two may be in memory at once.
  seen_during <- function(max_memory) {
    seen <- integer()
    options <- vantel:::frame_options(int64 = "integer64", max_memory = max_memory)
    options[c("mode", "offset", "length", "threads", "progress_every", "batch_rows")] <-
      list(2L, 0, length(fixture$bytes), 3L, 0, 4L)
    options$progress <- function(bytes, rows) seen <<- c(seen, tasks())
    result <- .Call(vantel:::vtl_read_delimited, frame_pool()$ptr, "vtf.Group", fixture$bytes,
                    options)
    expect_identical(result$value, read_groups(fixture$bytes, threads = 1))
    max(seen)
  }
  expect_gt(seen_during(Inf), running)
  expect_identical(seen_during(1e8), running)
  expect_identical(tasks(), running)
})

test_that("a read reports its progress, and an error there leaves no worker behind", {
  pool <- frame_pool()
  stream <- frame_stream(lapply(1:10000, function(i) pb_encode(pool, "vtf.Row", list(id = i))))
  for (threads in c(1L, 3L)) {
    seen <- NULL
    options <- vantel:::frame_options()
    options[c("mode", "offset", "length", "threads", "progress_every")] <-
      list(2L, 0, length(stream), threads, 0)
    options$progress <- function(bytes, rows) seen <<- rbind(seen, c(bytes, rows))
    result <- .Call(vantel:::vtl_read_delimited, pool$ptr, "vtf.Row", stream, options)
    expect_identical(nrow(result$value), 10000L)
    expect_identical(seen[, 2], c(4096, 8192, 10000), info = threads)
    expect_true(all(diff(seen[, 1]) > 0) && seen[3, 1] < length(stream), info = threads)
    # An R error in the middle of a threaded read unwinds through it, and
    # so does an interrupt (the user's Ctrl-C); no worker is left running.
    tasks <- function() length(list.files("/proc/self/task"))
    running <- tasks()
    options$progress <- function(bytes, rows) if (rows > 5000) stop("enough")
    expect_error(.Call(vantel:::vtl_read_delimited, pool$ptr, "vtf.Row", stream, options),
                 "enough")
    if (.Platform$OS.type == "unix") {
      options$progress <- function(bytes, rows) {
        if (rows > 5000) tools::pskill(Sys.getpid(), tools::SIGINT)
      }
      stopped <- tryCatch(.Call(vantel:::vtl_read_delimited, pool$ptr, "vtf.Row", stream, options),
                          interrupt = function(e) "interrupted",
                          error = function(e) conditionMessage(e))
      expect_true(identical(stopped, "interrupted") || identical(stopped, "the read was interrupted"),
                  info = threads)
    }
    expect_identical(tasks(), running, info = threads)
  }
  expect_identical(nrow(pb_read_delimited(pool, "vtf.Row", stream, progress = TRUE)), 10000L)
})

test_that("a Ctrl-C during a threaded read reaches R's thread, never a worker", {
  skip_if_not(dir.exists("/proc/self/task"), "no /proc/self/task to read threads' signal masks")
  pool <- frame_pool()
  stream <- frame_stream(lapply(1:10000, function(i) pb_encode(pool, "vtf.Row", list(id = i))))
  # The signals each worker blocks, read while workers run (small batches
  # keep them waiting for slots while R's thread reports progress).
  before <- list.files("/proc/self/task")
  blocked <- list()
  options <- vantel:::frame_options()
  options[c("mode", "offset", "length", "threads", "progress_every", "batch_rows")] <-
    list(2L, 0, length(stream), 3L, 0, 64L)
  options$progress <- function(bytes, rows) {
    for (task in setdiff(list.files("/proc/self/task"), before)) {
      # A worker may end between the listing and the read.
      status <- tryCatch(readLines(file.path("/proc/self/task", task, "status")),
                         error = function(e) NULL, warning = function(w) NULL)
      # Only the library's own workers: other packages may start threads.
      if (!length(status) || !identical(sub("^Name:\\s*", "", status[[1]]), "vantel worker")) next
      blocked[[task]] <<- sub("^SigBlk:\\s*", "", grep("^SigBlk:", status, value = TRUE))
    }
  }
  .Call(vantel:::vtl_read_delimited, pool$ptr, "vtf.Row", stream, options)
  expect_gt(length(blocked), 0)
  sigint_blocked <- function(mask) {
    last_digit <- strtoi(substr(mask, nchar(mask), nchar(mask)), 16L)
    bitwAnd(last_digit, 2L) != 0  # SIGINT is signal 2: the mask's second bit
  }
  expect_true(all(vapply(blocked, sigint_blocked, logical(1))), info = paste(unlist(blocked)))
})

test_that("a file truncated or rewritten during a read is an error, never a signal or a read past it", {
  pool <- frame_pool()
  rows <- lapply(1:2000, function(i) pb_encode(pool, "vtf.Row", list(id = i, name = "row")))
  stream <- frame_stream(rows)
  starts <- cumsum(c(0, head(lengths(rows) + 1, -1)))
  path <- tempfile()
  on.exit(unlink(path), add = TRUE)
  # Each change is made by the progress callback, after the first batch:
  # the prefixes were scanned, the rest of the file is still to be decoded.
  poke <- function(at, bytes) function() {
    con <- file(path, "r+b")
    on.exit(close(con))
    seek(con, at, rw = "write")
    writeBin(bytes, con)
  }
  changes <- list(
    truncated = function() writeBin(raw(), path),
    cut_short = function() writeBin(stream[seq_len(starts[1500])], path),
    last_prefix_past_the_end = poke(starts[2000], as.raw(0x7f)),
    prefix_into_the_next_frame = poke(starts[1000], as.raw(length(rows[[1000]]) + 2))
  )
  for (change in names(changes)) {
    for (setting in list(c(wire = 0, threads = 1), c(wire = 1, threads = 1), c(wire = 1, threads = 2))) {
      writeBin(stream, path)
      options <- vantel:::frame_options()
      options[c("mode", "offset", "length", "threads", "progress_every", "batch_rows", "wire")] <-
        list(2L, 0, length(stream), as.integer(setting[["threads"]]), 0, 64L,
             as.integer(setting[["wire"]]))
      changed <- FALSE
      options$progress <- function(bytes, rows) if (!changed) {
        changed <<- TRUE
        changes[[change]]()
      }
      result <- .Call(vantel:::vtl_read_delimited, pool$ptr, "vtf.Row", path, options)
      expect_identical(result$error, "input_changed", info = paste(change, setting, collapse = " "))
      expect_null(result$value)
    }
  }
})

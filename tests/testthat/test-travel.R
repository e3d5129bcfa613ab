# Beyond one process: pools that rebuild after serialisation, streams split
# into byte ranges on frame boundaries, and ranges decoded on workers.

# The fixtures' pool carried to where its pointer is dead.
travelled_pool <- function() unserialize(serialize(frame_pool(), NULL))

test_that("a serialised pool rebuilds on first use, in every reference to it", {
  pool <- frame_pool()
  bytes <- stream_fixture()$messages[[20]]
  expected <- pb_decode(pool, "vtf.Group", bytes)

  restored <- travelled_pool()
  same <- restored
  expect_false(.Call(vantel:::vtl_pool_is_valid, restored$ptr))
  expect_output(print(restored), "not live in this process: rebuilds from its descriptor bytes")
  expect_identical(pb_decode(restored, "vtf.Group", bytes), expected)
  expect_true(.Call(vantel:::vtl_pool_is_valid, same$ptr))
  expect_output(print(same), sprintf("vantel_pool: live, %d files", length(pool$files)))
  expect_identical(pb_types(same), pb_types(pool))

  # Through a file, and loading more afterwards: files held are skipped.
  path <- temp_path(".rds")
  saveRDS(pool, path)
  reread <- readRDS(path)
  pb_load(reread, fixture_desc("types2.proto"))
  expect_identical(reread$files, pool$files)
  expect_identical(length(reread$descriptors), length(pool$files))
  expect_identical(pb_read_delimited(reread, "vtf.Group", stream_fixture()$bytes),
                   pb_read_delimited(pool, "vtf.Group", stream_fixture()$bytes))
  empty <- unserialize(serialize(pb_pool(), NULL))
  expect_identical(nrow(pb_types(empty)), 0L)
  expect_true(.Call(vantel:::vtl_pool_is_valid, empty$ptr))
  expect_identical(sum(lengths(pool$descriptors)),
                   sum(lengths(.Call(vantel:::vtl_set_files,
                                     readBin(fixture_desc(frame_files), "raw", 1e7))$bytes)))
})

test_that("a pool whose descriptor bytes do not rebuild is a classed error naming it", {
  frames <- which(frame_pool()$files == "frames.proto")
  corruptions <- list(
    garbage = function(p) p$descriptors[[1]][3:12] <- as.raw(0xff),
    reordered = function(p) p$descriptors <- rev(p$descriptors),
    one_lost = function(p) p$descriptors[[2]] <- NULL,
    not_raw = function(p) p$descriptors[[1]] <- "bytes",
    # Still a well-formed file of the right name, but its reference to
    # Timestamp no longer resolves: upb refuses it.
    dangling = function(p) {
      bytes <- p$descriptors[[frames]]
      at <- grepRaw("google.protobuf.Timestamp", bytes, fixed = TRUE)
      bytes[at + 24] <- charToRaw("q")
      p$descriptors[[frames]] <- bytes
    }
  )
  for (name in names(corruptions)) {
    pool <- travelled_pool()
    corruptions[[name]](pool)
    for (attempt in 1:2) {
      cnd <- expect_error(pb_decode(pool, "vtf.Group", raw()), class = "vantel_pool_rebuild",
                          info = name)
      expect_match(conditionMessage(cnd), sprintf("Can't rebuild the pool of %d files (`",
                                                  length(frame_pool()$files)),
                   fixed = TRUE, info = name)
      expect_identical(cnd$files, frame_pool()$files, info = name)
    }
    if (name == "garbage") expect_identical(cnd$file, frame_pool()$files[[1]])
    expect_false(.Call(vantel:::vtl_pool_is_valid, pool$ptr))
  }
  expect_match(conditionMessage(cnd), "`frames.proto`:", fixed = TRUE)
  expect_identical(cnd$file, "frames.proto")
  expect_error(pb_types(structure(new.env(), class = "vantel_pool")), class = "vantel_pool_rebuild")
  expect_error(pb_types(list()), "made by pb_pool")
})

# 20,000 small groups whose first 6,000 have no lead: a range there gets a
# logical NA column where the others get a data frame.
many_groups <- function() {
  if (is.null(fixture_env$many)) {
    messages <- stream_fixture()$messages
    messages <- c(rep(messages[1:12], length.out = 6000), rep(messages, length.out = 14000))
    fixture_env$many <- frame_stream(messages)
  }
  fixture_env$many
}

# Reads every range on its own and binds the parts in order.
read_ranges <- function(file, ranges) {
  parts <- lapply(seq_len(nrow(ranges)), function(i) {
    part <- read_groups(file, offset = ranges$offset[i], length = ranges$length[i])
    expect_identical(nrow(part), as.integer(ranges$rows[i]))
    part
  })
  pb_bind_frames(parts)
}

test_that("the ranges of a stream index, read one by one, give the whole stream", {
  bytes <- many_groups()
  path <- temp_path()
  writeBin(bytes, path)
  whole <- read_groups(path)
  expect_identical(nrow(whole), 20000L)
  for (parts in c(1, 2, 3, 7)) {
    ranges <- pb_stream_index(path, parts)
    expect_identical(ranges, pb_stream_index(bytes, parts), info = parts)
    expect_identical(nrow(ranges), as.integer(parts))
    expect_identical(ranges$offset, cumsum(c(0, head(ranges$length, -1))))
    expect_identical(sum(ranges$length), as.double(length(bytes)))
    # About equal: within a frame or two of an even split.
    expect_lt(max(abs(ranges$length - length(bytes) / parts)), 200)
    expect_identical(read_ranges(path, ranges), whole, info = parts)
  }
  first <- read_groups(path, length = pb_stream_index(path, 7)$length[1])
  expect_s3_class(first$lead, "data.frame")
  expect_true(all(is.na(first$lead$id)))

  # Fewer frames than parts; no frames at all.
  three <- stream_fixture()$bytes[seq_len(stream_fixture()$starts[4])]
  expect_identical(pb_stream_index(three, 7)$rows, c(1, 1, 1))
  empty <- pb_stream_index(raw(), 3)
  expect_identical(empty, data.frame(offset = 0, length = 0, rows = 0))
  expect_identical(read_ranges(raw(), empty), read_groups(raw()))
  expect_identical(pb_bind_frames(list(read_groups(raw()), whole, read_groups(raw()))), whole)
  expect_error(pb_bind_frames(list(whole, whole[1:2])), "same columns")
  # Parts decoded with other options would be bound into garbage.
  for (option in list(list(int64 = "character"), list(enums = "integer"))) {
    other <- do.call(pb_read_delimited, c(list(frame_pool(), "vtf.Group", path), option))
    expect_error(pb_bind_frames(list(whole, other)), "same column types", info = names(option))
  }
  # Levels that differ would give the codes of one part the names of another.
  relevelled <- whole
  relevelled$lead$color <- factor(as.character(whole$lead$color),
                                  levels = rev(levels(whole$lead$color)))
  expect_error(pb_bind_frames(list(whole, relevelled)), "same column types")

  expect_error(pb_stream_index(path, 0), "`parts`")
  expect_error(pb_stream_index(path, 2.5), "`parts`")
  con <- file(path)
  expect_error(pb_stream_index(con, 2), "`file` must be")
  close(con)
  expect_error(pb_stream_index(temp_path(".gz"), 2), "Can't find")
  gz <- temp_path(".gz")
  writeBin(bytes[1:10], gz)
  expect_error(pb_stream_index(gz, 2), "compressed")
})

test_that("payloads longer than a read are skipped over, whole or cut", {
  pool <- frame_pool()
  # Texts of 1 byte to 300 kB, so that frames start inside, at the end of
  # and far past each block the index reads.
  sizes <- c(1, 70000, 3, 65530, 65536, 300000, 5, 4090, 4100, 200000, 2, 1)
  texts <- lapply(seq_along(sizes), function(i) list(s = strrep(letters[i], sizes[i])))
  bytes <- pb_write_delimited(pool, "vtf2.Text", texts)
  path <- temp_path()
  writeBin(bytes, path)
  whole <- pb_read_delimited(pool, "vtf2.Text", path)
  for (parts in c(1, 2, 3, 7, 12, 20)) {
    ranges <- pb_stream_index(path, parts)
    expect_identical(sum(ranges$rows), 12, info = parts)
    parts_read <- lapply(seq_len(nrow(ranges)), function(i) {
      pb_read_delimited(pool, "vtf2.Text", path, offset = ranges$offset[i],
                        length = ranges$length[i])
    })
    expect_identical(pb_bind_frames(parts_read), whole, info = parts)
  }
})

test_that("a stream cut short or with a bad prefix fails as the readers fail", {
  pool <- frame_pool()
  bytes <- many_groups()
  big <- pb_write_delimited(pool, "vtf2.Text", list(list(s = "x"), list(s = strrep("y", 200000))))
  # Cut inside the last payload, inside a last prefix, inside a long payload;
  # a prefix longer than ten bytes.
  cases <- list(
    list(bytes[seq_len(length(bytes) - 2)], "vtf.Group", "vantel_truncated"),
    list(c(bytes, as.raw(0x80)), "vtf.Group", "vantel_truncated"),
    list(big[seq_len(100000)], "vtf2.Text", "vantel_truncated"),
    list(c(bytes, as.raw(rep(0xff, 10)), as.raw(1)), "vtf.Group", "vantel_malformed")
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    path <- temp_path()
    writeBin(case[[1]], path)
    expected <- expect_error(pb_read_delimited(pool, case[[2]], path), class = case[[3]])
    for (file in list(path, case[[1]])) {
      for (parts in c(1, 2, 3, 7)) {
        cnd <- expect_error(pb_stream_index(file, parts), class = case[[3]])
        expect_identical(c(cnd$index, cnd$offset), c(expected$index, expected$offset),
                         info = sprintf("case %d, %d parts", k, parts))
        expect_identical(conditionMessage(cnd), conditionMessage(expected))
      }
    }
  }
  # A range read names its frames from the range's start, and the offsets
  # in the stream.
  ranges <- pb_stream_index(bytes, 2)
  cnd <- expect_error(read_groups(bytes, offset = ranges$offset[2], length = ranges$length[2] - 1),
                      class = "vantel_truncated")
  last <- expect_error(read_groups(bytes[-length(bytes)]), class = "vantel_truncated")
  expect_identical(c(cnd$index, cnd$offset), c(ranges$rows[2], last$offset))
  expect_match(conditionMessage(cnd), sprintf("frame %d of the range from byte %d, which starts",
                                              ranges$rows[2], ranges$offset[2]), fixed = TRUE)
})

test_that("pools travel to cluster workers, which decode ranges there", {
  # Starting R workers takes seconds; CI runs it, CRAN's machines not.
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  # The workers load vantel from the library this run uses.
  parallel::clusterCall(cluster, function(paths) invisible(.libPaths(paths)), .libPaths())

  pool <- frame_pool()
  bytes <- many_groups()
  path <- temp_path()
  writeBin(bytes, path)
  ranges <- pb_stream_index(path, 7)
  whole <- read_groups(path)
  message <- stream_fixture()$messages[[24]]
  decoded <- parallel::clusterCall(cluster, function(pool, message) {
    vantel::pb_decode(pool, "vtf.Group", message)
  }, pool, message)
  expect_identical(decoded, rep(list(pb_decode(pool, "vtf.Group", message)), 2))

  parts <- parallel::parLapply(cluster, seq_len(nrow(ranges)), function(i, pool, path, ranges) {
    vantel::pb_read_delimited(pool, "vtf.Group", path, offset = ranges$offset[i],
                              length = ranges$length[i], int64 = "integer64")
  }, pool, path, ranges)
  expect_identical(pb_bind_frames(parts), whole)

  # The documented pattern, on a future plan over the same workers.
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old_plan), add = TRUE, after = FALSE)
  parts <- future.apply::future_lapply(seq_len(nrow(ranges)), function(i) {
    vantel::pb_read_delimited(pool, "vtf.Group", path, offset = ranges$offset[i],
                              length = ranges$length[i], int64 = "integer64")
  }, future.seed = NULL)
  expect_identical(pb_bind_frames(parts), whole)
})

# pb_unnest(): the rows of any list column the readers make.

test_that("pb_unnest gives the rows of a repeated sub-message with their parent row", {
  pool <- frame_pool()
  groups <- stream_groups()
  df <- read_groups(stream_fixture()$bytes)
  df$members[4] <- list(NULL)  # a cell that is NULL adds nothing, as an empty one does
  members <- lapply(groups, function(g) if (!is.null(g$members)) g$members)
  members[4] <- list(NULL)
  counts <- lengths(members)
  # The same rows as decoding the sub-messages on their own, classes and all.
  alone <- pb_decode_df(pool, "vtf.Row", lapply(unlist(members, recursive = FALSE), pb_encode,
                                                pool = pool, type = "vtf.Row"),
                        int64 = "integer64")
  unnested <- pb_unnest(df, "members")
  expect_identical(unnested, cbind(data.frame(.row = rep.int(seq_along(members), counts)), alone))
  expect_s3_class(unnested$id, "integer64")
  expect_s3_class(unnested$at, "POSIXct")
  # keep_empty: a row of absent values for each parent without members.
  kept <- pb_unnest(df, "members", keep_empty = TRUE)
  expect_identical(kept$.row, rep.int(seq_along(members), pmax(counts, 1L)))
  expect_identical(kept[kept$.row %in% which(counts > 0), ], unnested, ignore_attr = "row.names")
  empty <- kept[!kept$.row %in% which(counts > 0), -1]
  expect_true(all(vapply(empty, function(x) all(is.na(x)), TRUE)))
  expect_s3_class(empty$id, "integer64")

  # Nested columns: a nested data frame and list columns keep their shape.
  parents <- pb_unnest(data.frame(g = I(list(df[41:60, ], NULL, df[1:3, ]))), "g")
  expect_identical(parents$.row, c(rep(1L, 20), rep(3L, 3)))
  expect_identical(parents[-1], pb_bind_frames(list(df[41:60, ], df[1:3, ])))

  # No rows anywhere: no rows, with the cells' columns when there are any.
  expect_identical(pb_unnest(df[1:4, ], "members"), cbind(data.frame(.row = integer()), alone[0, ]))
  expect_identical(pb_unnest(data.frame(x = I(list(NULL, NULL))), "x"),
                   data.frame(.row = integer(), x = logical()))
})

test_that("pb_unnest makes a row of each element of repeated fields and maps, classes kept", {
  pool <- frame_pool()
  # Rows with several elements, none, and one, in every list column.
  repeated <- list(
    list(r_double = c(1.5, -2), r_int32 = 1:3, r_int64 = c(2^40, -1), r_uint64 = 7,
         r_bool = c(TRUE, FALSE), r_string = c("a", "\u00e9"), r_bytes = list(as.raw(1:3), raw(0)),
         r_enum = c("BLUE", "RED")),
    list(),
    list(r_string = "z", r_bytes = list(as.raw(255)), r_enum = "GREEN", r_int64 = 5))
  maps <- list(
    list(i32 = c("1" = "a", "-2" = "b"), i64 = c("5" = 1), flags = c("true" = "y"),
         msgs = list(x = list(name = "n"), y = list()), colors = c(k = "RED", j = "BLUE"),
         blobs = list(q = as.raw(1:2)), times = c(t = .POSIXct(1, tz = "UTC"))),
    list(),
    list(i32 = c("3" = "c"), times = c(u = .POSIXct(2.5, tz = "UTC"), v = .POSIXct(9, tz = "UTC"))))
  wkt <- list(list(r_ts = .POSIXct(c(1, 2), tz = "UTC"), r_dur = as.difftime(c(3, 4), units = "secs"),
                   r_int64 = c(1, 2)),
              list(r_int64 = 3))
  frames <- list(
    pb_decode_df(pool, "vt.Repeated", lapply(repeated, pb_encode, pool = pool, type = "vt.Repeated")),
    pb_decode_df(pool, "vt.Repeated", lapply(repeated, pb_encode, pool = pool, type = "vt.Repeated"),
                 int64 = "character", enums = "integer"),
    pb_decode_df(pool, "vt.Maps", lapply(maps, pb_encode, pool = pool, type = "vt.Maps")),
    pb_decode_df(pool, "vt.Wkt", lapply(wkt, pb_encode, pool = pool, type = "vt.Wkt")),
    pb_decode_df(pool, "vt.Wkt", lapply(wkt, pb_encode, pool = pool, type = "vt.Wkt"),
                 times = "nanotime"))
  for (df in frames) {
    for (column in names(df)) {
      cells <- df[[column]]
      if (!is.list(cells) || is.data.frame(cells) || any(!is.na(.Call(vantel:::vtl_frame_rows, cells)))) next
      if (column %in% c("val", "st", "lv", "any", "mask", "w_bytes")) next
      for (keep_empty in c(FALSE, TRUE)) {
        info <- paste(column, keep_empty)
        out <- pb_unnest(df, column, keep_empty = keep_empty)
        counts <- if (column == "w_bytes") 1L else lengths(cells)
        expect_identical(out$.row, rep.int(seq_along(cells), if (keep_empty) pmax(counts, 1L) else counts),
                         info = info)
        # Each parent's rows are its cell, class and attributes kept.
        for (i in seq_along(cells)) {
          values <- out[[column]][out$.row == i]
          if (length(cells[[i]])) {
            expect_identical(values, unname(cells[[i]]), info = info)
          } else if (keep_empty) {
            expect_length(values, 1)
            expect_true(is.null(values[[1]]) || is.na(values), info = info)
          }
        }
        ids <- paste0(column, "_id")
        # A map's cells are named, empty ones too: its keys' column is there.
        if (!is.null(names(cells[[1]]))) {
          if (length(cells[[1]])) expect_identical(out[[ids]][out$.row == 1], names(cells[[1]]), info = info)
        } else {
          expect_false(ids %in% names(out), info = info)
        }
      }
    }
  }
  # Bytes stay a list of raw vectors: a singular bytes column gives one row
  # per set value, a repeated one a row per element.
  blobs <- data.frame(id = 1:3)
  blobs$b <- list(as.raw(1:3), NULL, raw(0))
  expect_identical(pb_unnest(blobs, "b")$b, list(as.raw(1:3), raw(0)))
  expect_identical(pb_unnest(frames[[1]], "r_bytes")$r_bytes, list(as.raw(1:3), raw(0), as.raw(255)))
  # A factor keeps its levels, integer64 its bits (NA too, with keep_empty).
  tags <- pb_unnest(frames[[1]], "r_enum", keep_empty = TRUE)
  expect_identical(tags$r_enum, factor(c("BLUE", "RED", NA, "GREEN"), levels(tags$r_enum)))
  big <- pb_unnest(frames[[1]], "r_int64", keep_empty = TRUE)$r_int64
  expect_identical(big, bit64::as.integer64(c("1099511627776", "-1", NA, "5")))
  # Other names for the columns, as tidyr's values_to and indices_to.
  named <- pb_unnest(frames[[3]], "colors", values_to = "color", indices_to = "key")
  expect_identical(names(named), c(".row", "color", "key"))
  expect_identical(named$key, c("j", "k"))
})

test_that("pb_unnest refuses what it cannot unnest", {
  df <- read_groups(stream_fixture()$bytes)
  holding_string <- df
  holding_string$members[5] <- list("a")
  renamed <- df
  names(renamed$members[[10]])[1] <- "key"
  mixed <- data.frame(id = 1:3)
  mixed$x <- list(1:2, NULL, c("a", "b"))
  mixed$f <- list(factor("a"), factor("b"), NULL)
  mixed$fn <- list(1, sum, NULL)
  cases <- list(
    list(list(df = list(members = list()), column = "members"), "`df` must be a data frame."),
    list(list(df = df, column = "nope"), "`column` must name a column of `df`."),
    list(list(df = df, column = c("members", "codes")), "`column` must name a column of `df`."),
    list(list(df = df, column = "label"), "Column `label` must be a list column."),
    list(list(df = df, column = "lead"), "Column `lead` must be a list column."),
    list(list(df = df, column = "codes", keep_empty = NA), "`keep_empty` must be TRUE or FALSE."),
    list(list(df = df, column = "codes", values_to = ""), "`values_to` must be NULL or a column name."),
    list(list(df = df, column = "totals", indices_to = "totals"), "`values_to` and `indices_to` must differ"),
    list(list(df = holding_string, column = "members"), "Column `members` must hold data frames or NULL: row 5 holds character."),
    list(list(df = renamed, column = "members"), "Column `members` must hold data frames of the same columns: rows 1 and 10 differ."),
    list(list(df = mixed, column = "x"), "Column `x` must hold vectors of one type and class: rows 1 (integer) and 3 (character) differ."),
    list(list(df = mixed, column = "f"), "Column `f` must hold vectors of one type and class: rows 1 (factor) and 2 (factor) differ."),
    list(list(df = mixed, column = "fn"), "Column `fn` must hold vectors, data frames or NULL: row 2 holds function."))
  for (case in cases) {
    expect_error(do.call("pb_unnest", case[[1]]), case[[2]], fixed = TRUE, class = "vantel_argument",
                 info = case[[2]])
  }
})

test_that("pb_unnest gives the rows tidyr::unnest_longer() gives", {
  skip_if_not_installed("tidyr")
  df <- data.frame(id = 1:5)
  df$tags <- list(c("a", "b"), character(), NULL, "c", c("d", "e", "f"))
  df$counts <- list(c(x = 1L, y = 2L), stats::setNames(integer(), character()), NULL, c(z = 3L),
                    c(x = 4L))
  for (column in c("tags", "counts")) {
    for (keep_empty in c(FALSE, TRUE)) {
      ours <- pb_unnest(df, column, keep_empty = keep_empty)
      theirs <- tidyr::unnest_longer(df[c("id", column)], tidyr::all_of(column),
                                     keep_empty = keep_empty)
      info <- paste(column, keep_empty)
      expect_identical(ours$.row, theirs$id, info = info)
      expect_identical(ours[[column]], unname(theirs[[column]]), info = info)
      id <- paste0(column, "_id")
      expect_identical(ours[[id]], theirs[[id]], info = info)
    }
  }
})

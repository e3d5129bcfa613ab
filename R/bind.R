# Binding chunks and unnesting: the data frames of a read's chunks bound into
# one (pb_bind_frames()), and a repeated sub-message column's frames bound
# into rows of their own (pb_unnest()).

nrows <- function(df) .row_names_info(df, 2L)

# One data frame from data frames with the same columns, keeping each
# column's class and attributes (factor levels, integer64, time zones).
# `path` names a nested data frame's column in the outer ones.
bind_frames <- function(frames, path = character()) {
  if (length(frames) == 1) return(frames[[1]])
  first <- frames[[1]]
  columns <- lapply(seq_along(first), function(j) {
    bind_column(.Call(vtl_frame_column, frames, j), c(path, names(first)[[j]]))
  })
  n <- sum(as.double(.Call(vtl_frame_rows, frames)))
  structure(columns, names = names(first), row.names = c(NA_integer_, -as.integer(n)),
            class = "data.frame")
}

column_mismatch <- function(path, what) {
  argument_error(sprintf("`frames` must have the same column types: column `%s` %s.",
                         paste(path, collapse = "$"), what))
}

column_kind <- function(x) if (is.data.frame(x)) "a data frame" else class(x)[[1]]

# The parts are checked and bound natively: a loop over them in R costs
# more than the copy once the parts are many and small.
bind_column <- function(parts, path) {
  first <- parts[[1]]
  # Parts of the first one's type and class are no data frames when it is
  # none: the common case needs one pass over the parts.
  k <- if (is.data.frame(first)) NA else .Call(vtl_bind_mismatch, parts)
  frames <- if (identical(k, 0L)) FALSE else !is.na(.Call(vtl_frame_rows, parts))
  if (any(frames)) {
    # A sub-message that no row of a part set may come as a logical NA
    # column: the only other shape that stands for a data frame.
    loose <- which(!frames)
    unset <- vapply(parts[loose], function(p) is.logical(p) && is.null(attributes(p)) && all(is.na(p)),
                    TRUE)
    framed <- which(frames)
    other <- loose[!unset]
    if (length(other)) {
      column_mismatch(path, sprintf("is a data frame in part %d but %s in part %d", framed[1],
                                    column_kind(parts[[other[1]]]), other[1]))
    }
    renamed <- .Call(vtl_bind_mismatch, parts[framed])
    if (renamed > 0) {
      parts[framed] <- add_presence(parts[framed])
      renamed <- .Call(vtl_bind_mismatch, parts[framed])
    }
    if (renamed > 0) column_mismatch(path, sprintf("has other columns in part %d", framed[renamed]))
    template <- parts[[framed[1]]]
    parts[loose] <- lapply(parts[loose], function(p) na_frame(template, length(p)))
    return(bind_frames(parts, path))
  }
  # Type, class and the attributes that give values their meaning (factor
  # levels, time zone, units) must agree: the first part's are kept.
  if (k > 0) {
    part <- parts[[k]]
    if (typeof(part) != typeof(first) || !identical(class(part), class(first))) {
      column_mismatch(path, sprintf("is %s in part 1 but %s in part %d",
                                    column_kind(first), column_kind(part), k))
    }
    column_mismatch(path, sprintf("has other levels, time zone or units in part %d", k))
  }
  bound <- .Call(vtl_bind_vectors, parts)
  if (!is.null(bound)) return(bound)
  if (is.list(first)) return(do.call(c, parts))
  values <- do.call(c, lapply(parts, unclass))
  attributes(values) <- attributes(first)
  values
}

# A sub-message's data frame has the column ".present" only where a row
# needs it (a message that shows no value). In a part without it every row
# that has the message shows a value, so the values tell: such parts get
# the column made from them, as a read of the parts together would have.
add_presence <- function(frames) {
  has <- vapply(frames, function(f) ".present" %in% names(f), TRUE, USE.NAMES = FALSE)
  if (!any(has) || all(has)) return(frames)
  frames[!has] <- lapply(frames[!has], function(f) {
    n <- nrows(f)
    structure(c(unclass(f), list(.present = rows_shown(f))), names = c(names(f), ".present"),
              row.names = c(NA_integer_, -as.integer(n)), class = "data.frame")
  })
  frames
}

# Which rows of a sub-message's data frame show a value: a value that is not
# NA, a list cell that is not NULL, or a nested row that shows one (or whose
# ".present" says it is there).
rows_shown <- function(f) {
  shown <- rep(FALSE, nrows(f))
  for (name in setdiff(names(f), ".present")) {
    column <- f[[name]]
    shown <- shown | if (is.data.frame(column)) {
      present <- column[[".present"]]
      values <- rows_shown(column)
      if (is.null(present)) values else ifelse(is.na(present), values, present)
    } else if (is.list(column)) {
      !vapply(column, is.null, TRUE, USE.NAMES = FALSE)
    } else {
      !is.na(column)
    }
  }
  shown
}

# The bits of integer64's NA (the smallest 64-bit integer) as a double.
na_integer64 <- readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80)), "double", endian = "little")

# n rows of a data frame's shape, every value absent.
na_frame <- function(template, n) {
  columns <- lapply(template, function(column) {
    if (is.data.frame(column)) return(na_frame(column, n))
    if (is.list(column)) return(vector("list", n))
    na <- if (inherits(column, "integer64")) na_integer64 else unclass(column)[NA_integer_]
    values <- rep(na, n)
    attributes(values) <- attributes(column)
    values
  })
  structure(columns, names = names(template), row.names = c(NA_integer_, -as.integer(n)),
            class = "data.frame")
}

#' Bind data frames of one message type
#'
#' Binds the data frames of [pb_read_delimited()], [pb_decode_df()] or a
#' chunked read, decoded from messages of one type with the same options,
#' into one, in order: the parts of one stream decoded on many workers (see
#' [pb_stream_index()]) become the data frame of one read. Unlike [rbind()]
#' it keeps every column's class and attributes (factor levels, `integer64`,
#' time zones), binds nested data frames and list columns, and takes a
#' sub-message column that no row of a part set (a logical `NA` column) as
#' absent values. A nested data frame's `.present` column (see
#' [pb_decode_df()]) may be in some parts only: the others get it as `NA`.
#'
#' @param frames A list of data frames with the same columns.
#' @return One data frame. Parts whose columns differ, in name or in type,
#'   class, factor levels, time zone or units (as parts decoded with other
#'   options or from two versions of a schema do), are an error naming the
#'   first such column, nested ones as `lead$id`.
#' @seealso [pb_stream_index()], which splits a stream into the ranges that
#'   such parts are read from; [pb_unnest()] for the rows of a list column
#'   of data frames.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' stream <- pb_write_delimited(pool, "tutorial.Person",
#'                              list(list(name = "Ada", id = 1), list(name = "Alan", id = 2)))
#' parts <- list(pb_read_delimited(pool, "tutorial.Person", stream, length = 8),
#'               pb_read_delimited(pool, "tutorial.Person", stream, offset = 8))
#' pb_bind_frames(parts)[, c("name", "id")]
pb_bind_frames <- function(frames) {
  if (typeof(frames) != "list" || is.data.frame(frames) || length(frames) == 0 ||
      anyNA(.Call(vtl_frame_rows, frames))) {
    argument_error("`frames` must be a non-empty list of data frames.")
  }
  if (.Call(vtl_bind_mismatch, frames) > 0) {
    frames <- add_presence(frames)
    if (.Call(vtl_bind_mismatch, frames) > 0) argument_error("`frames` must all have the same columns.")
  }
  # The parts' own names (from split(), say) would name the list columns' cells.
  bind_frames(unname(frames))
}

#' Unnest a list column
#'
#' Makes a row of each element of a list column, as
#' `tidyr::unnest_longer()` does, with a first column `.row` giving the row
#' of `df` that each row came from. It takes every list column that
#' [pb_decode_df()] and [pb_read_delimited()] make:
#'
#' * a repeated sub-message (the items of each order), whose cells are data
#'   frames: their columns, a row per row of each cell;
#' * a repeated scalar, string or enum (tags), whose cells are vectors: one
#'   column named as `column` holding the elements;
#' * a map, whose cells are vectors named by their keys: the values in a
#'   column named as `column` and the keys, as text, in a column
#'   `<column>_id` (as `unnest_longer()` names them);
#' * bytes, whose cells are raw vectors: each is one value, so the column
#'   stays a list of raw vectors (a repeated `bytes` field's cells are
#'   lists of them, which give one row per element);
#' * other lists (maps of messages, `google.protobuf.Struct`): a list
#'   column of the elements.
#'
#' Columns keep their classes and attributes (factor levels, `integer64`,
#' `POSIXct`, `nanotime`, nested data frames, list columns); the work is
#' one native pass that counts the rows and one that copies the values,
#' not a bind per row.
#'
#' A repeated sub-message's data frames may have the logical column
#' `.present` (see [pb_decode_df()]), which tells a nested message that
#' shows no value from an absent one. Cells that lack it get it as the
#' frame of their values says, as [pb_bind_frames()] does, so the unnested
#' rows keep it wherever a cell had it, and write back the same messages.
#'
#' @param df A data frame.
#' @param column The name of a list column of `df`. Its cells are all data
#'   frames with the same columns or `NULL`, or all vectors of one type
#'   and class (with the same factor levels, time zone or units) or `NULL`.
#' @param keep_empty `FALSE` (the default, as in `unnest_longer()`): a row
#'   whose cell is `NULL` or empty adds no row. `TRUE`: it adds one row of
#'   absent values (`NA`, or `NULL` in a list column), so that every row of
#'   `df` shows.
#' @param values_to,indices_to The names of the values' column (default:
#'   `column`) and of the keys' column (default: `"<column>_id"`) for
#'   vectors; not used for data frames.
#' @return A data frame: `.row` (integer) and the cells' columns (data
#'   frames), or the values and, when any cell has names, the keys
#'   (vectors); a row per element of each cell, in order. When no cell has
#'   rows the result has none, with the cells' columns if any cell is a data
#'   frame.
#' @seealso [pb_bind_frames()] to bind whole data frames; [pb_decode_df()]
#'   and [pb_read_delimited()], which make such columns.
#' @family data frames and streams
#' @export
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- list(
#'   list(name = "Ada", phones = list(list(number = "555-0100", type = "HOME"),
#'                                    list(number = "555-0101")),
#'        tags = c(team = "engines", site = "London")),
#'   list(name = "Alan", tags = c(team = "codes")),
#'   list(name = "Grace", phones = list(list(number = "555-0199", type = "WORK"))))
#' stream <- pb_write_delimited(pool, "tutorial.Person", people)
#' df <- pb_read_delimited(pool, "tutorial.Person", stream)
#' phones <- pb_unnest(df, "phones")
#' phones
#' # The parents' columns, joined by row:
#' cbind(name = df$name[phones$.row], phones)
#' # Every person, those without phones too:
#' pb_unnest(df, "phones", keep_empty = TRUE)[, c(".row", "number")]
#'
#' # A map: its values, and its keys in "tags_id".
#' pb_unnest(df, "tags")
#' # A list column of vectors (a repeated field's): a row per element.
#' scores <- data.frame(id = 1:3)
#' scores$score <- list(c(1.5, 2), NULL, 3)
#' pb_unnest(scores, "score")
pb_unnest <- function(df, column, keep_empty = FALSE, values_to = NULL, indices_to = NULL) {
  if (!is.data.frame(df)) argument_error("`df` must be a data frame.")
  if (!is.character(column) || length(column) != 1 || is.na(column) || !column %in% names(df)) {
    argument_error("`column` must name a column of `df`.")
  }
  if (!isTRUE(keep_empty) && !isFALSE(keep_empty)) argument_error("`keep_empty` must be TRUE or FALSE.")
  for (arg in c("values_to", "indices_to")) {
    value <- get(arg)
    if (!is.null(value) && (!is.character(value) || length(value) != 1 || is.na(value) ||
                            !nzchar(value))) {
      argument_error(sprintf("`%s` must be NULL or a column name.", arg))
    }
  }
  cells <- .subset2(df, column)
  if (typeof(cells) != "list" || is.data.frame(cells)) {
    argument_error(sprintf("Column `%s` must be a list column.", column))
  }
  rows <- .Call(vtl_frame_rows, cells)
  if (any(!is.na(rows))) return(unnest_frames(cells, rows, column, keep_empty))
  values_to <- if (is.null(values_to)) column else values_to
  indices_to <- if (is.null(indices_to)) paste0(column, "_id") else indices_to
  unnested <- .Call(vtl_unnest_vectors, cells, keep_empty)
  if (is.integer(unnested)) {
    if (unnested < 0) {
      argument_error(sprintf("Column `%s` must hold vectors, data frames or NULL: row %d holds %s.",
                             column, -unnested, column_kind(cells[[-unnested]])))
    }
    first <- which(!vapply(cells, is.null, TRUE, USE.NAMES = FALSE))[[1]]
    argument_error(sprintf(paste("Column `%s` must hold vectors of one type and class:",
                                 "rows %d (%s) and %d (%s) differ."),
                           column, first, column_kind(cells[[first]]), unnested,
                           column_kind(cells[[unnested]])))
  }
  out <- list(.row = unnested$row, unnested$values, unnested$names)
  names(out) <- c(".row", values_to, indices_to)
  if (is.null(unnested$names)) out[[3]] <- NULL
  if (anyDuplicated(names(out))) {
    argument_error("`values_to` and `indices_to` must differ from each other and from `.row`.")
  }
  structure(out, row.names = .set_row_names(length(unnested$row)), class = "data.frame")
}

# The rows of a list column of data frames (or NULL), bound column by
# column; with keep_empty, a row of absent values for each empty cell.
unnest_frames <- function(cells, rows, column, keep_empty) {
  loose <- which(is.na(rows))
  stray <- loose[!vapply(cells[loose], is.null, TRUE, USE.NAMES = FALSE)]
  if (length(stray)) {
    argument_error(sprintf("Column `%s` must hold data frames or NULL: row %d holds %s.", column,
                           stray[[1]], column_kind(cells[[stray[[1]]]])))
  }
  rows[loose] <- 0L
  keep <- which(rows > 0)
  framed <- setdiff(seq_along(cells), loose)
  parts <- unname(cells[framed])
  differs <- .Call(vtl_bind_mismatch, parts)
  if (differs > 0) {
    parts <- add_presence(parts)
    differs <- .Call(vtl_bind_mismatch, parts)
  }
  if (differs > 0) {
    argument_error(sprintf("Column `%s` must hold data frames of the same columns: rows %d and %d differ.",
                           column, framed[[1]], framed[[differs]]))
  }
  cells[framed] <- parts
  if (keep_empty) {
    empty <- which(rows == 0)
    cells[empty] <- list(na_frame(parts[[1]], 1))
    rows[empty] <- 1L
    keep <- seq_along(cells)
  }
  # With no rows anywhere, a cell of none gives the columns.
  bound <- bind_frames(if (length(keep)) unname(cells[keep]) else parts[1])
  index <- rep.int(keep, rows[keep])
  structure(c(list(.row = index), bound), names = c(".row", names(bound)),
            row.names = .set_row_names(length(index)), class = "data.frame")
}

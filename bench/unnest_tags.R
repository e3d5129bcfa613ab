# Unnesting list columns of vectors: 2,000,000 rows of a repeated-string
# `tags` column (0 to 4 tags a row, as a reader gives it) and of a map
# column (named integer vectors), made rows with pb_unnest() and, where
# tidyr is installed, with tidyr::unnest_longer(). Elapsed seconds, the
# median of a few rounds for pb_unnest() and one round for tidyr, which
# takes minutes at this size. Both results are checked to hold the same
# rows.
#
#   Rscript bench/unnest_tags.R [rows] [rounds]
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 2e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L

set.seed(28)
words <- sprintf("tag-%03d", 1:500)
counts <- sample(0:4, n, replace = TRUE)
parent <- rep.int(seq_len(n), counts)
df <- data.frame(id = seq_len(n))
# split() drops the rows of no tags: those cells are character(0), as a
# reader leaves an empty repeated field.
df$tags <- vector("list", n)
df$tags[counts > 0] <- unname(split(sample(words, length(parent), replace = TRUE), parent))
df$tags[counts == 0] <- list(character())
df$scores <- lapply(df$tags, function(t) stats::setNames(seq_along(t), t))

elapsed <- function(expr, rounds) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(rounds), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}

ours <- pb_unnest(df, "tags")
stopifnot(identical(ours$.row, parent), identical(ours$tags, unlist(df$tags)))
figures <- c(
  "pb_unnest(df, \"tags\")" = elapsed(pb_unnest(df, "tags"), rounds),
  "pb_unnest(df, \"scores\") (a map)" = elapsed(pb_unnest(df, "scores"), rounds))

if (requireNamespace("tidyr", quietly = TRUE)) {
  tags_only <- df[c("id", "tags")]
  theirs <- NULL
  figures[["tidyr::unnest_longer(tags), one round"]] <-
    elapsed(theirs <- tidyr::unnest_longer(tags_only, "tags"), 1L)
  stopifnot(identical(theirs$tags, ours$tags), identical(theirs$id, ours$.row))
  ratio <- figures[["tidyr::unnest_longer(tags), one round"]] / figures[["pb_unnest(df, \"tags\")"]]
} else {
  message("tidyr is not installed: only pb_unnest() is timed")
  ratio <- NA
}

cat(sprintf("%s rows, %s tags; elapsed seconds (median of %d rounds unless said):\n",
            format(n, big.mark = ",", scientific = FALSE),
            format(length(parent), big.mark = ","), rounds))
cat(sprintf("  %-42s %8.3f\n", names(figures), figures), sep = "")
if (!is.na(ratio)) cat(sprintf("  pb_unnest() is %.0f times faster than unnest_longer()\n", ratio))

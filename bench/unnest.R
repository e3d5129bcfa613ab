# Unnesting benchmark: 100,000 orders of 0 to 4 items each (a repeated
# sub-message with a string, an int64, a double, an enum and a Timestamp),
# read from a length-delimited stream; the list column of items becomes one
# data frame with pb_unnest(), against the decode that made the column and
# against binding the same cells with do.call(rbind, ...), vctrs::vec_rbind()
# (when installed) and pb_bind_frames(). Medians of CPU seconds; rbind()
# takes minutes at this size and is timed once.
#
#   Rscript bench/unnest.R [orders] [rounds]
suppressPackageStartupMessages(library(vantel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e5
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
root <- if (file.exists("bench/unnest.R")) "." else ".."

desc <- tempfile(fileext = ".desc")
status <- system2("protoc", c("--include_imports", paste0("--descriptor_set_out=", desc),
                              paste0("--proto_path=", file.path(root, "bench")), "orders.proto"))
if (status != 0) stop("protoc could not compile bench/orders.proto")
pool <- pb_pool(desc)

set.seed(19)
counts <- sample(0:4, n, replace = TRUE)
orders <- lapply(seq_len(n), function(i) {
  list(id = i, customer = sprintf("customer %d", i %% 5000),
       items = lapply(seq_len(counts[[i]]), function(j) {
         list(sku = sprintf("SKU-%05d", (i * 7 + j) %% 20000), qty = j, price = i / 100 + j,
              status = c("STATUS_OPEN", "STATUS_SHIPPED")[j %% 2 + 1],
              at = as.POSIXct(1.7e9 + i, origin = "1970-01-01", tz = "UTC"))
       }))
})
stream <- tempfile(fileext = ".bin")
pb_write_delimited(pool, "bench.Order", orders, stream)
rm(orders)

# rbind() takes minutes here: it is timed once.
cpu <- function(expr, rounds = get("rounds", envir = globalenv())) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(rounds), function(i) {
    gc()
    t <- proc.time()
    eval(expr, env)
    sum((proc.time() - t)[c("user.self", "sys.self")])
  }, 0)
  stats::median(times)
}

read <- function() pb_read_delimited(pool, "bench.Order", stream, threads = 1)
df <- read()
cells <- df$items
parts <- Filter(function(x) !is.null(x) && nrow(x) > 0, cells)
items <- pb_unnest(df, "items")
stopifnot(nrow(items) == sum(counts), identical(items$.row, rep.int(seq_len(n), counts)))

figures <- c(
  "decode of the orders (1 thread)" = cpu(read()),
  "pb_unnest(df, \"items\")" = cpu(pb_unnest(df, "items")),
  "pb_bind_frames(cells)" = cpu(pb_bind_frames(parts)),
  "do.call(rbind, cells) (one round)" = cpu(do.call(rbind, parts), rounds = 1)
)
if (requireNamespace("vctrs", quietly = TRUE)) {
  figures[["vctrs::vec_rbind(!!!cells)"]] <- cpu(do.call(vctrs::vec_rbind, parts))
}
cat(sprintf("%s orders, %s items in %s non-empty cells; median CPU seconds of %d rounds:\n",
            format(n, big.mark = ",", scientific = FALSE), format(sum(counts), big.mark = ","),
            format(length(parts), big.mark = ","), rounds))
cat(sprintf("  %-36s %7.3f\n", names(figures), figures), sep = "")

# Test runner: testthat over tests/testthat with the installed package,
# closing with one "N passed, N failed" line.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
suppressPackageStartupMessages(library(testthat))
library(vantel)
results <- testthat::test_dir("tests/testthat", filter = filter, package = "vantel",
                              load_package = "installed", stop_on_failure = FALSE,
                              stop_on_warning = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE))
expectations <- unlist(lapply(results, function(test) test$results), recursive = FALSE)
count <- function(class) sum(vapply(expectations, inherits, logical(1), class))
passed <- count("expectation_success")
failed <- count("expectation_failure") + count("expectation_error")
skipped <- count("expectation_skip")
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

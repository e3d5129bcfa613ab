# Test runner: testthat over tests/testthat with the installed package,
# closing with one "N passed, N failed" line.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
# The long cases, which skip_on_cran() leaves out of R CMD check, run here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
library(vantel)

# Native checks of the library's internals first (skipped when a filter is
# given, unless it names them).
native <- c(passed = 0, failed = 0)
if (is.null(filter) || grepl(filter, "native")) {
  out <- suppressWarnings(system2("sh", "tools/native-tests.sh", stdout = TRUE, stderr = TRUE))
  summary <- regmatches(out, regexec("^([0-9]+) passed, ([0-9]+) failed$", out))
  summary <- Filter(length, summary)
  failures <- grep("^FAIL ", out, value = TRUE)
  if (length(summary)) {
    native <- c(passed = as.numeric(summary[[1]][2]), failed = as.numeric(summary[[1]][3]))
    cat(sprintf("native internals: %d passed, %d failed\n", native[["passed"]], native[["failed"]]))
    if (length(failures)) cat(failures, sep = "\n")
  } else {
    native[["failed"]] <- 1
    cat("native internals did not run:\n", paste(out, collapse = "\n"), "\n")
  }
}
results <- testthat::test_dir("tests/testthat", filter = filter, package = "vantel",
                              load_package = "installed", stop_on_failure = FALSE,
                              stop_on_warning = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE))
expectations <- unlist(lapply(results, function(test) test$results), recursive = FALSE)
count <- function(class) sum(vapply(expectations, inherits, logical(1), class))
passed <- count("expectation_success") + native[["passed"]]
failed <- count("expectation_failure") + count("expectation_error") + native[["failed"]]
skipped <- count("expectation_skip")
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

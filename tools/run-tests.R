# Runs the test suite against the package installed in the library given as
# the first argument (default: ./lib) and ends with the line
# "N passed, M failed". Exits non-zero when any expectation fails or errors.
args <- commandArgs(TRUE)
lib <- if (length(args) >= 1) args[[1]] else "lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(testthat))
# The slow tests that CRAN skips run here.
Sys.setenv(NOT_CRAN = "true")
# Every file runs to its end, however many expectations fail: the count
# printed last is the whole suite's.
options(testthat.progress.max_fails = Inf)

results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "kavri", load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0 || passed == 0) 1 else 0)

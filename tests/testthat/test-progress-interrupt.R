# Ctrl-C while the progress bar's R code runs: cli's code is never cut short
# (an interrupt cut into it left the bar half-updated, and ending it then
# failed inside cli), the call ends as interrupted, and the session's next
# bars work.

skip_on_cran()
skip_on_os("windows")
skip_if_not_installed("processx")
skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "too slow under valgrind")

# The child: a long call whose every cli message is slowed by a handler, so
# that the signal, sent once the handler is first entered, arrives while cli's
# R code runs. The handler counts its entries and its complete runs.
interrupted_bar_session <- function(lib, ready) {
  sprintf('
    .libPaths(c("%s", .libPaths()))
    suppressPackageStartupMessages(library(kavri))
    options(cli.progress_show_after = 0, cli.dynamic = FALSE, rlang_interactive = TRUE)
    set.seed(1)
    x <- matrix(rnorm(200 * 600), 200)
    entered <- 0
    left <- 0
    # Busy in R code for half a second: R polls for interrupts there, as in
    # cli\'s own code (Sys.sleep() would not do: R lets an interrupt into a
    # wait for input or time even while interrupts are held back).
    slow_message <- function(m) {
      entered <<- entered + 1
      file.create("%s")
      start <- proc.time()[[3]]
      while (proc.time()[[3]] - start < 0.5) sum(runif(100))
      left <<- left + 1
    }
    outcome <- tryCatch(
      withCallingHandlers(
        suppressWarnings(kavri(x, penalty = 0, threads = 2, progress = TRUE)),
        cli_message = slow_message),
      interrupt = function(e) "interrupted",
      error = function(e) paste("error:", conditionMessage(e)))
    cat("\\noutcome:", outcome, "\\n")
    cat("handler runs:", entered, left, "\\n")
    cat("bars left:", cli::cli_progress_num(), "\\n")
    fit <- kavri(matrix(rnorm(3000), 100), progress = TRUE)
    cat("next call:", class(fit)[1], cli::cli_progress_num(), "\\n")
  ', lib, ready)
}

test_that("an interrupt waits until the progress bar's update is whole", {
  script <- withr::local_tempfile(fileext = ".R")
  ready <- withr::local_tempfile()
  writeLines(interrupted_bar_session(Sys.getenv("KAVRI_CHILD_LIB", dirname(find.package("kavri"))), ready), script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                 stdout = "|", stderr = "2>&1")
  withr::defer(child$kill_tree())
  deadline <- Sys.time() + 120
  while (!file.exists(ready) && child$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(ready))
  # Well inside the handler's half-second sleep.
  Sys.sleep(0.1)
  child$interrupt()
  child$wait(120 * 1000)
  output <- trimws(strsplit(gsub("\r", "\n", child$read_all_output()), "\n")[[1]])
  shown <- paste(output, collapse = "\n")
  expect_true("outcome: interrupted" %in% output, label = shown)
  runs <- as.integer(strsplit(sub("^handler runs: ", "", grep("^handler runs:", output, value = TRUE)), " ")[[1]])
  expect_length(runs, 2)
  expect_equal(runs[[1]], runs[[2]], label = paste("handler runs completed of entered:", shown))
  expect_true("bars left: 0" %in% output, label = shown)
  expect_true("next call: kavri 0" %in% output, label = shown)
  expect_false(any(grepl("error", output, ignore.case = TRUE)), label = shown)
})

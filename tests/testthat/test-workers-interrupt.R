# Ctrl-C during kavri() on a multisession plan, in an R process of its own:
# the call returns at once, the workers' work stops, their column store is
# removed, and the next call on the same plan gives the fit of this process.

skip_on_cran()
skip_on_os("windows")
skip_if_not_installed("future")
skip_if_not_installed("processx")

# The child R process: a plan of two workers, their process ids, a call
# that runs for minutes (no penalty: every node admits noise up to its
# bound), caught when interrupted; then whether those workers still run,
# and a small call on the same plan against the same call with no plan.
interrupted_session <- function(lib) {
  sprintf('
    .libPaths(c("%s", .libPaths()))
    library(kavri)
    options(kavri.workers = "always", kavri.worker_store = TRUE)
    future::plan(future::multisession, workers = 2)
    pids <- unlist(future::value(list(future::future(Sys.getpid()), future::future(Sys.getpid()))))
    running <- function(pid) {
      stat <- sprintf("/proc/%%d/stat", pid)
      file.exists(stat) && !grepl(") Z ", readLines(stat, warn = FALSE)[[1]], fixed = TRUE)
    }
    set.seed(1)
    x <- matrix(rnorm(150 * 1500), 150)
    cat("started\n")
    outcome <- tryCatch(kavri(x, penalty = 0), interrupt = function(e) "interrupted")
    cat(if (identical(outcome, "interrupted")) "interrupted\n" else "finished\n")
    Sys.sleep(1)
    cat("workers running:", sum(vapply(pids, running, logical(1))), "\n")
    cat("column stores left:", length(list.files(tempdir(), "^kavri-store-")), "\n")
    small <- matrix(rnorm(60 * 30), 60)
    spread <- kavri(small)
    future::plan(future::sequential)
    alone <- kavri(small, gram = "native")
    cat("same fit:", identical(spread[c("edges", "selected")], alone[c("edges", "selected")]), "\n")
  ', lib)
}

test_that("an interrupt ends the call on the workers and leaves the plan usable", {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(interrupted_session(dirname(find.package("kavri"))), script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                 stdout = "|", stderr = "|")
  withr::defer(child$kill_tree())
  output <- character(0)
  read_until <- function(line, seconds) {
    deadline <- Sys.time() + seconds
    while (!any(grepl(line, output)) && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(200)
      output <<- c(output, child$read_output_lines())
    }
    output <<- c(output, child$read_output_lines())
    any(grepl(line, output))
  }
  expect_true(read_until("started", 120), label = paste(output, collapse = "\n"))
  Sys.sleep(2)
  child$interrupt()
  sent <- Sys.time()
  # The abandoned call runs for minutes: its work is stopped, not waited for.
  expect_true(read_until("interrupted", 30), label = paste(output, collapse = "\n"))
  waited <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  expect_lt(waited, 30)
  expect_true(read_until("same fit", 120), label = paste(c(output, child$read_error()), collapse = "\n"))
  expect_true(any(output == "workers running: 0 "))
  expect_true(any(output == "column stores left: 0 "))
  expect_true(any(output == "same fit: TRUE "))
})

# The installed command line run as its own process: what only a process
# shows (exit statuses, the two streams, standard input, the launcher).
# What it does is tested in this process in test-cli-*.R.

cli_script <- function() {
  script <- system.file("exec", "kavri", package = "kavri")
  if (!nzchar(script)) skip("the command line is not installed")
  script
}

# Runs the command line with `args` (and standard input from the shell
# command `input` through a pipe); returns its exit status and what it printed.
run_cli <- function(args, dir, input = NULL) {
  stdout <- file.path(dir, "stdout.txt")
  stderr <- file.path(dir, "stderr.txt")
  command <- paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(cli_script()),
                   paste(vapply(args, shQuote, ""), collapse = " "),
                   ">", shQuote(stdout), "2>", shQuote(stderr))
  if (!is.null(input)) command <- paste(input, "|", command)
  status <- system2("sh", c("-c", shQuote(command)))
  on.exit(unlink(c(stdout, stderr)))
  list(status = status, stdout = readLines(stdout), stderr = readLines(stderr))
}

noise_csv <- function(dir, n, p, name = "noise.csv") {
  set.seed(3)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("v", seq_len(p))))
  path <- file.path(dir, name)
  utils::write.csv(x, path, row.names = FALSE)
  list(path = path, x = x)
}

test_that("the default run learns the bundled returns into the edge list and the drawing", {
  dir <- withr::local_tempdir()
  edges <- file.path(dir, "sp500-edges.csv")
  drawing <- file.path(dir, "sp500-network.png")
  run <- run_cli(c("-o", edges, "--png", drawing, "--size", "400"), dir)
  expect_identical(run$status, 0L)
  expect_identical(run$stderr, c(
    "kavri: learning the network of 452 variables from 1257 observations ...",
    sprintf("kavri: drawing %s ...", drawing)))
  # stdout holds the results only: the summary and the files written.
  expect_identical(run$stdout[1], "input: bundled S&P 500 returns (sp500) ")
  expect_false(any(startsWith(run$stdout, "kavri:")))
  expect_identical(utils::tail(run$stdout, 2), paste("wrote", c(edges, drawing), ""))
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE), edge_list(kavri(sp500$returns)))
  expect_identical(readBin(drawing, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
})

test_that("--input - reads standard input through a pipe, warnings come as lines", {
  dir <- withr::local_tempdir()
  # Pure noise of 30 observations of 40 variables: too few for the BIC rule.
  data <- noise_csv(dir, n = 30, p = 40)
  edges <- file.path(dir, "edges.csv")
  run <- run_cli(c("--input", "-", "-o", edges, "--gamma", "1"), dir,
                 input = paste("cat", shQuote(data$path)))
  expect_identical(run$status, 0L)
  expect_identical(run$stderr[1:2], c(
    "kavri: reading standard input (separator ',', decimal '.', header row) ...",
    "kavri: learning the network of 40 variables from 30 observations ..."))
  expect_length(run$stderr, 3)
  expect_match(run$stderr[3], "^kavri: warning: n = 30 observations are too few for the BIC rule")
  expect_identical(run$stdout[1], "input: standard input ")
  expect_equal(utils::read.csv(edges, colClasses = rep(c("character", "numeric"), c(2, 4))),
               suppressWarnings(edge_list(kavri(data$x, gamma = 1))))
})

test_that("--help exits with 0; errors are one line on stderr with status 1 or 2", {
  dir <- withr::local_tempdir()
  run <- run_cli("--help", dir)
  expect_identical(run$status, 0L)
  expect_identical(run$stdout[1], "Usage: kavri [options]")
  expect_true(all(paste0("--", names(options_table)) %in%
                    unlist(regmatches(run$stdout, gregexpr("--[a-z-]+", run$stdout)))))
  expect_length(run$stderr, 0)

  data <- noise_csv(dir, n = 30, p = 4)
  out <- file.path(dir, "edges.csv")
  cases <- list(
    list(args = c("--criterion", "aic"), status = 2L,
         line = "kavri: error: --criterion: criterion must be one of 'bic', 'pvalue', not 'aic' (see kavri --help)"),
    list(args = c("-i", file.path(dir, "missing.csv"), "-o", out), status = 1L,
         line = sprintf("kavri: error: cannot read input file '%s': no such file",
                        file.path(dir, "missing.csv"))),
    # The drawing's directory is checked before any work: no edge list either.
    list(args = c("-i", data$path, "-o", out, "--png", file.path(dir, "no", "net.png")),
         status = 1L, line = sprintf("kavri: error: cannot write '%s' (--png): no writable directory '%s'",
                                     file.path(dir, "no", "net.png"), file.path(dir, "no")))
  )
  for (case in cases) {
    run <- run_cli(case$args, dir)
    info <- paste(case$args, collapse = " ")
    expect_identical(run$status, case$status, info = info)
    expect_identical(run$stderr, case$line, info = info)
    expect_length(run$stdout, 0)
  }
  expect_false(file.exists(out))
})

test_that("Ctrl-C ends a run with the line 'kavri: interrupted', status 130 and no edge list", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if(nzchar(Sys.getenv("KAVRI_SANITIZED")), "too slow under the sanitizers")
  skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "too slow under valgrind")
  dir <- withr::local_tempdir()
  # Noise without a penalty: every node grows towards n - 1 selections, a
  # minute or more of selection.
  data <- noise_csv(dir, n = 200, p = 300)
  edges <- file.path(dir, "edges.csv")
  child <- processx::process$new(
    file.path(R.home("bin"), "Rscript"),
    c(cli_script(), "-i", data$path, "-o", edges, "--penalty", "0", "--threads", "1"),
    stdout = "|", stderr = "|")
  withr::defer(child$kill_tree())
  stderr <- character()
  deadline <- Sys.time() + 120
  while (!any(startsWith(stderr, "kavri: learning")) && child$is_alive() &&
         Sys.time() < deadline) {
    child$poll_io(100)
    stderr <- c(stderr, child$read_error_lines())
  }
  # Well inside the selection.
  Sys.sleep(0.5)
  child$interrupt()
  child$wait(60 * 1000)
  expect_false(child$is_alive())
  stderr <- c(stderr, child$read_all_error_lines())
  shown <- paste(stderr, collapse = "\n")
  expect_identical(child$get_exit_status(), 130L)
  # Interrupted in the engine, R's own handling of the signal leaves an empty
  # line before it (after the ^C a terminal shows).
  lines <- stderr[nzchar(stderr)]
  expect_identical(utils::tail(lines, 1), "kavri: interrupted", label = shown)
  expect_true(all(startsWith(lines, "kavri: ")), label = shown)
  expect_length(child$read_all_output_lines(), 0)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "noise.csv")
})

# The command-line front, run as its own process with the installed Rscript.

cli_script <- function() {
  script <- system.file("exec", "kavri", package = "kavri")
  if (!nzchar(script)) skip("the command-line front is not installed")
  script
}

# Runs the front with `args`; returns its exit status and what it printed.
run_cli <- function(args, dir) {
  stdout <- file.path(dir, "stdout.txt")
  stderr <- file.path(dir, "stderr.txt")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(cli_script()), vapply(args, shQuote, "")),
                    stdout = stdout, stderr = stderr)
  list(status = status, stdout = readLines(stdout), stderr = readLines(stderr))
}

chain_csv <- function(dir) {
  set.seed(41)
  n <- 300
  x <- matrix(0, n, 5, dimnames = list(NULL, c("a", "b", "c", "d", "e")))
  x[, 1] <- rnorm(n)
  for (k in 2:5) x[, k] <- 0.6 * x[, k - 1] + rnorm(n)
  path <- file.path(dir, "chain.csv")
  utils::write.csv(data.frame(day = format(as.Date("2020-01-01") + seq_len(n)), x),
                  path, row.names = FALSE)
  list(path = path, x = x)
}

test_that("the front learns the network of a CSV file and writes the edge list and the PNG", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  edges <- file.path(dir, "edges.csv")
  drawing <- file.path(dir, "net.png")
  run <- run_cli(c("--input", data$path, "--row-names", "-o", edges, "--png", drawing,
                   "--size", "400", "--criterion", "pvalue", "--alpha=0.01"), dir)
  expect_equal(run$status, 0)
  expect_length(run$stderr, 0)
  written <- utils::read.csv(edges, stringsAsFactors = FALSE)
  expected <- edge_list(kavri(data$x, criterion = "pvalue", alpha = 0.01))
  expect_equal(written, expected)
  expect_equal(written[c("from", "to")],
               data.frame(from = c("a", "b", "c", "d"), to = c("b", "c", "d", "e")))
  expect_named(written, c("from", "to", "weight"))
  expect_identical(readBin(drawing, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_true(any(grepl("5 variables, 300 observations", run$stdout, fixed = TRUE)))
  expect_true(any(grepl(paste("wrote", drawing), run$stdout, fixed = TRUE)))
  # Each file is written beside its place and moved there: nothing else is left.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("chain.csv", "edges.csv", "net.png", "stdout.txt", "stderr.txt"))
})

test_that("without --input the front learns the bundled stock returns", {
  dir <- withr::local_tempdir()
  edges <- file.path(dir, "sp500.csv")
  run <- run_cli(c("-q", "-o", edges, "--rule", "and"), dir)
  expect_equal(run$status, 0)
  expect_length(run$stdout, 0)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(sp500$returns, rule = "and")))
})

test_that("--help explains every option and exits with 0", {
  run <- run_cli("--help", withr::local_tempdir())
  expect_equal(run$status, 0)
  options <- c("--input", "--row-names", "--output", "--png", "--groups", "--size",
               "--criterion", "--gamma", "--penalty", "--tol", "--alpha",
               "--no-bonferroni", "--rule", "--threads", "--memory", "--quiet", "--help")
  for (option in options) {
    expect_true(any(grepl(option, run$stdout, fixed = TRUE)), info = option)
  }
})

test_that("bad options and unreadable files give a one-line error and a non-zero exit", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  writeLines("a,b,c", file.path(dir, "header-only.csv"))
  out <- file.path(dir, "edges.csv")
  cases <- list(
    list(args = "--bogus", status = 2, message = "unknown option '--bogus'"),
    list(args = "stray", status = 2, message = "unknown argument 'stray'"),
    list(args = c("--criterion", "pvalue", "--alpha", "often"), status = 2,
         message = "--alpha must be a number, not 'often'"),
    list(args = "--input", status = 2, message = "--input needs a value"),
    list(args = c("--criterion", "aic"), status = 2, message = "--criterion must be one of bic, pvalue, not 'aic'"),
    list(args = "--quiet=yes", status = 2, message = "--quiet takes no value"),
    list(args = c("--alpha", "0.01"), status = 2,
         message = "--alpha does not apply to --criterion bic"),
    list(args = c("--criterion", "pvalue", "--gamma", "2"), status = 2,
         message = "--gamma does not apply to --criterion pvalue"),
    list(args = c("--threads", "0"), status = 2,
         message = "--threads must be a whole number from 1 to 1024, not '0'"),
    list(args = c("--memory", "lots"), status = 2,
         message = "--memory must be a number of bytes or a size such as 8GB, not 'lots'"),
    list(args = c("-i", data$path, "--row-names", "--memory", "2kB", "-o", out), status = 1,
         message = "memory = 2.0 kB is too small"),
    list(args = c("-i", file.path(dir, "missing.csv"), "-o", out), status = 1,
         message = "cannot read input file"),
    list(args = c("-i", dir, "-o", out), status = 1, message = "it is a directory"),
    list(args = c("-i", data$path, "-o", out), status = 1,
         message = "the input has non-numeric column 'day'"),
    list(args = c("-i", file.path(dir, "header-only.csv"), "-o", out), status = 1,
         message = "the input needs at least 3 observations"),
    list(args = c("-i", data$path, "--row-names", "--criterion", "pvalue", "--alpha", "1.5", "-o", out),
         status = 2, message = "--alpha must be a significance level in (0, 1), not 1.5"),
    list(args = c("-i", data$path, "--row-names", "--gamma", "-1", "-o", out),
         status = 2, message = "--gamma must not be negative, not -1"),
    list(args = c("-i", data$path, "--row-names", "--tol", "Inf", "-o", out),
         status = 2, message = "--tol must be a single finite number"),
    list(args = c("-i", data$path, "--row-names", "-o", file.path(dir, "no", "such", "dir.csv")),
         status = 1, message = "cannot write")
  )
  for (case in cases) {
    run <- run_cli(case$args, dir)
    info <- paste(case$args, collapse = " ")
    expect_equal(run$status, case$status, info = info)
    expect_length(run$stderr, 1)
    expect_match(run$stderr, paste0("^kavri: error: "), info = info)
    expect_match(run$stderr, case$message, fixed = TRUE, info = info)
  }
  expect_false(file.exists(out))
})

test_that("--groups colours the drawing by a CSV of variable and group", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  groups <- file.path(dir, "groups.csv")
  utils::write.csv(data.frame(variable = c("e", "d", "c", "b", "a"), group = c(1, 1, 2, 2, 2)),
                   groups, row.names = FALSE)
  run <- run_cli(c("-i", data$path, "--row-names", "--groups", groups, "-o",
                   file.path(dir, "e.csv"), "-p", file.path(dir, "g.png"), "--size", "300"), dir)
  expect_equal(run$status, 0)
  expect_true(file.exists(file.path(dir, "g.png")))
  utils::write.csv(data.frame(variable = "a", group = 1), groups, row.names = FALSE)
  run <- run_cli(c("-i", data$path, "--row-names", "--groups", groups, "-o",
                   file.path(dir, "e.csv")), dir)
  expect_equal(run$status, 1)
  expect_match(run$stderr, "has no group for 'b'", fixed = TRUE)
})

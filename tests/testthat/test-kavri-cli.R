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
  # Status lines of the long steps on stderr, the results on stdout.
  expect_equal(run$stderr, c(
    sprintf("kavri: reading %s (separator ',', decimal '.', header row, first column as row labels) ...",
            data$path),
    "kavri: learning the network of 5 variables from 300 observations ...",
    sprintf("kavri: drawing %s ...", drawing)))
  written <- utils::read.csv(edges, stringsAsFactors = FALSE)
  expected <- edge_list(kavri(data$x, criterion = "pvalue", alpha = 0.01))
  expect_equal(written, expected)
  expect_equal(written[c("from", "to")],
               data.frame(from = c("a", "b", "c", "d"), to = c("b", "c", "d", "e")))
  expect_named(written, c("from", "to", "weight", "lower", "upper", "p_value"))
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
  expect_length(run$stderr, 0)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(sp500$returns, rule = "and")))
})

test_that("--help explains every option and exits with 0", {
  run <- run_cli("--help", withr::local_tempdir())
  expect_equal(run$status, 0)
  options <- c("--input", "--sep", "--dec", "--header", "--no-header", "--row-names",
               "--no-row-names", "--output", "--png", "--groups", "--size",
               "--criterion", "--gamma", "--penalty", "--tol", "--alpha",
               "--no-bonferroni", "--rule", "--threads", "--memory", "--quiet", "--help")
  for (option in options) {
    expect_true(any(grepl(option, run$stdout, fixed = TRUE)), info = option)
  }
})

# The one error line, after any status lines.
expect_error_line <- function(run, status, message, info) {
  expect_equal(run$status, status, info = info)
  errors <- grep("^kavri: error: ", run$stderr, value = TRUE)
  expect_length(errors, 1)
  expect_identical(errors, run$stderr[length(run$stderr)], info = info)
  expect_true(startsWith(errors[1], paste0("kavri: error: ", message)),
              info = paste(info, "gave", errors[1]))
}

test_that("bad options and unreadable files give a one-line error, a non-zero exit and no file", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  path <- function(name) file.path(dir, name)
  writeLines("a,b,c", path("header-only.csv"))
  writeLines(c("a", "1", "2", "3"), path("one-column.csv"))
  file.create(path("empty.csv"))
  writeLines(c("g,a,b", "x,1,2", "y,3,1", "x,2,5", "z,4,4"), path("groups-first.csv"))
  writeLines(c("a;b", "0,5;1", "1,5;2", "2,5;0"), path("commas.csv"))
  writeLines(c("a,b", "1,2", "3,1", "2,5,6", "4,4"), path("ragged.csv"))
  out <- path("edges.csv")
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
         message = "--memory must be a number of bytes or a size such as \"8 GB\", not 'lots'"),
    list(args = c("--size", "50"), status = 2,
         message = "--size must be a whole number from 100 to 20000, not '50'"),
    list(args = c("-i", data$path, "--sep", "ab"), status = 2,
         message = "--sep must be one character (such as ; or |) or tab, not 'ab'"),
    list(args = c("-i", data$path, "--dec", "x"), status = 2,
         message = "--dec must be '.' or ',', not 'x'"),
    list(args = c("-i", data$path, "--sep", ",", "--dec", ","), status = 2,
         message = "--sep and --dec cannot both be ','"),
    list(args = c("--sep", ";"), status = 2, message = "--sep applies to an --input file only"),
    list(args = "--no-header", status = 2, message = "--no-header applies to an --input file only"),
    # Settings are checked before the input is read: a missing one is not reached.
    list(args = c("-i", path("missing.csv"), "--criterion", "pvalue", "--alpha", "1.5"),
         status = 2, message = "--alpha must be a significance level in (0, 1), not 1.5"),
    list(args = c("-i", path("missing.csv"), "--gamma", "-1"), status = 2,
         message = "--gamma must not be negative, not -1"),
    list(args = c("-i", path("missing.csv"), "--tol", "Inf"), status = 2,
         message = "--tol must be a single finite number, not 'Inf'"),
    list(args = c("-i", path("missing.csv"), "--transform", "ranks"), status = 2,
         message = "--transform must be one of 'none', 'normal_scores'"),
    list(args = c("-i", path("missing.csv"), "--na", "drop"), status = 2,
         message = "--na must be one of 'fail', 'pairwise', not 'drop'"),
    list(args = c("--graph-level"), status = 2,
         message = "--graph-level does not apply to --criterion bic"),
    list(args = c("-i", data$path, "-o", data$path), status = 2,
         message = sprintf("--input and --output name the same file '%s'", data$path)),
    list(args = c("-i", data$path, "-o", file.path(dir, "no", "such", "dir.csv")),
         status = 1, message = "cannot write"),
    list(args = c("-i", data$path, "-o", dir), status = 1, message = "cannot write"),
    list(args = c("-i", data$path, "--memory", "2kB", "-o", out), status = 1,
         message = "memory = 2.0 kB is too small"),
    list(args = c("-i", path("missing.csv"), "-o", out), status = 1,
         message = "cannot read input file"),
    list(args = c("-i", dir, "-o", out), status = 1, message = "cannot read input file"),
    list(args = c("-i", path("empty.csv"), "-o", out), status = 1,
         message = sprintf("input file '%s' is empty", path("empty.csv"))),
    list(args = c("-i", path("header-only.csv"), "-o", out), status = 1,
         message = "the input needs at least 3 observations"),
    list(args = c("-i", path("one-column.csv"), "-o", out), status = 1,
         message = sprintf("input file '%s' has a single column", path("one-column.csv"))),
    list(args = c("-i", path("groups-first.csv"), "-o", out), status = 1,
         message = sprintf("the first column of input file '%s' holds text", path("groups-first.csv"))),
    list(args = c("-i", path("commas.csv"), "--dec", ".", "-o", out), status = 1,
         message = sprintf("column 'a' of input file '%s' is not numeric: row 1 holds '0,5'; give --dec ,",
                           path("commas.csv"))),
    list(args = c("-i", path("ragged.csv"), "-o", out), status = 1,
         message = sprintf("cannot read input file '%s': line 4 has 3 fields, the other rows 2",
                           path("ragged.csv")))
  )
  for (case in cases) {
    run <- run_cli(case$args, dir)
    expect_error_line(run, case$status, case$message, info = paste(case$args, collapse = " "))
  }
  # Nothing written, not even a partial or temporary file.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("chain.csv", "header-only.csv", "one-column.csv", "empty.csv",
                    "groups-first.csv", "commas.csv", "ragged.csv", "stdout.txt", "stderr.txt"))
})

test_that("--transform, --na and --backward reach kavri()", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  edges <- file.path(dir, "edges.csv")
  run <- run_cli(c("-i", data$path, "--row-names", "-o", edges, "--transform",
                   "normal_scores", "--na", "pairwise", "--backward"), dir)
  expect_equal(run$status, 0)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(data$x, transform = "normal_scores", na = "pairwise",
                               backward = TRUE)))
})

test_that("the common shapes of CSV files are read as their layout says", {
  dir <- withr::local_tempdir()
  set.seed(43)
  n <- 80
  x <- matrix(0, n, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  x[, 1] <- rnorm(n)
  for (k in 2:4) x[, k] <- 0.7 * x[, k - 1] + rnorm(n)
  days <- format(as.Date("2021-03-01") + seq_len(n))
  write_with <- function(name, write) {
    file <- file.path(dir, name)
    write(file)
    file
  }
  csv <- function(...) function(file) utils::write.csv(x, file, ...)
  csv2 <- function(...) function(file) utils::write.csv2(x, file, ...)
  table <- function(...) function(file) utils::write.table(x, file, ...)
  excel <- function(file) {
    lines <- c(paste(colnames(x), collapse = ";"),
               apply(format(x, digits = 15, decimal.mark = ","), 1, paste, collapse = ";"))
    writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(paste0(lines, "\r\n", collapse = ""))), file)
  }
  cases <- list(
    list(name = "plain.csv", write = csv(row.names = FALSE),
         layout = "separator ',', decimal '.', header row"),
    list(name = "write-csv.csv", write = csv(),
         layout = "separator ',', decimal '.', header row, first column as row labels"),
    list(name = "write-csv2.csv", write = csv2(),
         layout = "separator ';', decimal ',', header row, first column as row labels"),
    list(name = "semicolon.csv", write = table(sep = ";", row.names = FALSE),
         layout = "separator ';', decimal '.', header row"),
    list(name = "tab.tsv", write = table(sep = "\t", quote = FALSE, row.names = FALSE),
         layout = "separator tab, decimal '.', header row"),
    list(name = "tab-comma.tsv", write = table(sep = "\t", dec = ",", quote = FALSE),
         layout = "separator tab, decimal ',', header row, first column as row labels"),
    list(name = "write-table.csv", write = table(sep = ","),
         layout = "separator ',', decimal '.', header row, first column as row labels"),
    list(name = "no-header.csv", write = table(sep = ",", row.names = FALSE, col.names = FALSE),
         layout = "separator ',', decimal '.', no header row: variables V1 to V4", unnamed = TRUE),
    list(name = "dates.csv", write = function(file) {
      utils::write.csv(data.frame(day = days, x), file, row.names = FALSE)
    }, layout = "separator ',', decimal '.', header row, first column as row labels"),
    list(name = "dates-no-header.csv", write = function(file) {
      utils::write.table(data.frame(day = days, x), file, sep = ";", dec = ",",
                         row.names = FALSE, col.names = FALSE)
    }, layout = "separator ';', decimal ',', no header row: variables V1 to V4, first column as row labels",
    unnamed = TRUE),
    list(name = "excel.csv", write = excel, layout = "separator ';', decimal ',', header row"),
    list(name = "forced.csv", write = csv2(), args = c("--sep", ";", "--dec", ",", "--row-names"),
         layout = "separator ';', decimal ',', header row, first column as row labels"),
    list(name = "numbered.csv", write = function(file) {
      utils::write.csv(stats::setNames(as.data.frame(x), 1:4), file, row.names = FALSE)
    }, args = "--header", layout = "separator ',', decimal '.', header row", names = as.character(1:4))
  )
  for (case in cases) {
    file <- write_with(case$name, case$write)
    run <- run_cli(c("-i", file, "-o", file.path(dir, "edges.csv"), case$args), dir)
    expect_equal(run$status, 0, info = case$name)
    expect_equal(run$stderr[1], sprintf("kavri: reading %s (%s) ...", file, case$layout),
                 info = case$name)
    names <- case$names %||% if (isTRUE(case$unnamed)) paste0("V", 1:4) else colnames(x)
    expect_equal(utils::read.csv(file.path(dir, "edges.csv"), 
                                 colClasses = c(from = "character", to = "character")),
                 edge_list(kavri(`colnames<-`(x, names))), info = case$name)
  }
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
  expect_error_line(run, 1, sprintf("groups file '%s' has no group for 'b'", groups), "groups")
})

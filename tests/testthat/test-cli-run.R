# kavri_main() run in this process: what it writes, prints and returns.

# Runs kavri_main(args); returns its status and its stdout and stderr lines.
run_main <- function(args) {
  stderr <- NULL
  stdout <- utils::capture.output(
    stderr <- utils::capture.output(status <- kavri_main(args), type = "message"))
  list(status = status, stdout = stdout, stderr = stderr)
}

chain_csv <- function(dir, n = 300) {
  set.seed(41)
  x <- matrix(0, n, 5, dimnames = list(NULL, c("a", "b", "c", "d", "e")))
  x[, 1] <- rnorm(n)
  for (k in 2:5) x[, k] <- 0.6 * x[, k - 1] + rnorm(n)
  path <- file.path(dir, "chain.csv")
  utils::write.csv(data.frame(day = format(as.Date("2020-01-01") + seq_len(n)), x),
                   path, row.names = FALSE)
  list(path = path, x = x)
}

test_that("a run writes the edge list and the drawing, status lines on stderr, results on stdout", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  edges <- file.path(dir, "edges.csv")
  drawing <- file.path(dir, "net.png")
  run <- run_main(c("--input", data$path, "-o", edges, "--png", drawing, "--size", "300",
                    "--criterion", "pvalue", "--alpha=0.01"))
  expect_identical(run$status, 0L)
  expect_identical(run$stderr, c(
    sprintf("kavri: reading %s (separator ',', decimal '.', header row, first column as row labels) ...",
            data$path),
    "kavri: learning the network of 5 variables from 300 observations ...",
    sprintf("kavri: drawing %s ...", drawing)))
  written <- utils::read.csv(edges, stringsAsFactors = FALSE)
  expect_equal(written, edge_list(kavri(data$x, criterion = "pvalue", alpha = 0.01)))
  # The chain's links, whatever their weights.
  expect_equal(written[c("from", "to")],
               data.frame(from = c("a", "b", "c", "d"), to = c("b", "c", "d", "e")))
  expect_identical(readBin(drawing, "raw", 8),
                   as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_identical(run$stdout[1], paste("input:", data$path, ""))
  expect_true(any(grepl("5 variables, 300 observations", run$stdout, fixed = TRUE)))
  expect_identical(utils::tail(run$stdout, 2), paste("wrote", c(edges, drawing), ""))
  # Each file is written beside its place and moved there: nothing else is left.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("chain.csv", "edges.csv", "net.png"))
})

test_that("--transform, --na, --backward and --quiet reach the run", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  edges <- file.path(dir, "edges.csv")
  run <- run_main(c("-i", data$path, "-q", "-o", edges, "--transform", "normal_scores",
                    "--na", "pairwise", "--backward", "--threads", "1"))
  expect_identical(run[c("status", "stdout", "stderr")],
                   list(status = 0L, stdout = character(), stderr = character()))
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(data$x, transform = "normal_scores", na = "pairwise",
                               backward = TRUE)))
})

test_that("warnings are lines on stderr as they arise, --quiet or not", {
  dir <- withr::local_tempdir()
  # Pure noise of 10 observations and 200 variables draws two warnings: n is
  # too small for the BIC rule, and nodes reach n - 1 selections.
  set.seed(7)
  path <- file.path(dir, "noise.csv")
  utils::write.csv(matrix(rnorm(10 * 200), 10), path, row.names = FALSE)
  for (quiet in list(NULL, "-q")) {
    run <- run_main(c("-i", path, "-o", file.path(dir, "edges.csv"), quiet))
    expect_identical(run$status, 0L)
    warnings <- grep("^kavri: warning: ", run$stderr, value = TRUE)
    expect_length(warnings, 2)
    expect_match(warnings[1], "^kavri: warning: n = 10 observations are too few for the BIC rule")
    expect_match(warnings[2], "reached n - 1 = 9 selections", fixed = TRUE)
    expect_length(run$stderr, if (is.null(quiet)) 4 else 2)
  }
})

test_that("a failed run is one error line, its status, and no file written", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir)
  path <- function(name) file.path(dir, name)
  writeLines("a,b,c", path("header-only.csv"))
  writeLines(c("a,b,c", "1,2,3", "4,5,6", "7,8"), path("short.csv"))
  out <- path("edges.csv")
  cases <- list(
    list(args = c("--criterion", "pvalue", "--alpha", "1.5"), status = 2L,
         line = "--alpha: alpha must be a significance level in (0, 1), not 1.5 (see kavri --help)"),
    # Options are checked before the input is read: a missing one is not reached.
    list(args = c("-i", path("missing.csv"), "--gamma", "-1"), status = 2L,
         line = "--gamma: gamma must not be negative, not -1 (see kavri --help)"),
    list(args = c("-i", data$path, "-o", data$path), status = 2L,
         line = sprintf("--input and --output name the same file '%s' (see kavri --help)", data$path)),
    list(args = c("-i", data$path, "-o", path("no/such/dir.csv")), status = 1L,
         line = sprintf("cannot write '%s' (--output): no writable directory '%s'",
                        path("no/such/dir.csv"), path("no/such"))),
    list(args = c("-i", data$path, "-o", out, "--png", path("no/such.png")), status = 1L,
         line = sprintf("cannot write '%s' (--png): no writable directory '%s'",
                        path("no/such.png"), path("no"))),
    list(args = c("-i", data$path, "-o", dir), status = 1L,
         line = sprintf("cannot write '%s' (--output): it is a directory", dir)),
    list(args = c("-i", data$path, "--memory", "2kB", "-o", out), status = 1L,
         line = "memory = 2.0 kB is too small"),
    list(args = c("-i", path("header-only.csv"), "-o", out), status = 1L,
         line = "x needs at least 3 observations (rows), it has 0"),
    list(args = c("-i", path("short.csv"), "-o", out), status = 1L,
         line = sprintf("cannot read input file '%s': line 4 has 2 fields, the other rows 3",
                        path("short.csv")))
  )
  for (case in cases) {
    info <- paste(case$args, collapse = " ")
    run <- run_main(case$args)
    expect_identical(run$status, case$status, info = info)
    expect_length(grep("^kavri: error: ", run$stderr), 1)
    expect_true(startsWith(run$stderr[length(run$stderr)], paste0("kavri: error: ", case$line)),
                info = paste(info, "gave", run$stderr[length(run$stderr)]))
    expect_length(run$stdout, 0)
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("chain.csv", "header-only.csv", "short.csv"))
})

test_that("kavri()'s own errors reach the command line in their words, one line, status 1", {
  dir <- withr::local_tempdir()
  set.seed(5)
  data <- data.frame(a = rnorm(40), b = rnorm(40), c = rnorm(40))
  constant <- transform(data, b = 2)
  missing <- data
  missing$c[7] <- NA
  cases <- list(
    list(name = "constant", data = constant, args = character(), settings = list()),
    list(name = "missing", data = missing, args = character(), settings = list()),
    list(name = "memory", data = data, args = c("--memory", "1kB"), settings = list(memory = "1kB"))
  )
  for (case in cases) {
    input <- file.path(dir, paste0(case$name, ".csv"))
    utils::write.csv(case$data, input, row.names = FALSE)
    refused <- tryCatch(do.call(kavri, c(list(case$data), case$settings)), kavri_error = identity)
    expect_s3_class(refused, "kavri_error")
    run <- run_main(c("-q", "-i", input, "-o", file.path(dir, "edges.csv"), case$args))
    expect_identical(run$status, 1L, info = case$name)
    expect_identical(run$stderr, paste0("kavri: error: ",
                                        gsub("[[:space:]]+", " ", conditionMessage(refused))),
                     info = case$name)
  }
})

test_that("--help names the columns of the edge list the run writes", {
  dir <- withr::local_tempdir()
  data <- chain_csv(dir, n = 60)
  help <- gsub("[[:space:]]+", " ", paste(run_main("--help")$stdout, collapse = " "))
  # The paragraph above the options says what the run writes.
  intro <- sub(" Input:.*", "", help)
  for (candidates in list(NULL, c("--candidates", "a,c"))) {
    edges <- file.path(dir, "edges.csv")
    expect_identical(kavri_main(c("-q", "-i", data$path, "-o", edges, candidates)), 0L)
    columns <- names(utils::read.csv(edges))
    expect_true(all(vapply(columns, function(column) grepl(paste0("\\b", column, "\\b"), intro), TRUE)),
                label = paste(columns, collapse = ", "))
  }
  expect_identical(columns, c("regulator", "target", "coefficient"))
  expect_match(help, "Default: half the memory available beside the standardised copy of the data",
               fixed = TRUE)
})

test_that("a drawing that cannot be written leaves no file and ends in one error", {
  dir <- withr::local_tempdir()
  fit <- kavri(chain_csv(dir, n = 50)$x)
  gone <- file.path(dir, "gone")
  target <- file.path(gone, "net.png")
  expect_error(draw_png(fit, target, NULL, 200),
               sprintf("cannot write '%s': ", target), fixed = TRUE, class = "kavri_cli_error")
  expect_false(file.exists(target))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), "chain.csv")
})

test_that("--groups colours the drawing by a CSV of variable and group", {
  dir <- withr::local_tempdir()
  groups <- file.path(dir, "groups.csv")
  utils::write.csv(data.frame(variable = c("e", "d", "c", "b", "a"), group = c(1, 1, 2, 2, 2)),
                   groups, row.names = FALSE)
  expect_identical(read_groups(groups, c("a", "b", "e")), c(a = "2", b = "2", e = "1"))
  utils::write.csv(data.frame(variable = "a", group = 1), groups, row.names = FALSE)
  expect_error(read_groups(groups, c("a", "b")),
               sprintf("groups file '%s' has no group for 'b'", groups), fixed = TRUE,
               class = "kavri_cli_error")
  writeLines(c("variable", "a"), groups)
  expect_error(read_groups(groups, "a"), "needs two columns", class = "kavri_cli_error")
})

test_that("--workers learns on worker processes what does not fit one process, and leaves the plan as it was", {
  skip_if_not_installed("future")
  skip_if_children_lack_tsan()
  dir <- withr::local_tempdir()
  x <- shuffled_chain(30, 60, 5)
  path <- file.path(dir, "wide.csv")
  utils::write.csv(x, path, row.names = FALSE)
  edges <- file.path(dir, "edges.csv")
  # Block mode in one process: room for 30 of the 60 Gram columns.
  bytes <- budget_for(30, 60, threads = 1) + 1
  memory <- paste0(format(bytes, scientific = FALSE), "B")
  before <- future::plan()
  run <- run_main(c("-i", path, "-o", edges, "--threads", "1", "--memory", memory,
                    "--workers", "2"))
  expect_identical(run$status, 0L)
  expect_identical(future::plan(), before)
  expect_true(any(grepl("on 2 workers", run$stdout, fixed = TRUE)))
  alone <- suppressWarnings(kavri(x, threads = 1, memory = bytes))
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE), edge_list(alone))
  expect_identical(run_main(c("-i", path, "--workers", "0"))$status, 2L)
})

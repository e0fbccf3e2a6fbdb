# Where the time of a small call goes: kavri(x) against crossprod(z) under
# OpenBLAS, where the product is cheap and a call's fixed costs show.
#
# Usage: Rscript bench/small.R [options]
#   --lib DIR       library with the installed kavri (default: lib)
#   --before DIR    a library with an earlier build, measured in the same run
#                   (its processes alternate with those of --lib)
#   --cache DIR     the benchmark's data sets and OpenBLAS (default:
#                   bench/cache; bench/run.R or bench/make-data.R makes them)
#   --reps K        paired runs per process (default 7)
#   --rounds R      processes per build and data set (default 3)
#   --only REGEX    only the data sets whose names match
#   --out FILE      the figures as CSV (default: inst/extdata/bench/small.csv);
#                   their table also replaces the section "Small problems"
#                   of bench/results.md
#
# Data: the stock returns (n = 1257, p = 452), and huge's random graph at
# n = p = 1000 and at n = 500, p = 5000 from bench/cache/data. Each process
# loads OpenBLAS in place of the reference BLAS (LD_PRELOAD, as bench/run.R's
# [OpenBLAS] rows) and makes `reps` runs, each of crossprod(z) of freshly
# standardised data and then kavri(x) at its defaults, and reports each
# run's ratio of the two. kavri()'s engine reports the wall time of its
# stages (the environment variable KAVRI_STAGE_TIMES makes it keep them);
# "R" is the rest of the call: checks, the R-side results. The processes of
# the two builds alternate, so that the load of the shared machine weighs on
# both alike; the figures are medians over all runs of a build.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", before = "", cache = "bench/cache", reps = 7, rounds = 3,
  only = ".", out = file.path(measured_dir, "small.csv"), data = "",
  child = FALSE
))

targets <- c(stock_returns = 2.5, random_n1000_p1000 = 2, random_n500_p5000 = 1.2)

# ---- A child: the runs of one build on one data set -------------------------

time_of <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}

run_child <- function() {
  .libPaths(c(normalizePath(options$lib), .libPaths()))
  suppressPackageStartupMessages(library(kavri))
  x <- load_data(options$data)$x
  recorded <- new.env()
  trace("run_engine", where = asNamespace("kavri"), print = FALSE,
        exit = bquote(assign("stages", attr(returnValue(), "stage_seconds"),
                             envir = .(recorded))))
  invisible(kavri(x[seq_len(100), seq_len(20)]))
  rows <- lapply(seq_len(options$reps), function(r) {
    z <- standardise(x)
    floor <- time_of(crossprod(z))
    rm(z)
    call <- time_of(kavri(x))
    stages <- recorded$stages
    c(floor = floor, kavri = call, stages, R = call - sum(stages))
  })
  cat("RESULT", deparse(do.call(rbind, rows), width.cutoff = 500L), "\n")
}

if (options$child) {
  Sys.setenv(KAVRI_STAGE_TIMES = "1")
  run_child()
  quit(save = "no")
}

# ---- The parent: alternating processes, the table -------------------------------

openblas <- system2(file.path(bench_dir, "fetch-openblas.sh"),
                    shQuote(file.path(options$cache, "openblas")), stdout = TRUE)
script <- file.path(bench_dir, "small.R")
builds <- c(after = options$lib, if (nzchar(options$before)) c(before = options$before))
sets <- Filter(function(set) grepl(options$only, set$name),
               c(list(stock_set()), synthetic_sets(list(c(n = 1000L, p = 1000L),
                                                        c(n = 500L, p = 5000L)))))
sets <- Filter(function(set) set$kind == "stock" || set$graph == "random", sets)

child_runs <- function(lib, file) {
  output <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), "--child", "--lib", shQuote(lib),
                      "--data", shQuote(file)),
                    stdout = TRUE, env = paste0("LD_PRELOAD=", shQuote(openblas)))
  line <- grep("^RESULT ", output, value = TRUE)
  if (length(line) != 1) stop("a measurement failed:\n", paste(output, collapse = "\n"))
  eval(parse(text = sub("^RESULT ", "", line)))
}

rows <- list()
unmeasured <- character()
for (set in sets) {
  file <- data_file(options$cache, set)
  if (set$kind == "stock") {
    file <- tempfile(fileext = ".rds")
    .libPaths(c(normalizePath(options$lib), .libPaths()))
    saveRDS(list(x = kavri::sp500$returns, truth = NULL), file)
  } else if (!file.exists(file)) {
    message("no data set ", file, " (bench/run.R or bench/make-data.R makes it)")
    unmeasured <- c(unmeasured, set$name)
    next
  }
  runs <- list()
  for (round in seq_len(options$rounds)) {
    for (build in names(builds)) {
      runs[[build]] <- rbind(runs[[build]], child_runs(builds[[build]], file))
    }
  }
  for (build in names(runs)) {
    m <- runs[[build]]
    stage_cols <- setdiff(colnames(m), c("floor", "kavri"))
    rows[[length(rows) + 1]] <- data.frame(
      data = set$name, build = build, runs = nrow(m),
      floor = stats::median(m[, "floor"]), kavri = stats::median(m[, "kavri"]),
      ratio = stats::median(m[, "kavri"] / m[, "floor"]),
      target = targets[[set$name]],
      stages = paste(sprintf("%s %.1f", stage_cols,
                             1000 * apply(m[, stage_cols, drop = FALSE], 2,
                                          stats::median)), collapse = ", "),
      load = load_average(), stringsAsFactors = FALSE)
    message(sprintf("%-20s %-7s ratio %.2f (floor %.4f s, kavri %.4f s); ms: %s",
                    set$name, build, rows[[length(rows)]]$ratio,
                    rows[[length(rows)]]$floor, rows[[length(rows)]]$kavri,
                    rows[[length(rows)]]$stages))
  }
}
table <- do.call(rbind, rows)
utils::write.csv(table, options$out, row.names = FALSE)

small_section <- function(table) {
  cells <- cbind(table$data, table$build, table$runs,
                 sprintf("%.4f", table$floor), sprintf("%.4f", table$kavri),
                 sprintf("%.2f", table$ratio), sprintf("%.1f", table$target),
                 table$stages, sprintf("%.1f", table$load))
  c("## Small problems", "",
    paste("bench/small.R: kavri(x) at its defaults against crossprod(z), both",
          "with OpenBLAS, paired run by run in the same process; the processes",
          "of the builds alternate. Times are medians in seconds, \"x floor\"",
          "the median of the per-run ratios; the stages are the engine's",
          "(medians, ms), \"R\" the rest of the call; \"load\" the machine's",
          "load average (2 cores) as the data set's runs ended."), "",
    markdown_table(c("data", "build", "runs", "floor", "kavri(x)", "x floor",
                     "target", "stages (ms)", "load"), cells), "",
    if (length(unmeasured) > 0) {
      c(paste0("Not measured (no data set in the cache): ",
               paste(unmeasured, collapse = ", "), "."), "")
    })
}
if (file.exists(results_md)) replace_section(results_md, small_section(table))
message("wrote ", options$out)

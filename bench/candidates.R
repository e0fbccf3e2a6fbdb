# Candidate regulators: the time of kavri() with 5%, 20% and 100% of the
# variables as candidates, beside the call without candidates, in one run.
#
# Usage: Rscript bench/candidates.R [--lib DIR] [--out FILE] [--reps N]
#                                     [--threads N] [--summary]
#   --lib DIR      library with the installed kavri (default: lib)
#   --out FILE     the figures as CSV (default:
#                  inst/extdata/bench/candidates.csv); their summary also
#                  replaces the section "Candidate regulators" of
#                  bench/results.md
#   --reps N       timed calls per setting, the median reported (default 3)
#   --threads N    threads of each call (default 2)
#   --summary      fit nothing: the section from the CSV of an earlier run
#
# Data: n = 500 observations of p = 5000 variables, a chain (each variable
# 0.6 times the one before plus noise). The candidates are every 20th,
# every 5th or every variable; the nodes are always all 5000. With
# candidates the engine computes the p x m Gram columns of the m candidates
# (native product) where the call without them computes the p x p matrix
# (native product too, for a like comparison), so the time should fall
# about in proportion to m.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", out = file.path(measured_dir, "candidates.csv"), reps = 3,
  threads = 2, summary = FALSE
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

n <- 500
p <- 5000
shares <- c(none = NA, "5%" = 0.05, "20%" = 0.2, "100%" = 1)

chain_data <- function() {
  set.seed(20)
  x <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) x[, j] <- 0.6 * x[, j - 1] + x[, j]
  x
}

run_fits <- function() {
  x <- chain_data()
  rows <- list()
  for (share in names(shares)) {
    candidates <- if (is.na(shares[[share]])) NULL else
      seq(1, p, by = round(1 / shares[[share]]))
    seconds <- numeric(options$reps)
    for (r in seq_len(options$reps)) {
      seconds[[r]] <- system.time(
        fit <- kavri(x, candidates = candidates, gram = "native",
                     threads = options$threads, progress = FALSE)
      )[["elapsed"]]
    }
    rows[[share]] <- data.frame(
      candidates = share, m = length(candidates %||% seq_len(p)), n = n, p = p,
      threads = options$threads, seconds = stats::median(seconds),
      edges = nrow(fit$edges), mode = fit$settings$mode)
    cat(share, stats::median(seconds), "s\n")
  }
  results <- do.call(rbind, rows)
  utils::write.csv(results, options$out, row.names = FALSE)
  results
}
`%||%` <- function(a, b) if (is.null(a)) b else a

results <- if (options$summary) {
  utils::read.csv(options$out, stringsAsFactors = FALSE)
} else {
  run_fits()
}
plain <- results$seconds[results$candidates == "none"]
section <- c(
  "## Candidate regulators", "",
  paste0("From `Rscript bench/candidates.R` (n = ", n, ", p = ", p,
         ", a chain; median of ", options$reps, " calls of kavri() with ",
         results$threads[1], " threads and the native Gram product, all ",
         "in one run). With `candidates` the engine computes the Gram ",
         "columns of the m candidates only (p x m) and every node selects ",
         "among them; \"ratio\" is the time over that of the call without ",
         "candidates, m / p the share of the Gram product it computes. ",
         "Figures in inst/extdata/bench/candidates.csv."), "",
  markdown_table(
    c("candidates", "m", "seconds", "ratio", "m / p", "edges", "mode"),
    cbind(results$candidates, results$m, format_number(results$seconds, 2),
          format_number(results$seconds / plain, 3),
          format_number(results$m / p, 2), results$edges, results$mode)),
  "")
replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")

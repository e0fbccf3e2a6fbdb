# Kendall's route against the default fit: the seconds of
# kavri(x, transform = "kendall") and of kavri(x), and their ratio, in the
# same run on the same data.
#
# Usage: Rscript bench/kendall.R [--lib DIR] [--reps K] [--threads T]
#                                [--quick]
#   --lib DIR      library with the installed kavri (default: lib); run the
#                  script once per build to compare two builds
#   --reps K       timed runs per figure, of which the median is reported
#                  (default: 3)
#   --threads T    threads of both fits (default: 2)
#   --quick        the stock returns only
#
# Data: the stock returns kavri::sp500$returns (n = 1257, p = 452, with
# ties) and standard normal data with n = 500, p = 2000 (seed 1). It prints
# to the terminal; bench/results.md keeps the figures of record.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
options <- parse_options(commandArgs(TRUE),
                         list(lib = "lib", reps = 3, threads = 2, quick = FALSE))
.libPaths(c(normalizePath(options$lib), .libPaths()))
suppressPackageStartupMessages(library(kavri))

data_sets <- list("stock returns, n = 1257, p = 452" = kavri::sp500$returns)
if (!options$quick) {
  set.seed(1)
  data_sets[["normal, n = 500, p = 2000"]] <- matrix(stats::rnorm(500 * 2000), 500)
}

median_seconds <- function(fit) {
  fit()  # warm-up
  stats::median(vapply(seq_len(options$reps), function(i) {
    system.time(fit())[["elapsed"]]
  }, numeric(1)))
}

threads <- as.integer(options$threads)
cat(sprintf("library %s; %d thread(s); median of %d runs; load average %.1f\n\n",
            options$lib, threads, as.integer(options$reps), load_average()))
cat(sprintf("%-34s %12s %12s %8s\n", "data", "default (s)", "kendall (s)",
            "ratio"))
for (name in names(data_sets)) {
  x <- data_sets[[name]]
  default <- median_seconds(function() kavri(x, threads = threads))
  kendall <- median_seconds(function() {
    kavri(x, transform = "kendall", threads = threads)
  })
  cat(sprintf("%-34s %12.3f %12.3f %8.1f\n", name, default, kendall,
              kendall / default))
}

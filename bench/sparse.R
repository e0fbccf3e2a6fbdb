# kavri() of a sparse matrix (dgCMatrix) against making it dense first.
#
# Usage: nice -n 10 Rscript bench/sparse.R [--lib DIR] [--n N] [--p P]
#          [--density D] [--reps K] [--threads T] [--out FILE]
#   --lib DIR      library with the installed kavri (default: lib)
#   --n, --p       rows and columns (default: 50000 and 2000)
#   --density D    share of non-zero cells (default: 0.1, 90% zeros)
#   --reps K       runs per way (default: 3)
#   --threads T    threads of each call (default: 2)
#   --out FILE     the figures as CSV (default: inst/extdata/bench/sparse.csv);
#                  their table replaces the section "Sparse data" of
#                  bench/results.md
#
# The data are drawn once (the same seed every time) and saved uncompressed.
# Each run is a process of its own (this script with --child), so that its
# peak resident memory is its own: it reads the data (which leaves no freed
# memory behind for the call to reuse unseen, as drawing them did), sets the
# high-water mark back, then times either kavri(x) on the dgCMatrix or
# kavri(as.matrix(x)), densifying included, and reports the seconds, the
# peak memory above what the process held before the call (the data among
# it), and the edges found (which must agree).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", n = 50000, p = 2000, density = 0.1, reps = 3, threads = 2,
  out = file.path(measured_dir, "sparse.csv"), child = "", data = ""
))

# One run in this process: way "sparse" or "dense" on the data saved in
# options$data; prints one CSV line.
run_child <- function(way) {
  .libPaths(c(normalizePath(options$lib), .libPaths()))
  suppressPackageStartupMessages({
    library(kavri)
    library(Matrix)  # the methods that subset the data read back
  })
  x <- readRDS(options$data)
  invisible(kavri(x[1:100, 1:20], progress = FALSE))  # loads what a call loads
  before <- memory_status()[["rss"]]
  reset_memory_peak()
  time <- system.time(fit <- if (way == "sparse") {
    kavri(x, threads = options$threads, progress = FALSE)
  } else {
    kavri(as.matrix(x), threads = options$threads, progress = FALSE)
  })[["elapsed"]]
  peak <- memory_status()[["hwm"]] - before
  cat(sprintf("%s,%.3f,%.0f,%d,%s\n", way, time, peak, nrow(fit$edges),
              fit$settings$route))
}

if (nzchar(options$child)) {
  run_child(options$child)
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
data_file <- tempfile(fileext = ".rds")
set.seed(1)
saveRDS(Matrix::rsparsematrix(options$n, options$p, options$density,
                              rand.x = stats::rnorm),
        data_file, compress = FALSE)
rows <- list()
for (rep in seq_len(options$reps)) {
  for (way in c("sparse", "dense")) {
    args <- c(script, "--child", way, "--lib", options$lib, "--n", options$n,
              "--p", options$p, "--density", options$density,
              "--threads", options$threads, "--data", data_file)
    line <- system2("Rscript", args, stdout = TRUE)
    fields <- strsplit(utils::tail(line, 1), ",")[[1]]
    rows[[length(rows) + 1]] <- data.frame(
      way = fields[1], rep = rep, seconds = as.numeric(fields[2]),
      peak_mb = as.numeric(fields[3]) / 2^20, edges = as.integer(fields[4]),
      route = fields[5], n = options$n, p = options$p,
      density = options$density, load = load_average())
    print(utils::tail(rows[[length(rows)]], 1), row.names = FALSE)
  }
}
unlink(data_file)
runs <- do.call(rbind, rows)
utils::write.csv(runs, options$out, row.names = FALSE)

summary <- do.call(rbind, lapply(split(runs, runs$way), function(r) {
  data.frame(way = r$way[1], seconds = stats::median(r$seconds),
             peak_mb = stats::median(r$peak_mb), edges = r$edges[1],
             load = stats::median(r$load))
}))
summary <- summary[match(c("sparse", "dense"), summary$way), ]
ratio <- function(column) summary[[column]][1] / summary[[column]][2]
section <- c(
  "## Sparse data", "",
  sprintf(paste0("`kavri(x)` of a dgCMatrix of n = %d, p = %d with %.0f%% zeros ",
                 "(normal values) against `kavri(as.matrix(x))`, densifying included, ",
                 "by bench/sparse.R (kavri %s, %d threads, median of %d runs, each ",
                 "in a process of its own under nice). Peak memory is the ",
                 "high-water mark above what the process held before the call ",
                 "(the sparse data among it)."),
          options$n, options$p, 100 * (1 - options$density),
          utils::packageVersion("kavri", lib.loc = options$lib), options$threads,
          options$reps), "",
  "| input | seconds | peak memory (MB) | edges | load average |",
  "|---|---|---|---|---|",
  sprintf("| %s | %.1f | %.0f | %d | %.1f |", c("dgCMatrix", "dense"),
          summary$seconds, summary$peak_mb, summary$edges, summary$load), "",
  sprintf("Sparse over dense: %.2f x the time, %.2f x the peak memory.",
          ratio("seconds"), ratio("peak_mb")), ""
)
replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")

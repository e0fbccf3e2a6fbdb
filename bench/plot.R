# plot() of the stock network against crossprod(z) of n = p = 1000.
#
# Usage: Rscript bench/plot.R [--lib DIR] [--reps K] [--sizes S] [--out FILE]
#   --lib DIR    library with the installed kavri (default: lib)
#   --reps K     timed drawings per size (default: 5)
#   --sizes S    comma-separated PNG sizes in pixels (default: 2400,1100, the
#                size of `make run` and that of the README picture)
#   --out FILE   where to write the figures as CSV (default: inst/extdata/bench/plot.csv);
#                their table also replaces the section "Drawing" of
#                results.md beside it
#   --before F   the CSV of an earlier run (another --lib), whose figures the
#                table shows beside these
#
# What is drawn is what `make run` draws: plot(fit, groups = sp500$sector) of
# kavri(sp500$returns) at its defaults, into a square PNG at 200 pixels per
# inch. The timed call is plot() into an open device; closing the device,
# which encodes and writes the PNG file, is timed apart (it does not depend
# on how the drawing was made). A first, untimed drawing loads igraph and
# the fonts.
#
# All in one process, so that the load of a shared machine weighs on both
# alike: each drawing is paired with crossprod(z) of standardised normal
# data at n = p = 1000 (R's BLAS) timed just before and just after it, and
# its ratio is its time over the mean of the two. The figure is the median
# of the ratios. Target: at most 6 x crossprod(z) at 2400 pixels.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", reps = 5, sizes = "2400,1100", out = file.path(measured_dir, "plot.csv"), before = ""
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

ratio_limit <- 6
sizes <- as.integer(strsplit(options$sizes, ",", fixed = TRUE)[[1]])
reps <- as.integer(options$reps)

fit <- kavri(sp500$returns)
set.seed(1)
z <- standardise(matrix(stats::rnorm(1e6), 1000, 1000))

timed <- function(expr) {
  time <- system.time(expr)
  c(wall = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]])
}

# One drawing at `size` pixels: the times of plot() and of closing the
# device, and what the drawing returned.
draw <- function(size) {
  path <- tempfile(fileext = ".png")
  on.exit(unlink(path))
  grDevices::png(path, width = size, height = size, res = 200)
  drawing <- timed(layout <- graphics::plot(fit, groups = sp500$sector))
  closing <- timed(grDevices::dev.off())
  list(drawing = drawing, closing = closing,
       nodes = nrow(layout), labelled = length(attr(layout, "labelled")))
}

invisible(draw(sizes[1]))
rows <- list()
for (size in sizes) {
  for (rep in seq_len(reps)) {
    before <- timed(crossprod(z))[["wall"]]
    run <- draw(size)
    after <- timed(crossprod(z))[["wall"]]
    rows[[length(rows) + 1]] <- data.frame(
      size = size, rep = rep, plot_wall = run$drawing[["wall"]],
      plot_cpu = run$drawing[["cpu"]], close_wall = run$closing[["wall"]],
      crossprod_wall = (before + after) / 2,
      ratio = run$drawing[["wall"]] / ((before + after) / 2),
      nodes = run$nodes, labelled = run$labelled, load = load_average())
  }
}
runs <- do.call(rbind, rows)
utils::write.csv(runs, options$out, row.names = FALSE)

# Medians per size of the runs in `runs`, as rows of the table.
summarise_runs <- function(runs, version) {
  summary <- do.call(rbind, lapply(split(runs, runs$size), function(r) {
    data.frame(version = version, size = r$size[1], plot = stats::median(r$plot_wall),
               cpu = stats::median(r$plot_cpu), close = stats::median(r$close_wall),
               crossprod = stats::median(r$crossprod_wall),
               ratio = stats::median(r$ratio), low = min(r$ratio), high = max(r$ratio),
               labelled = sprintf("%d of %d", r$labelled[1], r$nodes[1]),
               load = stats::median(r$load))
  }))
  summary[order(-summary$size), ]
}
summary <- summarise_runs(runs, "this run")
if (nzchar(options$before)) {
  summary <- rbind(summarise_runs(utils::read.csv(options$before), "before"), summary)
}
print(summary, row.names = FALSE)

at_target <- summary[summary$size == 2400 & summary$version == "this run", ]
section <- c(
  "## Drawing", "",
  sprintf(paste0("`plot(fit, groups = sp500$sector)` of the stock network into a PNG at ",
                 "200 pixels per inch, by bench/plot.R (kavri %s, median of %d ",
                 "drawings per size; each paired with `crossprod(z)` at n = p = 1000 ",
                 "timed around it in the same process). Seconds; \"x crossprod\" is the ",
                 "median of the per-drawing ratios (their range in brackets). ",
                 "Closing the device encodes and writes the file."),
          utils::packageVersion("kavri"), reps), "",
  "| kavri | pixels | plot() | processor | closing the device | crossprod(z) | x crossprod | labelled | load average |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %.2f | %.2f | %.2f | %.3f | %.1f (%.1f to %.1f) | %s | %.1f |",
          summary$version, summary$size, summary$plot, summary$cpu, summary$close, summary$crossprod,
          summary$ratio, summary$low, summary$high, summary$labelled, summary$load),
  "",
  if (nrow(at_target) == 1) {
    sprintf("Target, at most %g x crossprod(z) at 2400 pixels: %s (%.1f).",
            ratio_limit, if (at_target$ratio <= ratio_limit) "met" else "missed",
            at_target$ratio)
  },
  ""
)
results_md <- file.path(dirname(options$out), "results.md")
if (file.exists(results_md)) replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")

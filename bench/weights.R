# Coverage of the edge weights' 95% intervals (edge_list()'s lower and
# upper): how often they hold the true partial correlation of the two
# variables given all the others, and what the selection does to them.
#
# Usage: Rscript bench/weights.R [--lib DIR] [--part PART] [--seeds N]
#   --lib DIR    library with the installed kavri (default: lib)
#   --part PART  run or report (default: both in turn)
#   --seeds N    data sets per cell (default 5)
#
# The chain, random, hub and scale_free graphs of bench/graphs.R at p = 100
# and 500, n = 200 and 2000, fitted by kavri(x) at its defaults. Per fit
# (weights.csv, one row per edge): whether the edge is true, its true partial
# correlation -omega_ij / sqrt(omega_ii omega_jj) (0 for a false edge),
# whether both ends selected it, its weight, interval and p-value. The report
# (section "Intervals of the edge weights" of results.md) gives the coverage
# on true edges, the mean error of the weight, and on false edges the share
# whose interval leaves out 0, which is 5% for a test chosen in advance.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(lib = "lib", part = "all", seeds = 5))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))
out <- file.path(bench_dir, "weights.csv")

edge_rows <- function(graph, p, n, seed) {
  set.seed(10000 * seed + 10 * p + n)
  edges <- graph_edges(graph, p)
  omega <- as.matrix(precision_of(edges, p))
  x <- draw_gaussian(omega, n)
  fit <- suppressWarnings(kavri(x, threads = 1, progress = FALSE))
  found <- fit$edges
  i <- match(found$from, fit$names)
  j <- match(found$to, fit$names)
  partial <- -omega[cbind(i, j)] / sqrt(omega[cbind(i, i)] * omega[cbind(j, j)])
  mutual <- mapply(function(a, b) {
    b %in% fit$selected[[a]] && a %in% fit$selected[[b]]
  }, found$from, found$to)
  data.frame(graph = graph, p = p, n = n, seed = seed,
             true_edge = partial != 0, partial = partial,
             mutual = unname(mutual), found[c("weight", "lower", "upper", "p_value")])
}

run <- function() {
  grid <- expand.grid(seed = seq_len(options$seeds), n = c(200, 2000),
                      p = c(100, 500), graph = graph_types,
                      stringsAsFactors = FALSE)
  if (file.exists(out)) file.remove(out)
  for (k in seq_len(nrow(grid))) {
    cell <- grid[k, ]
    rows <- edge_rows(cell$graph, cell$p, cell$n, cell$seed)
    utils::write.table(rows, out, sep = ",", row.names = FALSE,
                       col.names = !file.exists(out), append = file.exists(out))
    cat(sprintf("%s p %d n %d seed %d\n", cell$graph, cell$p, cell$n, cell$seed))
  }
}

report <- function() {
  d <- utils::read.csv(out, stringsAsFactors = FALSE)
  d$covered <- d$lower <= d$partial & d$partial <= d$upper
  d$excludes_zero <- d$lower > 0 | d$upper < 0
  d$error <- d$weight - d$partial
  d$ends <- ifelse(d$mutual, "both", "one")
  summarise <- function(rows) {
    t <- rows[rows$true_edge, ]
    f <- rows[!rows$true_edge, ]
    c(true_edges = nrow(t), coverage = mean(t$covered),
      mean_error = mean(t$error * sign(t$partial)),
      false_edges = nrow(f),
      false_excluding_zero = if (nrow(f)) mean(f$excludes_zero) else NA,
      false_p_below = if (nrow(f)) mean(f$p_value < 0.05) else NA)
  }
  keys <- unique(d[c("n", "p", "ends")])
  keys <- keys[order(keys$n, keys$p, keys$ends), ]
  all_ends <- unique(d[c("n", "p")])
  all_ends <- all_ends[order(all_ends$n, all_ends$p), ]
  table_of <- function(keys, select) {
    cells <- t(vapply(seq_len(nrow(keys)), function(k) {
      s <- summarise(d[select(keys[k, ]), ])
      c(format_number(s[["true_edges"]], 0), format_number(s[["coverage"]], 3),
        if (is.nan(s[["mean_error"]])) "" else sprintf("%+.3f", s[["mean_error"]]),
        format_number(s[["false_edges"]], 0),
        format_number(s[["false_excluding_zero"]], 3),
        format_number(s[["false_p_below"]], 3))
    }, character(6)))
    cbind(as.matrix(keys), cells)
  }
  header <- c("true edges", "coverage (95%)", "mean error toward 0 (-) or away (+)",
              "false edges", "false: interval leaves out 0", "false: p < 0.05")
  lines <- c("## Intervals of the edge weights", "",
             paste("From `Rscript bench/weights.R` (its header describes it):",
                   "kavri(x) at its defaults on the chain, random, hub and",
                   "scale_free graphs of bench/graphs.R,",
                   max(d$seed), "data sets per graph and cell; the truth is",
                   "the partial correlation given all other variables. \"mean",
                   "error\" is the mean of (weight - truth) times the truth's",
                   "sign on true edges. Figures per edge in bench/weights.csv."), "",
             markdown_table(c("n", "p", header),
                            table_of(all_ends, function(k) d$n == k$n & d$p == k$p)), "",
             "By the ends that selected the edge:", "",
             markdown_table(c("n", "p", "ends", header),
                            table_of(keys, function(k) {
                              d$n == k$n & d$p == k$p & d$ends == k$ends
                            })), "")
  results_md <- file.path(bench_dir, "results.md")
  replace_section(results_md, lines)
  cat("wrote the section of", results_md, "\n")
}

parts <- if (options$part == "all") c("run", "report") else options$part
for (part in parts) switch(part, run = run(), report = report(), stop("unknown part ", part))

# Non-Gaussian data and missing values: F1 of kavri() with each transform,
# and with na = "pairwise", against the F1 on the Gaussian data they come
# from.
#
# Usage: Rscript bench/transform.R [--lib DIR] [--seeds K] [--out FILE]
#                                  [--quick]
#   --lib DIR    library with the installed kavri (default: lib)
#   --seeds K    data sets per graph and size (default 3)
#   --out FILE   where to write every fit's figures as CSV (default:
#                inst/extdata/bench/transform.csv); the section "Non-Gaussian
#                data and missing values" of bench/results.md is replaced by
#                their tables
#   --quick      one seed, the random graph only, no timing at p = 2000
#
# Data: for each graph (huge::huge.generator's "random", "hub" and "band",
# its defaults otherwise, used only for the graph and its covariance Sigma)
# and seed, Gaussian rows z ~ N(0, Sigma), and from the same z:
#   skewed   exp(z), column by column;
#   t3       z / sqrt(w / 3) with one w ~ chi-squared(3) per row: the
#            multivariate t with 3 degrees of freedom and scatter Sigma;
#   mcar5    z with 5% of its cells (chosen at random) set to NA.
# Each is fitted by kavri() at its defaults with every transform; mcar5 with
# na = "pairwise". Sizes: n = p = 500 (the targets) and n = 800, p = 300.
# The scores are against the edges of huge's graph. The time of Kendall's
# route at n = 500, p = 2000 on the random graph is measured once.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", seeds = "3", out = file.path(measured_dir, "transform.csv"), quick = FALSE
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages({
  library(kavri)
  if (!requireNamespace("huge", quietly = TRUE)) {
    stop("bench/transform.R needs the package huge (tools/install-deps.sh huge)")
  }
})

transforms <- c("none", "normal_scores", "row_scaled_scores", "kendall")

# The graph's edges as keys and n Gaussian rows with its covariance.
gaussian_set <- function(graph, n, p, seed) {
  set.seed(seed)
  generated <- huge::huge.generator(n = 2, d = p, graph = graph,
                                    verbose = FALSE)
  theta <- as.matrix(generated$theta)
  cells <- which(theta != 0, arr.ind = TRUE)
  z <- matrix(stats::rnorm(n * p), n) %*% chol(generated$sigma)
  colnames(z) <- paste0("v", seq_len(p))
  list(z = z, truth = edge_keys(cells[, 1], cells[, 2], p))
}

derived_data <- function(z, seed) {
  set.seed(seed + 5000)
  w <- stats::rchisq(nrow(z), 3) / 3
  holes <- z
  holes[sample(length(z), round(0.05 * length(z)))] <- NA
  list(gaussian = z, skewed = exp(z), t3 = z / sqrt(w), mcar5 = holes)
}

fit_row <- function(x, truth, transform, na) {
  load <- load_average()
  seconds <- system.time(
    fit <- kavri(x, transform = transform, na = na, progress = FALSE)
  )[["elapsed"]]
  index <- match(c(fit$edges$from, fit$edges$to), fit$names)
  half <- nrow(fit$edges)
  keys <- edge_keys(index[seq_len(half)], index[half + seq_len(half)], fit$p)
  score <- score_edges(keys, truth)
  data.frame(transform = transform, na = na, edges = score[["edges"]],
             true_edges = length(truth), precision = score[["precision"]],
             recall = score[["recall"]], f1 = score[["f1"]], seconds = seconds,
             route = fit$settings$route, observations = fit$settings$observations,
             projected = fit$settings$projected, load = load,
             stringsAsFactors = FALSE)
}

sizes <- list(c(n = 500, p = 500), c(n = 800, p = 300))
graphs <- c("random", "hub", "band")
seeds <- seq_len(as.integer(options$seeds))
if (isTRUE(options$quick)) {
  sizes <- sizes[1]
  graphs <- "random"
  seeds <- 1L
}

rows <- list()
for (size in sizes) {
  for (graph in graphs) {
    for (seed in seeds) {
      set <- gaussian_set(graph, size[["n"]], size[["p"]], seed)
      data <- derived_data(set$z, seed)
      for (kind in names(data)) {
        na <- if (kind == "mcar5") "pairwise" else "fail"
        for (transform in transforms) {
          row <- fit_row(data[[kind]], set$truth, transform, na)
          row <- cbind(data.frame(graph = graph, n = size[["n"]],
                                  p = size[["p"]], seed = seed, data = kind,
                                  stringsAsFactors = FALSE), row)
          cat(sprintf("%-6s n=%d p=%d seed %d %-8s %-17s F1 %.3f (%d edges) %.1f s\n",
                      graph, size[["n"]], size[["p"]], seed, kind, transform,
                      row$f1, row$edges, row$seconds))
          rows[[length(rows) + 1]] <- row
        }
      }
    }
  }
}
if (!isTRUE(options$quick)) {
  set <- gaussian_set("random", 500, 2000, 1)
  for (kind in c("t3", "mcar5")) {
    data <- derived_data(set$z, 1)[[kind]]
    na <- if (kind == "mcar5") "pairwise" else "fail"
    for (transform in c("row_scaled_scores", "kendall")) {
      row <- fit_row(data, set$truth, transform, na)
      cat(sprintf("random n=500 p=2000 %-6s %-17s F1 %.3f %.1f s\n", kind,
                  transform, row$f1, row$seconds))
      rows[[length(rows) + 1]] <- cbind(
        data.frame(graph = "random", n = 500, p = 2000, seed = 1, data = kind,
                   stringsAsFactors = FALSE), row)
    }
  }
}
table <- do.call(rbind, rows)
utils::write.csv(table, options$out, row.names = FALSE)
if (file.exists(results_md)) replace_transform_section(results_md, options$out)
cat("wrote", options$out, "and its section of", results_md, "\n")

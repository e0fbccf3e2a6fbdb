# Counts: the accuracy of kavri() on simulated single-cell counts of a known
# network with transform = "log_counts", against the raw counts
# (transform = "none") and their normal scores ("normal_scores").
#
# Usage: Rscript bench/counts.R [--lib DIR] [--seeds K] [--out FILE]
#                               [--summary]
#   --lib DIR    library with the installed kavri (default: lib)
#   --seeds K    data sets per graph and depth (default 3)
#   --out FILE   every fit's figures as CSV (default:
#                inst/extdata/bench/counts.csv); their means replace the
#                section "Counts" of bench/results.md
#   --summary    fit nothing: the section from the CSV of an earlier run
#
# Data: n = 2000 cells of p = 200 genes. The network is a chain or a random
# graph (bench/graphs.R, partial correlations of about 0.2 to 0.25). Latent
# Gaussian rows z ~ N(0, solve(omega)) are turned into counts by a Gaussian
# copula: cell i, gene j gets qnbinom(pnorm(z_ij / sd_j), size = 2,
# mu = s_i m_j), with gene means m_j lognormal (median `mean_count`, a
# tenfold spread between genes) and cell size factors s_i lognormal (sd 0.5
# on the log scale, so that the deepest cells hold about 7 times the counts
# of the shallowest), which correlate every pair of genes in the raw counts.
# Two depths give about 60% and about 85% zeros. The counts go to kavri() as
# a dgCMatrix, as single-cell data come; kavri() runs at its defaults on
# two threads:
#   log_counts     transform = "log_counts" (sparse route)
#   none           the raw counts, transform = "none" (sparse route)
#   normal_scores  transform = "normal_scores" (made dense)
#   fixed_1e4      the rows scaled to 10,000 in all, then log1p (the recipe
#                  of ?kavri_inputs for a fixed total), transform = "none"
#   latent         the latent Gaussian z itself: the most the counts allow
# The scores are against the edges of the graph.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", seeds = "3", out = file.path(measured_dir, "counts.csv"),
  summary = FALSE
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

n <- 2000
p <- 200
depths <- c(shallow = 0.15, moderate = 0.8)  # median mean count per gene
graphs <- c("chain", "random")
methods <- c("log_counts", "none", "normal_scores", "fixed_1e4", "latent")

# Counts of a Gaussian copula with negative binomial margins, their latent
# Gaussian rows and the graph's edges as keys.
count_set <- function(graph, mean_count, seed) {
  set.seed(seed)
  edges <- graph_edges(graph, p)
  z <- draw_gaussian(precision_of(edges, p), n)
  z <- sweep(z, 2, apply(z, 2, stats::sd), "/")
  gene_means <- mean_count * exp(stats::rnorm(p, 0, 0.6))
  size_factors <- exp(stats::rnorm(n, 0, 0.5))
  mu <- outer(size_factors, gene_means)
  counts <- matrix(stats::qnbinom(stats::pnorm(z), size = 2, mu = mu), n, p)
  # Cells without any count cannot be normalised; single-cell tools drop
  # them as well.
  kept <- rowSums(counts) > 0
  colnames(counts) <- colnames(z) <- paste0("g", seq_len(p))
  list(counts = Matrix::Matrix(counts[kept, ], sparse = TRUE), z = z[kept, ],
       truth = edge_keys(edges[, 1], edges[, 2], p),
       zeros = mean(counts[kept, ] == 0), cells = sum(kept))
}

# The data and transform of each method.
method_input <- function(method, set) {
  counts <- set$counts
  switch(method,
         log_counts = list(x = counts, transform = "log_counts"),
         none = list(x = counts, transform = "none"),
         normal_scores = list(x = counts, transform = "normal_scores"),
         fixed_1e4 = {
           scaled <- Matrix::Diagonal(x = 1e4 / Matrix::rowSums(counts)) %*% counts
           scaled@x <- log1p(scaled@x)
           list(x = scaled, transform = "none")
         },
         latent = list(x = set$z, transform = "none"))
}

fit_row <- function(method, set) {
  input <- method_input(method, set)
  seconds <- system.time(
    fit <- kavri(input$x, transform = input$transform, threads = 2,
                 progress = FALSE)
  )[["elapsed"]]
  index <- match(c(fit$edges$from, fit$edges$to), fit$names)
  half <- nrow(fit$edges)
  score <- score_edges(edge_keys(index[seq_len(half)], index[half + seq_len(half)], p),
                       set$truth)
  data.frame(method = method, edges = score[["edges"]],
             true_edges = length(set$truth), precision = score[["precision"]],
             recall = score[["recall"]], f1 = score[["f1"]], seconds = seconds,
             route = fit$settings$route, stringsAsFactors = FALSE)
}

run_fits <- function() {
  rows <- list()
  for (graph in graphs) {
    for (depth in names(depths)) {
      for (seed in seq_len(as.integer(options$seeds))) {
        set <- count_set(graph, depths[[depth]], 100 * match(graph, graphs) + seed)
        for (method in methods) {
          row <- cbind(data.frame(graph = graph, depth = depth, seed = seed,
                                  n = set$cells, p = p, zeros = set$zeros,
                                  stringsAsFactors = FALSE),
                       fit_row(method, set))
          cat(sprintf("%-6s %-8s seed %d zeros %.2f %-13s F1 %.3f precision %.3f (%d edges) %.1f s\n",
                      graph, depth, seed, set$zeros, method, row$f1, row$precision,
                      row$edges, row$seconds))
          rows[[length(rows) + 1]] <- row
        }
      }
    }
  }
  results <- do.call(rbind, rows)
  utils::write.csv(results, options$out, row.names = FALSE)
  results
}

results <- if (isTRUE(options$summary)) {
  utils::read.csv(options$out, stringsAsFactors = FALSE)
} else {
  run_fits()
}

# Means over the seeds per graph, depth and method, in the order above.
groups <- interaction(results$graph, results$depth, results$method, drop = TRUE,
                      lex.order = TRUE)
means <- do.call(rbind, lapply(split(results, groups), function(rows) {
  data.frame(graph = rows$graph[1], depth = rows$depth[1],
             zeros = mean(rows$zeros), method = rows$method[1],
             edges = mean(rows$edges), true_edges = mean(rows$true_edges),
             precision = mean(rows$precision), recall = mean(rows$recall),
             f1 = mean(rows$f1), seconds = mean(rows$seconds),
             route = rows$route[1], stringsAsFactors = FALSE)
}))
means <- means[order(match(means$graph, graphs), match(means$depth, names(depths)),
                     match(means$method, methods)), ]
section <- c(
  "## Counts", "",
  paste0("From `Rscript bench/counts.R`: simulated single-cell counts of a ",
         "known network (n = ", n, " cells less those without counts, p = ",
         p, " genes; a Gaussian copula of a chain or random graph with ",
         "negative binomial margins, size 2, and lognormal cell size ",
         "factors), given to kavri() as a dgCMatrix at its defaults. Each row ",
         "is the mean over ", length(unique(results$seed)), " data sets; ",
         "\"zeros\" is the share of zero counts. log_counts is ",
         "transform = \"log_counts\"; none the raw counts; normal_scores ",
         "their normal scores; fixed_1e4 the rows scaled to 10,000 instead of ",
         "the median total, then log1p (the recipe of ?kavri_inputs); ",
         "latent the Gaussian data behind the counts, the most they allow. ",
         "Figures in inst/extdata/bench/counts.csv."), "",
  paste0("The cells' depths correlate every pair of genes in the raw counts, ",
         "and ranks keep those correlations: there kavri() finds the true ",
         "edges among many false ones. Scaled to the median total, the ",
         "counts lose the depth; scaled to 10,000, many times the cells' ",
         "own totals of a few hundred, every count is large, log1p() all ",
         "but splits zeros from the rest, and the zeros, commoner in ",
         "shallow cells, bring the depth back. What the counts leave out ",
         "against the latent Gaussian data is mostly in the shallow cells' ",
         "zeros: the recall falls with depth far more than the precision."), "",
  markdown_table(
    c("graph", "depth", "zeros", "method", "route", "edges", "true edges",
      "precision", "recall", "F1", "seconds"),
    cbind(means$graph, means$depth, format_number(means$zeros, 2), means$method,
          means$route, format_number(means$edges, 0),
          format_number(means$true_edges, 0), format_number(means$precision, 3),
          format_number(means$recall, 3), format_number(means$f1, 3),
          format_number(means$seconds, 2))),
  "")
replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")

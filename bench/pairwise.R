# Missing values on the pairwise route (na = "pairwise"): what a sparse
# column does to the network of the others, and F1 at 20% of the cells
# missing completely at random against the complete rows cut to the same
# count.
#
# Usage: Rscript bench/pairwise.R [--lib DIR] [--seeds K] [--out FILE]
#   --lib DIR    library with the installed kavri (default: lib)
#   --seeds K    data sets per criterion for the noise and MCAR cases
#                (default 3; the noise case takes 10 K)
#   --out FILE   where to write the figures as CSV (default:
#                inst/extdata/bench/pairwise.csv); the section "Pairwise
#                correlations" of bench/results.md is replaced by their table
#
# Cases:
#   stock   sp500$returns with all but the last 10 days of MMM missing: MMM's
#           edges, and the edges among the other 451 stocks that the fit
#           without MMM (the same rows, complete) lacks or has beyond them.
#   noise   n = 100 rows of 10 independent normal columns, x1 observed in 12
#           rows only: edges among x2 .. x10 beyond the fit of those nine
#           alone, and x1's edges (summed over the data sets).
#   mcar20  huge::huge.generator's "random" graph, n = 500, p = 200, 20% of
#           the cells set to NA at random; F1 of the pairwise fit and of the
#           complete Gaussian rows cut to the mean count of the pairs'
#           complete rows, each criterion at its defaults.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", seeds = "3", out = file.path(measured_dir, "pairwise.csv")
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages({
  library(kavri)
  if (!requireNamespace("huge", quietly = TRUE)) {
    stop("bench/pairwise.R needs the package huge (tools/install-deps.sh huge)")
  }
})
options(kavri.threads = 2)
seeds <- seq_len(as.integer(options$seeds))

undirected <- function(fit) {
  unique(paste(pmin(fit$edges$from, fit$edges$to),
               pmax(fit$edges$from, fit$edges$to)))
}

touching <- function(keys, name) {
  vapply(strsplit(keys, " "), function(pair) name %in% pair, logical(1))
}

# Edges of `fit` apart from `name`'s, against the edges of `reference`.
others_row <- function(case, criterion, fit, reference, name, seconds) {
  keys <- undirected(fit)
  own <- touching(keys, name)
  others <- keys[!own]
  expected <- undirected(reference)
  data.frame(case = case, criterion = criterion, sparse_edges = sum(own),
             others_gained = length(setdiff(others, expected)),
             others_lost = length(setdiff(expected, others)),
             f1 = NA_real_, f1_cut = NA_real_, observations = NA_real_,
             seconds = seconds, stringsAsFactors = FALSE)
}

stock_rows <- function() {
  x <- kavri::sp500$returns
  sparse <- x
  sparse[seq_len(nrow(x) - 10), "MMM"] <- NA
  rows <- list()
  for (criterion in c("bic", "pvalue")) {
    seconds <- system.time(
      fit <- kavri(sparse, criterion = criterion, na = "pairwise",
                   progress = FALSE)
    )[["elapsed"]]
    without <- kavri(x[, colnames(x) != "MMM"], criterion = criterion,
                     progress = FALSE)
    rows[[criterion]] <- others_row("stock", criterion, fit, without, "MMM",
                                    seconds)
  }
  do.call(rbind, rows)
}

noise_rows <- function() {
  rows <- list()
  for (criterion in c("bic", "pvalue")) {
    parts <- lapply(seq_len(10 * length(seeds)), function(seed) {
      set.seed(seed)
      x <- matrix(stats::rnorm(1000), 100, 10)
      colnames(x) <- paste0("x", 1:10)
      sparse <- x
      sparse[-(1:12), "x1"] <- NA
      others_row("noise", criterion,
                 kavri(sparse, criterion = criterion, na = "pairwise",
                       progress = FALSE),
                 kavri(x[, -1], criterion = criterion, progress = FALSE),
                 "x1", NA_real_)
    })
    summed <- parts[[1]]
    for (column in c("sparse_edges", "others_gained", "others_lost")) {
      summed[[column]] <- sum(vapply(parts, `[[`, numeric(1), column))
    }
    rows[[criterion]] <- summed
  }
  do.call(rbind, rows)
}

mcar_rows <- function() {
  n <- 500
  p <- 200
  rows <- list()
  for (seed in seeds) {
    set.seed(seed)
    generated <- huge::huge.generator(n = 2, d = p, graph = "random",
                                      verbose = FALSE)
    theta <- as.matrix(generated$theta)
    cells <- which(theta != 0, arr.ind = TRUE)
    truth <- edge_keys(cells[, 1], cells[, 2], p)
    z <- matrix(stats::rnorm(n * p), n) %*% chol(generated$sigma)
    colnames(z) <- paste0("v", seq_len(p))
    holes <- z
    holes[sample(length(z), round(0.2 * length(z)))] <- NA
    counts <- crossprod(!is.na(holes) + 0)
    cut <- round(mean(counts[upper.tri(counts)]))
    f1 <- function(fit) {
      index <- match(c(fit$edges$from, fit$edges$to), fit$names)
      half <- nrow(fit$edges)
      score_edges(edge_keys(index[seq_len(half)], index[half + seq_len(half)],
                            p), truth)[["f1"]]
    }
    for (criterion in c("bic", "pvalue")) {
      seconds <- system.time(
        fit <- kavri(holes, criterion = criterion, na = "pairwise",
                     progress = FALSE)
      )[["elapsed"]]
      complete <- kavri(z[seq_len(cut), ], criterion = criterion,
                        progress = FALSE)
      rows[[length(rows) + 1]] <- data.frame(
        case = "mcar20", criterion = criterion, sparse_edges = NA,
        others_gained = NA, others_lost = NA, f1 = f1(fit),
        f1_cut = f1(complete), observations = cut, seconds = seconds,
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

pairwise_section <- function(table) {
  shown <- function(rows) {
    cells <- cbind(rows$case, rows$criterion, rows$sparse_edges,
                   rows$others_gained, rows$others_lost,
                   format_number(rows$seconds, 1))
    markdown_table(c("case", "criterion", "edges of the sparse column",
                     "other edges gained", "other edges lost", "seconds"),
                   cells)
  }
  mcar <- table[table$case == "mcar20", ]
  means <- aggregate(cbind(f1, f1_cut) ~ criterion, mcar, mean)
  c("## Pairwise correlations", "",
    paste("Written by `bench/pairwise.R`. A sparse column: sp500$returns",
          "with MMM observed on its last 10 days only (targets: no edge",
          "among the other stocks changes against their fit without MMM,",
          "MMM gets at most a handful); pure noise, n = 100, p = 10, x1",
          "observed in 12 rows (summed over", 10 * length(seeds),
          "data sets)."), "",
    shown(table[table$case != "mcar20", ]), "",
    paste("20% of the cells missing completely at random (random graph,",
          "n = 500, p = 200,", length(seeds), "data sets): F1 of the",
          "pairwise route against the complete rows cut to the mean count",
          "of the pairs' complete rows (target: at least as high)."), "",
    markdown_table(c("criterion", "F1 pairwise", "F1 complete rows cut",
                     "met"),
                   cbind(means$criterion, format_number(means$f1, 3),
                         format_number(means$f1_cut, 3),
                         ifelse(means$f1 >= means$f1_cut, "PASS", "**MISS**"))),
    "")
}

table <- rbind(stock_rows(), noise_rows(), mcar_rows())
print(table)
utils::write.csv(table, options$out, row.names = FALSE)
if (file.exists(results_md)) replace_section(results_md, pairwise_section(table))
cat("wrote", options$out, "and its section of", results_md, "\n")

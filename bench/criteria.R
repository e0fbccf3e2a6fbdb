# The criteria's defaults: the weight gamma of the BIC penalty across p, the
# p-value rule's level per node or per graph, and the noise that small n lets
# through.
#
# Usage: Rscript bench/criteria.R [--lib DIR] [--part PART] [--seeds N]
#   --lib DIR    library with the installed kavri (default: lib)
#   --part PART  grid, rule, noise or report (default: all four in turn)
#   --seeds N    data sets per cell of the grid (default 2)
#
# Parts, each writing a CSV beside this script:
#   grid    (criteria-grid.csv) the chain, random, hub and scale_free graphs
#           of bench/graphs.R at p = 50, 100, 200, 500, 1000, 2000 and
#           n = 25, 50, 100, 200, 500, 1000, `seeds` data sets each, and at
#           p = 5000 with n = 100 and 500, one data set each; every data set
#           fitted with the BIC at gamma = 0.5, 0.625, 0.75, 0.875, 1, 1.25
#           and at Chen and Chen's bound gamma = 1 - log(n) / (2 log(p))
#           (at least 0), and with the p-value rule at alpha = 0.05 per node
#           (bonferroni = TRUE) and per graph (bonferroni = "graph");
#   rule    (criteria-rule.csv) the same cells on other seeds (1000 +), the
#           BIC at gamma = 1 against the rules of gamma by p in
#           `candidate_rules` below, chosen from the grid;
#   noise   (criteria-noise.csv) pure noise, independent standard normal
#           columns, 10 data sets at each (n, p) of `noise_cases`: the edges
#           and the nodes that took a partner under the defaults, the
#           expected number of those from noise_partner_chance(), whether
#           kavri() warned, and the edges of the p-value rule per node and
#           per graph;
#   report  the section "Criteria and their defaults" of results.md from the
#           three CSVs.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", part = "all", seeds = 2
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))
csv <- function(part) file.path(measured_dir, paste0("criteria-", part, ".csv"))

gammas <- c(0.5, 0.625, 0.75, 0.875, 1, 1.25)
chen_chen <- function(n, p) max(0, 1 - log(n) / (2 * log(p)))

cells <- function(seeds, offset = 0) {
  grid <- expand.grid(seed = offset + seq_len(seeds),
                      n = c(25, 50, 100, 200, 500, 1000),
                      p = c(50, 100, 200, 500, 1000, 2000),
                      graph = graph_types, stringsAsFactors = FALSE)
  large <- expand.grid(seed = offset + 1, n = c(100, 500), p = 5000,
                       graph = graph_types, stringsAsFactors = FALSE)
  all <- rbind(grid, large)
  all[order(all$p, all$n, all$seed), ]
}

fit_row <- function(cell, data, label, args) {
  time <- system.time(fit <- suppressWarnings(
    do.call(kavri, c(list(data$x, progress = FALSE), args))))[["elapsed"]]
  data.frame(cell[c("graph", "p", "n", "seed")], fit = label,
             gamma = if (is.null(args$gamma)) NA else args$gamma,
             true_edges = length(data$truth), t(score_fit(fit, data$truth)),
             seconds = time, stringsAsFactors = FALSE)
}

# Fits every cell of `grid`, appending each cell's rows to the CSV `out` as
# it ends; cells already in `out` (from an interrupted run) are skipped.
run_cells <- function(grid, fits, out) {
  done <- if (file.exists(out)) {
    old <- utils::read.csv(out, stringsAsFactors = FALSE)
    unique(paste(old$graph, old$p, old$n, old$seed))
  } else {
    character()
  }
  for (k in seq_len(nrow(grid))) {
    cell <- grid[k, ]
    if (paste(cell$graph, cell$p, cell$n, cell$seed) %in% done) next
    data <- graph_data(cell$graph, cell$p, cell$n,
                       10000 * cell$seed + 10 * cell$p + cell$n)
    rows <- do.call(rbind, lapply(fits(cell), function(f) {
      fit_row(cell, data, f$label, f$args)
    }))
    utils::write.table(rows, out, sep = ",", row.names = FALSE,
                       col.names = !file.exists(out), append = file.exists(out))
    cat(sprintf("%s p %d n %d seed %d\n", cell$graph, cell$p, cell$n, cell$seed))
  }
}

grid_fits <- function(cell) {
  c(lapply(gammas, function(g) list(label = sprintf("bic %g", g),
                                     args = list(gamma = g))),
    list(list(label = "bic chen-chen",
              args = list(gamma = chen_chen(cell$n, cell$p))),
         list(label = "pvalue node", args = list(criterion = "pvalue")),
         list(label = "pvalue graph",
              args = list(criterion = "pvalue", bonferroni = "graph"))))
}

# Rules of gamma set against gamma = 1 on fresh seeds, chosen after the grid
# (see the section of results.md): the gamma of the highest mean F1 at each
# p of the grid (over graphs, n and seeds), and the fixed gamma that beat
# gamma = 1 in the most cells with the smallest loss in the others.
candidate_rules <- list(
  "bic 1" = function(n, p) 1,
  "bic by p" = function(n, p) if (p <= 50) 0.5 else if (p <= 200) 0.625 else 0.75,
  "bic 0.875" = function(n, p) 0.875
)

rule_fits <- function(cell) {
  lapply(names(candidate_rules), function(name) {
    list(label = name,
         args = list(gamma = candidate_rules[[name]](cell$n, cell$p)))
  })
}

noise_cases <- rbind(c(10, 200), c(30, 1000), c(1000, 1000), c(25, 50),
                     c(50, 50), c(100, 50), c(30, 5), c(50, 1000),
                     c(100, 1000), c(200, 200))

run_noise <- function(out) {
  rows <- list()
  for (k in seq_len(nrow(noise_cases))) {
    n <- noise_cases[k, 1]
    p <- noise_cases[k, 2]
    settings <- kavri:::bic_settings(n, p, 1, NULL, 0)
    chance <- kavri:::noise_partner_chance("bic", settings, n, p)
    for (seed in 1:10) {
      set.seed(seed)
      x <- matrix(stats::rnorm(n * p), n, p)
      warned <- FALSE
      fit <- withCallingHandlers(kavri(x, progress = FALSE), warning = function(w) {
        if (grepl("too few for the BIC rule", conditionMessage(w))) warned <<- TRUE
        invokeRestart("muffleWarning")
      })
      node <- kavri(x, criterion = "pvalue", progress = FALSE)
      graph <- kavri(x, criterion = "pvalue", bonferroni = "graph", progress = FALSE)
      rows[[length(rows) + 1]] <- data.frame(
        n = n, p = p, seed = seed, edges = nrow(fit$edges),
        nodes_with_partner = sum(lengths(fit$selected) > 0),
        expected_nodes_with_partner = p * chance, chance = chance,
        warned = warned, pvalue_node_edges = nrow(node$edges),
        pvalue_node_nodes = sum(lengths(node$selected) > 0),
        pvalue_graph_edges = nrow(graph$edges))
    }
    cat(sprintf("noise n %d p %d\n", n, p))
  }
  results <- do.call(rbind, rows)
  utils::write.csv(results, out, row.names = FALSE)
  results
}

# ---- Report -------------------------------------------------------------------

mean_by <- function(formula, data) stats::aggregate(formula, data = data, FUN = mean)

# Mean F1 per p (rows) and fit (columns), over graphs, n and seeds.
f1_by_p <- function(results, fits) {
  m <- mean_by(f1 ~ p + fit, results[results$fit %in% fits, ])
  wide <- stats::reshape(m, idvar = "p", timevar = "fit", direction = "wide")
  wide <- wide[order(wide$p), c("p", paste0("f1.", fits))]
  best <- fits[apply(wide[, -1, drop = FALSE], 1, which.max)]
  cells <- cbind(wide$p, apply(wide[, -1, drop = FALSE], 2, format_number, 3), best)
  markdown_table(c("p", fits, "best"), cells)
}

# The mean paired difference in F1 of `fit` over `base` per p (rows) and n
# (columns), over graphs and seeds.
f1_difference <- function(results, fit, base) {
  pair <- merge(results[results$fit == fit, ], results[results$fit == base, ],
                by = c("graph", "p", "n", "seed"))
  pair$d <- pair$f1.x - pair$f1.y
  m <- mean_by(d ~ p + n, pair)
  ns <- sort(unique(m$n))
  ps <- sort(unique(m$p))
  cells <- t(vapply(ps, function(p) {
    vapply(ns, function(n) {
      d <- m$d[m$p == p & m$n == n]
      if (length(d)) sprintf("%+.3f", d) else ""
    }, "")
  }, character(length(ns))))
  markdown_table(c(sprintf("%s minus %s (p / n)", fit, base), ns), cbind(ps, cells))
}

# Expected first-step noise selections in a graph of pure noise (p times the
# chance of noise_partner_chance()) at each (n, p) for each gamma.
expected_noise <- function(cases, gammas) {
  cells <- t(apply(cases, 1, function(case) {
    n <- case[[1]]
    p <- case[[2]]
    vapply(gammas, function(g) {
      settings <- kavri:::bic_settings(n, p, g, NULL, 0)
      format_number(p * kavri:::noise_partner_chance("bic", settings, n, p), 1)
    }, "")
  }))
  markdown_table(c("n", "p", sprintf("gamma = %g", gammas)),
                 cbind(cases[, 1], cases[, 2], cells))
}

report <- function() {
  read <- function(part) {
    if (file.exists(csv(part))) utils::read.csv(csv(part), stringsAsFactors = FALSE)
  }
  grid <- read("grid")
  rule <- read("rule")
  noise <- read("noise")
  bic_fits <- c(sprintf("bic %g", gammas), "bic chen-chen")
  lines <- c("## Criteria and their defaults", "",
             paste("From `Rscript bench/criteria.R` (its header describes the",
                   "parts); sparse Gaussian graphs of bench/graphs.R (chain,",
                   "random, hub, scale_free), F1 against the truth at rule",
                   "\"or\", means over graphs, n and seeds. Figures per fit in",
                   "inst/extdata/bench/criteria-grid.csv, criteria-rule.csv and",
                   "criteria-noise.csv."), "")
  if (!is.null(grid)) {
    lines <- c(lines, "### gamma by p", "",
               paste0("Mean F1 by p over the four graphs and n = 25, 50, 100, ",
                      "200, 500 and 1000 (p = 5000: n = 100 and 500 only), ",
                      max(grid$seed), " data sets per graph and cell; ",
                      "\"chen-chen\" is gamma = 1 - log(n) / (2 log(p)), ",
                      "at least 0."), "",
               f1_by_p(grid, bic_fits), "",
               "The mean difference from gamma = 1 by p and n:", "",
               f1_difference(grid, "bic 0.5", "bic 1"), "",
               f1_difference(grid, "bic 0.75", "bic 1"), "",
               f1_difference(grid, "bic 0.875", "bic 1"), "",
               f1_difference(grid, "bic chen-chen", "bic 1"), "",
               "### p-value level: per node or per graph", "",
               f1_by_p(grid, c("pvalue node", "pvalue graph", "bic 1")), "",
               f1_difference(grid, "pvalue graph", "pvalue node"), "")
  }
  if (!is.null(rule)) {
    lines <- c(lines, "### Rules of gamma against gamma = 1 on fresh seeds", "",
               paste("The grid's cells again on other seeds: \"by p\" takes",
                     "the gamma of the highest mean F1 at each p of the grid",
                     "(0.5 at p = 50, 0.625 at p = 100 and 200, 0.75",
                     "above)."), "",
               f1_by_p(rule, unique(rule$fit)), "",
               f1_difference(rule, "bic by p", "bic 1"), "",
               f1_difference(rule, "bic 0.875", "bic 1"), "")
  }
  if (!is.null(noise)) {
    by_case <- stats::aggregate(
      cbind(edges, nodes_with_partner, expected_nodes_with_partner, chance,
            warned, pvalue_node_edges, pvalue_graph_edges) ~ n + p,
      data = noise, FUN = mean)
    by_case <- by_case[order(by_case$p, by_case$n), ]
    range_of <- function(column) {
      r <- stats::aggregate(noise[[column]], by = noise[c("n", "p")], FUN = range)
      r <- r[match(paste(by_case$n, by_case$p), paste(r$n, r$p)), ]
      sprintf("%d to %d", r$x[, 1], r$x[, 2])
    }
    lines <- c(lines, "### Pure noise and the small-n warning", "",
               paste("Independent standard normal columns, 10 data sets per",
                     "row; kavri(x) at its defaults. \"nodes with a partner\"",
                     "counts the nodes that selected anything, against the",
                     "expectation p P of R/checks.R's noise_partner_chance()",
                     "(the first step alone, so a lower bound); \"warned\" is",
                     "the share of the calls that drew the small-n warning."),
               "",
               markdown_table(
                 c("n", "p", "P (first step, per node)", "expected nodes with a partner",
                   "nodes with a partner", "edges", "warned",
                   "p-value per node: edges", "p-value per graph: edges"),
                 cbind(by_case$n, by_case$p, format_number(by_case$chance, 4),
                       format_number(by_case$expected_nodes_with_partner, 1),
                       format_number(by_case$nodes_with_partner, 1),
                       range_of("edges"), format_number(by_case$warned, 1),
                       range_of("pvalue_node_edges"), range_of("pvalue_graph_edges"))), "",
               paste("The expected first-step noise selections p P in a graph",
                     "of pure noise for lower gammas (derived, not",
                     "simulated):"), "",
               expected_noise(as.matrix(by_case[c("n", "p")]), c(1, 0.875, 0.75, 0.5)), "")
  }
  replace_section(results_md, lines)
  cat("wrote the section of", results_md, "\n")
}

parts <- if (options$part == "all") c("grid", "rule", "noise", "report") else options$part
for (part in parts) {
  switch(part,
    grid = run_cells(cells(options$seeds), grid_fits, csv("grid")),
    rule = run_cells(cells(options$seeds, offset = 1000), rule_fits, csv("rule")),
    noise = run_noise(csv("noise")),
    report = report(),
    stop("unknown part ", part))
}

# The backward pass: F1 against the truth with and without it, both criteria.
#
# Usage: Rscript bench/backward.R [--lib DIR] [--out FILE] [--seeds N]
#                                   [--summary]
#   --lib DIR    library with the installed kavri (default: lib)
#   --out FILE   the figures as CSV (default: inst/extdata/bench/backward.csv);
#                their summary also replaces the section "Backward pass"
#                of bench/results.md
#   --seeds N    data sets per cell (default 3)
#   --summary    fit nothing: the section from the CSV of an earlier run
#
# Data (bench/graphs.R), every cell at p = 50, 200 and 1000 (before proxies)
# and n = 50, 200 and 1000:
#   sparse    the chain, random, hub and scale_free graphs;
#   proxies   the same graphs with a proxy of two neighbours for 10% of the
#             nodes (add_proxies: the proxy stands in for both, so a node
#             tends to take it first and the neighbours never);
#   dag       random linear structural models with 1 to 3 strong parents per
#             node and a proxy of two parents for 10% of the nodes
#             (dag_data: the node takes the proxy first, then the parents).
# Each data set is fitted four times, kavri(x, criterion, backward) at the
# defaults otherwise. The figures per fit: edges, false edges, precision,
# recall, F1, the selections dropped and the seconds of the call.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", out = file.path(measured_dir, "backward.csv"), seeds = 3, summary = FALSE
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

ps <- c(50, 200, 1000)
ns <- c(50, 200, 1000)
families <- list(
  sparse = function(graph, p, n, seed) graph_data(graph, p, n, seed),
  proxies = function(graph, p, n, seed) add_proxies(graph_data(graph, p, n, seed)),
  dag = function(graph, p, n, seed) dag_data(p, n, seed)
)
graphs_of <- list(sparse = graph_types, proxies = graph_types, dag = "dag")

run_fits <- function() {
  rows <- list()
  for (family in names(families)) {
    for (graph in graphs_of[[family]]) {
      for (p in ps) {
        for (n in ns) {
          for (seed in seq_len(options$seeds)) {
            data <- families[[family]](graph, p, n, 100 * seed + p + n)
            for (criterion in c("bic", "pvalue")) {
              for (backward in c(FALSE, TRUE)) {
                time <- system.time(fit <- suppressWarnings(
                  kavri(data$x, criterion = criterion, backward = backward,
                        progress = FALSE)))[["elapsed"]]
                rows[[length(rows) + 1]] <- data.frame(
                  family = family, graph = graph, p = ncol(data$x), p_base = p,
                  n = n, seed = seed, criterion = criterion,
                  backward = backward, true_edges = length(data$truth),
                  t(score_fit(fit, data$truth)),
                  dropped = sum(lengths(fit$dropped)), seconds = time)
              }
            }
          }
          cat(family, graph, p, n, "\n")
        }
      }
    }
  }
  results <- do.call(rbind, rows)
  utils::write.csv(results, options$out, row.names = FALSE)
  results
}
results <- if (options$summary) {
  utils::read.csv(options$out, stringsAsFactors = FALSE)
} else {
  run_fits()
}

# ---- Summary ------------------------------------------------------------------

# Per cell (family, graph, p, n, criterion): the mean F1 over the seeds
# without and with the pass and their paired difference.
off <- results[!results$backward, ]
on <- results[results$backward, ]
key <- c("family", "graph", "p_base", "n", "seed", "criterion")
paired <- merge(off, on, by = key, suffixes = c("_off", "_on"))
paired$diff <- paired$f1_on - paired$f1_off
cells <- stats::aggregate(
  cbind(f1_off, f1_on, diff, false_edges_off, false_edges_on, dropped_on,
        p_off) ~ family + graph + p_base + n + criterion,
  data = paired, FUN = mean)
# The noise of a cell's mean difference: its standard error over the seeds.
cells$se <- stats::aggregate(diff ~ family + graph + p_base + n + criterion,
                             data = paired,
                             FUN = function(d) stats::sd(d) / sqrt(length(d)))$diff
overall <- do.call(rbind, lapply(
  split(cells, list(cells$family, cells$graph, cells$criterion), drop = TRUE),
  function(c) {
    worst <- which.min(c$diff)
    best <- which.max(c$diff)
    data.frame(family = c$family[1], graph = c$graph[1],
               criterion = c$criterion[1], f1_off = mean(c$f1_off),
               f1_on = mean(c$f1_on), diff = mean(c$diff),
               worst = sprintf("%+.4f (p %d, n %d)", c$diff[worst],
                               c$p_base[worst], c$n[worst]),
               best = sprintf("%+.4f (p %d, n %d)", c$diff[best],
                              c$p_base[best], c$n[best]),
               cells_worse = sum(c$diff < -2 * pmax(c$se, 1e-4)),
               cells_better = sum(c$diff > 2 * pmax(c$se, 1e-4)),
               false_off = sum(c$false_edges_off), false_on = sum(c$false_edges_on),
               drops_per_node = mean(c$dropped_on / c$p_off))
  }))
overall <- overall[order(match(overall$family, names(families)),
                         match(overall$graph, c(graph_types, "dag")),
                         overall$criterion), ]
by_n <- stats::aggregate(cbind(f1_off, f1_on, diff) ~ family + n + criterion,
                         data = cells, FUN = mean)
count_cells <- function(sign) {
  flagged <- cells
  flagged$hit <- sign * cells$diff > 2 * pmax(cells$se, 1e-4)
  stats::aggregate(hit ~ family + n + criterion, data = flagged, FUN = sum)$hit
}
by_n$worse <- count_cells(-1)
by_n$better <- count_cells(1)
by_n$cells <- stats::aggregate(diff ~ family + n + criterion, data = cells,
                               FUN = length)$diff
by_n <- by_n[order(match(by_n$family, names(families)), by_n$criterion, by_n$n), ]
timing <- paired[paired$p_base == 1000 & paired$n == 1000 &
                   paired$family == "sparse", ]

section <- c(
  "## Backward pass", "",
  paste0("From `Rscript bench/backward.R` (", nrow(results), " fits, ",
         options$seeds, " data sets per cell of p = ",
         paste(ps, collapse = ", "), " (before proxies) and n = ",
         paste(ns, collapse = ", "), "; bench/graphs.R makes the data). ",
         "F1 against the truth at the defaults without and with ",
         "`backward = TRUE`, averaged over the cells; \"worst\" and \"best\" ",
         "are the cells of the lowest and highest mean difference, ",
         "\"cells worse\" and \"better\" those whose mean difference is more ",
         "than twice its standard error over the seeds (and more than ",
         "0.0002) below or above zero; false edges summed over the cells' ",
         "means; drops per node with the pass. Figures per fit in ",
         "inst/extdata/bench/backward.csv."), "",
  markdown_table(
    c("family", "graph", "criterion", "F1 without", "F1 with", "difference",
      "worst cell", "best cell", "cells worse", "cells better",
      "false edges without", "with", "drops per node"),
    cbind(overall$family, overall$graph, overall$criterion,
          format_number(overall$f1_off, 4), format_number(overall$f1_on, 4),
          sprintf("%+.4f", overall$diff), overall$worst, overall$best,
          overall$cells_worse, overall$cells_better,
          format_number(overall$false_off, 1), format_number(overall$false_on, 1),
          format_number(overall$drops_per_node, 4))), "",
  paste("By n (means over the graphs and p of a family; cells as above):"), "",
  markdown_table(
    c("family", "criterion", "n", "F1 without", "F1 with", "difference",
      "cells worse", "cells better", "cells"),
    cbind(by_n$family, by_n$criterion, by_n$n, format_number(by_n$f1_off, 4),
          format_number(by_n$f1_on, 4), sprintf("%+.4f", by_n$diff),
          by_n$worse, by_n$better, by_n$cells)), "",
  sprintf(paste("Time of the call at p = n = 1000 (sparse graphs, median over",
                "the fits): %.3f s without the pass, %.3f s with it."),
          stats::median(timing$seconds_off), stats::median(timing$seconds_on)),
  "")
replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")

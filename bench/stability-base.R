# Stability selection's loose base with its bound on the selections per
# node: what it costs against base = "kavri" on few rows and many variables,
# and how its stable edges score against kavri(x) at its defaults where the
# rows are at least half the variables.
#
# Usage: Rscript bench/stability-base.R [--lib DIR] [--B B] [--reps R]
#                                       [--cost P:N] [--sizes LIST] [--out FILE]
#   --lib DIR     library with the installed kavri (default: lib)
#   --B           subsamples of every stability selection (default 100,
#                 kavri_stability()'s default)
#   --reps        rounds of the timing (default 3)
#   --cost P:N    size of the timed data (default 1000:100)
#   --sizes LIST  graph:p:n triples of the accuracy table (default
#                 random:1000:500,chain:1000:500,random:200:100,
#                 random:200:200,chain:200:100)
#   --out FILE    where to write the figures as CSV (default:
#                 inst/extdata/bench/stability-base.csv); their table also
#                 replaces the section "Stability selection's bounded base"
#                 of bench/results.md
#
# The data come from bench/graphs.R (random: each pair an edge with
# probability 3 / p, as huge's "random"; chain), from fixed seeds, not
# timed. Each round of the timing runs kavri_stability(x, base = "kavri")
# and then with the loose base (the default) in this process on all cores;
# the figure is the median over the rounds of the loose time over the strict
# time of the same round, so that the load of the shared machine weighs on
# both alike. Targets (the loose base's): at most 3 times base = "kavri" on
# the timed data; on each accuracy set F1 at least kavri(x)'s minus 0.03 and
# precision at least 0.98.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", B = 100, reps = 3, cost = "1000:100",
  sizes = "random:1000:500,chain:1000:500,random:200:100,random:200:200,chain:200:100",
  out = file.path(measured_dir, "stability-base.csv")
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

time_limit <- 3          # the loose base at most 3 x base = "kavri"
precision_limit <- 0.98  # of the loose base's stable edges
f1_margin <- 0.03        # its F1 at most this below kavri(x)'s

met <- function(ok) if (isTRUE(ok)) "PASS" else "MISS"

stability <- function(x, base) {
  suppressWarnings(kavri_stability(x, B = options$B, base = base,
                                   progress = FALSE))
}

# Edge keys of a data frame of edges by column name of a matrix without
# names (V1, V2, ...).
keys_by_name <- function(edges, p) {
  edge_keys(as.integer(sub("^V", "", edges$from)),
            as.integer(sub("^V", "", edges$to)), p)
}

# ---- Cost ---------------------------------------------------------------------

cost_size <- as.integer(strsplit(options$cost, ":")[[1]])
made <- graph_data("random", cost_size[[1]], cost_size[[2]], seed = 501L)
x <- made$x
invisible(kavri(x[1:50, 1:50]))  # loads the code and starts the threads
rounds <- lapply(seq_len(options$reps), function(round) {
  strict <- system.time(strict_fit <- stability(x, "kavri"))[["elapsed"]]
  loose <- system.time(loose_fit <- stability(x, "loose"))[["elapsed"]]
  cat(sprintf("round %d: base kavri %.2f s, loose %.2f s\n", round, strict, loose))
  list(strict = strict, loose = loose, strict_fit = strict_fit,
       loose_fit = loose_fit)
})
ratio <- vapply(rounds, function(r) r$loose / r$strict, 0)
seconds <- function(which) {
  paste(format(vapply(rounds, `[[`, 0, which), digits = 3), collapse = " ")
}
last <- rounds[[length(rounds)]]
figures <- list(cost = list(
  graph = "random", n = cost_size[[2]], p = cost_size[[1]], B = options$B,
  threads = kavri:::default_threads(),
  base_selections = last$loose_fit$settings$base_selections,
  seconds_base_kavri = seconds("strict"), seconds_loose = seconds("loose"),
  loose_x_base_kavri = stats::median(ratio),
  edges_per_half_base_kavri = last$strict_fit$q,
  edges_per_half_loose = last$loose_fit$q,
  limit = time_limit, target = met(stats::median(ratio) <= time_limit)
))

# ---- Accuracy -----------------------------------------------------------------

f1_of <- function(score) {
  if (is.na(score[["precision"]]) || score[["recall"]] == 0) return(0)
  2 * score[["precision"]] * score[["recall"]] /
    (score[["precision"]] + score[["recall"]])
}

accuracy <- function(graph, p, n) {
  made <- graph_data(graph, p, n, seed = 502L)
  x <- made$x
  single <- score_edges(keys_by_name(suppressWarnings(kavri(x))$edges, p),
                        made$truth)
  scored <- lapply(c(loose = "loose", kavri = "kavri"), function(base) {
    stab <- stability(x, base)
    list(score = score_edges(keys_by_name(stab$stable, p), made$truth),
         stab = stab)
  })
  loose <- scored$loose$score
  list(graph = graph, p = p, n = n, true_edges = length(made$truth),
       base_selections = scored$loose$stab$settings$base_selections,
       f1_kavri = f1_of(single), precision_kavri = single[["precision"]],
       edges_kavri = single[["edges"]],
       f1_loose = f1_of(loose), precision_loose = loose[["precision"]],
       stable_loose = loose[["edges"]],
       edges_per_half_loose = scored$loose$stab$q,
       f1_base_kavri = f1_of(scored$kavri$score),
       precision_base_kavri = scored$kavri$score[["precision"]],
       target_f1 = met(f1_of(loose) >= f1_of(single) - f1_margin),
       target_precision = met(isTRUE(loose[["precision"]] >= precision_limit)))
}

for (size in strsplit(strsplit(options$sizes, ",")[[1]], ":")) {
  p <- as.integer(size[[2]])
  n <- as.integer(size[[3]])
  cat("accuracy:", size[[1]], "p =", p, "n =", n, "\n")
  row <- accuracy(size[[1]], p, n)
  figures[[sprintf("accuracy_%s_p%d_n%d", row$graph, p, n)]] <- row[-(1:3)]
}

write_figures(figures, options$out, results_md, stability_base_section, width = 28)

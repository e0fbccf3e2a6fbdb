# Stability selection at n = p = 1000: its time against single fits of
# kavri(x), and the precision of its stable edges against the true graph;
# then, at several sizes, the F1 of the stable edges of the loose base (the
# default) and of base = "kavri" against kavri(x)'s at its defaults.
#
# Usage: Rscript bench/stability.R [--lib DIR] [--n N] [--p P] [--B B]
#                                  [--workers W] [--out FILE]
#   --lib DIR      library with the installed kavri (default: lib)
#   --n, --p       size of the data (default 1000 and 1000)
#   --B            subsamples (default 100, kavri_stability()'s default)
#   --workers      worker processes of the cluster plan (default 2)
#   --reps         rounds of measurements (default 3)
#   --sizes        p:n pairs of the accuracy table (default
#                  200:200,200:400,1000:500; n = p = --n, --p comes from the
#                  timed run)
#   --out FILE     where to write the figures as CSV (default:
#                  inst/extdata/bench/stability.csv); their table also
#                  replaces the section "Stability selection" of
#                  bench/results.md
#   --before FILE  the CSV of this script's run on an earlier build (on the
#                  same machine), whose ratios to one fit are carried into
#                  this one's as x_one_fit_before, to compare two builds by
#                  ratios measured each within its own run (default: none)
#
# Everything runs in one process, so that the machine's load, which moves
# while other work shares it, weighs on the single fits and on the
# subsamples' fits alike. Each of --reps rounds times kavri(x) at its
# defaults (all cores) three times, the stability selection in this process
# (each fit on all cores), kavri(x) three times again, and the stability
# selection on a multisession-like cluster of --workers processes with one
# thread each (started, and kavri loaded on them, before the timing; the
# standardised data are sent to them within the timed call); three more
# fits of kavri(x) end the run. Each stability selection's time is divided
# by the median of the six single fits around it, and the ratios' median
# over the rounds is its figure. All selections use the same seed and must
# give the same frequencies.
#
# The data: Gaussian, from a random graph in the manner of
# huge::huge.generator(graph = "random") (each pair an edge with
# probability 3 / p, precision matrix 0.3 on the edges and the diagonal
# lifted above the smallest eigenvalue by 0.2, scaled to correlations),
# made here from a fixed seed and not timed.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", n = 1000, p = 1000, B = 100, workers = 2, reps = 3,
  sizes = "200:200,200:400,1000:500",
  out = file.path(measured_dir, "stability.csv"), before = ""
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(kavri))

time_limit <- 30      # kavri_stability() at most 30 x one fit of kavri(x)
precision_limit <- 0.98  # of the stable edges
f1_margin <- 0.03        # the loose base's F1 at most this below kavri(x)'s

random_graph_data <- function(n, p, seed = 4242L) {
  set.seed(seed)
  upper <- matrix(FALSE, p, p)
  upper[upper.tri(upper)] <- stats::runif(p * (p - 1) / 2) < 3 / p
  theta <- 0.3 * (upper | t(upper))
  smallest <- min(eigen(theta, symmetric = TRUE, only.values = TRUE)$values)
  omega <- theta + diag(abs(smallest) + 0.2, p)
  sigma <- stats::cov2cor(solve(omega))
  x <- matrix(stats::rnorm(n * p), n, p) %*% chol(sigma)
  true_edges <- which(upper, arr.ind = TRUE)
  list(x = x, truth = edge_keys(true_edges[, 1], true_edges[, 2], p))
}

# Edge keys of a data frame of edges by variable name (V1, V2, ...).
keys_of <- function(edges, p) {
  edge_keys(as.integer(sub("^V", "", edges$from)),
            as.integer(sub("^V", "", edges$to)), p)
}

# Wall and processor time (this process, all threads) of an expression.
timed <- function(expr) {
  used <- system.time(expr)
  c(wall = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
}

single_fits <- function(count = 3) {
  t(vapply(seq_len(count), function(k) timed(kavri(x)), numeric(2)))
}

load_start <- load_average()
data <- random_graph_data(options$n, options$p)
x <- data$x
p <- ncol(x)
invisible(kavri(x[1:50, 1:50]))  # loads the code and starts the threads
fit <- kavri(x)
cluster <- parallelly::makeClusterPSOCK(options$workers,
                                        rscript_libs = .libPaths(),
                                        verbose = FALSE)
invisible(parallel::clusterEvalQ(cluster, requireNamespace("kavri")))

# Rounds of: singles, in this process, singles, on the cluster.
singles <- list(single_fits())
session <- plan <- list()
for (round in seq_len(options$reps)) {
  cat("round", round, ": in this process ... ")
  session[[round]] <- timed(
    in_session <- kavri_stability(x, B = options$B, progress = FALSE))
  singles[[length(singles) + 1]] <- single_fits()
  cat(session[[round]][["wall"]], "s; on the cluster ... ")
  future::plan(future::cluster, workers = cluster)
  plan[[round]] <- timed(
    on_plan <- kavri_stability(x, B = options$B, progress = FALSE))
  future::plan(future::sequential)
  singles[[length(singles) + 1]] <- single_fits()
  cat(plan[[round]][["wall"]], "s\n")
}
parallel::stopCluster(cluster)
# One half subsample's fit, for where the time goes: with kavri()'s rule,
# and with the loose rule of the subsamples' fits, which selects more.
half_fits <- function(...) {
  vapply(1:3, function(b) {
    timed(kavri(x[in_session$subsamples[, b], ], ...))[["wall"]]
  }, numeric(1))
}
half <- half_fits()
half_loose <- half_fits(penalty = in_session$settings$penalty)

# The F1 of kavri(x) at its defaults and of the stable edges of both bases.
f1_of <- function(score) {
  2 * score[["precision"]] * score[["recall"]] /
    (score[["precision"]] + score[["recall"]])
}
accuracy <- function(x, truth, in_session = NULL) {
  p <- ncol(x)
  single <- score_edges(keys_of(suppressWarnings(kavri(x))$edges, p), truth)
  stable <- function(base) {
    stab <- if (base == "loose" && !is.null(in_session)) in_session else
      suppressWarnings(kavri_stability(x, B = options$B, base = base,
                                       progress = FALSE))
    score <- score_edges(keys_of(stab$stable, p), truth)
    c(f1 = f1_of(score), precision = score[["precision"]],
      stable = score[["edges"]], bound = stab$bound[["shah_samworth_unimodal"]])
  }
  loose <- stable("loose")
  strict <- stable("kavri")
  list(p = p, n = nrow(x), f1_kavri = f1_of(single),
       f1_loose = loose[["f1"]], precision_loose = loose[["precision"]],
       stable_loose = loose[["stable"]],
       bound_shah_samworth_loose = loose[["bound"]],
       f1_base_kavri = strict[["f1"]],
       precision_base_kavri = strict[["precision"]],
       target = met(loose[["f1"]] >= f1_of(single) - f1_margin &&
                      loose[["precision"]] >= precision_limit))
}
met <- function(ok) if (isTRUE(ok)) "PASS" else "MISS"
sizes <- lapply(strsplit(strsplit(options$sizes, ",")[[1]], ":"), as.integer)
accuracy_rows <- c(
  lapply(sizes, function(size) {
    made <- random_graph_data(size[2], size[1])
    accuracy(made$x, made$truth)
  }),
  list(accuracy(x, data$truth, in_session)))
load_end <- load_average()

# Per round, the stability time over the median single fit around it.
ratios <- function(runs, first_single, figure) {
  vapply(seq_along(runs), function(round) {
    around <- rbind(singles[[round + first_single - 1]],
                    singles[[round + first_single]])
    runs[[round]][[figure]] / stats::median(around[, figure])
  }, numeric(1))
}
# singles[[k]] precedes session round k and follows plan round k - 1.
session_ratio <- ratios(session, 1, "wall")
session_cpu_ratio <- ratios(session, 1, "cpu")
plan_ratio <- vapply(seq_along(plan), function(round) {
  around <- rbind(singles[[round + 1]], singles[[round + 2]])
  plan[[round]][["wall"]] / stats::median(around[, "wall"])
}, numeric(1))
all_singles <- do.call(rbind, singles)
one_fit <- stats::median(all_singles[, "wall"])

fit_score <- score_edges(keys_of(fit$edges, p), data$truth)
stable_score <- score_edges(keys_of(in_session$stable, p), data$truth)
false_stable <- sum(!keys_of(in_session$stable, p) %in% data$truth)
same <- c("pairs", "stable", "edges_per_subsample", "subsamples")
listed <- function(values) paste(format(values, digits = 3), collapse = " ")

figures <- list(
  data = list(n = options$n, p = p, true_edges = length(data$truth),
              cores = parallel::detectCores(),
              load_average_start = load_start, load_average_end = load_end),
  one_fit = list(seconds_median = one_fit,
                 seconds_each = listed(all_singles[, "wall"]),
                 threads = kavri:::default_threads(),
                 edges = fit_score[["edges"]],
                 precision = fit_score[["precision"]],
                 recall = fit_score[["recall"]]),
  half_fit = list(seconds_median = stats::median(half),
                  x_one_fit = stats::median(half) / one_fit,
                  loose_seconds_median = stats::median(half_loose),
                  loose_x_one_fit = stats::median(half_loose) / one_fit),
  stability_session = list(B = options$B,
                           seconds_each = listed(vapply(session, `[[`, 0, "wall")),
                           x_one_fit_each = listed(session_ratio),
                           x_one_fit = stats::median(session_ratio),
                           cpu_x_one_fit = stats::median(session_cpu_ratio),
                           threads_per_fit = in_session$settings$threads),
  stability_plan = list(workers = on_plan$settings$workers,
                        seconds_each = listed(vapply(plan, `[[`, 0, "wall")),
                        x_one_fit_each = listed(plan_ratio),
                        x_one_fit = stats::median(plan_ratio),
                        threads_per_fit = 1L,
                        same_as_session = identical(on_plan[same],
                                                    in_session[same])),
  stable_edges = list(threshold = in_session$threshold,
                      edges_per_subsample = in_session$q,
                      pairs_selected = nrow(in_session$pairs),
                      stable = stable_score[["edges"]],
                      false_stable = false_stable,
                      precision = stable_score[["precision"]],
                      recall = stable_score[["recall"]],
                      bound_meinshausen_buehlmann =
                        in_session$bound[["meinshausen_buehlmann"]],
                      bound_shah_samworth_unimodal =
                        in_session$bound[["shah_samworth_unimodal"]]),
  targets = list(
    time_limit_x_one_fit = time_limit,
    time_session = met(stats::median(session_ratio) <= time_limit),
    time_plan = met(stats::median(plan_ratio) <= time_limit),
    precision_limit = precision_limit,
    precision = met(stable_score[["precision"]] >= precision_limit))
)
# The earlier build's ratios, each from its own run.
if (nzchar(options$before)) {
  earlier <- utils::read.csv(options$before, stringsAsFactors = FALSE)
  for (case in c("stability_session", "stability_plan")) {
    figures[[case]]$x_one_fit_before <-
      earlier$value[earlier$case == case & earlier$figure == "x_one_fit"]
  }
}
for (row in accuracy_rows) {
  figures[[sprintf("accuracy_p%d_n%d", row$p, row$n)]] <- row[-(1:2)]
}
write_figures(figures, options$out, results_md, stability_section, width = 18)

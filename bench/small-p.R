# Small networks: kavri()'s default gamma (0.5 up to p = 50, 1 from p = 200
# on, linear in log(p) between; R/defaults.R) against gamma = 1 and against
# the peers' automatic choices, at p = 10 to 100.
#
# Usage: Rscript bench/small-p.R [--lib DIR] [--part PART] [--seeds N]
#   --lib DIR    library with the installed kavri (default: lib)
#   --part PART  peers, large, noise or report (default: all four in turn)
#   --seeds N    data sets per cell (default 1)
#   --p LIST     the p of the part peers, comma-separated (default
#                10,20,50,100), so that processes can share the cells
#
# Parts, each writing a CSV beside this script:
#   peers  (small-p-peers.csv) p = 10, 20, 50, 100 and n = 25, 50, 100, 200,
#          500, 1000 on three families of graphs: bench/graphs.R's (chain,
#          random, hub, scale_free), huge.generator's (random, hub, cluster,
#          band, scale-free, its defaults otherwise) and BDgraph's
#          bdgraph.sim (scale-free, AR2, circle; G-Wishart precision
#          matrices). Each data set is fitted by kavri(x) at its defaults, by
#          kavri(x, gamma = 1), by huge's neighbourhood selection ("mb") with
#          its "ric" and "stars" choices of lambda, and by the graphical
#          lasso with the extended BIC at gamma = 0.5: huge's (its path of
#          10 penalties and huge.select's "ebic") and the glasso package's
#          on a path of 100, as psychometric users run it
#          (glasso_ebic_edges() below); F1 of the edges against the truth.
#          No PC algorithm: pcalg cannot be installed here.
#   large  (small-p-large.csv) p = 200, 500 and 1000 at n = 50, 200 and 1000
#          on bench/graphs.R's and huge.generator's random and hub graphs:
#          kavri(x) at its defaults against gamma = 1 (the same rule there).
#   noise  (small-p-noise.csv) pure noise, independent standard normal
#          columns at n = 30 and 1000, p = 10, 20, 50, 100 and 200, 10 data
#          sets each: the edges of the default and of gamma = 1, and the
#          expected first-step noise selections of each.
#   report the section "Small networks" of results.md.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R", "graphs.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", part = "all", seeds = 1, p = "10,20,50,100"
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages({
  library(kavri)
  library(huge)
})
csv <- function(part) file.path(measured_dir, paste0("small-p-", part, ".csv"))

# huge calls gc() several times per fit; at these sizes the collections take
# nearly all of its time (0.8 of 0.86 s at n = 25, p = 10), which would make
# StARS's 20 subsample paths per data set take minutes on a busy machine. They
# do not change its result, and this study measures edges, not time: in this
# process gc() does nothing, and the peers' seconds are without them.
unlockBinding("gc", baseenv())
assign("gc", function(...) invisible(NULL), envir = baseenv())

families <- list(
  bench = c("chain", "random", "hub", "scale_free"),
  huge = c("random", "hub", "cluster", "band", "scale-free"),
  bdgraph = c("scale-free", "AR2", "circle")
)

# One data set: list(x, truth) with the truth as edge keys.
make_data <- function(family, graph, p, n, seed) {
  set.seed(seed)
  switch(family,
    bench = {
      d <- graph_data(graph, p, n, seed)
      list(x = d$x, truth = d$truth)
    },
    huge = {
      d <- huge::huge.generator(n, p, graph, verbose = FALSE)
      list(x = d$data, truth = estimated_edge_keys(d$theta, p))
    },
    bdgraph = {
      d <- suppressMessages(BDgraph::bdgraph.sim(p = p, graph = graph, n = n))
      list(x = d$data, truth = estimated_edge_keys(d$G, p))
    })
}

kavri_edges <- function(x, ...) {
  fit <- suppressWarnings(kavri(x, threads = 1, progress = FALSE, ...))
  edge_keys(match(fit$edges$from, fit$names), match(fit$edges$to, fit$names),
            fit$p)
}

huge_edges <- function(x, method, criterion) {
  fit <- huge::huge(x, method = method, verbose = FALSE)
  chosen <- huge::huge.select(fit, criterion = criterion, verbose = FALSE)
  estimated_edge_keys(chosen$refit, ncol(x))
}

# The graphical lasso with the extended BIC as psychometric users run it: the
# correlation matrix, 100 penalties from 0.01 times the largest absolute
# correlation up to it (log-spaced), the diagonal unpenalised, and the
# penalty whose estimate has the least EBIC of Foygel and Drton (2010),
# -2 loglik + |E| log(n) + 4 gamma |E| log(p), with gamma = 0.5.
glasso_ebic_edges <- function(x, gamma = 0.5, count = 100, ratio = 0.01) {
  n <- nrow(x)
  p <- ncol(x)
  s <- stats::cor(x)
  top <- max(abs(s[upper.tri(s)]))
  rhos <- exp(seq(log(ratio * top), log(top), length.out = count))
  path <- glasso::glassopath(s, rholist = rhos, trace = 0,
                             penalize.diagonal = FALSE)
  ebic <- apply(path$wi, 3, function(theta) {
    edges <- sum(theta[upper.tri(theta)] != 0 | t(theta)[upper.tri(theta)] != 0)
    loglik <- n / 2 * (as.numeric(determinant(theta)$modulus) - sum(s * theta))
    -2 * loglik + edges * (log(n) + 4 * gamma * log(p))
  })
  estimated_edge_keys(path$wi[, , which.min(ebic)], p)
}

methods_small <- list(
  "kavri default" = function(x) kavri_edges(x),
  "kavri gamma 1" = function(x) kavri_edges(x, gamma = 1),
  "mb ric" = function(x) huge_edges(x, "mb", "ric"),
  "mb stars" = function(x) huge_edges(x, "mb", "stars"),
  "huge glasso ebic" = function(x) huge_edges(x, "glasso", "ebic"),
  "glasso ebic 0.5" = function(x) glasso_ebic_edges(x)
)
methods_large <- methods_small[c("kavri default", "kavri gamma 1")]

cells <- function(ps, ns, graphs, seeds) {
  grid <- do.call(rbind, lapply(names(graphs), function(family) {
    expand.grid(seed = seq_len(seeds), n = ns, p = ps,
                graph = graphs[[family]], family = family,
                stringsAsFactors = FALSE)
  }))
  grid[order(grid$p, grid$n, grid$seed), ]
}

# Fits every cell by every method, appending its rows to `out` as it ends;
# the methods a cell already has in `out` (from an interrupted run, or
# before a method was added) are skipped.
run_cells <- function(grid, methods, out) {
  key <- function(d) paste(d$family, d$graph, d$p, d$n, d$seed)
  done <- if (file.exists(out)) {
    old <- utils::read.csv(out, stringsAsFactors = FALSE)
    paste(key(old), old$method)
  } else {
    character()
  }
  for (k in seq_len(nrow(grid))) {
    cell <- grid[k, ]
    missing <- names(methods)[!paste(key(cell), names(methods)) %in% done]
    if (length(missing) == 0) next
    seed <- 100000 * cell$seed + 100 * cell$p + cell$n
    data <- make_data(cell$family, cell$graph, cell$p, cell$n, seed)
    rows <- do.call(rbind, lapply(missing, function(m) {
      set.seed(seed)
      time <- system.time(est <- methods[[m]](data$x))[["elapsed"]]
      data.frame(cell, method = m, true_edges = length(data$truth),
                 t(score_edges(est, data$truth)), seconds = time,
                 stringsAsFactors = FALSE)
    }))
    utils::write.table(rows, out, sep = ",", row.names = FALSE,
                       col.names = !file.exists(out), append = file.exists(out))
    cat(sprintf("%s %s p %d n %d seed %d\n", cell$family, cell$graph, cell$p,
                cell$n, cell$seed))
  }
}

run_noise <- function(out) {
  rows <- list()
  for (n in c(30, 1000)) for (p in c(10, 20, 50, 100, 200)) {
    expected <- function(gamma) {
      settings <- kavri:::bic_settings(n, p, gamma, NULL, 0)
      p * kavri:::noise_partner_chance("bic", settings, n, p)
    }
    for (seed in 1:10) {
      set.seed(seed)
      x <- matrix(stats::rnorm(n * p), n, p)
      rows[[length(rows) + 1]] <- data.frame(
        n = n, p = p, seed = seed, gamma = kavri:::default_gamma(p),
        edges_default = length(kavri_edges(x)),
        edges_gamma_1 = length(kavri_edges(x, gamma = 1)),
        expected_default = expected(kavri:::default_gamma(p)),
        expected_gamma_1 = expected(1))
    }
  }
  results <- do.call(rbind, rows)
  utils::write.csv(results, out, row.names = FALSE)
}

# ---- Report -------------------------------------------------------------------

mean_by <- function(formula, data) stats::aggregate(formula, data = data, FUN = mean)

# Mean F1 (rows: p and n, or p alone; columns: methods) with the best marked.
f1_table <- function(results, by, methods) {
  m <- mean_by(stats::as.formula(paste("f1 ~", paste(c(by, "method"), collapse = " + "))),
               results)
  wide <- stats::reshape(m, idvar = by, timevar = "method", direction = "wide")
  wide <- wide[do.call(order, wide[by]), ]
  values <- as.matrix(wide[paste0("f1.", methods)])
  best <- methods[apply(values, 1, which.max)]
  markdown_table(c(by, methods, "best"),
                 cbind(as.matrix(wide[by]), apply(values, 2, format_number, 3), best))
}

report <- function() {
  peers <- utils::read.csv(csv("peers"), stringsAsFactors = FALSE)
  large <- if (file.exists(csv("large"))) utils::read.csv(csv("large"), stringsAsFactors = FALSE)
  noise <- if (file.exists(csv("noise"))) utils::read.csv(csv("noise"), stringsAsFactors = FALSE)
  methods <- names(methods_small)
  family_label <- c(bench = "bench/graphs.R", huge = "huge.generator",
                    bdgraph = "bdgraph.sim")
  lines <- c("## Small networks", "",
             paste("From `Rscript bench/small-p.R` (its header describes the",
                   "parts). \"kavri default\" is kavri(x) with the default",
                   "gamma of R/defaults.R (0.5 up to p = 50, 0.75 at",
                   "p = 100, 1 from p = 200 on); the peers are huge's",
                   "neighbourhood selection with its ric and StARS choices and",
                   "its graphical lasso with the extended BIC at gamma = 0.5.",
                   "F1 of the edges against the truth; means over graphs, n",
                   "and", max(peers$seed), "data set(s) per cell. The PC",
                   "algorithm is not compared: pcalg cannot be installed",
                   "here."), "",
             "### Mean F1 by p, over the three families of graphs", "",
             f1_table(peers, "p", methods), "")
  for (family in names(family_label)) {
    lines <- c(lines, sprintf("### %s graphs (%s), by p", family_label[[family]],
                              paste(unique(peers$graph[peers$family == family]),
                                    collapse = ", ")), "",
               f1_table(peers[peers$family == family, ], "p", methods), "")
  }
  lines <- c(lines, "### By p and n, over all graphs", "",
             f1_table(peers, c("p", "n"), methods), "")
  seconds <- mean_by(seconds ~ method + p, peers)
  lines <- c(lines, "Mean seconds per fit (one thread, shared machine):", "",
             markdown_table(c("p", methods), t(vapply(sort(unique(seconds$p)), function(p) {
               c(p, format_number(seconds$seconds[seconds$p == p][
                 match(methods, seconds$method[seconds$p == p])], 3))
             }, character(length(methods) + 1)))), "")
  if (!is.null(large)) {
    lines <- c(lines, "### p >= 200: the default against gamma = 1", "",
               f1_table(large, "p", names(methods_large)), "")
  }
  if (!is.null(noise)) {
    by_case <- mean_by(cbind(gamma, edges_default, edges_gamma_1, expected_default,
                             expected_gamma_1) ~ n + p, noise)
    by_case <- by_case[order(by_case$n, by_case$p), ]
    lines <- c(lines, "### Pure noise", "",
               paste("Independent standard normal columns, 10 data sets per",
                     "row: mean edges of the default and of gamma = 1, and",
                     "the expected first-step noise selections p P of",
                     "noise_partner_chance() (R/checks.R)."), "",
               markdown_table(c("n", "p", "default gamma", "edges, default",
                                "edges, gamma = 1", "expected p P, default",
                                "expected p P, gamma = 1"),
                              cbind(by_case$n, by_case$p,
                                    format_number(by_case$gamma, 3),
                                    format_number(by_case$edges_default, 1),
                                    format_number(by_case$edges_gamma_1, 1),
                                    format_number(by_case$expected_default, 1),
                                    format_number(by_case$expected_gamma_1, 1))), "")
  }
  results_md <- file.path(bench_dir, "results.md")
  replace_section(results_md, lines)
  cat("wrote the section of", results_md, "\n")
}

parts <- if (options$part == "all") c("peers", "large", "noise", "report") else options$part
for (part in parts) {
  switch(part,
    peers = run_cells(cells(as.numeric(strsplit(options$p, ",")[[1]]),
                            c(25, 50, 100, 200, 500, 1000),
                            families, options$seeds),
                      methods_small, csv("peers")),
    large = run_cells(cells(c(200, 500, 1000), c(50, 200, 1000),
                            list(bench = c("random", "hub"),
                                 huge = c("random", "hub")), options$seeds),
                      methods_large, csv("large")),
    noise = run_noise(csv("noise")),
    report = report(),
    stop("unknown part ", part))
}

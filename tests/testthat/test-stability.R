# Stability selection: frequencies counted from the subsamples' own fits,
# the same result on any future plan, and classed errors for bad settings.

# x1 - x2 strongly linked, a chain x3 - x4 - x5, the other columns noise.
linked_data <- function(n = 120, p = 8, seed = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  x[, 2] <- x[, 1] + 0.5 * x[, 2]
  x[, 4] <- 0.8 * x[, 3] + x[, 4]
  x[, 5] <- 0.8 * x[, 4] + x[, 5]
  x
}

# The frequencies of stab as counted from kavri() refitted with `args` on
# each subsample's rows of x, read from stab$subsamples. With `bound`, each
# node keeps the first `bound` of its forward selections (for fits without
# the backward pass), as the loose base's bounded fits do.
expect_frequencies_of_refits <- function(stab, x, args, label, bound = NULL) {
  rows <- stab$subsamples
  B <- ncol(rows)
  fits <- lapply(seq_len(B), function(b) {
    fit <- do.call(kavri, c(list(x[rows[, b], , drop = FALSE]), args))
    if (!is.null(bound)) {
      fit <- bounded_refit(fit, bound, if (is.null(args$rule)) "or" else args$rule)
    }
    fit
  })
  edge_keys <- unlist(lapply(fits, function(f) paste(f$edges$from, f$edges$to)))
  directed <- unlist(lapply(fits, function(f) {
    paste(rep(names(f$selected), lengths(f$selected)), unlist(f$selected))
  }))
  count <- function(keys, among) {
    vapply(keys, function(k) sum(among == k), 0, USE.NAMES = FALSE) / B
  }
  pairs <- stab$pairs
  keys <- paste(pairs$from, pairs$to)
  expect_equal(pairs$frequency, count(keys, edge_keys), label = label)
  expect_equal(pairs$from_to, count(keys, directed), label = label)
  expect_equal(pairs$to_from, count(paste(pairs$to, pairs$from), directed), label = label)
  expect_setequal(unique(edge_keys), keys[pairs$frequency > 0])
  expect_identical(stab$edges_per_subsample, vapply(fits, function(f) nrow(f$edges), 0L),
                   label = label)
  invisible(fits)
}

# A fit's selections cut to their first `bound` in each node, and its edges
# under `rule` rebuilt from them (lower column index first, in pair order).
bounded_refit <- function(fit, bound, rule) {
  fit$selected <- lapply(fit$selected, head, bound)
  from <- match(rep(names(fit$selected), lengths(fit$selected)), fit$names)
  to <- match(unlist(fit$selected, use.names = FALSE), fit$names)
  key <- paste(pmin(from, to), pmax(from, to))
  counts <- table(key)
  kept <- names(counts)[if (rule == "and") counts == 2 else counts >= 1]
  ends <- matrix(as.integer(unlist(strsplit(kept, " "))), ncol = 2, byrow = TRUE)
  ends <- ends[order(ends[, 1], ends[, 2]), , drop = FALSE]
  fit$edges <- data.frame(from = fit$names[ends[, 1]], to = fit$names[ends[, 2]])
  fit
}

# The loose base's bound on a node's selections among `per_node` candidates
# on subsamples of `size` rows: sqrt(0.8 per_node) rounded up, at most one
# per ten rows, at least one.
loose_bound <- function(per_node, size) {
  max(1, min(ceiling(sqrt(0.8 * per_node)), size %/% 10))
}

test_that("frequencies are the shares of kavri() fits on the subsamples' rows", {
  x <- linked_data()
  for (case in list(list(rule = "or", complementary = TRUE, criterion = "bic"),
                    list(rule = "and", complementary = FALSE, criterion = "pvalue"))) {
    label <- paste(unlist(case), collapse = " ")
    stab <- do.call(kavri_stability, c(list(x, B = 6, seed = 11, base = "kavri"), case))
    rows <- stab$subsamples
    expect_identical(dim(rows), c(60L, 6L), label = label)
    if (case$complementary) {
      for (k in c(1, 3, 5)) {
        expect_length(intersect(rows[, k], rows[, k + 1]), 0)
      }
    }
    expect_frequencies_of_refits(stab, x, case[c("rule", "criterion")], label)
    expect_true(all(stab$pairs$frequency >= 0 & stab$pairs$frequency <= 1), label = label)
    expect_equal(stab$bound[["meinshausen_buehlmann"]],
                 mean(stab$edges_per_subsample)^2 / ((2 * 0.9 - 1) * 8 * 7 / 2))
    expect_identical(edge_list(stab), stab$stable)
    expect_identical(stab$stable, {
      s <- stab$pairs[stab$pairs$frequency >= 0.9, c("from", "to", "frequency")]
      rownames(s) <- NULL
      s
    })
  }
})

test_that("one engine call fits every subsample as kavri() fits its rows", {
  # Gaussian data without near-ties: the second half of a complementary pair
  # comes from the whole data's Gram matrix minus the first half's, whose
  # last bits could only break an exact tie differently.
  chain <- function(n) shuffled_chain(n, 12, seed = n)
  loose_bic <- function(s) list(penalty = s$settings$penalty)
  loose_pvalue <- function(per_node, backward = FALSE) function(s) {
    list(criterion = "pvalue", alpha = 2 / per_node, bonferroni = FALSE,
         backward = backward)
  }
  as_given <- function(args) function(s) args
  cases <- list(
    list(name = "even n, pairs, bic, or", x = chain(120),
         args = list(base = "kavri"), refit = as_given(list())),
    list(name = "odd n, pairs, pvalue, and", x = chain(121),
         args = list(base = "kavri", criterion = "pvalue", rule = "and"),
         refit = as_given(list(criterion = "pvalue", rule = "and"))),
    list(name = "odd n, independent, loose bic", x = chain(121),
         args = list(complementary = FALSE), refit = loose_bic,
         bound = loose_bound(11, 60)),
    list(name = "even n, independent, loose pvalue, and", x = chain(100),
         args = list(complementary = FALSE, criterion = "pvalue", rule = "and"),
         refit = function(s) c(loose_pvalue(11)(s), rule = "and"),
         bound = loose_bound(11, 50)),
    list(name = "odd n, pairs, backward", x = proxy_network(n = 401),
         args = list(base = "kavri", backward = TRUE),
         refit = as_given(list(backward = TRUE))),
    list(name = "odd n, pairs, loose pvalue", x = proxy_network(n = 301),
         args = list(criterion = "pvalue"), refit = loose_pvalue(6),
         bound = loose_bound(6, 150)),
    list(name = "odd n, pairs, candidates", x = chain(121),
         args = list(base = "kavri", candidates = c("g1", "g4", "g5", "g9", "g12")),
         refit = as_given(list(candidates = c("g1", "g4", "g5", "g9", "g12")))),
    list(name = "even n, independent, loose, candidates", x = chain(120),
         args = list(complementary = FALSE, candidates = c("g2", "g3", "g7")),
         refit = function(s) list(penalty = s$settings$penalty,
                                  candidates = c("g2", "g3", "g7")),
         bound = loose_bound(3, 60))
  )
  for (case in cases) {
    stab <- do.call(kavri_stability, c(list(case$x, B = 8, seed = 9), case$args))
    expect_frequencies_of_refits(stab, case$x, case$refit(stab), case$name,
                                 bound = case$bound)
    expect_gt(nrow(stab$pairs), 0)
  }
})

# The fits of the engine's one call for the subsamples `rows` of x under the
# BIC with `penalty`, with the second half of each pair from the difference
# when `difference`: per subsample the selections by name, node by node, and
# the number of pairs whose second half was computed directly all the same.
engine_group_fits <- function(x, rows, penalty, difference = TRUE) {
  names <- colnames(x)
  p <- ncol(x)
  z <- kavri:::standardised_data(x, names, 1L, FALSE)$z
  plan <- kavri:::fixed_plan("data", nrow(rows), p, 2L)
  plan$complementary <- difference
  plan$difference <- difference
  settings <- kavri:::engine_settings_list(plan, "bic",
                                           list(penalty = penalty, tol = 0))
  outcome <- .Call(kavri:::`_kavri_stability_cpp`, z, rows, settings)
  fits <- lapply(outcome$fits, function(fit) {
    chosen <- split(names[fit$selected], factor(rep(seq_len(p), fit$count), seq_len(p)))
    stats::setNames(lapply(chosen, as.character), names)
  })
  list(fits = fits, direct_pairs = outcome$direct_pairs)
}

test_that("a pair's second half comes from the difference unless a column hardly varies in it", {
  x <- shuffled_chain(81, 10, seed = 3)
  set.seed(4)
  order <- sample(81)
  # Row order[81] is in neither half.
  rows <- cbind(order[1:40], order[41:80], order[c(41:80, 1:40)][1:40],
                order[1:40])
  refits <- function(x) lapply(seq_len(ncol(rows)), function(k) {
    kavri(x[rows[, k], ], penalty = 5)$selected
  })
  even <- engine_group_fits(x, rows, penalty = 5)
  expect_identical(even$direct_pairs, 0L)
  expect_identical(even$fits, refits(x))
  expect_identical(engine_group_fits(x, rows, 5, difference = FALSE)$fits, even$fits)
  # g3 varies 1000 times less within the second half (and the row left out)
  # than within the first: the difference would multiply the rounding by
  # about 10^6 there, so the first pair's second half is computed directly.
  # The second pair has g3's spread within its first half: no harm.
  skewed <- x
  skewed[order[41:81], "g3"] <- skewed[order[41:81], "g3"] / 1000
  uneven <- engine_group_fits(skewed, rows, penalty = 5)
  expect_identical(uneven$direct_pairs, 1L)
  expect_identical(uneven$fits, refits(skewed))
})

test_that("the memory budget chooses the difference, one matrix, or a call per subsample", {
  # 80 variables, halves of 60 rows: the three p x p matrices and two
  # halves, one matrix and one half, or block mode's columns within budget.
  x <- shuffled_chain(121, 80, seed = 8)
  size <- 60
  p <- 80
  working <- kavri:::working_memory(p, 1L)
  budgets <- c(difference = 8 * (3 * p^2 + 2 * size * p) + working,
               one_matrix = 8 * (p^2 + size * p) + working,
               blocks = 8 * p * size + working)
  fits <- lapply(budgets, function(memory) {
    kavri_stability(x, B = 4, seed = 2, threads = 1, memory = memory)
  })
  expect_identical(vapply(fits, function(f) f$settings$mode, ""),
                   c(difference = "full", one_matrix = "full", blocks = "blocks"))
  expect_identical(fits$one_matrix$pairs, fits$difference$pairs)
  expect_identical(fits$blocks$pairs, fits$difference$pairs)
  expect_frequencies_of_refits(fits$difference, x,
                               list(penalty = fits$difference$settings$penalty),
                               "difference", bound = loose_bound(p - 1, size))
})

test_that("a plan's workers each fit a run of subsamples that keeps pairs whole", {
  cases <- list(
    list(B = 100, complementary = TRUE, workers = 2, runs = c(50, 50)),
    list(B = 10, complementary = TRUE, workers = 4, runs = c(2, 2, 4, 2)),
    list(B = 6, complementary = TRUE, workers = 8, runs = c(2, 2, 2)),
    list(B = 7, complementary = FALSE, workers = 3, runs = c(2, 3, 2)),
    list(B = 100, complementary = TRUE, workers = Inf, runs = rep(20, 5))
  )
  for (case in cases) {
    groups <- kavri:::subsample_groups(case$B, case$complementary, case$workers)
    label <- paste(case$B, case$complementary, case$workers)
    expect_identical(unlist(groups), seq_len(case$B), label = label)
    expect_equal(lengths(groups), case$runs, label = label)
    if (case$complementary) {
      expect_true(all(vapply(groups, function(g) g[1] %% 2 == 1, TRUE)), label = label)
    }
  }
})

test_that("every option of kavri() reaches the subsamples' fits as kavri() takes it", {
  skewed <- exp(linked_data())
  with_missing <- linked_data(seed = 6)
  set.seed(7)
  with_missing[sample(length(with_missing), 40)] <- NA
  # The proxy w of x1 and x2 is taken first by y and dropped by the backward pass.
  cases <- list(
    list(name = "plain", x = linked_data(), args = list()),
    list(name = "normal scores", x = skewed, args = list(transform = "normal_scores")),
    list(name = "Kendall, rule and", x = skewed, args = list(transform = "kendall", rule = "and")),
    list(name = "pairwise", x = with_missing, args = list(na = "pairwise")),
    list(name = "backward", x = proxy_network(n = 400), args = list(backward = TRUE)),
    list(name = "graph level", x = linked_data(),
         args = list(criterion = "pvalue", bonferroni = "graph"))
  )
  for (case in cases) {
    stab <- do.call(kavri_stability, c(list(case$x, B = 4, seed = 3, base = "kavri"),
                                       case$args))
    fits <- expect_frequencies_of_refits(stab, case$x, case$args, case$name)
    first <- fits[[1]]$settings
    expect_identical(stab$settings[c("transform", "na")], first[c("transform", "na")],
                     label = case$name)
    if (identical(case$args$backward, TRUE)) {
      expect_gt(sum(vapply(fits, function(f) sum(lengths(f$dropped)), 0L)), 0)
      # The fits' drops are not kept, so print() counts none.
      lines <- capture.output(print(stab))
      expect_match(lines, "; backward pass, rule", fixed = TRUE, all = FALSE)
    }
  }
  # Missing values without na = "pairwise" stay the error kavri() gives.
  expect_error(kavri_stability(with_missing, B = 2), "na = \"pairwise\"",
               class = "kavri_data_error")
})

test_that("the loose base is kavri() with a noise-calibrated rule on each half", {
  x <- linked_data()
  p <- ncol(x)
  size <- nrow(x) %/% 2
  # A pair of independent Gaussian columns of `size` rows passes the first
  # step when -size log(1 - r^2) exceeds the penalty: simulated, that happens
  # with the chance base_noise / (p - 1) the rule is calibrated to.
  set.seed(21)
  a <- scale(matrix(rnorm(size * 20000), size))
  b <- scale(matrix(rnorm(size * 20000), size))
  r2 <- (colSums(a * b) / (size - 1))^2
  cases <- list(
    list(name = "bic", args = list(), noise = 2, refit = function(s)
      list(penalty = s$settings$penalty)),
    list(name = "bic, 1 noise candidate", args = list(base_noise = 1), noise = 1,
         refit = function(s) list(penalty = s$settings$penalty)),
    list(name = "pvalue", args = list(criterion = "pvalue"),
         noise = 2, refit = function(s)
           list(criterion = "pvalue", alpha = 2 / (p - 1), bonferroni = FALSE))
  )
  for (case in cases) {
    stab <- do.call(kavri_stability, c(list(x, B = 6, seed = 4), case$args))
    expect_identical(stab$threshold, 0.6)
    if (case$name != "pvalue") {
      passing <- mean(-size * log1p(-r2) > stab$settings$penalty)
      expect_equal(passing, case$noise / (p - 1), tolerance = 0.05, label = case$name)
    }
    expect_identical(stab$settings$base_selections, as.integer(loose_bound(p - 1, size)))
    expect_frequencies_of_refits(stab, x, case$refit(stab), case$name,
                                 bound = loose_bound(p - 1, size))
  }
  # The loose base selects more per half than kavri()'s rule, which base =
  # "kavri" keeps, with its threshold of 0.9.
  strict <- kavri_stability(x, B = 6, seed = 4, base = "kavri")
  expect_identical(strict$threshold, 0.9)
  expect_gt(stab$q, strict$q)
})

test_that("the engine reads a subsample's rows in place as it would read them copied", {
  x <- linked_data(n = 40, p = 5)
  rows <- c(3L, 40L, 7L, 7L, 12L, 1L, 25L, 30L, 33L, 2L)
  integers <- round(10 * x)
  storage.mode(integers) <- "integer"
  settings <- kavri:::bic_settings(10, 5, 1, NULL, 0)
  engine <- function(data, rows = NULL) {
    used <- if (is.null(rows)) nrow(data) else length(rows)
    plan <- kavri:::fixed_plan("data", used, ncol(data), 1L)
    kavri:::run_engine(data, plan, "bic", settings, colnames(x),
                       rows = rows)[c("selected", "trace")]
  }
  for (data in list(x, integers, as.data.frame(integers))) {
    expect_identical(engine(data, rows), engine(data[rows, , drop = FALSE]))
  }
  integers[7, 2] <- NA
  expect_error(engine(integers, rows), class = "kavri_data_error")
  expect_error(engine(x, c(1L, 41L, 2L)), "rows must lie between 1 and nrow(x)",
               fixed = TRUE, class = "kavri_settings_error")
})

test_that("a strong link is stable, a noise pair is not, and the seed fixes the result", {
  x <- linked_data(n = 300)
  seed_before <- .Random.seed
  stab <- kavri_stability(x, B = 20)
  expect_identical(.Random.seed, seed_before)
  frequency <- function(from, to) {
    hit <- stab$pairs$frequency[stab$pairs$from == from & stab$pairs$to == to]
    if (length(hit) == 0) 0 else hit
  }
  expect_gte(frequency("x1", "x2"), 0.95)
  expect_gte(frequency("x3", "x4"), 0.95)
  expect_lte(frequency("x6", "x7"), 0.3)
  expect_true(all(c("x1 x2", "x3 x4", "x4 x5") %in% paste(stab$stable$from, stab$stable$to)))
  again <- kavri_stability(x, B = 20, threads = 1)
  expect_identical(again$pairs, stab$pairs)
  expect_false(identical(kavri_stability(x, B = 20, seed = 2)$subsamples, stab$subsamples))
})

# The worst case of P(X >= t / b) over unimodal laws of X on {0, 1/b, ..., 1}
# with mean mu: the mixtures of two uniform laws on runs of the grid that
# share a point (a unimodal law is a mixture of uniform laws on runs holding
# its mode, and a linear programme with two constraints has an optimum with
# two atoms).
worst_unimodal_tail <- function(b, t, mu) {
  runs <- expand.grid(low = 0:b, high = 0:b)
  runs <- runs[runs$low <= runs$high, ]
  mean <- (runs$low + runs$high) / 2 / b
  tail <- pmax(0, runs$high - pmax(runs$low, t) + 1) / (runs$high - runs$low + 1)
  best <- max(tail[mean <= mu])
  below <- which(mean <= mu)
  for (i in which(mean > mu)) {
    j <- below[runs$low[below] <= runs$high[i] & runs$low[i] <= runs$high[below]]
    weight <- (mu - mean[j]) / (mean[i] - mean[j])
    best <- max(best, weight * tail[i] + (1 - weight) * tail[j])
  }
  best
}

test_that("the Shah-Samworth constant is the theorem's, on the frequencies' grid", {
  bound <- function(tau, q, P, b) kavri:::unimodal_bound(tau, q, P, b)
  # By hand: C(tau, b) theta q with theta = q / P.
  cases <- list(
    list(tau = 0.9, q = 10, P = 1000, b = 50, want = 0.44 / 1.02 * 0.1),
    list(tau = 1, q = 10, P = 1000, b = 50, want = 0.04 / 1.02 * 0.1),
    list(tau = 0.75, q = 10, P = 1000, b = 50, want = 1 / 0.98 * 0.1),
    list(tau = 0.7, q = 10, P = 1000, b = 5, want = 1 / 0.6 * 0.1),
    # 0.65 selects what 0.7 selects with 5 pairs (frequencies are tenths).
    list(tau = 0.65, q = 10, P = 1000, b = 5, want = 1 / 0.6 * 0.1),
    # Below the grid's first point 1/2 + 1/b.
    list(tau = 0.6, q = 10, P = 1000, b = 5, want = NA_real_),
    # theta^2 = 0.09: min(0.59, 0.5775) < 0.6, the bound applies.
    list(tau = 0.6, q = 300, P = 1000, b = 50, want = 1 / 0.38 * 90),
    # theta^2 = 0.1225: min(0.6225, 0.601875) >= 0.6, it does not.
    list(tau = 0.6, q = 350, P = 1000, b = 50, want = NA_real_)
  )
  for (case in cases) {
    expect_equal(bound(case$tau, case$q, case$P, case$b), case$want,
                 label = paste(case$tau, case$q, case$b))
  }
  # The constant is the worst case of a unimodal simultaneous frequency:
  # P(frequency >= tau) <= P(simultaneous >= 2 tau - 1) <= C mu for a mean
  # mu = theta^2 of the simultaneous frequency.
  b <- 5
  mu <- 1e-3
  for (tau in seq(0.7, 1, by = 0.1)) {
    worst <- worst_unimodal_tail(b, round((2 * tau - 1) * b), mu)
    expect_equal(bound(tau, sqrt(mu), 1, b), worst, tolerance = 1e-9, label = tau)
  }
})

test_that("the bounds, print, summary, conversions and plot", {
  stab <- kavri_stability(linked_data(), B = 100, threshold = 0.9)
  # Shah and Samworth's constant at tau = 0.9 for 50 pairs:
  # 4 (1 - 0.9 + 1 / 100) / (1 + 1 / 50) = 0.44 / 1.02.
  q <- mean(stab$edges_per_subsample)
  expect_equal(stab$bound[["shah_samworth_unimodal"]], 0.44 / 1.02 * q^2 / 28)
  lines <- capture.output(print(stab))
  expect_match(lines, "100 of 60 rows, 50 complementary pairs, seed 1", fixed = TRUE, all = FALSE)
  expect_match(lines, sprintf("%d edges with frequency >= 0.9", nrow(stab$stable)), all = FALSE)
  expect_match(lines, sprintf("expected false among them <= %.3g", stab$bound[[1]]),
               fixed = TRUE, all = FALSE)
  s <- summary(stab, thresholds = c(0.6, 0.9))
  expect_identical(s$thresholds$stable_edges,
                   c(sum(stab$pairs$frequency >= 0.6), nrow(stab$stable)))
  expect_equal(sum(s$distribution), nrow(stab$pairs))
  expect_output(print(s), "Stable edges and bounds")
  expect_identical(as.data.frame(stab, threshold = 0), edge_list(stab, threshold = 0))
  expect_identical(nrow(edge_list(stab, threshold = 0)), nrow(stab$pairs))
  skip_if_not_installed("igraph")
  graph <- as_igraph(stab)
  expect_identical(igraph::vcount(graph), 8L)
  expect_equal(igraph::E(graph)$frequency, stab$stable$frequency)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(stab), sort(stab$pairs$frequency, decreasing = TRUE))
})

test_that("summary bins the frequencies closed on the left, a pair at a threshold with those above it", {
  stab <- kavri_stability(linked_data(), B = 10)
  # Shares of B = 100 subsamples, as the fits count them; two at exactly 0.6.
  counts <- c(1, 59, 60, 60, 70, 95, 100)
  stab$pairs <- stab$pairs[rep(1, length(counts)), ]
  stab$pairs$frequency <- counts / 100
  s <- summary(stab, thresholds = c(0.6, 0.7))
  bins <- s$distribution
  expect_identical(names(bins)[c(1, 7, 10)], c("[0,0.1)", "[0.6,0.7)", "[0.9,1]"))
  expect_identical(as.vector(bins), as.integer(c(1, 0, 0, 0, 0, 1, 2, 1, 0, 2)))
  # The bins from a threshold up hold exactly the stable edges there.
  expect_identical(sum(bins[7:10]), s$thresholds$stable_edges[[1]])
  expect_identical(sum(bins[8:10]), s$thresholds$stable_edges[[2]])
})

test_that("base_noise must stay below the candidates of a node, whose every pair it would make stable", {
  x <- linked_data()
  cases <- list(
    list(args = list(base_noise = 7), below = 7),
    list(args = list(base_noise = 12), below = 7),
    # Two candidates: a node has at most 2.
    list(args = list(candidates = c("x1", "x3")), below = 2),
    list(args = list(candidates = "x1", base_noise = 1, criterion = "pvalue"), below = 1)
  )
  for (case in cases) {
    label <- deparse(case$args)
    error <- expect_error(do.call(kavri_stability, c(list(x, B = 2), case$args)),
                          sprintf("base_noise must be below %d, the number of candidates of a node, not %g",
                                  case$below, case$args$base_noise %||% 2),
                          class = "kavri_settings_error", label = label)
    expect_identical(error$setting, "base_noise", label = label)
  }
  # Just below, the loose rule runs; base = "kavri" does not use base_noise.
  expect_s3_class(kavri_stability(x, B = 2, base_noise = 6.5), "kavri_stability")
  expect_s3_class(kavri_stability(x, B = 2, candidates = c("x1", "x3"), base_noise = 1.5),
                  "kavri_stability")
  expect_s3_class(kavri_stability(x, B = 2, base = "kavri", base_noise = 12), "kavri_stability")
})

test_that("the fits on a parallel plan give the result of this process", {
  skip_if_children_lack_tsan()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- linked_data()
  alone <- kavri_stability(x, B = 10)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri_stability(x, B = 10)
  expect_identical(spread$settings$workers, 2L)
  same <- c("pairs", "stable", "bound", "edges_per_subsample", "subsamples")
  expect_identical(spread[same], alone[same])
})

test_that("bad settings and data are classed errors naming the setting", {
  x <- linked_data()
  cases <- list(
    list(args = list(B = 1), setting = "B"),
    list(args = list(B = 7), setting = "B"),
    list(args = list(B = 2.5, complementary = FALSE), setting = "B"),
    list(args = list(complementary = NA), setting = "complementary"),
    list(args = list(threshold = 0.5), setting = "threshold"),
    list(args = list(threshold = 1.1), setting = "threshold"),
    list(args = list(seed = "one"), setting = "seed"),
    list(args = list(seed = 1.5), setting = "seed"),
    list(args = list(rule = "xor"), setting = "rule"),
    list(args = list(criterion = "aic"), setting = "criterion"),
    list(args = list(gamma = -1), setting = "gamma"),
    list(args = list(criterion = "pvalue", alpha = 2), setting = "alpha"),
    list(args = list(threads = 0), setting = "threads"),
    list(args = list(base = "strict"), setting = "base"),
    list(args = list(base_noise = 0), setting = "base_noise")
  )
  for (case in cases) {
    label <- deparse(case$args)
    condition <- tryCatch(do.call(kavri_stability, c(list(x), case$args)),
                          error = function(e) e)
    expect_s3_class(condition, "kavri_settings_error")
    expect_identical(condition$setting, case$setting, label = label)
  }
  expect_error(kavri_stability(x[1:5, ]), class = "kavri_data_error")
  # A column constant within some half of the rows.
  x[, 8] <- c(rep(0, 119), 1)
  # The first subsample without row 120, in which x8 is constant.
  first <- which(colSums(kavri:::draw_subsamples(120, 60, 4, TRUE, 1) == 120) == 0)[1]
  expect_error(kavri_stability(x, B = 4),
               sprintf("in subsample %d of 4, .* constant column 'x8'", first),
               class = "kavri_data_error")
  stab <- kavri_stability(linked_data(), B = 2)
  expect_error(edge_list(stab, threshold = -1), class = "kavri_settings_error")
  expect_error(summary(stab, thresholds = 0.3), class = "kavri_settings_error")
})

test_that("Ctrl-C ends the one engine call of all the subsamples at once", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "too slow under valgrind")
  skip_if_children_lack_tsan()
  # 20000 subsamples take minutes: the call ends as interrupted at once only
  # when the engine looks for Ctrl-C between or within the subsamples. The
  # session's next call works.
  child <- interrupt_child(c(
    "set.seed(1)",
    "x <- matrix(rnorm(600 * 500), 600)",
    "run <- function() kavri_stability(x, B = 20000, threads = 1, progress = FALSE)"
  ), after = 3, then = "class(kavri_stability(x[, 1:5], B = 2))[1]")
  # after = 3: past the R code before the engine's call.
  shown <- paste(child$output, collapse = "\n")
  expect_true("interrupted" %in% child$output, label = shown)
  expect_true("usable kavri_stability" %in% child$output, label = shown)
})

test_that("the loose base's bound keeps halves of few rows from running away on noise", {
  # 15 rows per half, 59 candidates per node: the bound is one selection per
  # node, where the loose rule alone (kavri() with its penalty) selects until
  # the rows run out.
  for (seed in 5:7) {
    set.seed(seed)
    x <- matrix(rnorm(30 * 60), 30, 60)
    stab <- kavri_stability(x, B = 20, seed = seed)
    expect_identical(stab$settings$base_selections, 1L)
    expect_identical(nrow(stab$stable), 0L, label = paste("seed", seed))
    expect_true(all(stab$edges_per_subsample <= 60), label = paste("seed", seed))
    loose <- suppressWarnings(
      kavri(x[stab$subsamples[, 1], ], penalty = stab$settings$penalty))
    expect_gt(nrow(loose$edges), 5 * stab$edges_per_subsample[[1]])
  }
})

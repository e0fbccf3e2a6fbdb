# The backward pass after each node's forward selection, and the warning of
# a sample too small for the BIC rule to control false edges.

# Edges of a that b lacks.
edges_not_in <- function(a, b) {
  a[!paste(a$from, a$to) %in% paste(b$from, b$to), , drop = FALSE]
}

test_that("the backward pass removes the false edges of a proxy that forward selection took first", {
  x <- proxy_network()
  truth <- attr(x, "truth")
  forward <- kavri(x, backward = FALSE)
  # y takes the proxy w first and keeps it: false edges.
  expect_identical(forward$selected$y[1], "w")
  expect_gt(nrow(edges_not_in(forward$edges, truth)), 0)
  fit <- kavri(x, backward = TRUE)
  expect_equal(fit$edges[c("from", "to")], truth)
  expect_true("w" %in% names(fit$dropped$y))
  expect_false("w" %in% fit$selected$y)
  # The trace stays that of the forward steps, named by them.
  expect_identical(fit$trace, forward$trace)
  for (v in colnames(x)) {
    expect_setequal(c(fit$selected[[v]], names(fit$dropped[[v]])), forward$selected[[v]])
  }
  expect_output(print(fit), "backward pass, [0-9]+ selections dropped")
  expect_null(forward$dropped)
})

# The backward pass in plain R on the standardised data: every subset's
# residual sum of squares from lm() without intercept, drops made greedily
# from the node's forward selections. Returns the variables left and the
# value of each drop (BIC score left, or log p-value of the dropped one).
reference_backward <- function(z, i, forward, criterion, penalty, log_level) {
  n <- nrow(z)
  rss <- function(S) if (length(S)) lm_rss(z, z[, i], S) else sum(z[, i]^2)
  bic <- function(S) n * log(rss(S) / n) + (length(S) + 2) * penalty
  S <- forward
  dropped <- stats::setNames(numeric(0), character(0))
  while (length(S)) {
    if (criterion == "bic") {
      scores <- vapply(seq_along(S), function(u) bic(S[-u]), numeric(1))
      u <- which.min(scores)
      if (!(bic(S) - scores[u] > 0)) break
      value <- scores[u]
    } else {
      df2 <- n - length(S) - 1
      full <- rss(S)
      log_p <- vapply(seq_along(S), function(u) {
        pf((rss(S[-u]) - full) / (full / df2), 1, df2, lower.tail = FALSE, log.p = TRUE)
      }, numeric(1))
      u <- which.max(log_p)
      if (log_p[u] < log_level) break
      value <- log_p[u]
    }
    dropped <- c(dropped, stats::setNames(value, colnames(z)[S[u]]))
    S <- S[-u]
  }
  list(left = colnames(z)[S], dropped = dropped)
}

test_that("each node's set after the pass is the one lm() and the BIC or the F-tests choose", {
  drops <- 0
  for (seed in 1:3) {
    x <- cbind(proxy_network(200, seed), proxy_network(200, seed + 10))
    colnames(x) <- make.unique(colnames(x))
    z <- standardise(x)
    for (criterion in c("bic", "pvalue")) {
      fit <- kavri(x, criterion = criterion, backward = TRUE)
      for (i in seq_len(ncol(x))) {
        forward <- match(names(fit$trace[[i]])[-1], colnames(x))
        expected <- reference_backward(z, i, forward, criterion,
                                       fit$settings$penalty, fit$settings$log_threshold)
        info <- paste(criterion, "seed", seed, "node", colnames(x)[i])
        expect_identical(fit$selected[[i]], expected$left, info = info)
        expect_equal(fit$dropped[[i]], expected$dropped, tolerance = 1e-8, info = info)
        drops <- drops + length(expected$dropped)
      }
    }
  }
  expect_gt(drops, 10)
})

test_that("block mode and the full matrix give the same fit with the pass on", {
  x <- proxy_blocks(100, 25, 1)
  p <- ncol(x)
  for (criterion in c("bic", "pvalue")) {
    full <- kavri(x, criterion = criterion, backward = TRUE, gram = "native")
    expect_gt(sum(lengths(full$dropped)), 10)
    for (threads in 1:2) {
      budget <- 8 * p * 100 + kavri:::working_memory(p, threads)
      blocks <- kavri(x, criterion = criterion, backward = TRUE, threads = threads,
                      memory = budget)
      expect_identical(blocks$settings$mode, "blocks")
      parts <- c("edges", "selected", "trace", "dropped")
      expect_identical(blocks[parts], full[parts], label = paste(criterion, threads))
    }
  }
})

test_that("few observations of many variables draw the small-n warning, n = p = 1000 does not", {
  noise <- function(n, p) {
    set.seed(n + p)
    matrix(rnorm(n * p), n, p)
  }
  # Nodes of 9 selections fit 10 observations exactly: that draws its own
  # warning, not the one tested here.
  exact_fits <- function(w) invokeRestart("muffleWarning")
  expect_warning(withCallingHandlers(kavri(noise(10, 200)),
                                     kavri_collinear_warning = exact_fits),
                 "n = 10 observations are too few for the BIC rule", fixed = TRUE)
  expect_warning(kavri(noise(30, 1000)),
                 "n = 30 observations are too few for the BIC rule", fixed = TRUE)
  expect_no_warning(kavri(noise(1000, 1000)))
  # The p-value rule's level holds at any n.
  expect_no_warning(kavri(noise(30, 1000), criterion = "pvalue"))
  # The chance it reports: a node of pure noise takes a partner at its first
  # step; simulated at n = 10, p = 200.
  settings <- kavri:::bic_settings(10, 200, 1, NULL, 0)
  chance <- kavri:::noise_partner_chance("bic", settings, 10, 200)
  expect_equal(chance, 0.2986, tolerance = 1e-3)
  set.seed(5)
  q <- -expm1(-settings$penalty / 10)
  took <- replicate(2000, {
    y <- rnorm(10)
    max(cor(y, matrix(rnorm(10 * 199), 10))^2) > q
  })
  expect_equal(mean(took), chance, tolerance = 0.1)
})

test_that("the p-value level shared by the graph's pairs", {
  x <- proxy_network()
  fit <- kavri(x, criterion = "pvalue", bonferroni = "graph")
  expect_equal(fit$settings$log_threshold, log(0.05 / 21))
  expect_output(print(fit), "alpha = 0.05 / 21 pairs")
  expect_error(kavri(x, bonferroni = "pairs"), "bonferroni must be TRUE, FALSE or \"graph\"",
               fixed = TRUE)
})

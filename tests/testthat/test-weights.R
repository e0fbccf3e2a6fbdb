# The nodewise fits' coefficients, the edge weights made from them, and the
# warning for exactly collinear columns.

# Columns on scales of their own and away from 0, so that the coefficients on
# the scale of the data differ from the standardised ones.
rescaled_chain <- function(n, p, seed) {
  x <- shuffled_chain(n, p, seed)
  set.seed(seed)
  sweep(sweep(x, 2, 10^runif(p, -2, 3), "*"), 2, runif(p, -50, 50), "+")
}

# Every node's coefficients are the slopes of lm() on its selections.
expect_lm_coefficients <- function(fit, x, label) {
  slopes <- Map(function(i, S) {
    if (length(S) == 0) return(stats::setNames(numeric(), character()))
    stats::setNames(unname(coef(lm(x[, i] ~ x[, S, drop = FALSE]))[-1]), S)
  }, seq_len(fit$p), fit$selected)
  expect_equal(fit$coefficients, stats::setNames(slopes, fit$names),
               tolerance = 1e-8, label = label)
  b <- coef(fit)
  expect_s4_class(b, "dgCMatrix")
  expect_identical(dimnames(b), list(fit$names, fit$names))
  expect_equal(Matrix::nnzero(b), sum(lengths(fit$selected)), label = label)
  dense <- as.matrix(fit, type = "directed", weighted = TRUE)
  expect_identical(as.matrix(b), dense, label = label)
  expect_identical(dense != 0, as.matrix(fit, type = "directed") == 1)
}

test_that("coefficients are the slopes of lm() on each node's selections, in full and in block mode", {
  x <- rescaled_chain(40, 60, 1)
  for (criterion in c("bic", "pvalue")) {
    full <- kavri(x, criterion = criterion, gram = "native")
    expect_identical(full$settings$mode, "full")
    expect_lm_coefficients(full, x, criterion)
    blocks <- kavri(x, criterion = criterion, memory = budget_for(45, 60))
    expect_identical(blocks$settings$mode, "blocks")
    expect_identical(blocks$coefficients, full$coefficients, label = criterion)
    expect_identical(blocks$edges, full$edges, label = criterion)
  }
  # A small cache: columns leave it and are computed again.
  x <- rescaled_chain(30, 90, 2)
  # (30 observations of 90 variables are few enough for gamma = 1 to draw
  # the small-n warning, which is not what is tested here.)
  expect_warning(blocks <- kavri(x, gamma = 1, memory = budget_for(30, 90)), "too few")
  expect_identical(blocks$settings$mode, "blocks")
  expect_lm_coefficients(blocks, x, "blocks, n < p")
  expect_warning(full <- kavri(x, gamma = 1, gram = "native"), "too few")
  expect_identical(blocks$coefficients, full$coefficients)
})

# One fit's t statistic and its p-value, from summary(lm()), for the
# coefficient of `other` in the fit of `node` on its selections S.
lm_t_test <- function(x, node, S, other) {
  table <- summary(lm(x[, node] ~ x[, S, drop = FALSE]))$coefficients[-1, , drop = FALSE]
  list(t = table[match(other, S), "t value"],
       p = table[match(other, S), "Pr(>|t|)"],
       df = nrow(x) - 1 - length(S))
}

fisher_interval <- function(r, se) tanh(atanh(r) + c(-1, 1) * qnorm(0.975) * se)

test_that("an edge's weight, interval and p-value come from its two fits, or from the one that selected it", {
  x <- rescaled_chain(80, 40, 5)
  checked <- c(mutual = 0, one_sided = 0)
  for (criterion in c("bic", "pvalue")) {
    fit <- kavri(x, criterion = criterion)
    expect_named(fit$edges, c("from", "to", "weight", "lower", "upper", "p_value"))
    for (e in seq_len(nrow(fit$edges))) {
      edge <- fit$edges[e, ]
      a <- edge$from
      b <- edge$to
      b_ab <- fit$coefficients[[a]][b]
      b_ba <- fit$coefficients[[b]][a]
      label <- paste(criterion, a, b)
      if (!is.na(b_ab) && !is.na(b_ba)) {
        expect_gt(b_ab * b_ba, 0)
        weight <- sign(b_ab) * sqrt(b_ab * b_ba)
        # Each end's Fisher-z standard error 1 / sqrt(n - 3 - (|S| - 1)),
        # |S| - 1 variables held fixed beside the other end; the two
        # averaged.
        se <- mean(vapply(list(a, b), function(v) {
          1 / sqrt(nrow(x) - 3 - (length(fit$selected[[v]]) - 1))
        }, 0))
        p_value <- 2 * pnorm(-abs(atanh(weight)) / se)
        checked[["mutual"]] <- checked[["mutual"]] + 1
      } else {
        node <- if (is.na(b_ba)) a else b
        other <- if (is.na(b_ba)) b else a
        S <- fit$selected[[node]]
        test <- lm_t_test(x, node, S, other)
        weight <- test$t / sqrt(test$t^2 + test$df)
        se <- 1 / sqrt(nrow(x) - 3 - (length(S) - 1))
        p_value <- test$p
        checked[["one_sided"]] <- checked[["one_sided"]] + 1
      }
      expect_equal(edge$weight, weight, tolerance = 1e-8, label = label,
                   ignore_attr = TRUE)
      expect_equal(c(edge$lower, edge$upper), fisher_interval(weight, se),
                   tolerance = 1e-8, label = label, ignore_attr = TRUE)
      expect_equal(edge$p_value, p_value, tolerance = 1e-6, label = label,
                   ignore_attr = TRUE)
    }
    weights <- as.matrix(fit, weighted = TRUE)
    expect_true(isSymmetric(weights))
    expect_identical(weights != 0, as.matrix(fit) == 1)
    if (requireNamespace("igraph", quietly = TRUE)) {
      g <- as_igraph(fit)
      ends <- igraph::ends(g, igraph::E(g))
      expect_equal(igraph::E(g)$weight, weights[ends], label = criterion)
      key <- function(from, to) paste(from, to)
      at <- match(key(ends[, 1], ends[, 2]), key(fit$edges$from, fit$edges$to))
      for (column in c("lower", "upper", "p_value")) {
        expect_equal(igraph::edge_attr(g, column), fit$edges[[column]][at],
                     label = paste(criterion, column))
      }
    }
  }
  # The fixture has edges of both kinds.
  expect_true(all(checked > 0))
})

test_that("the intervals count the observations the criteria count, and no edges give typed empty columns", {
  x <- rescaled_chain(60, 12, 8)
  # A tenth of the cells missing: the criteria count fewer rows than x has.
  x[seq(3, length(x), by = 10)] <- NA
  fit <- kavri(x, na = "pairwise")
  observations <- fit$settings$observations
  expect_lt(observations, nrow(x))
  one_sided <- vapply(seq_len(nrow(fit$edges)), function(e) {
    xor(fit$edges$to[[e]] %in% fit$selected[[fit$edges$from[[e]]]],
        fit$edges$from[[e]] %in% fit$selected[[fit$edges$to[[e]]]])
  }, NA)
  skip_if_not(any(one_sided), "no edge selected by one end in this fixture")
  e <- which(one_sided)[[1]]
  edge <- fit$edges[e, ]
  node <- if (edge$to %in% fit$selected[[edge$from]]) edge$from else edge$to
  se <- 1 / sqrt(observations - 2 - length(fit$selected[[node]]))
  expect_equal(c(edge$lower, edge$upper), fisher_interval(edge$weight, se),
               tolerance = 1e-10, ignore_attr = TRUE)

  set.seed(2)
  empty <- kavri(matrix(rnorm(60), 30, 2), gamma = 1)
  expect_identical(nrow(empty$edges), 0L)
  expect_true(all(vapply(empty$edges[c("weight", "lower", "upper", "p_value")],
                         is.double, NA)))
})

test_that("coefficients of opposite signs give the mean of the two partial correlations; fits without residual degrees of freedom give no interval", {
  # Node 1 selected 2 and 3, node 2 selected 1, node 3 selected 1 with a
  # coefficient of the other sign; node 4 selected 1 alone.
  nodes <- list(selected = list(c(2L, 3L), 1L, 1L, 1L),
                coefficients = list(c(0.5, 0.2), 0.4, -0.1, 0.3),
                partial = list(c(0.45, 0.15), 0.42, -0.08, 0.25))
  ends <- kavri:::edge_ends(c(1L, 1L, 1L), c(2L, 3L, 4L), nodes, 4)
  weights <- kavri:::edge_weights(ends)
  expect_equal(weights, c(sqrt(0.5 * 0.4), (0.15 - 0.08) / 2, 0.25))
  nodes$coefficients[[2]] <- -0.4
  expect_equal(kavri:::edge_weights(kavri:::edge_ends(1L, 2L, nodes, 4)),
               (0.45 + 0.42) / 2)

  # With 4 observations node 4's fit on one variable has df = 2 (an
  # interval of Fisher's z needs df - 1 > 0), node 1's on two has df = 1
  # (a t-test but no Fisher interval): both edges of node 1 get [-1, 1].
  inference <- kavri:::edge_inference(weights, ends, observations = 4)
  expect_equal(inference$lower[1:2], c(-1, -1))
  expect_equal(inference$upper[1:2], c(1, 1))
  expect_equal(inference$p_value[[3]], 2 * pt(-0.25 * sqrt(2 / (1 - 0.25^2)), 2))
  # With 2 observations the t-test has df = 0: no p-value.
  lone <- kavri:::edge_inference(0.25, kavri:::edge_ends(1L, 4L, nodes, 4), 2)
  expect_equal(unlist(lone), c(lower = -1, upper = 1, p_value = NA))
})

test_that("the weights estimate the partial correlations of a known Gaussian graph", {
  # An AR-like chain of 10 variables whose precision matrix has
  # off-diagonal entries of both signs.
  p <- 10
  off <- rep(c(-0.4, 0.35), length.out = p - 1)
  omega <- diag(p)
  omega[cbind(1:(p - 1), 2:p)] <- off
  omega[cbind(2:p, 1:(p - 1))] <- off
  partial <- -omega / sqrt(outer(diag(omega), diag(omega)))
  diag(partial) <- 0
  set.seed(7)
  n <- 20000
  x <- matrix(rnorm(n * p), n) %*% chol(solve(omega))
  colnames(x) <- paste0("v", seq_len(p))
  for (criterion in c("bic", "pvalue")) {
    fit <- kavri(x, criterion = criterion)
    weights <- as.matrix(fit, weighted = TRUE)
    # Every true edge is found, with its sign and about its strength; an
    # edge of chance is weak.
    true_edge <- partial != 0
    expect_identical(sign(weights[true_edge]), sign(partial[true_edge]),
                     label = criterion)
    expect_lt(max(abs(weights - partial)[true_edge]), 0.02, label = criterion)
    expect_lt(max(abs(weights[!true_edge])), 0.04, label = criterion)
  }
})

test_that("exactly collinear columns draw a warning that names them, and -Inf never comes without it", {
  x <- make_data(100, 8, 3)
  colnames(x) <- paste0("v", 1:8)
  expect_silent(kavri(x))
  expect_silent(kavri(x, criterion = "pvalue"))

  duplicated <- x
  duplicated[, 5] <- duplicated[, 1]
  expect_warning(kavri(duplicated),
                 "columns 'v1', 'v5' are exactly collinear: the fit of node 'v1' on 'v5' leaves no residual",
                 fixed = TRUE, class = "kavri_collinear_warning")

  negated <- x
  negated[, 8] <- -3 * negated[, 4] + 2
  expect_warning(kavri(negated, criterion = "pvalue"),
                 "columns 'v4', 'v8' are exactly collinear", fixed = TRUE)

  combined <- x
  combined[, 5] <- 2 * combined[, 1] + combined[, 2]
  for (criterion in c("bic", "pvalue")) {
    warned <- NULL
    fit <- withCallingHandlers(kavri(combined, criterion = criterion),
      kavri_collinear_warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    expect_false(is.null(warned), label = criterion)
    # The node fitted exactly and the variables of its fit: v1, v2 and v5.
    named <- regmatches(warned, regexpr("^columns [^:]*", warned))
    expect_setequal(regmatches(named, gregexpr("v[0-9]", named))[[1]],
                    c("v1", "v2", "v5"))
    expect_match(warned, "the fit of node 'v[125]' on 'v[125]', 'v[125]' leaves no residual")
  }

  # Wherever a trace reaches -Inf, the warning names its node's columns.
  for (data in list(duplicated, negated, combined)) {
    for (criterion in c("bic", "pvalue")) {
      warnings <- character()
      fit <- withCallingHandlers(kavri(data, criterion = criterion),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      infinite <- names(which(vapply(fit$trace, function(t) any(t == -Inf), NA)))
      for (node in infinite) {
        expect_match(warnings, sprintf("'%s'", node), fixed = TRUE, all = FALSE,
                     label = paste(criterion, node))
      }
    }
  }
})

test_that("nodes fitted exactly by n - 1 selections are named apart from collinear columns", {
  # Without a penalty nodes grow to n - 1 = 24 selections, which fit any
  # variable exactly.
  x <- shuffled_chain(25, 60, 4)
  expect_warning(fit <- kavri(x, penalty = 0),
                 "reached n - 1 = 24 selections, which fit any variable exactly",
                 fixed = TRUE, class = "kavri_collinear_warning")
  expect_true(any(unlist(fit$trace) == -Inf))
})

test_that("two identical fits are identical, weights and coefficients included", {
  x <- rescaled_chain(60, 50, 9)
  expect_identical(kavri(x), kavri(x))
  expect_identical(kavri(x, threads = 1)[c("edges", "coefficients")],
                   kavri(x, threads = 2)[c("edges", "coefficients")])
  expect_identical(kavri(x, rule = "and")$coefficients, kavri(x)$coefficients)
})

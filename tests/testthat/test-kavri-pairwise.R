# na = "pairwise": every correlation rests on its own rows, and the criteria
# count them.

# n rows of p independent standard normal columns x1 .. xp.
noise <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  colnames(x) <- paste0("x", seq_len(p))
  x
}

edge_keys <- function(fit) {
  sort(paste(pmin(fit$edges$from, fit$edges$to),
             pmax(fit$edges$from, fit$edges$to)))
}

test_that("a sparse column changes no edge among the fully observed columns", {
  # Its correlations from 12 rows make the matrix indefinite; a projection
  # of the whole matrix and a count of the mean rows used to give pure
  # noise dozens of edges.
  for (case in list(list(seed = 1, criterion = "bic"),
                    list(seed = 2, criterion = "pvalue"),
                    list(seed = 3, criterion = "bic"))) {
    x <- noise(100, 10, case$seed)
    sparse <- x
    sparse[-(1:12), "x1"] <- NA
    fit <- kavri(sparse, criterion = case$criterion, na = "pairwise")
    others <- kavri(x[, -1], criterion = case$criterion)
    touching <- fit$edges$from == "x1" | fit$edges$to == "x1"
    expect_identical(edge_keys(fit)[!grepl("\\bx1\\b", edge_keys(fit))],
                     edge_keys(others), info = case$seed)
    expect_lte(sum(touching), 1)
    expect_true(all(abs(fit$edges$weight) < 0.9))
  }
})

test_that("the sparse column's correlations shrink and the others stay as estimated", {
  x <- noise(60, 40, 4)
  x[-(1:10), "x40"] <- NA
  r <- kavri:::pairwise_correlation(x)
  expect_error(chol(r))  # 39 correlations from 10 rows disagree with the rest
  repaired <- kavri:::positive_definite_by_counts(r, colSums(!is.na(x)))
  expect_true(repaired$projected)
  expect_identical(repaired$r[-40, -40], r[-40, -40])
  shrink <- unname(repaired$r[-40, 40] / r[-40, 40])
  expect_equal(shrink, rep(shrink[[1]], 39))
  expect_lt(shrink[[1]], 1)
  # The last pivot just reaches the floor of every refit's residual.
  expect_equal(min(diag(chol(repaired$r)))^2, 1e-4, tolerance = 1e-6)
})

test_that("pairs never observed together are named in a warning and get no edge", {
  set.seed(5)
  n <- 80
  common <- rnorm(n)
  x <- cbind(a = common + rnorm(n, sd = 0.3), b = common + rnorm(n, sd = 0.3),
             c = common + rnorm(n, sd = 0.3), d = rnorm(n))
  x[1:40, "a"] <- NA
  x[41:80, "b"] <- NA
  for (criterion in c("bic", "pvalue")) {
    warning <- expect_warning(fit <- kavri(x, criterion = criterion, na = "pairwise"),
                              class = "kavri_pairwise_warning")
    expect_s3_class(warning, "kavri_warning")
    expect_match(conditionMessage(warning),
                 "1 pair of variables is observed together in fewer than 3 rows",
                 fixed = TRUE)
    expect_match(conditionMessage(warning), "'a' and 'b' (0)", fixed = TRUE)
    keys <- edge_keys(fit)
    expect_false("a b" %in% keys)
    # Each still finds the neighbour it shares rows with.
    expect_true(all(c("a c", "b c") %in% keys), info = criterion)
  }
  # A variable that shares no rows with any other: no edge, no crash.
  alone <- cbind(x[, c("c", "d")], e = c(rnorm(20), rep(NA, 60)))
  alone[1:20, c("c", "d")] <- NA
  fit <- suppressWarnings(kavri(alone, na = "pairwise"))
  expect_false(any(c(fit$edges$from, fit$edges$to) == "e"))
})

test_that("a column with fewer than 10 observed values is refused by name", {
  x <- noise(50, 4, 6)
  x[-(1:9), "x3"] <- NA
  x[-(1:30), "x4"] <- NA
  for (transform in c("none", "kendall")) {
    expect_error(kavri(x, na = "pairwise", transform = transform),
                 "x has fewer than 10 observed values in column 'x3'",
                 class = "kavri_data_error")
  }
  x[10, "x3"] <- 0.5
  expect_no_error(kavri(x, na = "pairwise"))
})

test_that("each test counts the rows of its model, as pf() gives them", {
  set.seed(7)
  n <- 60
  z <- matrix(rnorm(n * 3), n) %*% chol(matrix(c(1, 0.6, 0.5, 0.6, 1, 0.2,
                                                 0.5, 0.2, 1), 3))
  colnames(z) <- c("y", "u", "v")
  z[1:15, "u"] <- NA
  z[10:30, "v"] <- NA
  fit <- kavri(z, criterion = "pvalue", bonferroni = FALSE, alpha = 0.99,
               na = "pairwise")
  trace <- fit$trace$y
  expect_identical(names(trace), c("(empty)", "u", "v"))
  complete <- !is.na(z)
  together <- function(a, b) sum(complete[, a] & complete[, b])
  # The pair step: the F-test of lm(y ~ u) on the rows where both are seen.
  both <- complete[, "y"] & complete[, "u"]
  pair <- anova(lm(y ~ u, data = as.data.frame(z[both, ])))
  expect_equal(trace[["u"]], log(pair[["Pr(>F)"]][1]), tolerance = 1e-9)
  # The step taking v: on the pairwise correlations, with the degrees of
  # freedom of the fewest rows of the pairs (y, u), (y, v), (u, v).
  r <- cor(z, use = "pairwise.complete.obs")
  rss1 <- 1 - r["y", "u"]^2
  rss2 <- 1 - drop(r["y", c("u", "v")] %*% solve(r[c("u", "v"), c("u", "v")],
                                                  r[c("u", "v"), "y"]))
  m <- min(together("y", "u"), together("y", "v"), together("u", "v"))
  expect_identical(m, 30L)  # u and v share rows 31 .. 60
  f <- (rss1 - rss2) / rss2 * (m - 3)
  expect_equal(trace[["v"]], pf(f, 1, m - 3, lower.tail = FALSE, log.p = TRUE),
               tolerance = 1e-9)
})

test_that("pairwise correlations do not depend on the data's scale, however small or large", {
  x <- chain_data(100, 6, 21, link = 0.6)
  x[c(3, 150, 420)] <- NA
  at_one <- suppressWarnings(kavri(x, na = "pairwise", threads = 1))
  expect_gt(nrow(at_one$edges), 0)
  for (scale in c(1e-200, 1e155)) {
    scaled <- suppressWarnings(kavri(x * scale, na = "pairwise", threads = 1))
    expect_equal(scaled$edges[c("from", "to", "weight")],
                 at_one$edges[c("from", "to", "weight")], tolerance = 1e-10,
                 info = format(scale))
  }
})

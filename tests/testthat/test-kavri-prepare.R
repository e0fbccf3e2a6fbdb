# How kavri() prepares the selection routines' arguments, checked against
# base R (scale(), cor(), lm(), anova()) on the raw data.

# Columns of very different location and scale, one of them integer.
raw_data <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (k in seq_len(p)[-1]) x[, k] <- x[, k] + 0.7 * x[, k - 1]
  x <- sweep(x, 2, 10^seq(-3, 3, length.out = p), "*")
  x <- sweep(x, 2, seq(-500, 500, length.out = p), "+")
  colnames(x) <- paste0("v", seq_len(p))
  x
}

test_that("columns are standardised before the selection, whatever their scale", {
  # The routines on scale(x) select what kavri() selects on the raw columns.
  shapes <- list(c(n = 50, p = 6), c(n = 3000, p = 5), c(n = 15, p = 300),
                 c(n = 20000, p = 7))
  for (shape in shapes) {
    x <- raw_data(shape[["n"]], shape[["p"]], seed = 1)
    if (shape[["n"]] < 20) {
      expect_warning(fit <- kavri(x), "too few for the BIC rule", fixed = TRUE)
    } else {
      fit <- kavri(x)
    }
    routine <- run_bic(prepare(unname(scale(x))), fit$settings$penalty)$res_list
    info <- paste(shape, collapse = " x ")
    for (i in seq_len(ncol(x))) {
      reported <- as.integer(names(routine[[i]])[-1])
      expect_identical(match(fit$selected[[i]], colnames(x))[seq_along(reported)],
                       reported, info = info)
      expect_equal(unname(fit$trace[[i]])[seq_along(routine[[i]])],
                   unname(routine[[i]]), tolerance = 1e-8, info = info)
    }
  }
})

test_that("a data frame with integer columns gives the network of the matrix", {
  x <- raw_data(40, 4, seed = 2)
  frame <- as.data.frame(x)
  frame$v2 <- as.integer(round(frame$v2))
  x[, 2] <- round(x[, 2])
  parts <- c("edges", "selected", "trace")
  expect_identical(kavri(frame)[parts], kavri(x)[parts])
})

test_that("each variable's partner is the other variable most correlated with it", {
  x <- raw_data(80, 12, seed = 4)
  strength <- abs(cor(x))
  diag(strength) <- -1
  expected <- colnames(x)[apply(strength, 2, which.max)]
  fit <- kavri(x)
  expect_identical(vapply(fit$selected, `[`, "", 1), stats::setNames(expected, colnames(x)))
})

test_that("ties in absolute correlation go to the lowest index, whatever the sign", {
  set.seed(5)
  base <- rnorm(30)
  # Columns 1 and 3 are the negative of column 2 and column 4 is column 2
  # itself: node 2 ties between 1, 3 (correlation -1) and 4 (+1). Such
  # columns are exactly collinear, which draws a warning.
  x <- cbind(c1 = -base, c2 = base, c3 = -base, c4 = base, c5 = rnorm(30))
  expect_warning(
    fit <- kavri(x, criterion = "pvalue", alpha = 0.5, bonferroni = FALSE),
    class = "kavri_collinear_warning")
  expect_identical(vapply(fit$selected[1:4], `[`, "", 1),
                   c(c1 = "c2", c2 = "c1", c3 = "c1", c4 = "c1"))
})

# BIC of the least-squares fit of column i on the columns `on`, with
# intercept, on the raw data; the residual sum of squares is that of the
# standardised response (divided by its sample variance).
lm_bic <- function(x, i, on, penalty) {
  n <- nrow(x)
  rss <- if (length(on)) deviance(lm(x[, i] ~ x[, on])) else (n - 1) * var(x[, i])
  n * log(rss / var(x[, i]) / n) + (length(on) + 2) * penalty
}

test_that("BIC traces are the BIC values of lm() fits with the extended penalty", {
  x <- raw_data(70, 8, seed = 6)
  n <- nrow(x)
  p <- ncol(x)
  penalties <- list(
    list(args = list(gamma = 1), penalty = log(n) + 2 * log(p)),
    list(args = list(gamma = 0.5), penalty = log(n) + log(p)),
    list(args = list(gamma = 0), penalty = log(n)),
    list(args = list(gamma = 3, penalty = 2), penalty = 2)
  )
  for (case in penalties) {
    fit <- do.call(kavri, c(list(x), case$args))
    expect_equal(fit$settings$penalty, case$penalty)
    for (i in seq_len(p)) {
      chosen <- match(fit$selected[[i]], colnames(x))
      expected <- vapply(seq_len(length(chosen) + 1) - 1, function(k) {
        lm_bic(x, i, chosen[seq_len(k)], case$penalty)
      }, numeric(1))
      expect_equal(unname(fit$trace[[i]]), expected, tolerance = 1e-8,
                   info = paste("node", i, "penalty", case$penalty))
    }
  }
})

test_that("p-value traces are the log p-values of lm() partial F-tests", {
  x <- raw_data(50, 8, seed = 7)
  fit <- kavri(x, criterion = "pvalue", alpha = 0.2, bonferroni = FALSE)
  for (i in seq_len(ncol(x))) {
    chosen <- match(fit$selected[[i]], colnames(x))
    log_p <- vapply(seq_along(chosen), function(k) {
      smaller <- if (k == 1) lm(x[, i] ~ 1) else lm(x[, i] ~ x[, chosen[seq_len(k - 1)]])
      larger <- lm(x[, i] ~ x[, chosen[seq_len(k)]])
      test <- anova(smaller, larger)
      pf(test$F[2], 1, test$Res.Df[2], lower.tail = FALSE, log.p = TRUE)
    }, numeric(1))
    expect_equal(unname(fit$trace[[i]]), c(0, log_p), tolerance = 1e-8,
                 info = paste("node", i))
    expect_true(all(log_p < log(0.2)))
  }
})

test_that("the p-value level is alpha / (p - 1) with the Bonferroni correction, alpha without", {
  # Three variables: a and b with a correlation whose pair-test p-value lies
  # between 0.05 / 2 and 0.05, and c uncorrelated with both. A node's partner
  # is reported when its test passes and one more candidate is tried.
  n <- 40
  set.seed(8)
  basis <- qr.Q(qr(cbind(1, matrix(rnorm(n * 3), n))))[, 2:4]
  r <- 0.34
  x <- cbind(a = basis[, 1], b = r * basis[, 1] + sqrt(1 - r^2) * basis[, 2],
             c = basis[, 3])
  p_pair <- summary(lm(b ~ a, as.data.frame(x)))$coefficients["a", 4]
  expect_gt(p_pair, 0.05 / 2)
  expect_lt(p_pair, 0.05)

  corrected <- kavri(x, criterion = "pvalue", alpha = 0.05)
  expect_equal(corrected$settings$log_threshold, log(0.05 / 2))
  expect_equal(nrow(corrected$edges), 0)

  plain <- kavri(x, criterion = "pvalue", alpha = 0.05, bonferroni = FALSE)
  expect_equal(plain$settings$log_threshold, log(0.05))
  expect_equal(plain$edges[c("from", "to")], data.frame(from = "a", to = "b"))
})

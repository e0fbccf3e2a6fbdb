# Transforms for non-Gaussian data, the correlation-matrix route of the
# engine, and missing values.

# The chains of helper-reference.R with a stronger link.
chain <- function(n, p, seed) chain_data(n, p, seed, link = 0.6)

fit_core <- function(fit) fit[c("edges", "selected", "trace")]

# Average ranks counted directly: values below, plus half the tied ones.
average_rank <- function(v) {
  vapply(v, function(value) sum(v < value) + (sum(v == value) + 1) / 2, numeric(1))
}

test_that("the rank-based transforms give the same fit under increasing transforms of the columns", {
  x <- chain(200, 8, 1)
  distorted <- x
  distorted[, 1] <- exp(x[, 1])
  distorted[, 2] <- x[, 2]^3
  distorted[, 3] <- pnorm(x[, 3])
  distorted[, 4] <- rank(x[, 4])
  distorted[, 5] <- 10 + 0.01 * x[, 5]
  for (transform in c("normal_scores", "row_scaled_scores", "kendall")) {
    # (gamma = 1: the default of 8 variables, 0.5, takes an edge of chance
    # beside the chain here.)
    reference <- kavri(x, transform = transform, gamma = 1)
    for (monotone in list(exp = exp(x), cube = x^3, mixed = distorted)) {
      expect_identical(fit_core(kavri(monotone, transform = transform, gamma = 1)),
                       fit_core(reference), info = transform)
    }
    expect_equal(edge_list(reference)[c("from", "to")], path_edges(8), info = transform)
  }
  # Untransformed, the skewed data lose edges of the chain.
  expect_false(identical(edge_list(kavri(exp(2 * x))), path_edges(8)))
})

test_that("the normal scores are qnorm(rank / (n + 1)) with average ranks, and the fit is the one of the scores", {
  x <- round(chain(60, 4, 2), 1)  # ties
  n <- nrow(x)
  expected <- apply(x, 2, function(v) qnorm(average_rank(v) / (n + 1)))
  expect_equal(kavri:::normal_scores(x), expected, tolerance = 1e-14)
  expect_identical(fit_core(kavri(x, transform = "normal_scores")),
                   fit_core(kavri(expected)))
  # With missing values, over each column's observed values.
  x[c(3, 7), 2] <- NA
  v <- x[-c(3, 7), 2]
  expect_equal(kavri:::normal_scores(x)[-c(3, 7), 2],
               qnorm(average_rank(v) / (length(v) + 1)), tolerance = 1e-14)
  # Row-scaled scores: rows of unit root mean square.
  scaled <- kavri:::row_scaled_scores(round(chain(60, 4, 2), 1))
  expect_equal(rowMeans(scaled^2), rep(1, n), tolerance = 1e-12)
})

test_that("Kendall's tau matches cor(), with ties and pairwise complete rows", {
  x <- round(chain(40, 5, 3), 1)
  x[c(2, 9, 30)] <- NA
  x[c(5, 11), 4] <- NA
  tau <- .Call(kavri:::`_kavri_kendall_cpp`, x, 2L, FALSE)
  expect_equal(tau, cor(x, method = "kendall", use = "pairwise.complete.obs"),
               tolerance = 1e-12, ignore_attr = TRUE)
  data_frame <- as.data.frame(x)
  data_frame$x3 <- as.integer(round(10 * x[, 3]))
  expect_equal(.Call(kavri:::`_kavri_kendall_cpp`, data_frame, 1L, FALSE),
               cor(as.matrix(data_frame), method = "kendall",
                   use = "pairwise.complete.obs"),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the engine on pseudo-data of a correlation matrix, told n, selects as on the data", {
  x <- chain(150, 12, 4)
  x[, 7] <- x[, 7] + 0.8 * x[, 2]
  z <- scale(x)
  names <- colnames(x)
  for (criterion in c("bic", "pvalue")) {
    settings <- if (criterion == "bic") {
      kavri:::bic_settings(150, 12, 1, NULL, 0)
    } else {
      kavri:::pvalue_settings(12, 0.05, TRUE)
    }
    on_data <- kavri:::run_engine(z, criterion, settings, names, 2L, "native",
                                  FALSE, standardise = FALSE)
    pseudo <- kavri:::correlation_pseudo_data(cor(x), 150)
    expect_false(pseudo$projected)
    expect_identical(dim(pseudo$z), c(12L, 12L))
    on_matrix <- kavri:::run_engine(pseudo$z, criterion, settings, names, 2L,
                                    "native", FALSE, standardise = FALSE,
                                    observations = 150L)
    expect_identical(on_matrix$selected, on_data$selected, info = criterion)
    expect_equal(on_matrix$trace, on_data$trace, tolerance = 1e-8,
                 info = criterion)
  }
})

test_that("a correlation matrix that is not positive definite is projected", {
  r <- matrix(c(1, 0.9, 0.9, 0.9, 1, 0, 0.9, 0, 1), 3)
  pseudo <- kavri:::correlation_pseudo_data(r, 50)
  expect_true(pseudo$projected)
  gram <- crossprod(pseudo$z) / 49
  expect_equal(diag(gram), rep(1, 3))
  expect_gte(min(eigen(gram, only.values = TRUE)$values), 0.9e-4)
  # Kendall's route with p > n projects, and says so.
  set.seed(5)
  wide <- matrix(rnorm(20 * 40), 20)
  expect_warning(fit <- kavri(wide, transform = "kendall", gamma = 1),
                 "too few for the BIC rule")
  expect_true(fit$settings$projected)
  expect_identical(fit$settings$route, "correlation")
  expect_output(print(fit), "made positive definite")
})

test_that("missing values are an error by default, naming the columns with their counts", {
  x <- chain(50, 7, 6)
  x[1:3, "x2"] <- NA
  x[10, "x5"] <- NaN
  error <- expect_error(kavri(x), class = "kavri_data_error")
  expect_match(conditionMessage(error),
               "x has missing values in columns 'x2' (3), 'x5' (1): 4 of 350 cells",
               fixed = TRUE)
  expect_match(conditionMessage(error), "na = \"pairwise\"", fixed = TRUE)
  for (transform in c("normal_scores", "kendall")) {
    expect_error(kavri(x, transform = transform),
                 "x has missing values in columns 'x2' (3), 'x5' (1)",
                 fixed = TRUE, class = "kavri_data_error")
  }
  many <- chain(20, 7, 6)
  many[1, ] <- NA
  expect_error(kavri(many), "'x5' (1) and 2 more: 7 of 140", fixed = TRUE)
  x[4, "x6"] <- Inf
  expect_error(kavri(x, na = "pairwise"), "x has infinite values in column 'x6'",
               class = "kavri_data_error")
  expect_error(kavri(x), "x has infinite values in column 'x6'")
})

test_that("na = \"pairwise\" fits data with a few missing values as the complete data", {
  x <- chain(400, 10, 7)
  complete <- kavri(x)
  set.seed(8)
  holes <- x
  holes[sample(length(x), 40)] <- NA
  for (transform in c("none", "normal_scores", "row_scaled_scores", "kendall")) {
    fit <- kavri(holes, na = "pairwise", transform = transform)
    expect_equal(edge_list(fit)[c("from", "to")], edge_list(complete)[c("from", "to")],
                 info = transform)
    expect_identical(fit$settings[c("transform", "na", "missing", "route")],
                     list(transform = transform, na = "pairwise", missing = 40,
                          route = "correlation"))
    expect_lt(fit$settings$observations, 400)
    expect_gt(fit$settings$observations, 390)
  }
  expect_output(print(fit), "40 missing cells \\(1%\\), pairwise complete correlations")
  # Without missing values the option changes nothing.
  expect_identical(fit_core(kavri(x, na = "pairwise")), fit_core(complete))
  # The pairwise correlations are those of cor().
  expect_equal(kavri:::pairwise_correlation(holes),
               cor(holes, use = "pairwise.complete.obs"), tolerance = 1e-12,
               ignore_attr = TRUE)
  # A data frame with missing values.
  frame <- as.data.frame(holes)
  expect_equal(edge_list(kavri(frame, na = "pairwise"))[c("from", "to")],
               edge_list(complete)[c("from", "to")])
})

test_that("the settings record the transform and the handling of missing values", {
  x <- chain(100, 5, 9)
  fit <- kavri(x)
  expect_identical(fit$settings[c("transform", "na", "missing", "route", "observations", "projected")],
                   list(transform = "none", na = "fail", missing = 0,
                        route = "data", observations = 100L, projected = NA))
  expect_false(any(grepl("^data:", capture.output(print(fit)))))
  scores <- kavri(x, transform = "normal_scores")
  expect_identical(scores$settings$transform, "normal_scores")
  expect_output(print(scores), "data:      normal scores of each column")
  expect_identical(update(scores)$settings$transform, "normal_scores")
  error <- expect_error(kavri(x, transform = "ranks"), class = "kavri_settings_error")
  expect_identical(error$setting, "transform")
  expect_match(conditionMessage(error), "transform must be one of 'none', 'normal_scores'")
  error <- expect_error(kavri(x, na = NA), class = "kavri_settings_error")
  expect_identical(error$setting, "na")
  x[, 3] <- 1
  x[2, 1] <- NA
  expect_error(kavri(x, na = "pairwise"), "x has a constant column 'x3'")
  expect_error(kavri(x, transform = "kendall", na = "pairwise"),
               "x has a constant column 'x3'")
})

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

test_that("the engine on the Gram matrix of a correlation matrix, told n, selects and fits as on the data", {
  x <- chain(150, 12, 4)
  x[, 7] <- x[, 7] + 0.8 * x[, 2]
  z <- scale(x)
  names <- colnames(x)
  definite <- kavri:::positive_definite(cor(x))
  expect_false(definite$projected)
  gram <- kavri:::correlation_gram(definite$r, 150)
  for (criterion in c("bic", "pvalue")) for (backward in c(FALSE, TRUE)) {
    settings <- if (criterion == "bic") {
      kavri:::bic_settings(150, 12, 1, NULL, 0)
    } else {
      kavri:::pvalue_settings(12, 0.05, TRUE)
    }
    settings$backward <- backward
    info <- paste(criterion, backward)
    on_data <- kavri:::run_engine(
      z, kavri:::fixed_plan("standardised", 150, 12, 2L), criterion, settings,
      names)
    on_gram <- kavri:::run_engine(gram, kavri:::fixed_plan("gram", 150, 12, 2L),
                                  criterion, settings, names)
    expect_identical(on_gram$selected, on_data$selected, info = info)
    expect_equal(on_gram$trace, on_data$trace, tolerance = 1e-8, info = info)
    expect_equal(on_gram$coefficients, on_data$coefficients, tolerance = 1e-8,
                 info = info)
    expect_identical(on_gram$backward, on_data$backward, info = info)
    # A share of the nodes, as a worker of a future plan runs it.
    share <- kavri:::run_engine(gram, kavri:::fixed_plan("gram", 150, 12, 1L),
                                criterion, settings, names, nodes = c(5L, 9L))
    expect_identical(share$selected, on_gram$selected[5:9], info = info)
  }
})

test_that("on a given Gram matrix an exact fit is found by the observations the criteria count", {
  # x3 is exactly x1 + x2 (standardised): its correlation matrix is singular,
  # and node 3 is fitted exactly by its first two selections. Handed to the
  # engine unprojected, with n = 200, the Gram form alone must show it.
  set.seed(11)
  x <- matrix(rnorm(200 * 4), 200)
  x[, 3] <- x[, 1] + x[, 2]
  r <- cor(x)
  on_data <- kavri:::run_engine(scale(x), kavri:::fixed_plan("standardised", 200, 4, 1L),
                                "bic", list(penalty = log(200), tol = 0),
                                paste0("v", 1:4))
  on_gram <- kavri:::run_engine(kavri:::correlation_gram(r, 200),
                                kavri:::fixed_plan("gram", 200, 4, 1L), "bic",
                                list(penalty = log(200), tol = 0),
                                paste0("v", 1:4))
  expect_identical(on_data$collinear[[3]], "exact_fit")
  expect_identical(on_gram$collinear, on_data$collinear)
  expect_identical(on_gram$collinear_with[[3]], on_data$collinear_with[[3]])
  # The projected matrix kavri() hands over keeps every fit clear of that.
  projected <- kavri:::positive_definite(r)
  expect_true(projected$projected)
  fit <- kavri(x, transform = "kendall")
  expect_true(fit$settings$projected)
  expect_true(all(fit$settings$observations == 200L))
})

test_that("a given Gram matrix is read whole: block mode and a budget too small for it are refused", {
  x <- chain(60, 8, 12)
  gram <- kavri:::correlation_gram(cor(x), 60)
  blocks <- list(mode = "blocks", budget = 1e4, cache_columns = 8L, block_nodes = 2L)
  expect_error(kavri:::run_engine(gram, kavri:::fixed_plan("gram", 60, 8, 1L, layout = blocks),
                                  "bic", list(penalty = 4, tol = 0), colnames(x)),
               "a Gram matrix given is read whole", class = "kavri_settings_error")
  expect_error(kavri:::run_engine(gram, kavri:::fixed_plan("gram", 2, 8, 1L),
                                  "bic", list(penalty = 4, tol = 0), colnames(x)),
               "^observations must be", class = "kavri_settings_error")
  error <- expect_error(kavri(x, transform = "kendall", memory = 1e4),
                        class = "kavri_memory_error")
  expect_match(conditionMessage(error), "too small for the correlation route")
  least <- regmatches(conditionMessage(error),
                      regexpr("at least [0-9.]+ [kMG]?B", conditionMessage(error)))
  fit <- kavri(x, transform = "kendall", memory = sub("at least ", "", least))
  expect_identical(fit$settings$mode, "full")
})

test_that("a correlation matrix that is not positive definite is projected", {
  r <- matrix(c(1, 0.9, 0.9, 0.9, 1, 0, 0.9, 0, 1), 3)
  definite <- kavri:::positive_definite(r)
  expect_true(definite$projected)
  expect_identical(diag(definite$r), rep(1, 3))
  expect_gte(min(eigen(definite$r, only.values = TRUE)$values), 0.9e-4)
  expect_equal(definite$r, t(definite$r))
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

test_that("the workers of a future plan fit the correlation route as this process does", {
  skip_if_children_lack_tsan()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- chain(120, 10, 13)
  x[c(4, 40, 77)] <- NA
  alone <- kavri(x, transform = "kendall", na = "pairwise")
  withr::local_options(kavri.workers = "always")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri(x, transform = "kendall", na = "pairwise")
  expect_identical(spread$settings$workers, 2L)
  expect_identical(spread$settings$mode, "full")
  expect_identical(fit_core(spread), fit_core(alone))
  expect_identical(spread$coefficients, alone$coefficients)
})

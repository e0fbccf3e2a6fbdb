# Covariates (adjust): the network of the residuals on the covariates, its
# criteria counting the n - k observations left.

# A chain among the variables, all of them driven by two covariates (a
# number and a factor of three levels) that would link every pair.
adjust_fixture <- function(n = 240, p = 8, seed = 11) {
  set.seed(seed)
  covariates <- data.frame(dose = rnorm(n),
                           batch = factor(sample(c("a", "b", "c"), n, TRUE)))
  design <- stats::model.matrix(~ ., covariates)[, -1]
  chain <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) chain[, j] <- chain[, j] + 0.6 * chain[, j - 1]
  x <- chain + design %*% matrix(runif(3 * p, 1, 2), 3, p)
  colnames(x) <- paste0("v", seq_len(p))
  list(x = x, covariates = covariates, design = design, k = ncol(design))
}

test_that("with the BIC the selections are those of the lm() residuals at n - k", {
  data <- adjust_fixture()
  n <- nrow(data$x)
  p <- ncol(data$x)
  k <- data$k
  fit <- kavri(data$x, adjust = data$covariates, gamma = 1, progress = FALSE)
  expect_identical(fit$settings$observations, n - k)
  expect_identical(fit$settings$covariates, k)
  expect_equal(fit$settings$penalty, log(n - k) + 2 * log(p))
  expect_output(print(fit), sprintf(
    "data:      adjusted for 3 covariate columns; criteria count %d observations",
    n - k), fixed = TRUE)
  residuals <- stats::residuals(stats::lm(data$x ~ data$design))
  # The rule n' log(RSS ratio) + penalty < 0 at n' = n - k is, on n rows,
  # n log(RSS ratio) + penalty n / n' < 0.
  reference <- kavri(residuals, penalty = fit$settings$penalty * n / (n - k),
                     progress = FALSE)
  expect_identical(fit$selected, reference$selected)
  # Unadjusted, the covariates join every pair.
  expect_gt(nrow(kavri(data$x, progress = FALSE)$edges), nrow(fit$edges))
  # Each trace from lm() fits on the residuals: n' log(RSS / n') + (s + 2)
  # penalty, the empty model's RSS n' - 1.
  for (i in which(lengths(fit$selected) > 0)) {
    selected <- fit$selected[[i]]
    rss <- vapply(seq_along(selected), function(s) {
      sum(stats::residuals(stats::lm(residuals[, i] ~ residuals[, selected[seq_len(s)]]))^2)
    }, numeric(1))
    rss <- c(n - k - 1, (n - k - 1) * rss / sum(residuals[, i]^2))
    expected <- (n - k) * log(rss / (n - k)) +
      (seq_along(rss) + 1) * fit$settings$penalty
    expect_equal(unname(fit$trace[[i]][seq_along(rss)]), expected,
                 tolerance = 1e-9)
  }
})

test_that("with p-values every step is anova()'s F-test between lm() fits with the covariates", {
  data <- adjust_fixture(seed = 12)
  fit <- kavri(data$x, adjust = data$design, criterion = "pvalue",
               progress = FALSE)
  covariates <- data$design
  checked <- 0
  for (i in which(lengths(fit$selected) > 0)) {
    selected <- fit$selected[[i]]
    y <- data$x[, i]
    p_values <- vapply(seq_along(selected), function(s) {
      before <- data$x[, selected[seq_len(s - 1)], drop = FALSE]
      after <- data$x[, selected[seq_len(s)], drop = FALSE]
      small <- if (s == 1) stats::lm(y ~ covariates) else stats::lm(y ~ covariates + before)
      stats::anova(small, stats::lm(y ~ covariates + after))[2, "Pr(>F)"]
    }, numeric(1))
    expect_equal(unname(fit$trace[[i]][-1]), log(p_values), tolerance = 1e-7)
    # The final fit's coefficients are those of lm() with the covariates.
    slopes <- stats::coef(stats::lm(y ~ covariates + data$x[, selected]))
    expect_equal(unname(fit$coefficients[[i]]),
                 unname(utils::tail(slopes, length(selected))), tolerance = 1e-8)
    checked <- checked + 1
  }
  expect_gt(checked, 4)
  # A weight of an edge selected from one end is its partial correlation
  # within that lm() fit, t / sqrt(t^2 + df).
  one_sided <- which(!mapply(function(a, b) a %in% fit$selected[[b]],
                             fit$edges$from, fit$edges$to) |
                       !mapply(function(a, b) b %in% fit$selected[[a]],
                               fit$edges$from, fit$edges$to))
  for (e in one_sided) {
    a <- fit$edges$from[e]
    b <- fit$edges$to[e]
    node <- if (b %in% fit$selected[[a]]) a else b
    other <- setdiff(c(a, b), node)
    model <- stats::lm(data$x[, node] ~ covariates + data$x[, fit$selected[[node]]])
    t <- summary(model)$coefficients[paste0("data$x[, fit$selected[[node]]]", other), "t value"]
    expect_equal(fit$edges$weight[e], t / sqrt(t^2 + model$df.residual),
                 tolerance = 1e-8)
  }
})

test_that("every route takes the covariates out: data frame, sparse data, transform", {
  data <- adjust_fixture(n = 200, p = 7, seed = 13)
  matrix_fit <- kavri(data$x, adjust = data$design, progress = FALSE)
  frame_fit <- kavri(data$x, adjust = data$covariates, progress = FALSE)
  expect_identical(frame_fit$selected, matrix_fit$selected)
  expect_equal(frame_fit$trace, matrix_fit$trace, tolerance = 1e-10)
  sparse_x <- data$x * (abs(data$x) > 1.5)
  sparse_fit <- kavri(Matrix::Matrix(sparse_x, sparse = TRUE),
                      adjust = data$covariates, progress = FALSE)
  dense_fit <- kavri(sparse_x, adjust = data$covariates, progress = FALSE)
  expect_identical(sparse_fit$selected, dense_fit$selected)
  expect_equal(sparse_fit$trace, dense_fit$trace, tolerance = 1e-8)
  expect_equal(sparse_fit$coefficients, dense_fit$coefficients, tolerance = 1e-8)
  # Normal scores first, then the residuals of the scores.
  scores <- apply(data$x, 2, function(v) stats::qnorm(rank(v) / (length(v) + 1)))
  expect_identical(
    kavri(data$x, adjust = data$design, transform = "normal_scores",
          progress = FALSE)$selected,
    kavri(scores, adjust = data$design, progress = FALSE)$selected)
})

test_that("on the correlation route the covariates leave partial correlations", {
  data <- adjust_fixture(n = 300, p = 6, seed = 14)
  x <- data$x
  x[c(4, 50, 120), 2] <- NA
  fit <- kavri(x, adjust = data$design, na = "pairwise", progress = FALSE)
  expect_identical(fit$settings$route, "correlation")
  unadjusted <- kavri(x, na = "pairwise", progress = FALSE)
  expect_identical(fit$settings$observations,
                   unadjusted$settings$observations - data$k)
  # Few cells missing: the network of the complete data with the covariates.
  expect_identical(fit$edges[c("from", "to")],
                   kavri(data$x, adjust = data$design,
                         progress = FALSE)$edges[c("from", "to")])
})

test_that("stability selection adjusts within each subsample", {
  data <- adjust_fixture(n = 120, p = 6, seed = 15)
  stability <- kavri_stability(data$x, B = 2, adjust = data$design,
                               base = "kavri", progress = FALSE)
  edges <- lapply(1:2, function(b) {
    rows <- stability$subsamples[, b]
    fit <- kavri(data$x[rows, ], adjust = data$design[rows, ], progress = FALSE)
    paste(fit$edges$from, fit$edges$to)
  })
  both <- intersect(edges[[1]], edges[[2]])
  expect_setequal(paste(stability$stable$from, stability$stable$to), both)
  expect_identical(stability$settings$observations, 60L - data$k)
})

test_that("bad covariates are errors naming adjust", {
  data <- adjust_fixture(n = 50, p = 4, seed = 16)
  design <- data$design
  with_na <- design
  with_na[3, 1] <- NA
  constant <- cbind(design, level = 1)
  repeated <- cbind(design, again = design[, "dose"])
  cases <- list(
    list(adjust = matrix("a", 50, 1), class = "kavri_settings_error",
         message = "adjust must be NULL, a numeric matrix"),
    list(adjust = list(1:50), class = "kavri_settings_error",
         message = "adjust must be NULL"),
    list(adjust = design[-1, ], class = "kavri_data_error",
         message = "adjust must have one row per observation of x: it has 49 rows, x has 50"),
    list(adjust = with_na, class = "kavri_data_error",
         message = "adjust has missing or infinite values in column 'dose'"),
    list(adjust = data.frame(a = c(NA, rnorm(49))), class = "kavri_data_error",
         message = "adjust has missing values in column 'a'"),
    list(adjust = constant, class = "kavri_data_error",
         message = "adjust has column 'level' aliased"),
    list(adjust = repeated, class = "kavri_data_error",
         message = "aliased with the other covariates and the intercept"),
    list(adjust = matrix(rnorm(50 * 48), 50), class = "kavri_data_error",
         message = "too many for 50 observations")
  )
  for (case in cases) {
    expect_error(kavri(data$x, adjust = case$adjust, progress = FALSE),
                 case$message, fixed = TRUE, class = case$class)
  }
  err <- tryCatch(kavri(data$x, adjust = "dose", progress = FALSE),
                  kavri_settings_error = function(e) e)
  expect_identical(err$setting, "adjust")
  # A variable the covariates explain exactly has nothing left to learn from.
  explained <- data$x
  explained[, 2] <- 2 * design[, "dose"] - design[, "batchb"]
  for (x in list(explained, Matrix::Matrix(explained, sparse = TRUE))) {
    expect_error(kavri(x, adjust = design, progress = FALSE),
                 "column 'v2' explained exactly by the covariates",
                 fixed = TRUE, class = "kavri_data_error")
  }
})

test_that("a factor's unused levels are dropped as lm() drops them", {
  data <- adjust_fixture(n = 150, p = 5, seed = 18)
  covariates <- data$covariates
  covariates$batch <- factor(covariates$batch, levels = c("a", "b", "c", "unused"))
  fit <- kavri(data$x, adjust = covariates, progress = FALSE)
  # lm()'s own design for the same data frame, its intercept dropped.
  design <- stats::model.matrix(stats::lm(data$x[, 1] ~ ., covariates))[, -1]
  expect_identical(ncol(design), data$k)
  expect_identical(fit$settings$covariates, ncol(design))
  reference <- kavri(data$x, adjust = design, progress = FALSE)
  expect_identical(fit$selected, reference$selected)
  expect_equal(fit$trace, reference$trace, tolerance = 1e-10)
})

test_that("a covariate matrix of no columns adjusts for nothing, as a data frame of none does", {
  data <- adjust_fixture(n = 60, p = 4, seed = 19)
  plain <- kavri(data$x, progress = FALSE)
  for (none in list(matrix(numeric(), 60, 0), data.frame(row.names = seq_len(60)))) {
    fit <- kavri(data$x, adjust = none, progress = FALSE)
    expect_identical(fit$settings$covariates, 0L)
    expect_identical(fit$selected, plain$selected)
    expect_equal(fit$trace, plain$trace, tolerance = 1e-12)
  }
})

test_that("data far from unit scale give the unit-scale fit with covariates", {
  # Squares of 1e-200 underflow and those of 1e155 overflow: the residuals
  # are formed on each column divided by its largest value.
  data <- adjust_fixture(n = 120, p = 5, seed = 20)
  unit <- kavri(data$x, adjust = data$covariates, progress = FALSE)
  for (scale in c(1e-200, 1e155)) {
    fit <- kavri(data$x * scale, adjust = data$covariates, progress = FALSE)
    expect_identical(fit$selected, unit$selected, info = scale)
    expect_equal(fit$trace, unit$trace, tolerance = 1e-9, info = scale)
    expect_equal(fit$coefficients, unit$coefficients, tolerance = 1e-9, info = scale)
  }
  # A column the covariates explain up to a small remainder is kept; the
  # mean of the column does not count as part of that remainder.
  x <- data$x
  x[, 2] <- 1e6 + data$covariates$dose + 1e-6 * rnorm(nrow(x))
  expect_s3_class(kavri(x, adjust = data$covariates["dose"], progress = FALSE),
                  "kavri")
  x[, 2] <- 1e6 + data$covariates$dose
  expect_error(kavri(x, adjust = data$covariates["dose"], progress = FALSE),
               "x has column 'v2' explained exactly by the covariates",
               fixed = TRUE, class = "kavri_data_error")
})

test_that("--adjust-columns takes columns of the input as covariates", {
  dir <- withr::local_tempdir()
  data <- adjust_fixture(n = 150, p = 5, seed = 17)
  path <- file.path(dir, "data.csv")
  utils::write.csv(data.frame(data$x, dose = data$covariates$dose), path,
                   row.names = FALSE)
  edges <- file.path(dir, "edges.csv")
  run <- function(args) {
    status <- NULL
    stderr <- utils::capture.output(invisible(utils::capture.output(
      status <- kavri_main(args))), type = "message")
    list(status = status, stderr = stderr)
  }
  expect_identical(run(c("-i", path, "-o", edges, "-q", "--adjust-columns", "dose"))$status, 0L)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(data$x, adjust = data$covariates["dose"], progress = FALSE)))
  failed <- run(c("-i", path, "--adjust-columns", "dose, age"))
  expect_identical(failed$status, 2L)
  expect_identical(utils::tail(failed$stderr, 1), paste0(
    "kavri: error: --adjust-columns names no column of the input: 'age' (see kavri --help)"))
  expect_identical(run(c("-i", path, "--adjust-columns", ","))$status, 2L)
})

# Bad input: an R error that names the problem and, where there is one, the
# column.

test_that("bad data and settings give clear errors", {
  set.seed(21)
  good <- matrix(rnorm(30 * 3), 30, dimnames = list(NULL, c("a", "b", "c")))
  with_value <- function(row, col, value) {
    x <- good
    x[row, col] <- value
    x
  }
  cases <- list(
    list(call = quote(kavri(data.frame(a = good[, 1], s = letters[1:30], f = factor(1:30)))),
         message = "x has non-numeric columns 's', 'f'"),
    list(call = quote(kavri(data.frame(a = good[, 1], ok = good[, 2] > 0))),
         message = "x has non-numeric column 'ok'"),
    list(call = quote(kavri(matrix(letters[1:6], 3))),
         message = "x must be a numeric matrix, data frame or sparse Matrix, not a character matrix"),
    list(call = quote(kavri(good[, 1])),
         message = "x must be a numeric matrix, data frame or sparse Matrix, not numeric"),
    list(call = quote(kavri(list(a = 1:5, b = 5:1))),
         message = "x must be a numeric matrix, data frame or sparse Matrix, not list"),
    list(call = quote(kavri(with_value(4, "b", NA))),
         message = "x has missing values in column 'b' (1): 1 of 90 cells"),
    list(call = quote(kavri(with_value(4:5, c("a", "c"), NaN))),
         message = "x has missing values in columns 'a' (2), 'c' (2): 4 of 90 cells"),
    list(call = quote(kavri(with_value(4, c("a", "c"), c(NaN, Inf)))),
         message = "x has infinite values in column 'c'"),
    list(call = quote(kavri(with_value(5, "c", -Inf))),
         message = "x has infinite values in column 'c'"),
    list(call = quote(kavri(with_value(1:30, "b", 1e200))),
         message = "x has a constant column 'b'"),
    list(call = quote(kavri(with_value(1:30, "a", 0.1))),
         message = "x has a constant column 'a'"),
    list(call = quote(kavri(with_value(1:30, c("a", "c"), 0.1))),
         message = "x has constant columns 'a', 'c'"),
    list(call = quote(kavri(with_value(1:30, "b", 1e-300))),
         message = "x has a constant column 'b'"),
    list(call = quote(kavri(with_value(1:2, "a", 1e300))),
         message = "x has values too large to standardise in column 'a'"),
    list(call = quote(kavri(good[1:2, ])),
         message = "x needs at least 3 observations (rows), it has 2"),
    list(call = quote(kavri(good[, 1, drop = FALSE])),
         message = "x needs at least 2 variables (columns), it has 1"),
    list(call = quote(kavri(`colnames<-`(good, c("a", "b", "a")))),
         message = "x has duplicated column names: 'a'"),
    list(call = quote(kavri(good, criterion = "pvalue", alpha = 0)),
         message = "alpha must be a significance level in (0, 1), not 0"),
    list(call = quote(kavri(good, criterion = "pvalue", alpha = 1)),
         message = "alpha must be a significance level in (0, 1), not 1"),
    list(call = quote(kavri(good, criterion = "pvalue", alpha = c(0.01, 0.05))),
         message = "alpha must be a single finite number"),
    list(call = quote(kavri(good, penalty = -1)),
         message = "penalty must not be negative, not -1"),
    list(call = quote(kavri(good, penalty = NA_real_)),
         message = "penalty must be a single finite number"),
    list(call = quote(kavri(good, gamma = -0.5)),
         message = "gamma must not be negative, not -0.5"),
    list(call = quote(kavri(good, tol = -1)),
         message = "tol must not be negative, not -1"),
    list(call = quote(kavri(good, gamma = "1")),
         message = "gamma must be a single finite number"),
    list(call = quote(kavri(good, bonferroni = NA)),
         message = "bonferroni must be TRUE, FALSE or \"graph\""),
    list(call = quote(kavri(good, progress = "yes")),
         message = "progress must be TRUE or FALSE"),
    list(call = quote(kavri(good, backward = NA)),
         message = "backward must be TRUE or FALSE"),
    list(call = quote(kavri(good, threads = 0)),
         message = "threads must be a whole number from 1 to 1024"),
    list(call = quote(kavri(good, threads = 1.5)),
         message = "threads must be a whole number from 1 to 1024"),
    list(call = quote(kavri(good, gram = "gpu")),
         message = "gram must be \"auto\", \"native\" or \"blas\""),
    list(call = quote(kavri(good, criterion = "aic")),
         message = "criterion must be one of 'bic', 'pvalue', not 'aic'"),
    list(call = quote(kavri(good, rule = "xor")),
         message = "rule must be one of 'or', 'and', not 'xor'")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
                 info = deparse(case$call))
  }
})

test_that("errors are conditions classed by what is wrong, naming the setting at fault", {
  set.seed(23)
  good <- matrix(rnorm(30 * 3), 30, dimnames = list(NULL, c("a", "b", "c")))
  fit <- kavri(good)
  cases <- list(
    list(call = quote(kavri(good[1:2, ])), class = "kavri_data_error"),
    list(call = quote(kavri(`[<-`(good, 4, 2, NA))), class = "kavri_data_error"),
    list(call = quote(kavri(data.frame(a = letters[1:30], b = good[, 2], c = good[, 3]))),
         class = "kavri_data_error"),
    list(call = quote(kavri(good, gamma = -0.5)), class = "kavri_settings_error",
         setting = "gamma"),
    list(call = quote(kavri(good, threads = 0)), class = "kavri_settings_error",
         setting = "threads"),
    list(call = quote(kavri(good, memory = "lots")), class = "kavri_settings_error",
         setting = "memory"),
    list(call = quote(kavri(good, memory = 10)), class = "kavri_memory_error"),
    list(call = quote(edge_list(good)), class = "kavri_settings_error", setting = "x"),
    list(call = quote(kavri:::match_groups(1:2, fit$names)),
         class = "kavri_settings_error", setting = "groups")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case$call), error = function(e) e)
    label <- deparse(case$call)
    expect_s3_class(condition, c(case$class, "kavri_error"), exact = FALSE)
    expect_s3_class(condition, "kavri_error")
    if (!is.null(case$setting)) expect_identical(condition$setting, case$setting, label = label)
    expect_null(conditionCall(condition))
  }
})

test_that("settings of the criterion not in use draw a warning and have no effect", {
  set.seed(22)
  x <- matrix(rnorm(30 * 3), 30)
  expect_warning(fit <- kavri(x, alpha = 0.5), 'alpha has no effect with criterion = "bic"',
                 fixed = TRUE, class = "kavri_unused_setting_warning")
  expect_identical(fit$edges, kavri(x)$edges)
  expect_warning(kavri(x, criterion = "pvalue", gamma = 0, penalty = 100),
                 'gamma and penalty have no effect with criterion = "pvalue"', fixed = TRUE,
                 class = "kavri_unused_setting_warning")
  expect_silent(kavri(x, criterion = "pvalue", alpha = 0.01, bonferroni = FALSE))
  expect_silent(kavri(x, gamma = 0.5, tol = 1))
})

test_that("methods refuse what is not a fitted network, and groups of the wrong size", {
  expect_error(edge_list(data.frame(from = "a", to = "b")),
               "x must be a network from kavri(), not data.frame", fixed = TRUE)
  fit <- kavri(sp500$returns[, 1:10])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, groups = unname(sp500$sector[1:9]), engine = "base"),
               "groups must have one entry per variable (10), not 9", fixed = TRUE)
  expect_error(plot(fit, groups = c(MMM = "x"), engine = "base"),
               "groups has no entry for 'ACE', 'ABT', 'ANF', 'ADBE', 'AMD' and 4 more",
               fixed = TRUE)
})

test_that("two dependent variables give their edge", {
  set.seed(23)
  a <- rnorm(50)
  x <- cbind(a = a, b = a + rnorm(50, sd = 0.1))
  for (criterion in c("bic", "pvalue")) {
    fit <- kavri(x, criterion = criterion)
    expect_equal(fit$edges[c("from", "to")], data.frame(from = "a", to = "b"),
                 info = criterion)
  }
  expect_equal(nrow(kavri(cbind(a = a, b = rnorm(50)))$edges), 0)
})

test_that("tiny data that vary are standardised like the same data at unit scale", {
  # Deviations of 1e-300 have squares below the smallest double: a plain sum
  # of squares would call these columns constant.
  set.seed(22)
  x <- matrix(rnorm(30 * 10), 30)
  x[, 2] <- x[, 1] + 0.3 * x[, 2]
  unit <- kavri(x)
  for (scale in c(1e-300, 1e-160, 1e-310)) {
    tiny <- kavri(x * scale)
    expect_identical(tiny$selected, unit$selected, info = scale)
    expect_equal(tiny$trace, unit$trace, tolerance = 1e-6, info = scale)
    # The standard deviations against R's sd() of the unscaled data.
    scales <- kavri:::standardised_data(x * scale, character(10), 1, FALSE)$scales
    expect_equal(scales / scale, apply(x, 2, sd), tolerance = 1e-6, info = scale)
  }
})

test_that("invalid covariates and sparse data end in kavri's classes on kavri() and kavri_stability()", {
  set.seed(24)
  n <- 40
  good <- matrix(rnorm(n * 3), n, dimnames = list(NULL, c("a", "b", "c")))
  dose <- rnorm(n)
  listed <- data.frame(dose = dose)
  listed$notes <- I(as.list(seq_len(n)))
  sparse <- function(x) Matrix::Matrix(x, sparse = TRUE)
  huge_column <- good
  huge_column[, "b"] <- 1e160 * good[, "b"]
  zero_columns <- good
  zero_columns[, c("a", "c")] <- 0
  cases <- list(
    list(adjust = listed, class = "kavri_settings_error",
         message = "adjust must have columns of numbers, logical values, factors or character strings, not list (column 'notes')"),
    list(adjust = data.frame(dose = dose, z = complex(real = dose)), class = "kavri_settings_error",
         message = "not complex (column 'z')"),
    list(adjust = data.frame(dose = dose, batch = factor(rep("a", n))), class = "kavri_data_error",
         message = "adjust has column 'batch' of a single value (levels absent from the data dropped), aliased with the intercept: drop it"),
    list(adjust = data.frame(site = "x", treated = TRUE, dose = dose), class = "kavri_data_error",
         message = "adjust has columns 'site', 'treated' of a single value"),
    list(adjust = data.frame(dose = dose, batch = factor(rep("a", n), levels = c("a", "b"))),
         class = "kavri_data_error", message = "adjust has column 'batch' of a single value"),
    list(adjust = rep(1, n), class = "kavri_data_error",
         message = "adjust has column 'adjust1' aliased with the other covariates and the intercept: drop it"),
    list(adjust = data.frame(dose = dose, level = 2, offset = -1), class = "kavri_data_error",
         message = "adjust has columns 'level', 'offset' aliased with the other covariates and the intercept: drop them"),
    list(adjust = matrix(numeric(), n - 1, 0), class = "kavri_data_error",
         message = "adjust must have one row per observation of x: it has 39 rows, x has 40"),
    list(x = sparse(good * 1e155), class = "kavri_data_error",
         message = "x has values too large to standardise in columns 'a', 'b', 'c'"),
    list(x = sparse(huge_column), class = "kavri_data_error",
         message = "x has values too large to standardise in column 'b'"),
    list(x = sparse(zero_columns), class = "kavri_data_error",
         message = "x has constant columns 'a', 'c'"),
    list(x = sparse(good * 1e-200), class = "kavri_data_error",
         message = "x has values too small to standardise as sparse data in columns 'a', 'b', 'c': their squares underflow")
  )
  for (case in cases) {
    x <- if (is.null(case$x)) good else case$x
    label <- case$message
    expect_error(kavri(x, adjust = case$adjust, progress = FALSE),
                 case$message, fixed = TRUE, class = case$class, info = label)
    expect_error(kavri_stability(x, B = 2, base = "kavri", adjust = case$adjust,
                                 progress = FALSE),
                 case$message, fixed = TRUE, class = case$class, info = label)
  }
})

test_that("every route calls the same columns constant; the sparse route refuses flatter ones, saying why", {
  # Columns of mean 5 with noise of a relative size below (1e-15) or above
  # (1e-12 and more) the rule's 64 epsilon = 1.4e-14; the sparse route's
  # centring leaves no digits below about 1e-7 of the root mean square.
  set.seed(25)
  n <- 60
  z <- rnorm(n)
  flat <- "of too little spread for sparse data"
  tiny <- "values too small to standardise as sparse data"
  cases <- list(
    list(name = "exact constant", v = rep(5, n), constant = TRUE),
    list(name = "noise 1e-15", v = 5 * (1 + 1e-15 * z), constant = TRUE),
    list(name = "noise 1e-12", v = 5 * (1 + 1e-12 * z), constant = FALSE, sparse = flat),
    list(name = "noise 1e-9", v = 5 * (1 + 1e-9 * z), constant = FALSE, sparse = flat),
    list(name = "noise 1e-5", v = 5 * (1 + 1e-5 * z), constant = FALSE),
    list(name = "all zero", v = numeric(n), constant = TRUE),
    list(name = "constant 5e-200", v = rep(5e-200, n), constant = TRUE),
    list(name = "scaled 1e-200", v = 1e-200 * z, constant = FALSE, sparse = tiny),
    list(name = "scaled 1e150", v = 1e150 * z, constant = FALSE)
  )
  # The rule against R's sd() of the column brought to unit scale.
  for (case in cases) {
    unit <- if (max(abs(case$v)) > 0) case$v / max(abs(case$v)) else case$v
    expect_identical(stats::sd(unit) <= 64 * .Machine$double.eps * abs(mean(unit)),
                     case$constant, info = case$name)
  }
  others <- matrix(rnorm(n * 3), n, dimnames = list(NULL, c("a", "b", "c")))
  covariate <- rnorm(n)
  outcome <- function(call) {
    tryCatch({
      force(call)
      "fit"
    }, kavri_data_error = function(e) conditionMessage(e))
  }
  for (case in cases) {
    x <- cbind(others, v = case$v)
    with_missing <- x
    with_missing[7, "a"] <- NA
    routes <- list(
      data = outcome(kavri(x, progress = FALSE)),
      covariates = outcome(kavri(x, adjust = covariate, progress = FALSE)),
      kendall = outcome(kavri(x, transform = "kendall", progress = FALSE)),
      pairwise = outcome(kavri(with_missing, na = "pairwise", progress = FALSE)),
      sparse = outcome(kavri(Matrix::Matrix(x, sparse = TRUE), progress = FALSE))
    )
    expected <- if (case$constant) "x has a constant column 'v'" else "fit"
    for (route in names(routes)) {
      wanted <- if (route == "sparse" && !is.null(case$sparse)) case$sparse else expected
      expect_true(grepl(wanted, routes[[route]], fixed = TRUE),
                  label = paste(case$name, "on the", route, "route:", routes[[route]]))
    }
  }
})

# Covariates (`adjust`): every variable is regressed on the covariates, with
# an intercept, before the network is learned, so that the selections, the
# coefficients and the edge weights are partial on the covariates too. The
# residual sums of squares of k covariate columns keep n - 1 - k degrees of
# freedom: the criteria count n - k observations, handed to the engine as
# its observation count, and the residuals are scaled to the sum of squares
# n - k - 1 of that count.
#
# `adjust` is data, not a setting: its rows are the observations of x, so it
# is checked against x where the data are (engine_input()), and it reaches
# the workers of a future plan as the residuals or their Gram matrix. Only
# a value of the wrong kind is a settings error; values that do not fit the
# data (rows, missing values, aliased columns) are data errors.

# The covariates of `adjust` for data of n rows: NULL for none (NULL, or no
# columns), else list(columns, basis, k): the n x k double matrix of the
# covariates (data frames expanded by model.matrix(), factors into
# contrasts), an orthonormal basis of their centred columns (which the
# intercept's residuals are regressed on), and k. Aliased covariates (a
# combination of the others and the intercept, such as a constant) are
# refused: dropping them would leave another model than the one asked for.
covariate_matrix <- function(adjust, n) {
  if (is.null(adjust)) return(NULL)
  check_covariate_kind(adjust)
  if (NROW(adjust) != n) {
    data_error("adjust must have one row per observation of x: it has ",
               NROW(adjust), " rows, x has ", n)
  }
  columns <- expanded_covariates(adjust)
  k <- ncol(columns)
  if (k == 0) return(NULL)
  names <- colnames(columns)
  unusable <- colSums(!is.finite(columns)) > 0
  if (any(unusable)) {
    data_error("adjust has missing or infinite values in ",
               columns_named(unusable, names))
  }
  if (n - k < 3) {
    data_error("adjust has ", k, " columns, too many for ", n,
               " observations: the criteria need n - k of at least 3")
  }
  decomposition <- qr(sweep(columns, 2, colMeans(columns)))
  if (decomposition$rank < k) {
    # The pivoting puts the columns it could not add to the rank last.
    aliased <- seq_len(k) %in%
      decomposition$pivot[seq_len(k) > decomposition$rank]
    data_error("adjust has ", columns_named(aliased, names), " aliased with ",
               "the other covariates and the intercept: drop ",
               if (sum(aliased) == 1) "it" else "them")
  }
  list(columns = columns, basis = qr.Q(decomposition), k = k)
}

# Column types that model.matrix() expands: numbers (a Date among them),
# logical values and character strings as levels, factors.
covariate_types <- c("double", "integer", "logical", "character")

# adjust must be a numeric or logical vector or matrix, or a data frame of
# columns model.matrix() expands; anything else is a settings error.
check_covariate_kind <- function(adjust) {
  if (is.data.frame(adjust)) {
    types <- vapply(adjust, typeof, character(1))
    unusable <- !types %in% covariate_types
    if (any(unusable)) {
      settings_error("adjust", "adjust must have columns of numbers, ",
                     "logical values, factors or character strings, not ",
                     paste(unique(types[unusable]), collapse = ", "), " (",
                     columns_named(unusable, names(adjust)), ")")
    }
    return(invisible())
  }
  if (!(is.numeric(adjust) || is.logical(adjust)) ||
      !(is.null(dim(adjust)) || is.matrix(adjust))) {
    what <- if (is.matrix(adjust)) paste("a", typeof(adjust), "matrix") else class(adjust)[1]
    settings_error("adjust", "adjust must be NULL, a numeric matrix or vector ",
                   "or a data frame, not ", what)
  }
}

# adjust as a double matrix with column names: a numeric or logical vector
# or matrix as it is, a data frame through model.matrix() without its
# intercept.
expanded_covariates <- function(adjust) {
  if (is.data.frame(adjust)) return(expanded_frame(adjust))
  columns <- as.matrix(adjust)
  storage.mode(columns) <- "double"
  if (is.null(colnames(columns)) && ncol(columns) > 0) {
    colnames(columns) <- paste0("adjust", seq_len(ncol(columns)))
  }
  columns
}

# The design matrix of the data frame adjust as lm() builds it, without the
# intercept: levels unused in the data dropped, characters and logical
# values taken as levels. A column of such levels with a single value has
# no contrasts and would be aliased with the intercept: an error naming it.
expanded_frame <- function(adjust) {
  missing <- vapply(adjust, anyNA, logical(1))
  if (any(missing)) {
    data_error("adjust has missing values in ",
               columns_named(missing, names(adjust)))
  }
  if (ncol(adjust) == 0) return(matrix(0, nrow(adjust), 0))
  adjust <- droplevels(adjust)
  single <- vapply(adjust, function(v) {
    (is.factor(v) || is.character(v) || is.logical(v)) &&
      length(unique(v)) < 2
  }, logical(1))
  if (any(single)) {
    data_error("adjust has ", columns_named(single, names(adjust)),
               " of a single value (levels absent from the data dropped), ",
               "aliased with the intercept: drop ",
               if (sum(single) == 1) "it" else "them")
  }
  design <- stats::model.matrix(~ ., data = adjust)
  design[, -1, drop = FALSE]
}

# The engine's input for dense data (transformed or not) with covariates:
# the residuals of every column on the covariates and the intercept, scaled
# to the sum of squares n - k - 1, given to the engine as standardised data
# with the count n - k; `scales` are the residuals' standard deviations on
# those degrees of freedom, which put the coefficients on the data's scale.
# Constant columns are refused by the rule of every route
# (is_constant_spread()), and so are columns the covariates explain exactly.
adjusted_data_input <- function(x, covariates, names, record) {
  x <- double_matrix(x)
  n <- nrow(x)
  # Each column divided by its largest magnitude: the residuals scale with
  # it, and no square of tiny or huge values underflows or overflows.
  magnitudes <- vapply(seq_len(ncol(x)), function(j) max(abs(x[, j])),
                       numeric(1))
  magnitudes[magnitudes == 0] <- 1
  x <- x / rep(magnitudes, each = n)
  means <- colMeans(x)
  centred <- sweep(x, 2, means)
  centred_squares <- colSums(centred^2)
  constant <- is_constant_spread(sqrt(centred_squares / (n - 1)), means)
  if (any(constant)) {
    data_error("x has ", columns_named(constant, names, "constant"))
  }
  residuals <- centred - covariates$basis %*% crossprod(covariates$basis, x)
  squares <- colSums(residuals^2)
  # The residuals come from the centred values, so that their rounding is a
  # share of the centred sum of squares, whatever the mean.
  check_unexplained(squares, centred_squares, names)
  observations <- criteria_observations(n, covariates$k)
  deviations <- sqrt(squares / (observations - 1))
  record$observations <- observations
  list(data = residuals / rep(deviations, each = n),
       observations = observations, scales = magnitudes * deviations,
       record = record)
}

# Columns whose residual sum of squares on the covariates, `squares`, is
# at most 64 epsilon of `rounded`, the sum of squares whose rounding the
# residuals carry, are an error naming them: the residuals of an exact fit
# are that rounding, and nothing is left of the column to learn from.
check_unexplained <- function(squares, rounded, names) {
  explained <- !(squares > 64 * .Machine$double.eps * rounded)
  if (any(explained)) {
    data_error("x has ", columns_named(explained, names), " explained ",
               "exactly by the covariates in `adjust`")
  }
}

# x with the covariates' columns beside it, for a correlation matrix of both.
with_covariates <- function(x, covariates) {
  if (is.null(covariates)) return(x)
  cbind(double_matrix(x), covariates$columns)
}

# The partial correlations of the first p variables of the correlation
# matrix r given the others (the covariates), the Schur complement rescaled
# to a unit diagonal; r itself when it holds no covariates.
partial_correlation <- function(r, p) {
  if (nrow(r) == p) return(r)
  v <- seq_len(p)
  rest <- r[v, v] - r[v, -v, drop = FALSE] %*%
    solve(r[-v, -v, drop = FALSE], r[-v, v, drop = FALSE])
  scale <- 1 / sqrt(diag(rest))
  rest <- rest * outer(scale, scale)
  diag(rest) <- 1
  rest
}

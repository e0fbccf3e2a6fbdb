# Sparse data: a matrix of the Matrix package (a dgCMatrix, or any other
# class coerced to one). Densifying 50,000 x 2,000 cells costs 800 MB, so
# the engine is handed the Gram matrix of the standardised columns instead,
# computed from the sparse columns with the centring done algebraically:
#   S = X'X - n m m'   (the centred sums of squares and products, m the means)
#   G = S / (s s'),    s_j = sqrt(S_jj / (n - 1))
# which is z'z for the standardised columns z. S comes from the native
# product of the stored values (src/sparse_gram.cpp), threaded, at a cost
# near the products of stored values that meet in a row. The subtraction
# loses the digits that the means hold beyond the spread, so that this
# route refuses columns of a spread below about 1e-7 of their root mean
# square (flat_columns()).

is_sparse_data <- function(x) inherits(x, "Matrix")

# x as kavri() takes it: a Matrix as a dgCMatrix (double values, general
# storage, compressed columns), anything else as it is.
as_kavri_data <- function(x) {
  if (!is_sparse_data(x)) return(x)
  tryCatch(
    methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                "dMatrix"),
    error = function(e) {
      data_error("x must be a numeric matrix, data frame or Matrix of ",
                 "numbers, not ", class(x)[1], " (", conditionMessage(e), ")")
    })
}

# The column of every stored value of the dgCMatrix x.
stored_columns <- function(x) rep.int(seq_len(ncol(x)), diff(x@p))

# Missing cells (NA or NaN) per column of the dgCMatrix x.
sparse_missing_counts <- function(x) {
  tabulate(stored_columns(x)[is.na(x@x)], ncol(x))
}

# The engine's input for a dgCMatrix without missing values and without a
# transform: the Gram matrix of its standardised columns (of their residuals
# on the covariates when `covariates` is given, see R/adjust.R), with the
# columns' standard deviations for the coefficients on the data's scale;
# when `plan` is block mode on the sparse columns (input "sparse"), x itself
# with what the engine computes their Gram columns from
# (sparse_columns_input()). The centred products take the threads of `plan`
# and show its progress.
sparse_input <- function(x, names, covariates, record, plan) {
  n <- nrow(x)
  check_sparse_finite(x, names)
  if (plan$input == "sparse") {
    return(sparse_columns_input(x, names, covariates, record, plan))
  }
  centred <- centred_products(x, plan$threads, plan$progress)
  products <- centred$products
  raw_squares <- centred$squares
  flat_columns(x, diag(products), raw_squares, names)
  if (!is.null(covariates)) {
    explained <- as.matrix(Matrix::crossprod(x, covariates$basis))
    products <- products - tcrossprod(explained)
    flat_columns(x, diag(products), raw_squares, names, adjusted = TRUE)
  }
  observations <- criteria_observations(n, covariates$k %||% 0L)
  scales <- sqrt(diag(products) / (observations - 1))
  record$route <- "sparse"
  record$observations <- observations
  list(data = products / tcrossprod(scales), plan = plan,
       observations = observations, scales = scales, record = record)
}

# Block mode on the sparse columns: the engine is handed x and computes
# each Gram column it needs as (X'x_j - s s_j / n - E E[j, ]') / (d d_j)
# from the column sums s, the standard deviations d and, with covariates,
# E = X'B (B the orthonormal basis of the centred covariates), the entries
# of the whole matrix that sparse_input() builds. Only the diagonal is
# computed here, from the sums and raw sums of squares of the stored values
# (O(nnz)), for the checks of flat_columns() and the scales.
sparse_columns_input <- function(x, names, covariates, record, plan) {
  n <- nrow(x)
  moments <- .Call(`_kavri_sparse_moments_cpp`, x@i, x@p, x@x, n)
  squares <- moments$squares - moments$sums * moments$sums / n
  flat_columns(x, squares, moments$squares, names)
  explained <- NULL
  if (!is.null(covariates)) {
    explained <- unname(as.matrix(Matrix::crossprod(x, covariates$basis)))
    squares <- squares - rowSums(explained^2)
    flat_columns(x, squares, moments$squares, names, adjusted = TRUE)
  }
  observations <- criteria_observations(n, covariates$k %||% 0L)
  scales <- sqrt(squares / (observations - 1))
  record$route <- "sparse"
  record$observations <- observations
  list(data = x, plan = plan, observations = observations, scales = scales,
       sparse = list(sums = moments$sums, scales = scales,
                     explained = explained),
       record = record)
}

# The stored values of x, a sparse Matrix (0 for dense data): what the
# planner sizes block mode's copy of x by rows from.
stored_values <- function(x) {
  if (is_sparse_data(x)) length(x@x) else 0
}

# The dimensions of x; of a sparse Matrix from its slot: on a worker that
# received it, the first dim() of it can come before the Matrix package's
# methods are in place, and give NULL.
data_dim <- function(x) {
  if (is_sparse_data(x)) x@Dim else dim(x)
}

# Infinite stored values of the dgCMatrix x are an error naming their
# columns; missing ones are not (engine_input() handles them).
check_sparse_finite <- function(x, names) {
  infinite <- is.infinite(x@x)
  if (!any(infinite)) return(invisible())
  infinite <- tabulate(stored_columns(x)[infinite], ncol(x)) > 0
  data_error("x has infinite values in ", columns_named(infinite, names))
}

# list(products, squares) of the dgCMatrix x: the p x p matrix of centred
# sums of squares and products X'X - n m m', exactly symmetric, and the raw
# sums of squares diag(X'X), computed on `threads` threads from the slots
# of x in place.
centred_products <- function(x, threads, progress) {
  .Call(`_kavri_sparse_gram_cpp`, x@i, x@p, x@x, nrow(x), as.integer(threads),
        isTRUE(progress))
}

# The share of a column's raw sum of squares r_j = x_j'x_j below which its
# centred sum of squares S_jj = r_j - n m_j^2 is rounding. Both terms are
# about r_j and each is rounded to a few epsilon of it, and the column's
# centred products with the others lose as many digits, so that below this
# line S_jj and the column's correlations are noise. In terms of the
# constant-column rule (is_constant_spread()) this is a standard deviation
# of about 1e-7 of the root mean square, seven digits above the line of the
# routes that centre the values themselves: columns between the two lines
# vary, and are refused here as too flat for this route, not as constant.
sparse_flat_share <- 64 * .Machine$double.eps

# The columns of the dgCMatrix x that this route cannot standardise are an
# error naming them, from the centred sums of squares `squares` and the raw
# sums of squares `raw_squares`: values whose squares overflow, and columns
# whose centred sum of squares is at most sparse_flat_share of their raw
# one; with `adjusted`, `squares` are the residual sums of squares on the
# covariates, checked by check_unexplained() against the raw sums of
# squares, whose rounding the centred products carry.
flat_columns <- function(x, squares, raw_squares, names, adjusted = FALSE) {
  overflow <- !is.finite(raw_squares) | is.na(squares)
  if (any(overflow)) {
    data_error("x has values too large to standardise in ",
               columns_named(overflow, names))
  }
  if (adjusted) return(check_unexplained(squares, raw_squares, names))
  flat <- !(squares > sparse_flat_share * raw_squares)
  if (any(flat)) stop_flat_columns(x, flat, raw_squares, names)
}

# The error for the columns `flat` of the dgCMatrix x, told apart by their
# stored values (read only here, on the way to the error): constant ones
# (by the rule of every route), then those whose squares underflow (the
# whole raw sum of squares where a centred sum of squares of their size
# would be subnormal), then those too flat for this route.
stop_flat_columns <- function(x, flat, raw_squares, names) {
  constant <- flat
  constant[flat] <- vapply(which(flat), function(j) {
    values <- x@x[seq.int(x@p[[j]] + 1L, length.out = x@p[[j + 1L]] - x@p[[j]])]
    spread <- spread_of(values, zeros = nrow(x) - length(values))
    is_constant_spread(spread[["sd"]], spread[["mean"]])
  }, logical(1))
  if (any(constant)) {
    data_error("x has ", columns_named(constant, names, "constant"))
  }
  tiny <- flat & raw_squares < .Machine$double.xmin / sparse_flat_share
  if (any(tiny)) {
    data_error("x has values too small to standardise as sparse data in ",
               columns_named(tiny, names), ": their squares underflow; ",
               "scale x up, or give it as a dense matrix")
  }
  data_error("x has ", columns_named(flat, names), " of too little spread ",
             "for sparse data: a standard deviation below about 1e-7 of the ",
             "root mean square is lost in the centring X'X - n m m'; give x ",
             "as a dense matrix")
}

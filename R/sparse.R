# Sparse data: a matrix of the Matrix package (a dgCMatrix, or any other
# class coerced to one). Densifying 50,000 x 2,000 cells costs 800 MB, so
# the engine is handed the Gram matrix of the standardised columns instead,
# computed from the sparse columns with the centring done algebraically:
#   S = X'X - n m m'   (the centred sums of squares and products, m the means)
#   G = S / (s s'),    s_j = sqrt(S_jj / (n - 1))
# which is z'z for the standardised columns z. S comes from the native
# product of the stored values (src/sparse_gram.cpp), threaded, at a cost
# near the products of stored values that meet in a row. The subtraction
# loses the digits that the means hold beyond the spread: a column whose
# spread is below about 1e-7 of its root mean square counts as constant
# here.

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
# columns' standard deviations for the coefficients on the data's scale.
# The centred products take the threads of `plan` and show its progress.
sparse_input <- function(x, names, covariates, record, plan) {
  n <- nrow(x)
  check_sparse_finite(x, names)
  centred <- centred_products(x, plan$threads, plan$progress)
  products <- centred$products
  raw_squares <- centred$squares
  flat_columns(diag(products), raw_squares, names)
  if (!is.null(covariates)) {
    explained <- as.matrix(Matrix::crossprod(x, covariates$basis))
    products <- products - tcrossprod(explained)
    flat_columns(diag(products), raw_squares, names, adjusted = TRUE)
  }
  observations <- criteria_observations(n, covariates$k %||% 0L)
  scales <- sqrt(diag(products) / (observations - 1))
  record$route <- "sparse"
  record$observations <- observations
  list(data = products / tcrossprod(scales), plan = plan,
       observations = observations, scales = scales, record = record)
}

# Infinite stored values of the dgCMatrix x are an error naming their
# columns (missing ones are handled before, see engine_input()).
check_sparse_finite <- function(x, names) {
  if (all(is.finite(x@x))) return(invisible())
  infinite <- tabulate(stored_columns(x)[is.infinite(x@x)], ncol(x)) > 0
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

# Columns whose centred sum of squares (or residual one, `adjusted`) is at
# most 64 epsilon of their raw sum of squares, the rounding left of a
# column without spread, are an error naming them.
flat_columns <- function(squares, raw_squares, names, adjusted = FALSE) {
  flat <- !(squares > 64 * .Machine$double.eps * raw_squares)
  if (!any(flat)) return(invisible())
  if (adjusted) {
    data_error("x has ", columns_named(flat, names), " explained exactly ",
               "by the covariates in `adjust`")
  }
  data_error("x has a constant ", columns_named(flat, names))
}

# What the engine runs on: the data (transformed or not), or the Gram matrix
# of a correlation matrix (a rank correlation, or correlations over the
# pairwise complete observations of data with missing values).
#
# The engine learns from the Gram matrix z'z of standardised data alone,
# except for the number of observations n that its criteria count. A p x p
# correlation matrix R is handed to it as the Gram matrix (n - 1) R, the one
# of standardised data of n rows with those correlations, together with the
# n the criteria count; the engine reads it in place.

transform_choices <- c("none", "normal_scores", "row_scaled_scores", "kendall")
na_choices <- c("fail", "pairwise")

# The engine's input for kavri(): list(data, standardise, observations,
# copy, record) where `data` is handed to the engine, `standardise`
# tells what it is (TRUE: data the engine standardises; "gram": a Gram
# matrix), `observations` is the n of the criteria of a Gram matrix (NULL
# for data), and `copy` whether the engine makes a standardised copy (for
# the memory budget); `record` holds what the fit's settings record of the
# route. Data, or a correlation matrix, too large for the engine are refused
# before any work.
engine_input <- function(x, transform, na, names, threads, progress) {
  n <- nrow(x)
  p <- ncol(x)
  missing <- if (transform == "none" && na == "fail") {
    NULL  # the engine reports missing values as it standardises
  } else {
    missing_counts(x)
  }
  any_missing <- !is.null(missing) && any(missing > 0)
  if (any_missing && na == "fail") stop_missing_values(missing, names, n)
  # Ranks would take infinite values in their stride; they are refused all
  # the same, as the engine refuses them in untransformed data.
  if (!is.null(missing)) check_finite(x, names)
  record <- list(transform = transform, na = na,
                 missing = if (is.null(missing)) 0 else sum(missing),
                 route = "data", observations = n, projected = NA)
  if (!any_missing && transform != "kendall") {
    check_engine_size(n, p)
    return(list(data = transformed(x, transform), standardise = TRUE,
                observations = NULL, copy = TRUE, record = record))
  }
  # The correlation route: rank correlations, or data with missing values.
  check_engine_size(p, p)
  check_columns_for_correlation(x, names, missing)
  correlation <- if (transform == "kendall") {
    kendall_correlation(x, threads, progress)
  } else {
    pairwise_correlation(double_matrix(transformed(x, transform)))
  }
  observations <- if (any_missing) {
    effective_observations(x, missing)
  } else {
    n
  }
  definite <- positive_definite(correlation)
  record$route <- "correlation"
  record$observations <- observations
  record$projected <- definite$projected
  list(data = correlation_gram(definite$r, observations), standardise = "gram",
       observations = observations, copy = FALSE, record = record)
}

# ---- Missing values ---------------------------------------------------------

# Missing cells (NA or NaN) per column.
missing_counts <- function(x) {
  if (is.data.frame(x)) {
    return(vapply(x, function(column) sum(is.na(column)), numeric(1),
                  USE.NAMES = FALSE))
  }
  if (!anyNA(x)) return(numeric(ncol(x)))
  colSums(is.na(x))
}

# The data error for missing values: the columns with their counts of
# missing cells, and the option that handles them.
stop_missing_values <- function(missing, names, n) {
  flagged <- which(missing > 0)
  label <- if (length(flagged) == 1) "column " else "columns "
  shown <- utils::head(flagged, 5)
  listed <- paste0("'", names[shown], "' (", missing[shown], ")",
                   collapse = ", ")
  hidden <- length(flagged) - length(shown)
  if (hidden > 0) listed <- paste0(listed, " and ", hidden, " more")
  data_error(sprintf(paste0(
    "x has missing values in %s%s: %s of %s cells in all; na = \"pairwise\" ",
    "learns the network from correlations over the pairwise complete ",
    "observations"), label, listed, format(sum(missing), big.mark = ","),
    format(n * length(missing), big.mark = ",")))
}

# The n the criteria count when values are missing: the mean, over the pairs
# of variables, of the observations where both are present (exact for
# missing cells spread evenly; at 5% missing about 0.90 n).
effective_observations <- function(x, missing) {
  n <- nrow(x)
  p <- length(missing)
  observed <- n - missing
  # Sum over pairs j != k of the rows where both are observed, from the
  # squared row counts: sum_t c_t^2 = sum_j observed_j + 2 sum_{j<k} both_jk.
  per_row <- if (is.data.frame(x)) {
    Reduce(`+`, lapply(x, function(column) !is.na(column)))
  } else {
    rowSums(!is.na(x))
  }
  pair_total <- (sum(as.numeric(per_row)^2) - sum(observed)) / 2
  as.integer(max(3, floor(pair_total / (p * (p - 1) / 2))))
}

check_finite <- function(x, names) {
  infinite <- if (is.data.frame(x)) {
    vapply(x, function(v) any(is.infinite(v)), logical(1))
  } else {
    colSums(is.infinite(x)) > 0
  }
  if (any(infinite)) {
    data_error("x has infinite values in ", columns_named(infinite, names))
  }
}

# Every column needs three observed values with some spread.
check_columns_for_correlation <- function(x, names, missing) {
  columns <- if (is.data.frame(x)) x else lapply(seq_len(ncol(x)), function(j) x[, j])
  few <- nrow(x) - missing < 3
  if (any(few)) {
    data_error("x has fewer than 3 observed values in ",
               columns_named(few, names))
  }
  constant <- vapply(columns, function(v) {
    v <- v[!is.na(v)]
    spread <- max(v) - min(v)
    !(spread > 64 * .Machine$double.eps * max(abs(v)))
  }, logical(1))
  if (any(constant)) data_error("x has ", columns_named(constant, names, "constant"))
}

# ---- Transforms and correlations ----------------------------------------------

# The normal scores of every column (the nonparanormal transform of Liu,
# Lafferty and Wasserman, 2009, without truncation): qnorm(rank / (m + 1))
# with ties given their average rank, m the column's observed values;
# missing values stay missing.
normal_scores <- function(x) {
  scores <- function(v) {
    v <- as.double(v)
    observed <- sum(!is.na(v))
    stats::qnorm(rank(v, na.last = "keep", ties.method = "average") /
                   (observed + 1))
  }
  n <- nrow(x)
  out <- matrix(0, n, ncol(x), dimnames = list(NULL, colnames(x)))
  for (j in seq_len(ncol(x))) {
    out[, j] <- scores(if (is.data.frame(x)) x[[j]] else x[, j])
  }
  out
}

transformed <- function(x, transform) {
  switch(transform,
         normal_scores = normal_scores(x),
         row_scaled_scores = row_scaled_scores(x),
         x)
}

# The normal scores with every row divided by the root mean square of its
# observed scores. A multivariate t (or any scale mixture of normals) draws
# each observation's variables with one common random scale; the scores of
# an observation of large scale are all large, and the division takes that
# common scale out. Gaussian data lose next to nothing when p is large (a
# row's mean square of p scores is 1 within about sqrt(2 / p)); with few
# variables the division biases the partial correlations (towards a
# spatial-sign scatter), so "kendall" is the choice there.
row_scaled_scores <- function(x) {
  scores <- normal_scores(x)
  scale <- sqrt(rowMeans(scores^2, na.rm = TRUE))
  scale[!(scale > 0)] <- 1  # a row at the median of every column
  scores / scale
}

double_matrix <- function(x) {
  if (is.data.frame(x)) {
    return(matrix(as.double(unlist(x, use.names = FALSE)), nrow(x)))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# Pearson correlations over the pairwise complete observations of the
# double matrix x, from cross-products of the centred values (missing ones
# set to 0) and of the indicators of the observed ones. Pairs with fewer than
# three common observations, or no spread on them, get 0.
pairwise_correlation <- function(x) {
  observed <- !is.na(x)
  means <- colSums(x, na.rm = TRUE) / colSums(observed)
  centred <- sweep(x, 2, means)
  centred[!observed] <- 0
  mask <- observed + 0
  counts <- crossprod(mask)
  products <- crossprod(centred)
  sums <- crossprod(centred, mask)        # [j, k]: sum of x_j where k observed
  squares <- crossprod(centred^2, mask)   # [j, k]: sum of x_j^2 likewise
  covariance <- products - sums * t(sums) / counts
  variance <- squares - sums^2 / counts   # [j, k]: of x_j where k observed
  r <- covariance / sqrt(variance * t(variance))
  r[!is.finite(r) | counts < 3] <- 0
  r <- pmin(pmax(r, -1), 1)
  diag(r) <- 1
  r
}

# Greiner's sine transform of Kendall's tau, sin(pi / 2 tau): for elliptical
# data (a multivariate t, among others) and their monotone transforms it
# estimates the correlation of the underlying Gaussian-like scatter.
kendall_correlation <- function(x, threads, progress) {
  tau <- .Call(`_kavri_kendall_cpp`, x, as.integer(threads), progress)
  r <- sin(pi / 2 * tau)
  r[is.na(r)] <- 0
  diag(r) <- 1
  r
}

# Smallest eigenvalue kept when a correlation matrix is made positive
# definite.
eigenvalue_floor <- 1e-4

# The correlation matrix r, or its projection when r is not positive
# definite (a rank correlation matrix, or pairwise correlations, may not be)
# or its Cholesky factor has a pivot below eigenvalue_floor: the eigenvalues
# raised to eigenvalue_floor and the result rescaled to a unit diagonal. The
# floor keeps every refit of the selection well posed (no residual sum of
# squares below about 1e-4 (n - 1), so no exact fit on this route).
# Returns list(r, projected).
positive_definite <- function(r) {
  u <- tryCatch(chol(r), error = function(e) NULL)
  if (!is.null(u) && min(diag(u))^2 >= eigenvalue_floor) {
    return(list(r = r, projected = FALSE))
  }
  parts <- eigen(r, symmetric = TRUE)
  values <- pmax(parts$values, eigenvalue_floor)
  projected <- tcrossprod(parts$vectors * rep(sqrt(values), each = nrow(r)))
  scale <- 1 / sqrt(diag(projected))
  projected <- projected * outer(scale, scale)
  diag(projected) <- 1
  list(r = projected, projected = TRUE)
}

# The Gram matrix (n - 1) r of standardised data of n rows with correlations
# r, without names, as the engine reads it.
correlation_gram <- function(r, n) {
  gram <- (n - 1) * r
  dimnames(gram) <- NULL
  gram
}

# What the engine runs on: the data (transformed or not), or the Gram matrix
# of a correlation matrix (a rank correlation, or correlations over the
# pairwise complete observations of data with missing values).
#
# The engine learns from the Gram matrix z'z of standardised data alone,
# except for the number of observations n that its criteria count. A p x p
# correlation matrix R is handed to it as the Gram matrix (n - 1) R, the one
# of standardised data of n rows with those correlations, together with the
# n the criteria count; the engine reads it in place.

transform_choices <- c("none", "normal_scores", "row_scaled_scores", "kendall",
                       "log_counts")
na_choices <- c("fail", "pairwise")

# The engine's input for kavri(): list(data, plan, counts, record, scales,
# sparse) where `data` is handed to the engine and `plan` is the plan of its call
# (see R/plan.R), which `plan_for(route, stored)` makes (`stored`: the stored
# values of sparse data) once the route is known and
# before anything of the size of the Gram matrix is built; the plan carries
# the n its criteria count. `counts` are the rows per pair of variables on
# the pairwise route (NULL elsewhere); `record` holds what the fit's
# settings record of the route, and `scales` (when not NULL) the columns'
# standard deviations that the engine, not standardising, cannot report.
# The transform of the rows by their totals ("log_counts") comes first and
# keeps a sparse matrix sparse; the record keeps the transform as given.
# A sparse matrix (R/sparse.R) goes by its Gram matrix, or in block mode by
# its columns with what the engine reads of them in `sparse`; covariates in
# `adjust` (R/adjust.R) are regressed out on every route. Data, or a
# correlation matrix, too large for the engine are refused before any work.
engine_input <- function(x, transform, na, names, adjust, plan_for) {
  n <- nrow(x)
  p <- ncol(x)
  covariates <- covariate_matrix(adjust, n)
  given <- transform
  x <- row_transformed(x, transform, names)
  transform <- column_transform(transform)
  if (is_sparse_data(x)) {
    missing <- sparse_missing_counts(x)
    if (any(missing > 0) && na == "fail") stop_missing_values(missing, names, n)
    if (input_route(transform, any(missing > 0), covariates, sparse = TRUE) ==
        "sparse") {
      record <- route_record(given, na, missing, n, covariates)
      return(planned_input(sparse_input(x, names, covariates, record,
                                        plan_for("sparse", stored_values(x))),
                           n))
    }
    x <- as.matrix(x)  # ranks and pairwise correlations read every cell
  }
  missing <- if (transform == "none" && na == "fail" && is.null(covariates)) {
    NULL  # the engine reports missing values as it standardises
  } else {
    missing_counts(x)
  }
  any_missing <- !is.null(missing) && any(missing > 0)
  if (any_missing && na == "fail") stop_missing_values(missing, names, n)
  # Ranks would take infinite values in their stride; they are refused all
  # the same, as the engine refuses them in untransformed data.
  if (!is.null(missing)) check_finite(x, names)
  record <- route_record(given, na, missing, n, covariates)
  route <- input_route(transform, any_missing, covariates)
  if (route == "standardised") {
    check_engine_size(n, p)
    plan <- plan_for(route)
    return(planned_input(adjusted_data_input(transformed(x, transform),
                                             covariates, names, record), n,
                         plan))
  }
  if (route == "data") {
    check_engine_size(n, p)
    return(planned_input(list(data = transformed(x, transform),
                              record = record), n, plan_for(route)))
  }
  # The correlation route: rank correlations, or data with missing values.
  plan <- plan_for(route)
  check_columns_for_correlation(x, names, missing, any_missing)
  # The covariates, observed in every row, join the variables: the engine
  # learns from the partial correlations given them.
  combined <- with_covariates(double_matrix(transformed(x, transform)),
                              covariates)
  combined_counts <- if (any_missing) pair_counts(combined) else NULL
  counts <- combined_counts[seq_len(p), seq_len(p), drop = FALSE]
  if (any_missing) warn_of_pairs_never_together(counts, names)
  # Past the data route, a route other than Kendall's has missing values.
  correlation <- if (transform == "kendall") {
    kendall_correlation(combined, plan$threads, plan$progress)
  } else {
    pairwise_correlation(combined, combined_counts)
  }
  definite <- if (any_missing) {
    positive_definite_by_counts(correlation, diag(combined_counts))
  } else {
    positive_definite(correlation)
  }
  # Each count loses the degrees of freedom of the covariates.
  k <- covariates$k %||% 0L
  observations <- criteria_observations(n, k, counts)
  if (!is.null(counts)) counts <- pmax(counts - k, 0L)
  record$route <- "correlation"
  record$observations <- observations
  record$projected <- definite$projected
  planned_input(list(
    data = correlation_gram(partial_correlation(definite$r, p), observations),
    observations = observations, counts = counts, record = record), n, plan)
}

# The route of data with the given transform, missing values (handled
# pairwise) and covariates; sparse data (`sparse`) without a transform or
# missing values go by the sparse route. engine_input() and stability
# selection's subsamples both take it from here.
input_route <- function(transform, any_missing, covariates, sparse = FALSE) {
  if (sparse && transform == "none" && !any_missing) return("sparse")
  if (any_missing) return("pairwise")
  if (transform == "kendall") return("kendall")
  if (!is.null(covariates)) "standardised" else "data"
}

# An input built for a plan, with the plan's n of the criteria: the input's
# own (covariates or pairwise counts take some off), else the n rows.
planned_input <- function(input, n, plan = input$plan) {
  plan$observations <- input$observations %||% n
  input$observations <- NULL
  input$plan <- plan
  input
}

# What the fit's settings record of the route: the transform and na as
# given, the missing cells, the route and the n its criteria count (the
# routes that count otherwise set it), and the covariate columns.
route_record <- function(transform, na, missing, n, covariates) {
  list(transform = transform, na = na,
       missing = if (is.null(missing)) 0 else sum(missing),
       route = "data", observations = n - (covariates$k %||% 0L),
       projected = NA, covariates = covariates$k %||% 0L)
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

# The mean, over the pairs of variables, of the observations where both are
# present (at 5% missing cells about 0.90 n), from the counts per row alone,
# without the p x p counts: a summary of the n of subsamples with missing
# values for the settings' warnings.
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

# The fewest observed values a column with missing values may have on the
# pairwise route. Its correlations each rest on at most that many rows; with
# fewer than 10 a correlation of zero is within about 0.6 of any value
# found, so that the column carries next to no information while its
# correlations, all estimated from the same few rows, make the matrix
# inconsistent with the other columns'.
minimum_observed <- 10

# Every column needs three observed values, and minimum_observed of them
# when values are missing; its observed values must not be constant (the
# rule of is_constant_spread(), which the engine applies on the data route).
check_columns_for_correlation <- function(x, names, missing, any_missing) {
  least <- if (any_missing) minimum_observed else 3
  few <- nrow(x) - missing < least
  if (any(few)) {
    data_error("x has fewer than ", least, " observed values in ",
               columns_named(few, names),
               if (any_missing) ": too few for na = \"pairwise\"; drop it")
  }
  constant <- vapply(seq_len(ncol(x)), function(j) {
    v <- if (is.data.frame(x)) x[[j]] else x[, j]
    spread <- spread_of(v[!is.na(v)])
    is_constant_spread(spread[["sd"]], spread[["mean"]])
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

# ---- Counts -------------------------------------------------------------------

# The transforms that scale each row by its own values: the routes then see
# the data as untransformed ("none"), so that a sparse matrix stays sparse.
row_transforms <- "log_counts"

# The transform the routes apply to the columns after the row-wise one.
column_transform <- function(transform) {
  if (transform %in% row_transforms) "none" else transform
}

# x after the row-wise transform, or x itself for the others.
row_transformed <- function(x, transform, names) {
  if (transform == "log_counts") log_counts(x, names) else x
}

# Counts normalised for depth: every row (a cell) scaled to the median of
# the rows' totals, then log1p(). The median, not a fixed total such as
# 10,000, keeps log1p()'s offset of 1 in proportion to the counts: a total
# far above the rows' own (as on a few hundred selected genes) makes every
# count large, log1p() then all but separates zeros from the rest, and the
# zeros, commoner in shallow cells, bring back the depth the scaling took
# out (bench/results.md, "Counts"). On a sparse matrix only its stored
# values change (log1p(0) = 0), so it stays sparse with the same pattern;
# dense data become a double matrix. Missing values stay missing, a row's
# total being that of its observed values. Counts must be finite and
# non-negative and every row must hold some; values need not be whole
# numbers (counts corrected for ambient or background signal are not).
log_counts <- function(x, names) {
  rows <- rownames(x) %||% seq_len(nrow(x))
  if (is_sparse_data(x)) {
    check_sparse_finite(x, names)
    check_counts(tabulate(stored_columns(x)[which(x@x < 0)], ncol(x)) > 0,
                 names)
    totals <- Matrix::rowSums(x, na.rm = TRUE)
    check_row_totals(totals, rows)
    x@x <- log1p(x@x * (stats::median(totals) / totals)[x@i + 1L])
    return(x)
  }
  x <- double_matrix(x)
  check_finite(x, names)
  check_counts(colSums(x < 0, na.rm = TRUE) > 0, names)
  totals <- rowSums(x, na.rm = TRUE)
  check_row_totals(totals, rows)
  log1p(x * (stats::median(totals) / totals))
}

# Negative values are no counts: an error naming the columns that hold
# them (`negative`, one flag per column).
check_counts <- function(negative, names) {
  if (!any(negative)) return(invisible())
  data_error("x has negative values in ", columns_named(negative, names),
             ": transform = \"log_counts\" takes counts, which are never ",
             "negative")
}

# Rows whose counts total 0, or overflow, cannot be scaled to a common
# total: an error with their number and the first of them by `labels` (the
# row names, else numbers).
check_row_totals <- function(totals, labels) {
  huge <- is.infinite(totals)
  if (any(huge)) {
    data_error("x has counts too large to add up in ", rows_named(huge, labels))
  }
  empty <- !(totals > 0)
  if (!any(empty)) return(invisible())
  data_error("x has ", rows_named(empty, labels), " whose counts total 0: ",
             "transform = \"log_counts\" scales each row by its total; drop ",
             if (sum(empty) == 1) "it" else "them",
             ", as in x[rowSums(x) > 0, ]")
}

# "3 rows ('a', 'b', 'c')": the number of rows flagged and the first of
# them by `labels`.
rows_named <- function(flagged, labels) {
  count <- sum(flagged)
  paste0(format(count, big.mark = ","), if (count == 1) " row (" else " rows (",
         quoted_list(labels[flagged]), ")")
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
# set to 0) and of the indicators of the observed ones; `counts` are those
# observations per pair (pair_counts()). Pairs with fewer than three common
# observations, or no spread on them, get 0; the engine never reads a pair
# of fewer than three as a correlation (it counts its rows).
pairwise_correlation <- function(x, counts = pair_counts(x)) {
  observed <- !is.na(x)
  # Correlations do not depend on the columns' scales; each column is
  # brought to a largest value of 1 first, so that the sums of squares
  # below neither overflow (values near 1e155) nor underflow (near 1e-200).
  largest <- apply(abs(x), 2, max, na.rm = TRUE)
  largest[!(largest > 0 & is.finite(largest))] <- 1
  x <- x / rep(largest, each = nrow(x))
  means <- colSums(x, na.rm = TRUE) / colSums(observed)
  centred <- sweep(x, 2, means)
  centred[!observed] <- 0
  mask <- observed + 0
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

# The observations where both variables are present, for every pair: a
# p x p integer matrix (its diagonal the observed values of each column).
pair_counts <- function(x) {
  mask <- if (is.data.frame(x)) {
    vapply(x, function(column) as.double(!is.na(column)), numeric(nrow(x)))
  } else {
    (!is.na(x)) + 0
  }
  counts <- crossprod(matrix(mask, nrow(x)))
  storage.mode(counts) <- "integer"
  dimnames(counts) <- NULL
  counts
}

# Pairs of variables observed together in fewer than three rows have no
# correlation: the engine never puts the two into one model, so they get no
# edge. Named in a warning, as the network says nothing about them.
warn_of_pairs_never_together <- function(counts, names) {
  apart <- which(counts < 3 & upper.tri(counts), arr.ind = TRUE)
  if (nrow(apart) == 0) return(invisible())
  shown <- utils::head(seq_len(nrow(apart)), 5)
  listed <- paste0("'", names[apart[shown, 1]], "' and '",
                   names[apart[shown, 2]], "' (", counts[apart[shown, , drop = FALSE]],
                   ")", collapse = ", ")
  hidden <- nrow(apart) - length(shown)
  if (hidden > 0) listed <- paste0(listed, " and ", hidden, " more")
  kavri_warn("kavri_pairwise_warning", paste0(
    nrow(apart), if (nrow(apart) == 1) " pair of variables is" else
      " pairs of variables are",
    " observed together in fewer than 3 rows, so that nothing is known of ",
    "their correlation and they get no edge: ", listed))
}

# The n of the criteria's penalty and of the warnings on the pairwise route,
# and the scale of its Gram matrix: the median count of the pairs (each test
# counts the rows of its own model, see kavri()'s details). The median keeps
# a few sparse columns from moving the figure of all others.
typical_pair_count <- function(counts) {
  as.integer(max(3, stats::median(counts[upper.tri(counts)])))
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

# The pairwise correlations r made positive definite for the engine's
# refits without letting sparse columns disturb the others. A column
# observed in fewer than half the rows of the best observed one is sparse:
# its correlations all rest on a few rows and seldom agree with the others'
# (the matrix is then indefinite), and a projection of the whole matrix
# would spread that disagreement over every pair. The other columns are
# made positive definite as positive_definite() does; then each sparse
# column, the best observed first, joins the Cholesky factor, its
# correlations with the columns before it scaled down by one factor just as
# far as needed to leave it a pivot of at least eigenvalue_floor. The
# better observed correlations are kept, the worse observed ones shrink
# towards 0 (the pairs' counts then keep their tests honest).
# `observed`: each column's observed values. Returns list(r, projected).
positive_definite_by_counts <- function(r, observed) {
  sparse <- observed < max(observed) / 2
  if (!any(sparse)) return(positive_definite(r))
  order <- c(which(!sparse), which(sparse)[order(-observed[sparse])])
  kept <- sum(!sparse)
  core <- positive_definite(r[order[seq_len(kept)], order[seq_len(kept)],
                              drop = FALSE])
  u <- matrix(0, length(order), length(order))
  u[seq_len(kept), seq_len(kept)] <- chol(core$r)
  out <- r
  out[order[seq_len(kept)], order[seq_len(kept)]] <- core$r
  projected <- core$projected
  for (k in seq(kept + 1, length(order))) {
    before <- seq_len(k - 1)
    y <- backsolve(u, out[order[before], order[k]], k = k - 1,
                   transpose = TRUE)
    reach <- sum(y^2)
    if (reach > 1 - eigenvalue_floor) {
      shrink <- sqrt((1 - eigenvalue_floor) / reach)
      y <- y * shrink
      out[order[before], order[k]] <- out[order[before], order[k]] * shrink
      out[order[k], order[before]] <- out[order[before], order[k]]
      projected <- TRUE
    }
    u[before, k] <- y
    u[k, k] <- sqrt(1 - sum(y^2))
  }
  list(r = out, projected = projected)
}

# The Gram matrix (n - 1) r of standardised data of n rows with correlations
# r, without names, as the engine reads it.
correlation_gram <- function(r, n) {
  gram <- (n - 1) * r
  dimnames(gram) <- NULL
  gram
}

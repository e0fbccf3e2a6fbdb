# The one assertion kit of the package: checks of single settings, each an
# error of class kavri_settings_error naming the setting, and checks of the
# data.

check_number <- function(value, what, lower = -Inf) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value)) {
    settings_error(what, what, " must be a single finite number")
  }
  if (value < lower) {
    settings_error(what, what, " must not be negative, not ", value)
  }
}

# One of `choices` (the first when `value` is the whole vector of them, as a
# default argument is), else an error naming the setting.
check_choice <- function(value, choices, what) {
  if (!is.character(value) || length(value) < 1 || is.na(value[[1]])) {
    settings_error(what, what, " must be one of ", quoted_list(choices, Inf))
  }
  # The default, the whole vector of choices, picks the first.
  if (identical(value, choices)) return(choices[[1]])
  if (length(value) != 1 || !value %in% choices) {
    settings_error(what, what, " must be one of ",
                   quoted_list(choices, Inf), ", not ", quoted_list(value))
  }
  value
}

# A significance level, in (0, 1).
check_level <- function(value, what) {
  check_number(value, what)
  if (value <= 0 || value >= 1) {
    settings_error(what, what, " must be a significance level in (0, 1), not ",
                   value)
  }
}

# A frequency threshold: in (lower_open, 1], or [0, 1] with lower_open NULL.
check_threshold <- function(threshold, what, lower_open = NULL) {
  lower <- lower_open %||% 0
  if (!is.numeric(threshold) || length(threshold) != 1 ||
      !is.finite(threshold) || threshold > 1 ||
      (if (is.null(lower_open)) threshold < 0 else threshold <= lower_open)) {
    interval <- if (is.null(lower_open)) "[0, 1]" else sprintf("(%g, 1]", lower)
    settings_error(what, what, " must be a frequency in ", interval)
  }
}

check_seed <- function(seed) {
  if (is.null(seed)) return(invisible())
  if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max) {
    settings_error("seed", "seed must be NULL or a single whole number")
  }
}

# A number of items to show: a whole number from 0, Inf for all.
check_count <- function(value, what) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) ||
      value < 0 || value != round(value)) {
    given <- if (is.numeric(value) && length(value) == 1) paste0(", not ", value)
    settings_error(what, what, " must be a whole number from 0 (Inf for all)",
                   given)
  }
}

check_flag <- function(value, what) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    settings_error(what, what, " must be TRUE or FALSE")
  }
}

check_bonferroni <- function(bonferroni) {
  if (!identical(bonferroni, "graph") &&
      (!is.logical(bonferroni) || length(bonferroni) != 1 || is.na(bonferroni))) {
    settings_error("bonferroni", "bonferroni must be TRUE, FALSE or \"graph\"")
  }
}

# ---- Data checks and standardisation ----------------------------------------

# x as kavri() takes it (a Matrix is a dgCMatrix by then, see as_kavri_data()).
check_data_shape <- function(x) {
  if (!is.data.frame(x) && !is_sparse_data(x) &&
      !(is.matrix(x) && (is.numeric(x) || is.logical(x)))) {
    what <- if (is.matrix(x)) paste("a", typeof(x), "matrix") else class(x)[1]
    data_error("x must be a numeric matrix, data frame or sparse Matrix, not ",
               what)
  }
  if (nrow(x) < 3) {
    data_error("x needs at least 3 observations (rows), it has ", nrow(x))
  }
  if (ncol(x) < 2) {
    data_error("x needs at least 2 variables (columns), it has ", ncol(x))
  }
  if (is.data.frame(x)) {
    numeric_column <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_column)) {
      data_error("x has non-numeric ", columns_named(!numeric_column, names(x)))
    }
  }
}

# Column names, with V<j> for column j when it has none (V<j>.1 where another
# column is called V<j>); the caller's names must be unique, since every
# output names variables by them.
variable_names <- function(x) {
  names <- colnames(x)
  if (is.null(names)) names <- character(ncol(x))
  unnamed <- is.na(names) | names == ""
  repeated <- duplicated(names) & !unnamed
  if (any(repeated)) {
    data_error("x has duplicated column names: ",
               quoted_list(unique(names[repeated])))
  }
  names[unnamed] <- unclashing_names(which(unnamed), names[!unnamed])
  names
}

# Names for the unnamed columns at `positions`: V<position>, or where the
# caller already uses that name, V<position>.<k> with the least k that is
# free, so that a filled name never repeats one of the caller's.
unclashing_names <- function(positions, taken) {
  filled <- paste0("V", positions)
  for (i in which(filled %in% taken)) {
    k <- 1L
    while (paste0(filled[[i]], ".", k) %in% c(taken, filled)) k <- k + 1L
    filled[[i]] <- paste0(filled[[i]], ".", k)
  }
  filled
}

# ---- The constant-column rule ------------------------------------------------

# A column is constant when its standard deviation is at most
# constant_tolerance times the magnitude of its mean. A column that holds
# one value computed in floating point (a mean, a converted unit) varies by
# a few units in the last place of that value, well within the line, while
# measured data vary far beyond it; standardised, such a column would be
# its rounding blown up to unit variance, with correlations of pure noise.
# Every route that reads the values applies this rule: the engine as it
# standardises (src/standardise.cpp, the same formula), the correlation
# route (check_columns_for_correlation()) and the data route with
# covariates (adjusted_data_input()). The sparse route cannot resolve
# spreads this small and refuses more (R/sparse.R, flat_columns()).
constant_tolerance <- 64 * .Machine$double.eps

# Whether each standard deviation `sd`, of a column of mean `mean`, is
# that of a constant column. NaN, the deviation of values whose deviations
# overflow, is not.
is_constant_spread <- function(sd, mean) {
  constant <- sd <= constant_tolerance * abs(mean)
  constant & !is.na(constant)
}

# c(mean, sd) of the values v followed by `zeros` zeros (the cells a sparse
# column does not store), none missing. The deviations are divided by the
# largest of them before they are squared, so that no square underflows or
# overflows: tiny data that vary are not constant, as in the engine.
spread_of <- function(v, zeros = 0) {
  count <- length(v) + zeros
  centre <- sum(v) / count
  deviations <- c(v - centre, if (zeros > 0) -centre)
  weights <- c(rep(1, length(v)), if (zeros > 0) zeros)
  largest <- max(abs(deviations))
  if (!(largest > 0)) return(c(mean = centre, sd = largest))
  squares <- sum(weights * (deviations / largest)^2)
  c(mean = centre, sd = largest * sqrt(squares / (count - 1)))
}

# "column 'a'" or "columns 'a', 'b', ..." for the flagged columns; with an
# adjective, "a constant column 'a'" or "constant columns 'a', 'b', ...".
columns_named <- function(flagged, names, adjective = NULL) {
  which_names <- names[flagged]
  label <- if (length(which_names) == 1) "column " else "columns "
  if (!is.null(adjective)) {
    label <- paste0(if (length(which_names) == 1) "a ", adjective, " ", label)
  }
  paste0(label, quoted_list(which_names))
}

quoted_list <- function(values, at_most = 5) {
  shown <- paste0("'", utils::head(values, at_most), "'", collapse = ", ")
  hidden <- length(values) - at_most
  if (hidden > 0) paste0(shown, " and ", hidden, " more") else shown
}

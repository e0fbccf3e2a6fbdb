# Checks of the settings and of the data, and the criteria's settings.

# BIC penalty per parameter: the extended BIC's log(n) + 2 gamma log(p) unless
# the caller fixes it.
bic_settings <- function(n, p, gamma, penalty, tol) {
  check_number(tol, "tol", lower = 0)
  if (is.null(penalty)) {
    check_number(gamma, "gamma", lower = 0)
    penalty <- log(n) + 2 * gamma * log(p)
  } else {
    check_number(penalty, "penalty", lower = 0)
    gamma <- NA_real_
  }
  list(penalty = penalty, gamma = gamma, tol = tol)
}

# The p-value routine compares log p-values with a log level; with the
# Bonferroni correction the level is shared among the p - 1 candidates of a node.
pvalue_settings <- function(p, alpha, bonferroni) {
  check_number(alpha, "alpha")
  if (alpha <= 0 || alpha >= 1) {
    settings_error("alpha", "alpha must be a significance level in (0, 1), not ",
                   alpha)
  }
  level <- if (bonferroni) alpha / (p - 1) else alpha
  list(alpha = alpha, bonferroni = bonferroni, log_threshold = log(level))
}

# Warns of settings given for the criterion not in use, which have no effect.
warn_of_unused_settings <- function(criterion, given) {
  unused <- intersect(given, if (criterion == "bic") {
    c("alpha", "bonferroni")
  } else {
    c("gamma", "penalty", "tol")
  })
  if (length(unused) > 0) {
    warning(sprintf("%s %s no effect with criterion = \"%s\"",
                    paste(unused, collapse = " and "),
                    if (length(unused) == 1) "has" else "have", criterion),
            call. = FALSE)
  }
}

# Warns up front when the stopping rule lets nodes grow large: when, at each
# step, about 10 or more of the p - 2 candidates would pass the rule by chance
# alone, a node goes on admitting noise variables, often up to its bound of
# min(n - 1, p - 1) selections, each step refitting from scratch. A step's
# statistic (n log(RSS ratio) for the BIC, F for the p-value rule) is about
# chi-squared with 1 degree of freedom for a noise variable.
warn_if_nodes_may_grow <- function(criterion, settings, n, p) {
  bound <- min(n - 1, p - 1)
  if (bound < 50) return(invisible())
  log_chance <- if (criterion == "bic") {
    stats::pchisq(settings$penalty + settings$tol, 1, lower.tail = FALSE,
                  log.p = TRUE)
  } else {
    settings$log_threshold
  }
  noise_passing <- (p - 2) * exp(log_chance)
  if (noise_passing >= 10) {
    warning(sprintf(paste0(
      "with these settings about %.0f noise variables pass the stopping ",
      "rule at every step: nodes may grow towards %d selections, making a ",
      "dense network and a slow call; the defaults (gamma = 1 for \"bic\", ",
      "bonferroni = TRUE for \"pvalue\") avoid this"),
      noise_passing, bound), call. = FALSE)
  }
  invisible()
}

check_number <- function(value, what, lower = -Inf) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value)) {
    settings_error(what, what, " must be a single finite number")
  }
  if (value < lower) {
    settings_error(what, what, " must not be negative, not ", value)
  }
}

check_flag <- function(value, what) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    settings_error(what, what, " must be TRUE or FALSE")
  }
}

# ---- Data checks and standardisation ----------------------------------------

check_data_shape <- function(x) {
  if (!is.data.frame(x) && !(is.matrix(x) && (is.numeric(x) || is.logical(x)))) {
    what <- if (is.matrix(x)) paste("a", typeof(x), "matrix") else class(x)[1]
    data_error("x must be a numeric matrix or data frame, not ", what)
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

# Column names, with V<j> for a column that has none; they must be unique,
# since every output names variables by them.
variable_names <- function(x) {
  names <- colnames(x)
  if (is.null(names)) names <- character(ncol(x))
  unnamed <- is.na(names) | names == ""
  names[unnamed] <- paste0("V", which(unnamed))
  repeated <- duplicated(names)
  if (any(repeated)) {
    data_error("x has duplicated column names: ",
               quoted_list(unique(names[repeated])))
  }
  names
}

# "column 'a'" or "columns 'a', 'b', ..." for the flagged columns.
columns_named <- function(flagged, names) {
  which_names <- names[flagged]
  label <- if (length(which_names) == 1) "column " else "columns "
  paste0(label, quoted_list(which_names))
}

quoted_list <- function(values, at_most = 5) {
  shown <- paste0("'", utils::head(values, at_most), "'", collapse = ", ")
  hidden <- length(values) - at_most
  if (hidden > 0) paste0(shown, " and ", hidden, " more") else shown
}

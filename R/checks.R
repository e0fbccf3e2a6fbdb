# Checks of the settings and of the data, and the criteria's settings.

# BIC penalty per parameter: the extended BIC's log(n) + 2 gamma log(p) unless
# the caller fixes it.
bic_settings <- function(n, p, gamma, penalty, tol) {
  check_number(tol, "tol", lower = 0)
  if (is.null(penalty)) {
    check_number(gamma, "gamma", lower = 0)
    penalty <- extended_bic_penalty(n, p, gamma)
  } else {
    check_number(penalty, "penalty", lower = 0)
    gamma <- NA_real_
  }
  list(penalty = penalty, gamma = gamma, tol = tol)
}

extended_bic_penalty <- function(n, p, gamma) log(n) + 2 * gamma * log(p)

# The penalty of kavri()'s default settings.
default_penalty <- function(n, p) extended_bic_penalty(n, p, 1)

# The p-value routine compares log p-values with a log level; with the
# Bonferroni correction (bonferroni = TRUE) the level is shared among the
# p - 1 candidates of a node, with bonferroni = "graph" among the p (p - 1) / 2
# pairs of variables of the whole graph.
pvalue_settings <- function(p, alpha, bonferroni) {
  check_number(alpha, "alpha")
  if (alpha <= 0 || alpha >= 1) {
    settings_error("alpha", "alpha must be a significance level in (0, 1), not ",
                   alpha)
  }
  level <- if (identical(bonferroni, "graph")) {
    alpha / (p * (p - 1) / 2)
  } else if (bonferroni) {
    alpha / (p - 1)
  } else {
    alpha
  }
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
# chi-squared with 1 degree of freedom for a noise variable. Returns TRUE
# when it warned.
warn_if_nodes_may_grow <- function(criterion, settings, n, p) {
  bound <- min(n - 1, p - 1)
  if (bound < 50) return(invisible(FALSE))
  log_chance <- if (criterion == "bic") {
    stats::pchisq(settings$penalty + settings$tol, 1, lower.tail = FALSE,
                  log.p = TRUE)
  } else {
    settings$log_threshold
  }
  noise_passing <- (p - 2) * exp(log_chance)
  if (noise_passing < 10) return(invisible(FALSE))
  warning(sprintf(paste0(
    "with these settings about %.0f noise variables pass the stopping ",
    "rule at every step: nodes may grow towards %d selections, making a ",
    "dense network and a slow call; the defaults (gamma = 1 for \"bic\", ",
    "bonferroni = TRUE for \"pvalue\") avoid this"),
    noise_passing, bound), call. = FALSE)
  invisible(TRUE)
}

# The chance that a node takes a partner from pure noise at its first step,
# exactly, for Gaussian data of n observations and p variables that are all
# independent.
#
# Derivation. The first step scores the pair of node i and its partner j,
# the variable of largest squared correlation r^2 with i, whose slope is r on
# the standardised data: the pair leaves RSS = (n - 1)(1 - r^2) of the empty
# model's n - 1.
#   BIC: the step is taken when the score falls by more than tol,
#     [n log((n - 1) / n) + 2 pen] - [n log(RSS / n) + 3 pen] > tol,
#     that is -n log(1 - r^2) > pen + tol, or r^2 > q = 1 - exp(-(pen + tol) / n).
#   p-value: the step's F = (n - 2) r^2 / (1 - r^2) is F(1, n - 2) for a noise
#     variable, and the step is taken when its p-value is below the level.
# For independent Gaussian columns, r^2 of i with any other column is
# Beta(1/2, (n - 2) / 2), whatever the column of i; given that column the p - 1
# correlations are independent, so they are independent outright. A node
# therefore takes a noise partner with probability
#   P = 1 - (1 - P1)^(p - 1),  P1 = P(Beta(1/2, (n - 2)/2) > q)  (BIC),
#                              P1 = the level                    (p-value),
# and a graph of pure noise has p P first-step selections on average. Later
# steps can only add to them. For the p-value rule P <= alpha at any n (the
# F-test is exact): the level fixes it. For the BIC it grows as n falls,
# since the penalty's control rests on n log(RSS ratio) being chi-squared
# with 1 degree of freedom, and at small n the exact law has the heavier
# tail: with gamma = 1, P is 0.005 at n = p = 1000 but 0.07 at n = 30 and
# 0.30 at n = 10, p = 200.
noise_partner_chance <- function(criterion, settings, n, p) {
  per_candidate <- if (criterion == "bic") {
    q <- -expm1(-(settings$penalty + settings$tol) / n)
    stats::pbeta(q, 0.5, (n - 2) / 2, lower.tail = FALSE)
  } else {
    exp(settings$log_threshold)
  }
  -expm1((p - 1) * log1p(-per_candidate))
}

# Warns when n is too small for the BIC rule to control false edges: when a
# node of pure noise takes a partner with a chance above 5%, the most that the
# p-value rule's default (alpha = 0.05 shared among a node's p - 1
# candidates) allows at any n, and a graph of pure noise would on average
# hold at least one such selection. Only for a penalty at least the
# default's: a smaller one (a smaller gamma, or a penalty given) admits more
# edges by choice. The p-value rule's chance does not depend on n (see
# noise_partner_chance()), so it draws no such warning.
warn_if_n_too_small <- function(criterion, settings, n, p) {
  if (criterion != "bic" ||
      settings$penalty + settings$tol < default_penalty(n, p)) {
    return(invisible(FALSE))
  }
  chance <- noise_partner_chance(criterion, settings, n, p)
  if (chance <= 0.05 || p * chance < 1) return(invisible(FALSE))
  warning(sprintf(paste0(
    "n = %d observations are too few for the BIC rule to control false ",
    "edges among %d variables: a variable of pure noise takes a partner ",
    "with probability %.2f (a graph of pure noise would have about %.0f ",
    "such selections); more observations, a larger gamma, or ",
    "criterion = \"pvalue\" (whose level holds at any n) control them"),
    n, p, chance, p * chance), call. = FALSE)
  invisible(TRUE)
}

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

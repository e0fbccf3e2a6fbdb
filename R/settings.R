# The settings of a call, built and checked once for every route into the
# engine: kavri(), kavri_stability(), the command line and the workers of a
# future plan all take the same two objects, so that a new option reaches
# each of them in one change.
#
# kavri_settings() holds the statistical settings and kavri_resources() what
# a call may take; neither depends on the data. selection_settings() turns
# the statistical settings and the size of the data into what the engine
# reads. Every invalid value is an error of class kavri_settings_error whose
# field `setting` names the argument. Choices are matched exactly ("b" is not
# "bic"); the whole vector of choices, as a default argument holds it, picks
# the first.

criterion_choices <- c("bic", "pvalue")
rule_choices <- c("or", "and")

# The statistical settings, checked. The settings given for the criterion
# not in use draw a warning: a front passes on only the arguments its caller
# gave (settings_of_call()), so that the given ones are known here.
kavri_settings <- function(criterion = "bic", gamma = NULL, penalty = NULL,
                           tol = 0, alpha = 0.05, bonferroni = TRUE,
                           rule = "or", backward = FALSE, transform = "none",
                           na = "fail", candidates = NULL) {
  criterion <- check_choice(criterion, criterion_choices, "criterion")
  if (!is.null(gamma)) check_number(gamma, "gamma", lower = 0)
  if (!is.null(penalty)) check_number(penalty, "penalty", lower = 0)
  check_number(tol, "tol", lower = 0)
  check_level(alpha, "alpha")
  check_bonferroni(bonferroni)
  rule <- check_choice(rule, rule_choices, "rule")
  check_flag(backward, "backward")
  transform <- check_choice(transform, transform_choices, "transform")
  na <- check_choice(na, na_choices, "na")
  check_candidates(candidates)
  warn_of_unused_settings(criterion, names(match.call())[-1])
  structure(list(
    criterion = criterion, gamma = gamma, penalty = penalty, tol = tol,
    alpha = alpha, bonferroni = bonferroni, rule = rule, backward = backward,
    transform = transform, na = na, candidates = candidates
  ), class = "kavri_settings")
}

# What a call may take: `threads` (NULL for the default where the fit runs),
# `progress`, the Gram product asked for (`gram`, which the planner
# resolves where the fit runs) and the memory budget in bytes (NULL for the
# default).
kavri_resources <- function(threads = NULL, progress = FALSE, gram = "auto",
                            memory = NULL) {
  if (!is.null(threads)) threads <- check_threads(threads)
  check_flag(progress, "progress")
  structure(list(
    threads = threads, progress = progress, gram = check_gram_choice(gram),
    memory = parse_memory(memory)
  ), class = "kavri_resources")
}

# kavri_settings() of a front's call (from match.call()): the statistical
# settings among the arguments its caller gave, with their values in the
# front's `frame`; the others take kavri_settings()'s defaults, which the
# fronts' own defaults show.
settings_of_call <- function(call, frame) {
  given <- intersect(names(call), names(formals(kavri_settings)))
  do.call("kavri_settings", mget(given, envir = frame))
}

# What the engine reads of `settings` for data of n observations (the n the
# criteria count) and p variables named `names`: the BIC's penalty per
# parameter (with gamma and tol), or the p-value rule's level as a log (with
# alpha and bonferroni); whether the backward pass runs; and the candidates'
# columns (NULL for every variable), whose number m stands for p in the
# criteria (see candidate_columns()).
selection_settings <- function(settings, n, p, names) {
  candidates <- candidate_columns(settings$candidates, names)
  m <- length(candidates %||% names)
  selection <- if (settings$criterion == "bic") {
    bic_settings(n, m, settings$gamma %||% default_gamma(p), settings$penalty,
                 settings$tol)
  } else {
    pvalue_settings(p, settings$alpha, settings$bonferroni, m)
  }
  selection$backward <- settings$backward
  selection$candidates <- candidates
  selection
}

# ---- Candidates ---------------------------------------------------------------

# The names of the candidates of selection_settings(), NULL for all.
candidate_names <- function(selection, names) {
  if (is.null(selection$candidates)) NULL else names[selection$candidates]
}

# The pairs of p variables that can be edges when m of them are candidates:
# those of two candidates and those of a candidate and another variable.
possible_pairs <- function(p, m) m * (m - 1) / 2 + m * (p - m)

# The form of `candidates`, before the data are known: NULL, or at least one
# name, index (a whole number from 1) or logical flag, none of them NA. A
# name or index given more than once counts once (candidate_columns()), with
# a warning, since a repeat is more likely a slip than meant.
check_candidates <- function(candidates) {
  if (is.null(candidates)) return(invisible())
  valid <- length(candidates) >= 1 && !anyNA(candidates) && (
    (is.character(candidates) && all(nzchar(candidates))) ||
      (is.numeric(candidates) && all(is.finite(candidates)) &&
         all(candidates >= 1) && all(candidates == round(candidates))) ||
      (is.logical(candidates) && any(candidates)))
  if (!valid) {
    settings_error("candidates", "candidates must be NULL or at least one ",
                   "variable: names, column indices from 1, or a logical ",
                   "vector over the columns with a TRUE, none of them NA")
  }
  repeated <- if (!is.logical(candidates)) unique(candidates[duplicated(candidates)])
  if (length(repeated) > 0) {
    kavri_warn("kavri_candidates_warning", paste0(
      "candidates gives ", quoted_list(repeated), " more than once; a ",
      "variable given twice counts once"))
  }
}

# The candidates as the ascending column indices of the variables `names`
# (a variable named twice counts once), or NULL for every variable. Names
# that name no variable, indices beyond the columns and a logical vector of
# another length than the columns are errors naming `candidates`.
#
# Each node selects among the candidates other than itself. The criteria
# count m = |candidates| in place of p: the extended BIC's penalty is
# log(n) + 2 gamma log(m), and the Bonferroni level is shared among the
# most candidates a node has, min(m, p - 1) (m for a node outside them,
# m - 1 for one of them: the larger count keeps the level for every node),
# or with bonferroni = "graph" among the m (m - 1) / 2 + m (p - m) pairs
# that can be edges. With every variable a candidate these are the counts
# without candidates.
candidate_columns <- function(candidates, names) {
  if (is.null(candidates)) return(NULL)
  p <- length(names)
  columns <- if (is.character(candidates)) {
    unknown <- setdiff(candidates, names)
    if (length(unknown) > 0) {
      settings_error("candidates", "candidates names no variable of x: ",
                     quoted_list(unknown))
    }
    match(candidates, names)
  } else if (is.logical(candidates)) {
    if (length(candidates) != p) {
      settings_error("candidates", "candidates as a logical vector needs one ",
                     "entry per column of x (", p, "), not ", length(candidates))
    }
    which(candidates)
  } else {
    if (any(candidates > p)) {
      settings_error("candidates", "candidates must be column indices from 1 ",
                     "to ", p, ", not ", max(candidates))
    }
    candidates
  }
  sort(unique(as.integer(columns)))
}

# BIC penalty per parameter: the extended BIC's log(n) + 2 gamma log(p) unless
# the caller fixes it.
bic_settings <- function(n, p, gamma, penalty, tol) {
  if (is.null(penalty)) {
    penalty <- extended_bic_penalty(n, p, gamma)
  } else {
    gamma <- NA_real_
  }
  list(penalty = penalty, gamma = gamma, tol = tol)
}

extended_bic_penalty <- function(n, p, gamma) log(n) + 2 * gamma * log(p)

# The penalty of gamma = 1, the default of large networks, that keeps the
# false edges of any p in check (see default_gamma()).
strict_penalty <- function(n, p) extended_bic_penalty(n, p, 1)

# The p-value routine compares log p-values with a log level; with the
# Bonferroni correction (bonferroni = TRUE) the level is shared among the
# p - 1 candidates of a node, with bonferroni = "graph" among the p (p - 1) / 2
# pairs of variables of the whole graph; with m candidates (see
# candidate_columns()) among min(m, p - 1) and the pairs that hold one.
pvalue_settings <- function(p, alpha, bonferroni, m = p) {
  level <- if (identical(bonferroni, "graph")) {
    alpha / possible_pairs(p, m)
  } else if (bonferroni) {
    alpha / min(m, p - 1)
  } else {
    alpha
  }
  list(alpha = alpha, bonferroni = bonferroni, log_threshold = log(level))
}

# ---- Warnings of the settings -------------------------------------------------

# The settings of each criterion's stopping rule.
rule_settings <- list(bic = c("gamma", "penalty", "tol"),
                      pvalue = c("alpha", "bonferroni"))

# Warns of settings given for the criterion not in use, which have no effect.
warn_of_unused_settings <- function(criterion, given) {
  other <- setdiff(names(rule_settings), criterion)
  warn_of_settings_without_effect(
    intersect(given, rule_settings[[other]]),
    sprintf("with criterion = \"%s\"", criterion))
}

# The warning of settings given that have no effect `where`.
warn_of_settings_without_effect <- function(unused, where) {
  if (length(unused) == 0) return(invisible())
  kavri_warn("kavri_unused_setting_warning", sprintf(
    "%s %s no effect %s", paste(unused, collapse = " and "),
    if (length(unused) == 1) "has" else "have", where))
}

# Before any selection, the warning of a stopping rule that lets noise in:
# nodes that may grow large, else too few observations for the BIC's control
# of false edges. `selection` is from selection_settings().
warn_of_loose_rule <- function(criterion, selection, n, p) {
  # A node has at most min(m, p - 1) candidates: counted as the p - 1 of p.
  if (!is.null(selection$candidates)) {
    p <- min(length(selection$candidates), p - 1) + 1
  }
  if (!warn_if_nodes_may_grow(criterion, selection, n, p)) {
    warn_if_n_too_small(criterion, selection, n, p)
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
  kavri_warn("kavri_runaway_warning", sprintf(paste0(
    "with these settings about %.0f noise variables pass the stopping ",
    "rule at every step: nodes may grow towards %d selections, making a ",
    "dense network and a slow call; the defaults (gamma chosen from p for \"bic\", ",
    "bonferroni = TRUE for \"pvalue\") avoid this"),
    noise_passing, bound))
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
# hold at least one such selection. Only for a penalty at least that of
# gamma = 1: a smaller one (a smaller gamma, the default's below p = 200
# among them, or a penalty given) admits more edges by choice. The p-value rule's chance does not depend on n (see
# noise_partner_chance()), so it draws no such warning.
warn_if_n_too_small <- function(criterion, settings, n, p) {
  if (criterion != "bic" ||
      settings$penalty + settings$tol < strict_penalty(n, p)) {
    return(invisible(FALSE))
  }
  chance <- noise_partner_chance(criterion, settings, n, p)
  if (chance <= 0.05 || p * chance < 1) return(invisible(FALSE))
  kavri_warn("kavri_small_n_warning", sprintf(paste0(
    "n = %d observations are too few for the BIC rule to control false ",
    "edges among %d variables: a variable of pure noise takes a partner ",
    "with probability %.2f (a graph of pure noise would have about %.0f ",
    "such selections); more observations, a larger gamma, or ",
    "criterion = \"pvalue\" (whose level holds at any n) control them"),
    n, p, chance, p * chance))
  invisible(TRUE)
}


# The parts of a fit and the checks shared by its methods.

# Per variable, its criterion values named "(empty)" and by the variables
# it selected.
named_traces <- function(nodes, names) {
  selected <- nodes$selected
  # Each node's trace holds its empty model's value, then one per selection.
  labels <- c("(empty)", names)[interleave_empty(selected) + 1L]
  values <- unlist(nodes$trace, use.names = FALSE)
  stats::setNames(per_node(stats::setNames(values, labels),
                           lengths(selected) + 1L), names)
}

# The flat indices of the selections with a 0 before each node's: the order
# of the values of the nodes' traces.
interleave_empty <- function(selected) {
  counts <- lengths(selected) + 1L
  index <- integer(sum(counts))
  starts <- cumsum(counts) - counts + 1L
  index[-starts] <- unlist(selected, use.names = FALSE)
  index
}

# The flat vector `values` cut into one piece per node, node k's being the
# next counts[k] values (names kept): the inverse of unlist() without a loop
# over the nodes in R. The grouping factor is built directly from its codes:
# factor() would match thousands of values against their levels as strings.
per_node <- function(values, counts) {
  nodes <- seq_along(counts)
  group <- structure(rep.int(nodes, counts), levels = as.character(nodes),
                     class = "factor")
  pieces <- split.default(values, group)
  names(pieces) <- NULL
  pieces
}

# Per variable the names of its selections.
selected_names <- function(selected, names) {
  stats::setNames(per_node(names[unlist(selected, use.names = FALSE)],
                           lengths(selected)), names)
}

# Per variable what the backward pass dropped: the criterion values of the
# drops named by the variables dropped, in the order dropped; NULL when no
# pass ran.
named_drops <- function(nodes, names, backward) {
  if (!backward) return(NULL)
  pass <- nodes$backward
  if (is.null(pass)) {
    no_drops <- stats::setNames(numeric(0), character(0))
    return(stats::setNames(rep(list(no_drops), length(names)), names))
  }
  dropped <- unlist(pass$dropped, use.names = FALSE)
  values <- stats::setNames(as.numeric(unlist(pass$values, use.names = FALSE)),
                            names[dropped])
  stats::setNames(per_node(values, lengths(pass$dropped)), names)
}

# Undirected edges from the directed selections (a list of index vectors):
# under "or" a pair is an edge when either variable selected the other, under
# "and" when both did. Returns the data frame of edges by name, the lower
# index first, sorted.
symmetric_edges <- function(selected, names, rule) {
  pairs <- edge_pairs(selected, length(names), rule)
  list2DF(list(from = names[pairs$low], to = names[pairs$high]))
}

# The edges of symmetric_edges() as list(low, high), the indices of their
# two variables, in the same order.
edge_pairs <- function(selected, p, rule) {
  from <- rep(seq_along(selected), lengths(selected))
  to <- unlist(selected, use.names = FALSE)
  low <- pmin(from, to)
  high <- pmax(from, to)
  pair <- (low - 1) * p + high
  keep <- if (rule == "or") !duplicated(pair) else duplicated(pair)
  order_of_pairs <- order(pair[keep])
  list(low = low[keep][order_of_pairs], high = high[keep][order_of_pairs])
}

# The directed selections of a fit: per selection the variable selected
# (regulator), the variable that selected it (target) and the regulator's
# coefficient in the target's fit, sorted by regulator, then target.
directed_edges <- function(x) {
  target <- rep(seq_len(x$p), lengths(x$selected))
  regulator <- match(unlist(x$selected, use.names = FALSE), x$names)
  order_of_rows <- order(regulator, target)
  data.frame(
    regulator = x$names[regulator[order_of_rows]],
    target = x$names[target[order_of_rows]],
    coefficient = as.numeric(unlist(x$coefficients, use.names = FALSE))[order_of_rows],
    stringsAsFactors = FALSE
  )
}

# Per variable, the coefficients of its final fit (the least-squares fit on
# exactly its reported selections, with intercept) on the scale of the data,
# named by the variables selected: the engine's coefficients on the
# standardised scale times the variable's standard deviation over each
# selection's.
data_scale_coefficients <- function(nodes, names) {
  scales <- nodes$scales
  counts <- lengths(nodes$selected)
  to <- unlist(nodes$selected, use.names = FALSE)
  from <- rep.int(seq_along(counts), counts)
  beta <- unlist(nodes$coefficients, use.names = FALSE) * scales[from] /
    scales[to]
  stats::setNames(per_node(stats::setNames(beta, names[to]), counts), names)
}

# The edges of symmetric_edges() with their weights, partial correlations
# estimated from the two nodewise fits (see edge_weights()), and the 95%
# intervals and p-values of those weights from fits of `observations`
# observations (see edge_inference()).
weighted_edges <- function(nodes, names, rule, observations) {
  pairs <- edge_pairs(nodes$selected, length(names), rule)
  ends <- edge_ends(pairs$low, pairs$high, nodes, length(names))
  weight <- edge_weights(ends)
  list2DF(c(list(from = names[pairs$low], to = names[pairs$high],
                 weight = weight),
            edge_inference(weight, ends, observations)))
}

# Where each edge between the variables a[k] and b[k] (indices) sits in the
# nodewise fits: `ab`, the position of b among a's selections in the fits
# unlisted (NA when a did not select b), `ba` the same the other way round,
# and the unlisted coefficients (standardised scale), partial correlations
# within the fits, and sizes |S| of the fits they belong to.
edge_ends <- function(a, b, nodes, p) {
  sizes <- lengths(nodes$selected)
  from <- rep(seq_along(nodes$selected), sizes)
  to <- unlist(nodes$selected, use.names = FALSE)
  # Keys in doubles: p^2 can pass the largest integer.
  key <- (as.numeric(from) - 1) * p + to
  list(ab = match((as.numeric(a) - 1) * p + b, key),
       ba = match((as.numeric(b) - 1) * p + a, key),
       beta = unlist(nodes$coefficients, use.names = FALSE),
       partial = unlist(nodes$partial, use.names = FALSE),
       size = rep(sizes, sizes))
}

# The weight of each edge of edge_ends(), from the coefficients of the two
# nodewise fits on the standardised scale, b_ab (a's fit on b) and b_ba, and
# the partial correlations within those fits, r_ab and r_ba:
#  - selected by both ends with coefficients of the same sign:
#    sign(b_ab) sqrt(b_ab b_ba), at most 1 in absolute value; with both
#    neighbourhoods complete this estimates the partial correlation of a and
#    b given all the other variables;
#  - selected by both ends with coefficients of opposite signs (or one of
#    them 0): the mean of r_ab and r_ba, which then nearly cancel;
#  - selected by one end only: the partial correlation within that end's
#    fit, t / sqrt(t^2 + df) for the t statistic of the coefficient and
#    df = n - 1 - |S|.
# NA where a fit has no coefficients (its system singular within rounding).
edge_weights <- function(ends) {
  ab <- ends$ab
  ba <- ends$ba
  partial <- ends$partial
  weight <- partial[ab]
  weight[is.na(ab)] <- partial[ba[is.na(ab)]]
  both <- !is.na(ab) & !is.na(ba)
  weight[both] <- (partial[ab[both]] + partial[ba[both]]) / 2
  product <- ends$beta[ab] * ends$beta[ba]
  agree <- both & !is.na(product) & product > 0
  weight[agree] <- sign(ends$beta[ab[agree]]) * sqrt(pmin(product[agree], 1))
  weight[is.nan(weight)] <- NA_real_
  as.numeric(weight)
}

# The 95% interval and the p-value of each weight as list(lower, upper,
# p_value), conditional on the selections (the fits are taken as fixed sets
# of variables chosen in advance, which they are not; see "Intervals and
# p-values of the weights" in ?kavri_statistics for what selection does).
#
# A partial correlation r within a least-squares fit of a node on |S|
# variables of n observations, that is given the |S| - 1 others, has
# atanh(r) about normal with standard error 1 / sqrt(n - (|S| - 1) - 3)
# = 1 / sqrt(df - 1), df = n - 1 - |S| the fit's residual degrees of freedom
# (Fisher's z). An edge selected by one end gets the interval
# tanh(atanh(r) -+ z_0.975 / sqrt(df - 1)) and the exact p-value of the
# coefficient's t-test, t = r sqrt(df / (1 - r^2)) on df degrees of freedom,
# that of summary(lm()).
# An edge selected by both ends has two estimates from the same data, as
# correlated as their fits' conditioning sets are alike (the same number when
# the sets agree); the standard error of their combination is taken as the
# mean of the two, the bound that holds however correlated they are, about
# the weight's atanh, with the z-test's p-value 2 pnorm(-|atanh(w)| / se).
# A fit with df <= 1 gives the interval [-1, 1] and, for its t-test's df < 1,
# no p-value.
edge_inference <- function(weight, ends, observations) {
  standard_error <- function(at) {
    1 / sqrt(pmax(observations - 2 - ends$size[at], 0))
  }
  # Each quantity is computed for the edges it applies to only.
  one <- is.na(ends$ab) | is.na(ends$ba)
  both <- !one
  at <- ends$ab
  at[is.na(at)] <- ends$ba[is.na(at)]
  se <- standard_error(at)
  se[both] <- (standard_error(ends$ab[both]) + standard_error(ends$ba[both])) / 2
  z <- atanh(weight)
  half <- stats::qnorm(0.975) * se
  df <- observations - 1 - ends$size[at]
  t <- weight * sqrt(pmax(df, 0) / (1 - weight^2))
  p_value <- rep(NA_real_, length(weight))
  tested <- one & !is.na(df) & df >= 1
  p_value[tested] <- 2 * stats::pt(-abs(t[tested]), df[tested])
  p_value[both] <- 2 * stats::pnorm(-abs(z[both]) / se[both])
  finite_or_na <- function(v) replace(v, is.nan(v), NA_real_)
  list(lower = finite_or_na(tanh(z - half)),
       upper = finite_or_na(tanh(z + half)),
       p_value = finite_or_na(p_value))
}

# Warns of the exactly collinear columns the engine's nodes met (see
# "Exactly collinear columns" in ?kavri_statistics), one phrase per
# distinct set of columns: a node fitted without residual by its selections
# up to some step (its trace then reaches -Inf, or it goes on selecting by
# rounding noise), or a refit whose system was singular. A node fitted
# exactly by n - 1 selections, as any variable is, is told apart: that is
# the data's size, not a redundant column.
warn_of_collinear_columns <- function(nodes, names, n) {
  flagged <- which(nodes$collinear != "none")
  if (length(flagged) == 0) return(invisible())
  with <- nodes$collinear_with[flagged]
  exact <- nodes$collinear[flagged] == "exact_fit"
  saturated <- exact & lengths(with) >= n - 1
  sets <- which(!saturated)
  keys <- vapply(sets, function(k) {
    paste(sort(c(if (exact[[k]]) flagged[[k]], with[[k]])), collapse = " ")
  }, "")
  sets <- sets[!duplicated(keys)]
  phrases <- vapply(utils::head(sets, 5), function(k) {
    node <- flagged[[k]]
    if (exact[[k]]) {
      sprintf("columns %s are exactly collinear: the fit of node '%s' on %s leaves no residual beyond rounding",
              quoted_list(names[c(node, with[[k]])]), names[[node]],
              quoted_list(names[with[[k]]]))
    } else {
      sprintf("columns %s are exactly collinear: the refit of node '%s' on them is singular",
              quoted_list(names[with[[k]]]), names[[node]])
    }
  }, "")
  more <- length(sets) - length(phrases)
  if (more > 0) {
    phrases[[length(phrases)]] <- paste0(
      phrases[[length(phrases)]],
      sprintf("; and %d more such set%s", more, if (more > 1) "s" else ""))
  }
  if (any(saturated)) {
    full <- flagged[saturated]
    phrases <- c(phrases, sprintf(paste0(
      "%s %s reached n - 1 = %d selections, which fit any variable exactly ",
      "(with fewer observations than variables every column is a linear ",
      "combination of others)"),
      if (length(full) == 1) "node" else "nodes", quoted_list(names[full]),
      n - 1))
  }
  consequence <- if (any(exact)) {
    paste0("A node fitted exactly scores -Inf or goes on selecting by ",
           "rounding noise, so its selections, coefficients and edge weights ",
           "are not to be trusted")
  } else {
    "A refit on such columns fails and ends its node's selection"
  }
  advice <- if (length(sets) > 0) "; drop or combine the redundant columns" else ""
  kavri_warn("kavri_collinear_warning",
             paste0(paste(phrases, collapse = "; "), ". ", consequence, advice))
  invisible()
}

# One group per variable, in column order: taken by name when `groups` is
# named, else by position.
match_groups <- function(groups, names) {
  if (!is.null(names(groups))) {
    missing <- setdiff(names, names(groups))
    if (length(missing) > 0) {
      settings_error("groups", "groups has no entry for ", quoted_list(missing))
    }
    return(groups[names])
  }
  if (length(groups) != length(names)) {
    settings_error("groups", "groups must have one entry per variable (",
                   length(names), "), not ", length(groups))
  }
  groups
}

node_degrees <- function(x) {
  ends <- match(c(x$edges$from, x$edges$to), x$names)
  stats::setNames(tabulate(ends, nbins = x$p), x$names)
}

check_kavri <- function(x) {
  if (!inherits(x, "kavri")) {
    settings_error("x", "x must be a network from kavri(), not ", class(x)[1])
  }
}

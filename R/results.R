# The parts of a fit and the checks shared by its methods.

# Per variable, its criterion values named "(empty)" and by the variables
# it selected.
named_traces <- function(nodes, names) {
  traces <- Map(function(values, selected) {
    stats::setNames(values, c("(empty)", names[selected]))
  }, nodes$trace, nodes$selected)
  stats::setNames(traces, names)
}

# Per variable the indices of its selections after the backward pass: its
# forward selections without those the pass dropped.
final_selections <- function(nodes) {
  dropped <- nodes$backward$dropped
  if (is.null(dropped)) return(nodes$selected)
  Map(function(selected, drops) selected[!selected %in% drops],
      nodes$selected, dropped)
}

# Per variable what the backward pass dropped: the criterion values of the
# drops named by the variables dropped, in the order dropped; NULL when no
# pass ran.
named_drops <- function(nodes, names, backward) {
  if (!backward) return(NULL)
  pass <- nodes$backward
  drops <- if (is.null(pass)) {
    rep(list(stats::setNames(numeric(0), character(0))), length(names))
  } else {
    Map(function(values, dropped) stats::setNames(values, names[dropped]),
        pass$values, pass$dropped)
  }
  stats::setNames(drops, names)
}

# Undirected edges from the directed selections (a list of index vectors):
# under "or" a pair is an edge when either variable selected the other, under
# "and" when both did. Returns the data frame of edges by name, the lower
# index first, sorted.
symmetric_edges <- function(selected, names, rule) {
  from <- rep(seq_along(selected), lengths(selected))
  to <- unlist(selected, use.names = FALSE)
  low <- pmin(from, to)
  high <- pmax(from, to)
  pair <- (low - 1) * length(names) + high
  keep <- if (rule == "or") !duplicated(pair) else duplicated(pair)
  order_of_pairs <- order(pair[keep])
  data.frame(
    from = names[low[keep][order_of_pairs]],
    to = names[high[keep][order_of_pairs]],
    stringsAsFactors = FALSE
  )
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
  ends <- factor(c(x$edges$from, x$edges$to), levels = x$names)
  stats::setNames(tabulate(ends, nbins = x$p), x$names)
}

check_kavri <- function(x) {
  if (!inherits(x, "kavri")) {
    settings_error("x", "x must be a network from kavri(), not ", class(x)[1])
  }
}

# Which nodes plot.kavri() draws of a network too large to be read whole.
# Past `max_nodes` nodes, the variables without edges are left out first;
# then the connected ones are kept by connected component, the largest
# first, so that the drawing shows whole pieces of the network rather than a
# scatter of nodes whose edges lead off the drawing. The first component that
# does not fit whole fills the room left with a connected piece of it: the
# variables nearest its most connected one, layer by layer.
# A note on the drawing says what was shown and what was left out.
#
# Everything here takes time linear in the number of variables and edges.

# The nodes to draw, as a logical vector over the variables, and the note of
# what a limited drawing shows (NULL when the limit does not apply).
drawn_nodes <- function(x, degree, isolated, max_nodes) {
  shown <- shown_nodes(degree, isolated)
  if (sum(shown) <= max_nodes) return(list(shown = shown, note = NULL))
  connected <- which(degree > 0)
  if (length(connected) == 0) {
    kept <- which(shown)[seq_len(max_nodes)]
    what <- "the first in column order"
  } else {
    ends <- match(c(x$edges$from, x$edges$to), x$names)
    from <- ends[seq_len(nrow(x$edges))]
    to <- ends[-seq_len(nrow(x$edges))]
    component <- component_labels(x$p, from, to)
    ranked <- ranked_by_component(connected, component, degree)
    kept <- ranked[seq_len(min(max_nodes, length(ranked)))]
    what <- kept_components(component[ranked], length(kept))
    cut <- component[kept[length(kept)]]
    if (length(kept) < length(ranked) && component[ranked[length(kept) + 1]] == cut) {
      whole <- kept[component[kept] != cut]
      start <- kept[component[kept] == cut][[1]]
      kept <- c(whole, connected_piece(start, from, to, degree,
                                       max_nodes - length(whole)))
    }
  }
  shown <- logical(x$p)
  shown[kept] <- TRUE
  list(shown = shown, note = limit_note(sum(shown), x$p, what, sum(!shown & degree == 0)))
}

# The connected component of each of `m` nodes joined by the edges `from`-`to`
# (node indices), labelled by its smallest node. Each round hooks the root of
# every component met along an edge under the smallest root it meets, then
# points every node straight at its root; roots only decrease, and the count
# of components falls every round until no edge joins two of them (in
# practice a few rounds, however long the paths within a component, where
# spreading labels along edges would take as many rounds as a path is long).
component_labels <- function(m, from, to) {
  root <- seq_len(m)
  repeat {
    a <- root[from]
    b <- root[to]
    apart <- a != b
    if (!any(apart)) return(root)
    low <- pmin(a[apart], b[apart])
    high <- pmax(a[apart], b[apart])
    # assignment keeps the last of repeated indices: the smallest root, last
    last <- order(low, decreasing = TRUE)
    root[high[last]] <- low[last]
    repeat {
      up <- root[root]
      if (identical(up, root)) break
      root <- up
    }
  }
}

# The `connected` nodes component by component, the largest component first
# (ties in the order of their first variable), within a component the most
# connected first (ties in column order).
ranked_by_component <- function(connected, component, degree) {
  size <- tabulate(component, length(component))[component[connected]]
  connected[order(-size, component[connected], -degree[connected], connected)]
}

# Up to `room` nodes of one component joined by the edges `from`-`to`:
# `start`, then its neighbours, theirs, and so on (within a layer the most
# connected first, then in column order), so that the piece drawn is
# connected. Each layer costs one pass over the edges, and the layers stop
# once the room is filled.
connected_piece <- function(start, from, to, degree, room) {
  seen <- logical(length(degree))
  seen[start] <- TRUE
  piece <- frontier <- start
  while (length(piece) < room && length(frontier) > 0) {
    at <- logical(length(degree))
    at[frontier] <- TRUE
    layer <- unique(c(to[at[from]], from[at[to]]))
    layer <- layer[!seen[layer]]
    layer <- layer[order(-degree[layer], layer)]
    seen[layer] <- TRUE
    piece <- c(piece, layer)
    frontier <- layer
  }
  piece[seq_len(min(room, length(piece)))]
}

# What the first `count` of the ranked nodes are, whose components are
# `component` (in rank order): whole components, and a part of the next.
kept_components <- function(component, count) {
  ends <- cumsum(rle(component)$lengths)
  whole <- sum(ends <= count)
  part <- count - if (whole > 0) ends[whole] else 0
  components <- if (whole == 1) {
    "the largest connected component"
  } else {
    sprintf("the %s largest connected components", format_count(whole))
  }
  if (part == 0) {
    if (whole == length(ends)) "every variable with edges" else components
  } else if (whole == 0) {
    paste(piece_of(part), "of the largest connected component")
  } else {
    paste(components, "and", piece_of(part), "of the next")
  }
}

piece_of <- function(count) {
  if (count == 1) "the most connected variable" else {
    sprintf("%s variables around the most connected one", format_count(count))
  }
}

# "showing 2,000 of 20,000 variables: ...; 18,000 left out, 6,400 of them
# without edges".
limit_note <- function(drawn, p, what, lonely) {
  left_out <- sprintf("%s left out", format_count(p - drawn))
  if (lonely > 0) {
    left_out <- sprintf("%s, %s without edges", left_out,
                        if (lonely == p - drawn) "all" else paste(format_count(lonely), "of them"))
  }
  sprintf("showing %s of %s variables: %s; %s", format_count(drawn), format_count(p),
          what, left_out)
}

format_count <- function(count) formatC(count, format = "d", big.mark = ",")

check_max_nodes <- function(max_nodes) {
  if (!is.numeric(max_nodes) || length(max_nodes) != 1 || is.na(max_nodes) ||
      max_nodes < 1) {
    settings_error("max_nodes", "max_nodes must be a number of at least 1 (Inf for ",
                   "every node), not ", deparse1(max_nodes, width.cutoff = 40))
  }
  floor(max_nodes)
}

# Conversions of a fit: adjacency matrix, edge list, igraph graph.

#' Adjacency matrix of a kavri network
#'
#' @param x A `"kavri"` object from [kavri()].
#' @param type `"symmetric"` (default) for the undirected network under the
#'   fit's `rule`, or `"directed"` for the selections themselves: row `i` has a
#'   1 in the column of every neighbour that variable `i` selected.
#' @param ... Unused; any argument given here draws a warning.
#' @returns A `p` x `p` numeric 0/1 matrix with the variable names as row and
#'   column names.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' a <- as.matrix(fit)
#' isSymmetric(a)
#' sum(a) / 2 == nrow(edge_list(fit))
#' @export
as.matrix.kavri <- function(x, type = c("symmetric", "directed"), ...) {
  chkDots(...)
  type <- match.arg(type)
  adjacency <- matrix(0, x$p, x$p, dimnames = list(x$names, x$names))
  if (type == "symmetric") {
    from <- match(x$edges$from, x$names)
    to <- match(x$edges$to, x$names)
    adjacency[cbind(c(from, to), c(to, from))] <- 1
  } else {
    from <- rep(seq_len(x$p), lengths(x$selected))
    to <- match(unlist(x$selected, use.names = FALSE), x$names)
    adjacency[cbind(from, to)] <- 1
  }
  adjacency
}

#' Edge list of a kavri network
#'
#' @param x A `"kavri"` object from [kavri()], or a `"kavri_stability"`
#'   object from [kavri_stability()].
#' @param threshold For a stability selection, the least frequency of the
#'   edges listed, in \[0, 1\]: by default the object's threshold (its stable
#'   edges); 0 lists every pair selected in at least one subsample.
#' @param row.names,optional,... Unused; for compatibility with
#'   [as.data.frame()].
#' @returns A data frame with one row per undirected edge and the character
#'   columns `from` and `to`: the names of the two variables, the one of the
#'   lower column index in `from`. Rows are sorted by `from`, then `to`, in
#'   column order. For a stability selection, a third column `frequency`
#'   gives the share of the subsamples in which the pair was an edge.
#'   `as.data.frame()` gives the same.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' head(edge_list(fit))
#' @export
edge_list <- function(x, ...) UseMethod("edge_list")

#' @export
edge_list.default <- function(x, ...) {
  check_kavri(x)
}

#' @rdname edge_list
#' @export
edge_list.kavri <- function(x, ...) {
  chkDots(...)
  x$edges
}

#' @rdname edge_list
#' @export
edge_list.kavri_stability <- function(x, threshold = x$threshold, ...) {
  chkDots(...)
  check_threshold(threshold, "threshold")
  stable_edges(x$pairs, threshold)
}

#' @rdname edge_list
#' @export
as.data.frame.kavri <- function(x, row.names = NULL, optional = FALSE, ...) {
  chkDots(...)
  edge_list(x)
}

#' @rdname edge_list
#' @export
as.data.frame.kavri_stability <- function(x, row.names = NULL,
                                          optional = FALSE,
                                          threshold = x$threshold, ...) {
  chkDots(...)
  edge_list(x, threshold = threshold)
}

#' Convert a kavri network to an igraph graph
#'
#' Needs the igraph package.
#'
#' @param x A `"kavri"` object from [kavri()], or a `"kavri_stability"`
#'   object from [kavri_stability()].
#' @param groups Optional vector with one group per variable (in column order,
#'   or named by variable), stored as the vertex attribute `group`.
#' @param threshold For a stability selection, the least frequency of the
#'   edges of the graph; by default the object's threshold (its stable
#'   edges).
#' @param ... Passed on to `as_igraph()`.
#' @returns An undirected igraph graph with one vertex per variable (vertex
#'   attribute `name`, isolated variables included) and one edge per edge of
#'   the network; for a stability selection, with the edge attribute
#'   `frequency`.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- kavri(sp500$returns[, 1:30])
#'   g <- as_igraph(fit, groups = sp500$sector)
#'   igraph::degree(g)[1:5]
#' }
#' @export
as_igraph <- function(x, groups = NULL, ...) UseMethod("as_igraph")

#' @export
as_igraph.default <- function(x, groups = NULL, ...) {
  check_kavri(x)
}

#' @rdname as_igraph
#' @export
as_igraph.kavri <- function(x, groups = NULL, ...) {
  chkDots(...)
  graph_of_edges(x$edges, x$names, groups)
}

#' @rdname as_igraph
#' @export
as_igraph.kavri_stability <- function(x, groups = NULL,
                                      threshold = x$threshold, ...) {
  chkDots(...)
  graph_of_edges(edge_list(x, threshold = threshold), x$names, groups)
}

# An undirected igraph graph of the edges (from, to and further columns as
# edge attributes) on every variable of `names`.
graph_of_edges <- function(edges, names, groups) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("as_igraph() needs the igraph package; install it with ",
         "install.packages(\"igraph\")", call. = FALSE)
  }
  vertices <- data.frame(name = names, stringsAsFactors = FALSE)
  if (!is.null(groups)) vertices$group <- match_groups(groups, names)
  igraph::graph_from_data_frame(edges, directed = FALSE, vertices = vertices)
}

#' @rdname as_igraph
#' @exportS3Method igraph::as.igraph
as.igraph.kavri <- function(x, ...) as_igraph(x, ...)

#' @rdname as_igraph
#' @exportS3Method igraph::as.igraph
as.igraph.kavri_stability <- function(x, ...) as_igraph(x, ...)

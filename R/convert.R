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
#' @param x A `"kavri"` object from [kavri()].
#' @param row.names,optional,... Unused; for compatibility with
#'   [as.data.frame()].
#' @returns A data frame with one row per undirected edge and the character
#'   columns `from` and `to`: the names of the two variables, the one of the
#'   lower column index in `from`. Rows are sorted by `from`, then `to`, in
#'   column order. `as.data.frame()` gives the same.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' head(edge_list(fit))
#' @export
edge_list <- function(x) {
  check_kavri(x)
  x$edges
}

#' @rdname edge_list
#' @export
as.data.frame.kavri <- function(x, row.names = NULL, optional = FALSE, ...) {
  chkDots(...)
  edge_list(x)
}

#' Convert a kavri network to an igraph graph
#'
#' Needs the igraph package.
#'
#' @param x A `"kavri"` object from [kavri()].
#' @param groups Optional vector with one group per variable (in column order,
#'   or named by variable), stored as the vertex attribute `group`.
#' @param ... Passed on to `as_igraph()`.
#' @returns An undirected igraph graph with one vertex per variable (vertex
#'   attribute `name`, isolated variables included) and one edge per edge of
#'   the network.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- kavri(sp500$returns[, 1:30])
#'   g <- as_igraph(fit, groups = sp500$sector)
#'   igraph::degree(g)[1:5]
#' }
#' @export
as_igraph <- function(x, groups = NULL) {
  check_kavri(x)
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("as_igraph() needs the igraph package; install it with ",
         "install.packages(\"igraph\")", call. = FALSE)
  }
  vertices <- data.frame(name = x$names, stringsAsFactors = FALSE)
  if (!is.null(groups)) vertices$group <- match_groups(groups, x$names)
  igraph::graph_from_data_frame(x$edges, directed = FALSE, vertices = vertices)
}

#' @rdname as_igraph
#' @exportS3Method igraph::as.igraph
as.igraph.kavri <- function(x, ...) as_igraph(x, ...)

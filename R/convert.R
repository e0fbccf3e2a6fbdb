# Conversions of a fit: adjacency matrix, edge list, coefficients, igraph
# graph.

#' Adjacency matrix of a kavri network
#'
#' The dense matrix takes `8 p^2` bytes whatever the number of edges: 3.2 GB
#' at `p = 20000`, 320 GB at `p = 200000`. `sparse = TRUE` gives the same
#' matrix in a sparse form whose size grows with the edges instead; a dense
#' matrix larger than the memory it may take is refused before anything is
#' allocated.
#'
#' @param x A `"kavri"` object from [kavri()].
#' @param type `"symmetric"` (default) for the undirected network under the
#'   fit's `rule`, or `"directed"` for the selections themselves: row `i` has a
#'   1 in the column of every neighbour that variable `i` selected.
#' @param weighted `FALSE` (default) for 0/1 entries; `TRUE` for the edge
#'   weights (the estimated partial correlations of [edge_list()]'s `weight`)
#'   with `type = "symmetric"`, and for the coefficients of each variable's
#'   final fit on the scale of the data (the dense form of
#'   [coef()][coef.kavri]) with `type = "directed"`.
#' @param sparse `FALSE` (default) for a dense base R matrix; `TRUE` for the
#'   same matrix as a sparse matrix of class `"dgCMatrix"` (package Matrix),
#'   which stores only its non-zero entries (an edge's weight of exactly 0 or
#'   `NA` is stored as well).
#' @param memory The most memory the dense matrix may take, in bytes or as a
#'   size such as `"8 GB"` (as `memory` of [kavri()]). `NULL` (default) takes
#'   the fit's own budget (`x$settings$memory`) when it was given one, else
#'   half the memory available, as [kavri()] does. A larger dense matrix is
#'   an error of class `"kavri_memory_error"` that says how much memory it
#'   would take; when the memory available is unknown and the fit has no
#'   budget, nothing is refused. Not used with `sparse = TRUE`.
#' @param ... Unused; any argument given here draws a warning.
#' @returns A `p` x `p` matrix with the variable names as row and column
#'   names: 0/1, or with `weighted = TRUE` the weights or coefficients, 0
#'   where there is no edge or selection. A numeric matrix, or with
#'   `sparse = TRUE` a `"dgCMatrix"` equal to it.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' a <- as.matrix(fit)
#' isSymmetric(a)
#' sum(a) / 2 == nrow(edge_list(fit))
#' w <- as.matrix(fit, weighted = TRUE)
#' range(w[a == 1])
#' # The same as a sparse matrix, the form for large networks
#' s <- as.matrix(fit, weighted = TRUE, sparse = TRUE)
#' all.equal(as.matrix(s), w)
#' @export
as.matrix.kavri <- function(x, type = c("symmetric", "directed"),
                            weighted = FALSE, sparse = FALSE, memory = NULL,
                            ...) {
  chkDots(...)
  type <- match.arg(type)
  check_flag(weighted, "weighted")
  check_flag(sparse, "sparse")
  if (sparse) return(sparse_adjacency(x, adjacency_cells(x, type, weighted)))
  check_dense_size(x, parse_memory(memory))
  cells <- adjacency_cells(x, type, weighted)
  adjacency <- matrix(0, x$p, x$p, dimnames = list(x$names, x$names))
  adjacency[cbind(cells$i, cells$j)] <- cells$x
  adjacency
}

# The cells of a fit's adjacency matrix of `type` that hold an edge (both
# cells of each) or a selection (the selecting variable's row): their row
# and column indices and their values, 1 or the weights or coefficients.
# Each cell appears once.
adjacency_cells <- function(x, type, weighted) {
  if (type == "symmetric") {
    from <- match(x$edges$from, x$names)
    to <- match(x$edges$to, x$names)
    values <- if (weighted) x$edges$weight else rep(1, length(from))
    return(list(i = c(from, to), j = c(to, from),
                x = as.numeric(rep(values, 2))))
  }
  to <- match(unlist(x$selected, use.names = FALSE), x$names)
  list(i = rep(seq_len(x$p), lengths(x$selected)), j = to,
       x = if (weighted) {
         as.numeric(unlist(x$coefficients, use.names = FALSE))
       } else {
         rep(1, length(to))
       })
}

sparse_adjacency <- function(x, cells) {
  Matrix::sparseMatrix(i = cells$i, j = cells$j, x = cells$x,
                       dims = c(x$p, x$p),
                       dimnames = list(x$names, x$names))
}

# Refuses a dense p x p matrix of the fit x larger than its limit (see
# dense_limit()) before it is allocated, pointing to the sparse form.
check_dense_size <- function(x, memory, available = available_memory()) {
  bytes <- 8 * as.numeric(x$p)^2
  limit <- dense_limit(x, memory, available)
  if (is.na(limit$bytes) || bytes <= limit$bytes) return(invisible())
  memory_error(sprintf(paste0(
    "the dense %d x %d adjacency matrix would take %s, more than %s: ",
    "as.matrix() with sparse = TRUE gives the same matrix in a sparse form ",
    "that takes memory by the edges, or give `memory` of at least %s"),
    x$p, x$p, format_bytes(bytes, up = TRUE), limit$text,
    format_bytes(bytes, up = TRUE)))
}

# The most a dense matrix of the fit x may take, in bytes (NA: no limit
# known), and its description: `memory` as given, else the budget the fit
# was given, else the default share of the memory available.
dense_limit <- function(x, memory, available) {
  recorded <- x$settings$memory %||% NA_real_
  if (!is.null(memory)) {
    return(list(bytes = memory, text = paste0("memory = ", format_bytes(memory))))
  }
  if (!is.na(recorded)) {
    return(list(bytes = recorded,
                text = paste0("the fit's memory budget of ", format_bytes(recorded))))
  }
  list(bytes = default_budget_share * available,
       text = sprintf("half the %s available, the default budget",
                      format_bytes(available)))
}

#' Coefficients of the nodewise fits of a kavri network
#'
#' Each variable's final fit is the least-squares fit, with intercept, of the
#' variable on exactly the neighbours it selected (its `selected` entry, the
#' directed selections). `coef()` gathers their coefficients into one sparse
#' matrix.
#'
#' The coefficients are on the scale of the data: row `i` holds the slopes of
#' `lm(x[, i] ~ x[, S])` for the variables `S` that variable `i` selected (the
#' intercept is left out). They are computed from the Gram matrix of the
#' standardised data, `G[S, S]^-1 G[S, i]`, and scaled back by the standard
#' deviations of the columns. The network's edge weights, estimated partial
#' correlations, come from these fits: see "Coefficients and edge weights" in
#' [kavri_statistics]. Where the data have exactly collinear columns,
#' [kavri()] warns, and the coefficients of the nodes it names are not to be
#' trusted.
#'
#' @param object A `"kavri"` object from [kavri()].
#' @param ... Unused; any argument given here draws a warning.
#' @returns A `p` x `p` sparse matrix of class `"dgCMatrix"` (package Matrix)
#'   with the variable names as row and column names: row `i` holds variable
#'   `i`'s coefficients in the columns of the variables it selected, and no
#'   entry elsewhere. It is not symmetric: a variable may select another that
#'   does not select it. `as.matrix(fit, type = "directed", weighted = TRUE)`
#'   gives the same as a dense matrix.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' b <- coef(fit)
#' b[1:5, 1:5]
#' # The first variable's fit, refitted by lm()
#' x <- sp500$returns[, 1:30]
#' S <- fit$selected[[1]]
#' coef(lm(x[, 1] ~ x[, S, drop = FALSE]))[-1]
#' b[1, S]
#' @rawNamespace S3method(stats::coef, kavri)
coef.kavri <- function(object, ...) {
  chkDots(...)
  sparse_adjacency(object, adjacency_cells(object, "directed", weighted = TRUE))
}

#' Edge list of a kavri network
#'
#' @param x A `"kavri"` object from [kavri()], or a `"kavri_stability"`
#'   object from [kavri_stability()].
#' @param threshold For a stability selection, the least frequency of the
#'   edges listed, in \[0, 1\]: by default the object's threshold (its stable
#'   edges); 0 lists every pair selected in at least one subsample.
#' @param directed For a network, `TRUE` to list the directed selections
#'   instead of the undirected edges: one row per selection, from the
#'   variable selected (the regulator, a candidate when the fit has
#'   `candidates`) to the variable that selected it (the target). Default
#'   `FALSE`.
#' @param row.names,optional,... Unused; for compatibility with
#'   [as.data.frame()].
#' @returns A data frame with one row per undirected edge and the columns
#'   `from` and `to`, the names of the two variables (character, the one of
#'   the lower column index in `from`), and `weight`, the edge's weight: an
#'   estimate of the partial correlation of the two variables, in \[-1, 1\],
#'   from the two nodewise fits (see "Coefficients and edge weights" in
#'   [kavri_statistics]): `sign(b_ij) * sqrt(b_ij * b_ji)` when both
#'   variables selected each other with coefficients of the same sign, the
#'   partial correlation within the selecting variable's fit when only one
#'   did, and
#'   the mean of the two fits' partial correlations when their signs
#'   disagree (`NA` should a fit's own system be singular within rounding);
#'   `lower` and `upper`, the 95% interval of the weight, and `p_value`, the
#'   p-value of the test that the partial correlation is 0 (see "Intervals
#'   and p-values of the weights" in [kavri_statistics]: both are
#'   conditional on the selection, and a listed edge has a small p-value by
#'   construction).
#'   Rows are sorted by `from`, then `to`, in column order. For a stability
#'   selection, the third column is `frequency` in place of `weight`: the
#'   share of the subsamples in which the pair was an edge.
#'   `as.data.frame()` gives the same. With `directed = TRUE`, the columns
#'   `regulator` and `target` (names) and `coefficient`, the regulator's
#'   coefficient in the target's final fit on the scale of the data (as in
#'   [coef()][coef.kavri]), sorted by `regulator`, then `target`, in column
#'   order; a pair that selected each other has a row each way, whatever the
#'   fit's `rule`.
#' @examples
#' fit <- kavri(sp500$returns[, 1:30])
#' head(edge_list(fit))
#' # Regulators among the first five variables only
#' grn <- kavri(sp500$returns[, 1:30], candidates = 1:5)
#' head(edge_list(grn, directed = TRUE))
#' @export
edge_list <- function(x, ...) UseMethod("edge_list")

#' @export
edge_list.default <- function(x, ...) {
  check_kavri(x)
}

#' @rdname edge_list
#' @export
edge_list.kavri <- function(x, directed = FALSE, ...) {
  chkDots(...)
  check_flag(directed, "directed")
  if (directed) directed_edges(x) else x$edges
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
#'   the network, with the edge attributes `weight`, `lower`, `upper` and
#'   `p_value` (see [edge_list()]). Note
#'   that igraph reads `weight` as a distance in some of its functions (paths)
#'   and as a strength in others (community detection), and that the weights
#'   can be negative: use `abs()` or `weights = NA` where that matters. For a
#'   stability selection, the edge attribute is `frequency` instead.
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
  require_suggested("igraph", "as_igraph()")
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

#' Write a kavri network as GraphML
#'
#' Writes the network in GraphML, the XML format of graphs that network
#' viewers such as Cytoscape and Gephi, and igraph, read. Needs the igraph
#' package.
#'
#' @inheritParams as_igraph
#' @param path The file to write (by convention ending in `.graphml`); an
#'   existing file is replaced.
#' @param ... Passed on to [as_igraph()] (for a stability selection,
#'   `threshold`).
#' @returns `path`, invisibly.
#' @details The graph is that of [as_igraph()]: undirected, one node per
#'   variable with its name as the node attribute `name` (isolated variables
#'   included), one edge per edge of the network with the edge attributes
#'   `weight`, `lower`, `upper` and `p_value` (see [edge_list()]), or
#'   `frequency` for a stability selection. A missing weight (`NA`) is left
#'   out of its edge's data, which igraph reads back as `NaN`.
#' @section Errors:
#' An error of class `kavri_error` when igraph is not installed.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- kavri(sp500$returns[, 1:30])
#'   path <- file.path(tempdir(), "network.graphml")
#'   write_graphml(fit, path)
#'   g <- igraph::read_graph(path, format = "graphml")
#'   head(igraph::as_data_frame(g))
#' }
#' @export
write_graphml <- function(x, path, groups = NULL, ...) {
  require_suggested("igraph", "write_graphml()")
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    settings_error("path", "path must be a file name, one character string")
  }
  graph <- as_igraph(x, groups = groups, ...)
  igraph::write_graph(graph, path, format = "graphml")
  invisible(path)
}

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

#' @export
print.kavri <- function(x, ...) {
  chkDots(...)
  degree <- node_degrees(x)
  cat(sprintf("kavri network: %d variables, %d observations\n", x$p, x$n))
  cat("criterion: ", describe_criterion(x), "\n", sep = "")
  cat(sprintf("edges:     %d under rule \"%s\" (%d selected by both ends), density %.4g\n",
              nrow(x$edges), x$rule, count_mutual(x), edge_density(x)))
  cat(sprintf("degree:    mean %.2f, max %d%s, %d isolated\n",
              mean(degree), max(degree), most_connected_note(degree),
              sum(degree == 0)))
  cat("gram:      ", describe_gram(x), "\n", sep = "")
  invisible(x)
}

# How the fit held its Gram matrix: the whole matrix and its product, or
# block mode and what its cache did.
describe_gram <- function(x) {
  blocks <- x$blocks
  if (is.null(blocks)) {
    return(sprintf("whole %d x %d matrix, %s product", x$p, x$p,
                   x$settings$gram))
  }
  workers <- x$settings$workers %||% 1L
  where <- if (workers > 1) sprintf(" on %d workers", workers) else ""
  sprintf(paste0("block mode%s, cache of %d columns (%s)%s, %.0f columns ",
                 "computed, %.0f%% of %.0f column reads served from the cache"),
          where, blocks$cache_columns,
          format_bytes(8 * x$p * blocks$cache_columns),
          if (workers > 1) " each" else "",
          blocks$columns_computed, 100 * blocks$hit_rate, blocks$columns_needed)
}

#' The number of observations a kavri network was learned from
#'
#' @param object A `"kavri"` object from [kavri()].
#' @param ... Unused; any argument given here draws a warning.
#' @returns The number of rows of the data, `n`.
#' @examples
#' nobs(kavri(sp500$returns[, 1:20]))
#' @rawNamespace S3method(stats::nobs, kavri)
nobs.kavri <- function(object, ...) {
  chkDots(...)
  object$n
}

#' Summarise a kavri network
#'
#' @param object A `"kavri"` object from [kavri()].
#' @param top Number of most connected variables to list.
#' @param ... Unused; any argument given here draws a warning.
#' @returns An object of class `"summary.kavri"`: a list with `degree` (named
#'   integer vector, the number of edges at every variable), `distribution`
#'   (table of the degrees), `most_connected` (data frame of the `top`
#'   variables of highest degree with their degree and number of own
#'   selections), `edges`, `density`, `isolated` (count), and the fit's `n`,
#'   `p`, `criterion`, `rule` and criterion description. It prints as a short
#'   report.
#' @examples
#' fit <- kavri(sp500$returns[, 1:50])
#' summary(fit, top = 5)
#' @export
summary.kavri <- function(object, top = 10, ...) {
  chkDots(...)
  degree <- node_degrees(object)
  by_degree <- utils::head(order(-degree, seq_along(degree)), top)
  structure(list(
    degree = degree,
    distribution = table(degree = degree),
    most_connected = data.frame(
      variable = object$names[by_degree],
      degree = unname(degree[by_degree]),
      selected = unname(lengths(object$selected)[by_degree]),
      stringsAsFactors = FALSE
    ),
    edges = nrow(object$edges),
    density = edge_density(object),
    isolated = sum(degree == 0),
    n = object$n, p = object$p, criterion = object$criterion,
    rule = object$rule, description = describe_criterion(object)
  ), class = "summary.kavri")
}

#' @export
print.summary.kavri <- function(x, ...) {
  chkDots(...)
  cat(sprintf("kavri network: %d variables, %d observations\n", x$p, x$n))
  cat("criterion: ", x$description, "\n", sep = "")
  cat(sprintf("%d edges under rule \"%s\", density %.4g, %d isolated variables\n",
              x$edges, x$rule, x$density, x$isolated))
  cat("\nDegree distribution (number of variables per degree):\n")
  print(x$distribution)
  cat("\nMost connected variables:\n")
  print(x$most_connected, row.names = FALSE)
  invisible(x)
}

#' Draw a kavri network
#'
#' Draws the network with labelled nodes, coloured by `groups` when given. With
#' the igraph package installed the nodes are placed by a force-directed layout
#' (Fruchterman-Reingold), so that connected variables lie close together;
#' otherwise, or with `engine = "base"`, on a circle ordered by group.
#'
#' @param x A `"kavri"` object from [kavri()].
#' @param groups Optional vector with one group per variable (in column order,
#'   or named by variable), for example `sp500$sector`; nodes are coloured by
#'   group and a legend is drawn.
#' @param labels `TRUE` (default) to label the nodes with the variable names.
#' @param isolated `TRUE` (default) to draw variables without edges too.
#' @param engine `"auto"` (igraph when installed), `"igraph"` or `"base"`.
#' @param main Title; by default the criterion and the number of edges.
#' @param label_cex Size of the labels; by default as large as the room
#'   around each node allows.
#' @param seed Seed of the force-directed layout, so the same network is drawn
#'   the same way every time; the caller's random number stream is left as it
#'   was.
#' @param ... Unused; any argument given here draws a warning.
#' @returns The coordinates of the drawn nodes (a matrix with row names),
#'   invisibly.
#' @examples
#' fit <- kavri(sp500$returns[, 1:60])
#' plot(fit, groups = sp500$sector)
#' plot(fit, engine = "base", isolated = FALSE)
#' @export
plot.kavri <- function(x, groups = NULL, labels = TRUE, isolated = TRUE,
                       engine = c("auto", "igraph", "base"), main = NULL,
                       label_cex = NULL, seed = 1, ...) {
  chkDots(...)
  engine <- match.arg(engine)
  if (engine == "auto") {
    engine <- if (requireNamespace("igraph", quietly = TRUE)) "igraph" else "base"
  }
  group <- if (is.null(groups)) NULL else factor(match_groups(groups, x$names))
  shown <- if (isolated) rep(TRUE, x$p) else node_degrees(x) > 0
  if (!any(shown)) shown[] <- TRUE
  if (is.null(main)) {
    main <- sprintf("%d variables, %d edges\n%s", x$p, nrow(x$edges),
                    describe_criterion(x))
  }
  colours <- group_colours(group, x$p)
  radial <- engine == "base"

  layout <- if (radial) {
    circle_layout(x$names[shown], group[shown])
  } else {
    force_layout(x, shown, seed)
  }
  sizes <- draw_network(x, layout, colours$node[shown], main, radial,
                        levels(group))
  if (labels) {
    draw_labels(layout, if (is.null(label_cex)) sizes$label else label_cex,
                radial)
  }
  if (!is.null(group)) {
    graphics::legend("topleft", legend = levels(group), fill = colours$key,
                     border = NA, bty = "n", cex = legend_cex)
  }
  invisible(layout)
}

# ---- Drawing helpers ---------------------------------------------------------

# Fruchterman-Reingold coordinates of the drawn nodes, computed with igraph
# under a fixed seed without disturbing the caller's random number stream.
force_layout <- function(x, shown, seed) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("engine = \"igraph\" needs the igraph package", call. = FALSE)
  }
  graph <- igraph::induced_subgraph(as_igraph(x), which(shown))
  layout <- with_seed(seed, igraph::layout_with_fr(graph))
  dimnames(layout) <- list(x$names[shown], c("x", "y"))
  layout
}

# Nodes evenly on a circle, neighbours of the same group side by side.
circle_layout <- function(names, group) {
  position <- if (is.null(group)) seq_along(names) else order(order(group))
  angle <- 2 * pi * (position - 1) / length(names)
  layout <- cbind(x = cos(angle), y = sin(angle))
  rownames(layout) <- names
  layout
}

# Sizes (cex) of nodes and labels from the room each node has, in inches:
# its share of the circle's circumference, or of the area of a force-directed
# layout.
drawing_sizes <- function(layout, radial) {
  inches_per_unit <- graphics::par("pin")[1] / diff(graphics::par("usr")[1:2])
  m <- nrow(layout)
  if (radial) {
    room <- 2 * pi * inches_per_unit / m
    list(node = min(1.5, 8 * room), label = min(0.9, 6.5 * room))
  } else {
    extent <- diff(range(layout[, 1])) * diff(range(layout[, 2]))
    room <- sqrt(extent / m) * inches_per_unit
    list(node = min(2.5, 5 * room), label = min(0.9, 1.6 * room))
  }
}

# Edges and nodes at the coordinates `layout`, in a window with room for the
# labels (around the circle for a radial layout, above the nodes otherwise)
# and, on the left, for the legend of `groups` when there is one. Returns the
# sizes of nodes and labels for this window.
draw_network <- function(x, layout, node_colour, main, radial, groups) {
  graphics::plot.new()
  margin <- (if (radial) 0.25 else 0.08) * diff(range(layout))
  xlim <- range(layout[, 1]) + c(-1, 1) * margin
  share <- legend_share(groups)
  xlim[1] <- xlim[1] - share / (1 - share) * diff(xlim)
  graphics::plot.window(xlim, range(layout[, 2]) + c(-1, 1) * margin, asp = 1)
  graphics::title(main = main, cex.main = 0.9)
  drawn <- x$edges$from %in% rownames(layout) & x$edges$to %in% rownames(layout)
  from <- layout[x$edges$from[drawn], , drop = FALSE]
  to <- layout[x$edges$to[drawn], , drop = FALSE]
  graphics::segments(from[, 1], from[, 2], to[, 1], to[, 2],
                     col = grDevices::adjustcolor("grey40", 0.35), lwd = 0.6)
  sizes <- drawing_sizes(layout, radial)
  graphics::points(layout, pch = 21, bg = node_colour, col = "grey30",
                   lwd = 0.5, cex = sizes$node)
  sizes
}

# Labels above the nodes, or on a circle pointing outwards along the radius
# (turned over on the left half so that they read from left to right).
draw_labels <- function(layout, cex, radial) {
  if (!radial) {
    graphics::text(layout, labels = rownames(layout), cex = cex, pos = 3,
                   offset = 0.4)
    return(invisible())
  }
  angle <- atan2(layout[, 2], layout[, 1]) * 180 / pi
  left <- abs(angle) > 90
  for (k in seq_len(nrow(layout))) {
    graphics::text(1.04 * layout[k, 1], 1.04 * layout[k, 2],
                   labels = rownames(layout)[k], cex = cex,
                   srt = if (left[k]) angle[k] - 180 else angle[k],
                   adj = if (left[k]) 1 else 0)
  }
}

# Share of the plot's width that the legend of `groups` takes.
legend_share <- function(groups) {
  if (is.null(groups)) return(0)
  width <- max(graphics::strwidth(groups, units = "inches", cex = legend_cex)) + 0.5
  min(0.45, width / graphics::par("pin")[1])
}

legend_cex <- 0.75

# Fill colours per node, and the colour of each group for the legend.
group_colours <- function(group, p) {
  if (is.null(group)) return(list(node = rep("#8DB6CD", p), key = NULL))
  k <- nlevels(group)
  key <- if (k <= 10) {
    grDevices::palette.colors(k, "Tableau 10")
  } else {
    grDevices::hcl.colors(k, "Dark 3")
  }
  key <- unname(key)
  list(node = key[as.integer(group)], key = key)
}

# Evaluates `expr` with the random number seed `seed`, then restores the
# caller's random number state.
with_seed <- function(seed, expr) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) {
    assign(".Random.seed", saved, envir = globalenv())
  } else {
    rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed)
  expr
}

# ---- Shared helpers -------------------------------------------------------------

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

most_connected_note <- function(degree) {
  if (max(degree) == 0) return("")
  sprintf(" (%s)", names(which.max(degree)))
}

edge_density <- function(x) nrow(x$edges) / (x$p * (x$p - 1) / 2)

# Number of edges that both of their variables selected.
count_mutual <- function(x) {
  selected <- lapply(x$selected, match, x$names)
  nrow(symmetric_edges(selected, x$names, "and"))
}

describe_criterion <- function(x) {
  s <- x$settings
  if (x$criterion == "bic") {
    kind <- if (is.na(s$gamma)) {
      "BIC with a given penalty"
    } else if (s$gamma == 0) {
      "classical BIC (gamma = 0)"
    } else {
      sprintf("extended BIC (gamma = %g)", s$gamma)
    }
    sprintf("%s, penalty %.4g per parameter, tol %g", kind, s$penalty, s$tol)
  } else {
    level <- if (s$bonferroni) {
      sprintf("alpha = %g / %d candidates = %.3g", s$alpha, x$p - 1,
              exp(s$log_threshold))
    } else {
      sprintf("alpha = %g, no Bonferroni correction", s$alpha)
    }
    sprintf("partial F-test p-values, %s", level)
  }
}

check_kavri <- function(x) {
  if (!inherits(x, "kavri")) {
    settings_error("x", "x must be a network from kavri(), not ", class(x)[1])
  }
}

# Drawing a fit.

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


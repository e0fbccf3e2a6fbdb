# Drawing a fit.
#
# All the geometry below is in inches: the plot region is set up so that one
# user unit is one inch in both directions, which lets node, label and legend
# sizes be chosen from the device's size and resolution.

#' Draw a kavri network
#'
#' Draws the network, its nodes coloured by `groups` when given. With the
#' igraph package installed the nodes are placed by igraph's
#' Fruchterman-Reingold layout (from 100 nodes on evened out to fill the
#' canvas), so that connected variables lie close together; otherwise, or
#' with `engine = "base"`, on a circle ordered by group.
#'
#' What stays readable decides what is drawn: nodes are sized by their degree
#' and the room they have; with `labels = "auto"` the most connected nodes are
#' labelled, as many as fit without overlapping labels or nodes at a size that
#' can be read on the device (only a few hubs for networks of more than 600
#' connected nodes). The layout keeps room above the most connected nodes for
#' their labels, as many as a quarter of the canvas holds. Variables without
#' edges are drawn in a row under the network.
#'
#' Each group has a fixed colour, taken from its position among the levels of
#' `groups` (a factor's levels, otherwise its sorted distinct values), so a
#' group keeps its colour whichever variables or groups a drawing shows. When
#' the edges carry a `weight` column (partial correlations), edges are blue
#' when positive and red when negative, wider and darker the larger the
#' weight's magnitude; otherwise they are grey.
#'
#' @param x A `"kavri"` object from [kavri()].
#' @param groups Optional vector with one group per variable (in column order,
#'   or named by variable), for example `sp500$sector`; nodes are coloured by
#'   group and a legend is drawn. Give all the variables' groups (or a factor)
#'   to keep the colours of a drawing of some variables the same as those of
#'   a drawing of all.
#' @param labels Which nodes to label with the variable names: `"auto"`
#'   (default) as many of the most connected as fit, `TRUE` all, `FALSE` none,
#'   or a number: that many of the most connected.
#' @param isolated `TRUE` (default) to draw variables without edges too.
#' @param engine `"auto"` (igraph when installed), `"igraph"` or `"base"`.
#' @param main Title; by default the criterion and the number of edges.
#' @param label_cex Size of the labels; by default as large as the room
#'   around each node allows, and no smaller than can be read on the device.
#' @param seed Seed of the force-directed layout, so the same network is drawn
#'   the same way every time; the caller's random number stream is left as it
#'   was.
#' @param legend `TRUE` (default) for a legend of the groups (and of the
#'   edges' signs when they carry weights) under the network.
#' @param ... Unused; any argument given here draws a warning.
#' @returns The coordinates of the drawn nodes, in inches from the bottom left
#'   corner of the plot region (a matrix with row names), invisibly, with
#'   attributes
#'   \describe{
#'     \item{`labelled`}{the names of the labelled nodes;}
#'     \item{`label_boxes`}{with the force-directed layout, the box each label
#'       takes (its text with a small margin), a matrix with columns `x0`,
#'       `x1`, `y0` and `y1` in the same inches and one row per labelled node;
#'       `NULL` for the circle, whose labels are turned along its radii.}
#'   }
#' @examples
#' fit <- kavri(sp500$returns[, 1:60])
#' plot(fit, groups = sp500$sector)
#' plot(fit, engine = "base", isolated = FALSE, labels = 10)
#' @export
plot.kavri <- function(x, groups = NULL, labels = "auto", isolated = TRUE,
                       engine = c("auto", "igraph", "base"), main = NULL,
                       label_cex = NULL, seed = 1, legend = TRUE, ...) {
  chkDots(...)
  check_kavri(x)
  engine <- plot_engine(engine)
  labels <- check_labels(labels)
  check_flag(isolated, "isolated")
  check_flag(legend, "legend")
  check_number(seed, "seed")
  if (!is.null(label_cex)) {
    check_number(label_cex, "label_cex")
    if (label_cex <= 0) {
      settings_error("label_cex", "label_cex must be positive, not ", label_cex)
    }
  }
  group <- if (is.null(groups)) NULL else group_factor(groups, x$names)
  degree <- node_degrees(x)
  shown <- if (isolated) rep(TRUE, x$p) else degree > 0
  if (!any(shown)) shown[] <- TRUE
  if (is.null(main)) {
    main <- sprintf("%d variables, %d edges\n%s", x$p, nrow(x$edges),
                    describe_criterion(x))
  }
  names <- x$names[shown]
  degree <- degree[shown]
  fill <- if (is.null(group)) {
    rep(plain_node_colour, length(names))
  } else {
    node_colours(group[shown])
  }
  edges <- drawn_edges(x$edges, names)

  canvas <- open_canvas(main)
  on.exit(graphics::par(canvas$par))
  key <- if (legend) legend_entries(group, shown, edges) else NULL
  region <- c(0, canvas$width, 0, canvas$height)
  if (!is.null(key)) {
    below <- legend_height(key, canvas) + 0.1
    # a legend that would take more than a third of the canvas is left out
    if (below < canvas$height / 3) region[3] <- below else key <- NULL
  }
  sizes <- drawing_sizes(region, length(names), canvas, label_cex)

  diameter <- node_diameters(degree, sizes)
  wanted <- labels_wanted(labels, degree)
  layout <- if (engine == "base") {
    circle_layout(names, group[shown], region, names[wanted], sizes)
  } else {
    shape <- label_shape(names, diameter, sizes)
    reserved <- reserved_labels(wanted, degree, diameter, shape, labels, sizes)
    footprint <- node_footprints(diameter, shape, sizes, reserved)
    force_layout(names, degree, edges, region, sizes, seed, footprint)
  }
  draw_edges(edges, layout, canvas)
  graphics::points(layout, pch = 21, bg = fill, cex = diameter * 72 / (0.75 * canvas$ps),
                   col = if (length(names) > 600) NA else "grey25", lwd = 0.5)
  if (engine == "base") {
    labelled <- draw_radial_labels(layout, labels, degree, diameter, sizes)
    boxes <- NULL
  } else {
    boxes <- draw_labels(layout, labels, wanted, degree, diameter, region, shape, sizes)
    labelled <- rownames(boxes)
  }
  if (!is.null(key)) draw_legend(key, canvas)
  attr(layout, "centre") <- NULL
  attr(layout, "labelled") <- labelled
  attr(layout, "label_boxes") <- boxes
  invisible(layout)
}

# ---- Checks of the arguments --------------------------------------------------

plot_engine <- function(engine) {
  choices <- c("auto", "igraph", "base")
  if (identical(engine, choices)) engine <- "auto"
  if (!is.character(engine) || length(engine) != 1 || !engine %in% choices) {
    settings_error("engine", "engine must be \"auto\", \"igraph\" or \"base\"")
  }
  igraph <- requireNamespace("igraph", quietly = TRUE)
  if (engine == "igraph" && !igraph) {
    settings_error("engine", "engine = \"igraph\" needs the igraph package; install it ",
                   "with install.packages(\"igraph\")")
  }
  if (engine == "auto") engine <- if (igraph) "igraph" else "base"
  engine
}

# "auto", TRUE, FALSE or a number of labels, as "auto", Inf, 0 or the number.
check_labels <- function(labels) {
  if (identical(labels, "auto")) return("auto")
  if (is.logical(labels) && length(labels) == 1 && !is.na(labels)) {
    return(if (labels) Inf else 0)
  }
  if (is.numeric(labels) && length(labels) == 1 && !is.na(labels) && labels >= 0) {
    return(floor(labels))
  }
  settings_error("labels", "labels must be \"auto\", TRUE, FALSE or a number of ",
                 "labels, not ", deparse1(labels, width.cutoff = 40))
}

# ---- Groups and their colours -------------------------------------------------

# The group of each variable as a factor whose levels are those of `groups`
# (a factor's levels, otherwise its sorted distinct values), whichever
# variables the fit has: a group's colour follows from its level alone.
group_factor <- function(groups, names) {
  if (!is.atomic(groups) || (!is.null(dim(groups)) && length(dim(groups)) > 1)) {
    settings_error("groups", "groups must be a vector or factor, not ", class(groups)[1])
  }
  levels <- if (is.factor(groups)) {
    levels(groups)
  } else {
    sort(unique(as.character(groups[!is.na(groups)])))
  }
  factor(as.character(match_groups(groups, names)), levels = levels)
}

# One colour per level, fixed by the number of levels: Tableau 10 up to ten
# groups, the 35 colours of Polychrome 36 that show on white up to 35, evenly
# spaced hues (interleaved, so that neighbouring levels differ) beyond.
group_palette <- function(levels) {
  k <- length(levels)
  colours <- if (k <= 10) {
    grDevices::palette.colors(10, "Tableau 10")[seq_len(k)]
  } else if (k <= 35) {
    setdiff(grDevices::palette.colors(36, "Polychrome 36"), "#E4E1E3")[seq_len(k)]
  } else {
    hues <- grDevices::hcl.colors(k, "Dark 3")
    hues[order(seq_len(k) %% 3, seq_len(k))]
  }
  stats::setNames(unname(colours), levels)
}

# The colour of each node from its group; grey for a missing group.
node_colours <- function(group) {
  colours <- group_palette(levels(group))[as.integer(group)]
  colours[is.na(group)] <- "#BBBBBB"
  unname(colours)
}

plain_node_colour <- "#8DB6CD"

# ---- Frame, sizes and legend --------------------------------------------------

# A new plot whose region is nearly the whole figure (the title above, left
# out when the figure is too small for it), with user coordinates in inches.
# Returns the previous graphical parameters, the region's width and height,
# the font size (points, at cex 1) and the device's pixels per inch.
open_canvas <- function(main) {
  # a vector device has no pixels to fill: sizes are limited by points only
  vector <- names(grDevices::dev.cur()) %in%
    c("pdf", "postscript", "svg", "cairo_pdf", "cairo_ps", "xfig", "pictex")
  pixels <- grDevices::dev.size("px")[1] / grDevices::dev.size("in")[1]
  canvas <- list(ps = graphics::par("ps") * graphics::par("cex"),
                 ppi = if (vector || !is.finite(pixels) || pixels <= 0) Inf else pixels)
  title_lines <- if (length(main) == 0 || identical(main, "")) 0 else {
    length(strsplit(as.character(main), "\n", fixed = TRUE)[[1]])
  }
  # smaller on a small figure, never below what can be read
  title_cex <- max(readable_cex(canvas), min(0.9, 0.11 * min(graphics::par("fin"))))
  top <- title_cex * 1.2 * title_lines + 0.6
  if (title_lines == 0 || top * graphics::par("csi") > 0.25 * graphics::par("fin")[2]) {
    title_lines <- 0
    top <- 0.2
  }
  canvas$par <- graphics::par(mar = c(0.2, 0.2, top, 0.2), xaxs = "i", yaxs = "i")
  graphics::plot.new()
  inches <- graphics::par("pin")
  graphics::plot.window(c(0, inches[1]), c(0, inches[2]))
  if (title_lines > 0) graphics::title(main = main, cex.main = title_cex, line = 0.3)
  canvas$width <- inches[1]
  canvas$height <- inches[2]
  canvas
}

# The smallest text size (cex) that can be read on the device: 6 points and,
# on a bitmap, 10 pixels tall.
readable_cex <- function(canvas) {
  max(6 / canvas$ps, 10 / canvas$ppi * 72 / canvas$ps)
}

# Room per node (the side of its share of the region, in inches) and the
# sizes that follow: node diameters and label size.
drawing_sizes <- function(region, m, canvas, label_cex) {
  area <- diff(region[1:2]) * diff(region[3:4])
  room <- sqrt(area / max(m, 1))
  readable <- readable_cex(canvas)
  if (is.null(label_cex)) {
    # a four-character label takes about 2.4 * cex * ps / 72 inches
    label_cex <- min(0.9, max(readable, 0.55 * room / (2.4 * canvas$ps / 72)))
  }
  list(room = room, area = area, label_cex = label_cex, ps = canvas$ps,
       ppi = canvas$ppi,
       node = min(0.22, max(4 / canvas$ppi, 0.02, 0.3 * room)))
}

# Diameters in inches: from the room per node, larger for the more connected.
node_diameters <- function(degree, sizes) {
  top <- max(degree)
  scale <- if (top > 0) 0.7 + 0.8 * sqrt(degree / top) else rep(1, length(degree))
  sizes$node * scale
}

# The legend's entries: the groups among the drawn nodes (in their levels'
# order), and the edges' signs when they carry weights; NULL for no legend.
legend_entries <- function(group, shown, edges) {
  text <- character(); fill <- character(); line <- character()
  if (!is.null(group)) {
    present <- levels(group)[levels(group) %in% group[shown]]
    text <- present
    fill <- group_palette(levels(group))[present]
    line <- rep(NA_character_, length(present))
  }
  if (!is.null(edges$weight) && any(is.finite(edges$weight))) {
    text <- c(text, "positive partial correlation", "negative partial correlation")
    fill <- c(fill, NA, NA)
    line <- c(line, edge_colours$positive, edge_colours$negative)
  }
  if (length(text) == 0) return(NULL)
  list(text = text, fill = unname(fill), line = unname(line))
}

# Smaller on a small canvas, never below what can be read.
legend_cex <- function(canvas) {
  max(readable_cex(canvas), min(0.8, 0.075 * min(canvas$width, canvas$height)))
}

# Columns of the legend: as many as its width allows, balanced.
legend_layout <- function(key, canvas) {
  cex <- legend_cex(canvas)
  width <- max(graphics::strwidth(key$text, units = "user", cex = cex)) +
    3.5 * graphics::strwidth("M", units = "user", cex = cex)
  k <- length(key$text)
  columns <- max(1, min(k, floor(0.98 * canvas$width / width)))
  rows <- ceiling(k / columns)
  list(cex = cex, columns = ceiling(k / rows))
}

legend_height <- function(key, canvas) {
  draw_legend(key, canvas, plot = FALSE)$rect$h
}

draw_legend <- function(key, canvas, plot = TRUE) {
  shape <- legend_layout(key, canvas)
  lines <- !is.na(key$line)
  graphics::legend(canvas$width / 2, 0, xjust = 0.5, yjust = 0, legend = key$text,
                   pch = ifelse(lines, NA, 21), pt.bg = key$fill,
                   pt.cex = 1.6 * shape$cex, pt.lwd = 0.5,
                   col = ifelse(lines, key$line, "grey25"), lty = ifelse(lines, 1, 0),
                   lwd = 2, seg.len = 1.2, bty = "n", cex = shape$cex,
                   ncol = shape$columns, x.intersp = 0.6,
                   xpd = NA, plot = plot)
}

# ---- Edges --------------------------------------------------------------------

edge_colours <- list(positive = "#2166AC", negative = "#B2182B", plain = "grey30")

# The edges between drawn nodes, with a numeric weight column kept when there
# is one.
drawn_edges <- function(edges, names) {
  keep <- edges$from %in% names & edges$to %in% names
  out <- data.frame(from = as.character(edges$from[keep]), to = as.character(edges$to[keep]),
                    stringsAsFactors = FALSE)
  if (is.numeric(edges$weight)) out$weight <- edges$weight[keep]
  out
}

# Thin translucent segments, fainter the more edges there are; with weights,
# their sign is the colour and their magnitude the width and opacity, the
# strongest drawn last.
draw_edges <- function(edges, layout, canvas) {
  m <- nrow(edges)
  if (m == 0) return(invisible())
  opacity <- min(0.6, max(0.08, 0.8 * sqrt(60 / m)))
  # lwd 1 is 1/96 inch; at least 0.8 pixels wide
  width <- min(1, max(0.8 * 96 / canvas$ppi, 0.25, 1.2 * sqrt(200 / m)))
  strength <- if (is.null(edges$weight)) rep(NA_real_, m) else pmin(abs(edges$weight), 1)
  colour <- rep(edge_colours$plain, m)
  lwd <- rep(width, m)
  alpha <- rep(opacity, m)
  weighted <- is.finite(strength)
  if (any(weighted)) {
    colour[weighted] <- ifelse(edges$weight[weighted] >= 0, edge_colours$positive,
                               edge_colours$negative)
    lwd[weighted] <- width * (0.4 + 5 * strength[weighted])
    alpha[weighted] <- pmin(0.9, opacity * (0.5 + 4 * strength[weighted]))
  }
  order <- order(ifelse(weighted, strength, -1))
  from <- layout[edges$from[order], , drop = FALSE]
  to <- layout[edges$to[order], , drop = FALSE]
  rgb <- grDevices::col2rgb(colour[order]) / 255
  colours <- grDevices::rgb(rgb[1, ], rgb[2, ], rgb[3, ], alpha[order])
  graphics::segments(from[, 1], from[, 2], to[, 1], to[, 2], col = colours,
                     lwd = lwd[order])
}

# ---- Layouts ------------------------------------------------------------------

# Force-directed coordinates (inches) of the nodes in `region`: the connected
# nodes laid out component by component and packed, filling the region; the
# variables without edges in rows under them.
force_layout <- function(names, degree, edges, region, sizes, seed, footprint) {
  layout <- matrix(NA_real_, length(names), 2, dimnames = list(names, c("x", "y")))
  lonely <- degree == 0
  if (any(lonely)) {
    rows <- grid_layout(names[lonely], region, sizes, all = all(lonely))
    layout[lonely, ] <- rows$layout
    region[3] <- rows$top
  }
  if (any(!lonely)) {
    coords <- with_seed(seed, connected_layout(names[!lonely], edges))
    footprint <- lapply(footprint, function(part) part[!lonely, , drop = FALSE])
    layout[!lonely, ] <- fit_to_region(coords, region, footprint)
  }
  layout
}

connected_layout <- function(names, edges) {
  graph <- igraph::graph_from_data_frame(edges, directed = FALSE,
                                         vertices = data.frame(name = names))
  parts <- igraph::decompose(graph, min.vertices = 1)
  layouts <- lapply(parts, function(part) {
    coords <- component_layout(part)
    # scaled so that a component's area follows its node count
    spread <- max(apply(coords, 2, function(v) diff(range(v))), 1e-9)
    coords / spread * sqrt(igraph::vcount(part))
  })
  coords <- if (length(parts) == 1) layouts[[1]] else igraph::merge_coords(parts, layouts)
  order <- unlist(lapply(parts, function(part) igraph::V(part)$name))
  coords[match(names, order), , drop = FALSE]
}

# Fruchterman-Reingold, whose cost at a few hundred nodes is a fraction of a
# second; from 100 nodes on its radial density is evened out so that the
# dense centre spreads over the canvas. Weights, when present, pull strong
# pairs closer.
component_layout <- function(graph) {
  n <- igraph::vcount(graph)
  if (n == 1) return(matrix(0, 1, 2))
  if (n == 2) return(rbind(c(-0.5, 0), c(0.5, 0)))
  weight <- igraph::E(graph)$weight
  weight <- if (is.null(weight) || anyNA(weight)) NULL else 0.05 + abs(weight)
  coords <- igraph::layout_with_fr(graph, weights = weight)
  if (n < 100) coords else even_out(coords)
}

# Moves points along the rays from their median centre so that their
# density is uniform over a disc, keeping each point's direction and the
# order of their distances; then maps the disc onto a square by the
# concentric map, which keeps areas (and so the uniform density), so that
# the nodes fill a rectangular canvas rather than the disc inside it.
even_out <- function(coords) {
  centred <- sweep(coords, 2, apply(coords, 2, stats::median))
  radius <- sqrt(rowSums(centred^2))
  target <- sqrt((rank(radius) - 0.5) / length(radius))
  disc_to_square(target, atan2(centred[, 2], centred[, 1]))
}

# The inverse of the concentric (Shirley-Chiu) map of the square [-1, 1]^2
# onto the unit disc, for points at `radius` and `angle`: in the quarter of
# the disc around each axis, the radius becomes the distance along that axis
# and the angle the position across it.
disc_to_square <- function(radius, angle) {
  quarter <- round(angle / (pi / 2))
  across <- radius * (angle - quarter * pi / 2) * 4 / pi
  turn <- quarter * pi / 2
  cbind(radius * cos(turn) - across * sin(turn), radius * sin(turn) + across * cos(turn))
}

# The space each node keeps free around it, as a rectangle: its disc, at
# least half the room per node wide and tall, and for the `reserved` nodes
# also the box of its label above it. `offset` is the rectangle's centre
# less the node's, `half` its half width and height (n x 2 matrices).
node_footprints <- function(diameter, shape, sizes, reserved) {
  side <- pmax(diameter + 0.04, 0.5 * sizes$room)
  half <- cbind(side / 2, side / 2)
  offset <- matrix(0, length(diameter), 2)
  r <- reserved
  if (any(r)) {
    # from under the disc to the top of the label above it
    bottom <- side[r] / 2
    top <- shape$lift[r] + shape$height
    half[r, 1] <- pmax(half[r, 1], shape$width[r] / 2)
    half[r, 2] <- (top + bottom) / 2
    offset[r, 2] <- (top - bottom) / 2
  }
  list(half = half, offset = offset)
}

# Rescales `coords` to fill `region`, then moves apart the nodes whose
# footprints overlap, keeping every footprint inside the region.
fit_to_region <- function(coords, region, footprint) {
  half <- footprint$half
  inner <- c(region[1] + max(half[, 1]), region[2] - max(half[, 1]),
             region[3] + max(half[, 2] - footprint$offset[, 2]),
             region[4] - max(half[, 2] + footprint$offset[, 2]))
  if (inner[1] > inner[2]) inner[1:2] <- mean(region[1:2])
  if (inner[3] > inner[4]) inner[3:4] <- mean(region[3:4])
  scaled <- cbind(rescale(coords[, 1], inner[1:2]), rescale(coords[, 2], inner[3:4]))
  centre <- separate_boxes(scaled + footprint$offset, half, region)
  centre - footprint$offset
}

rescale <- function(v, to) {
  span <- diff(range(v))
  if (span == 0) return(rep(mean(to), length(v)))
  to[1] + (v - min(v)) / span * diff(to)
}

# Rounds that move apart every two overlapping rectangles (centres `centre`,
# half sizes `half`) along the axis on which they overlap less, each by half
# of the overlap, kept within `box` (x0, x1, y0, y1). The pushes aim at a
# small gap between the rectangles, so that the last overlaps do not shrink
# by halves over many rounds. Only pairs that can overlap are compared (a
# sweep along x), so a round costs about the number of nodes times the
# number within a rectangle's width of each.
separate_boxes <- function(centre, half, box, rounds = 200) {
  gap <- 0.05 * min(half)
  low <- cbind(box[1] + half[, 1], box[3] + half[, 2])
  high <- pmax(low, cbind(box[2] - half[, 1], box[4] - half[, 2]))
  wide <- half + gap / 2
  for (round in seq_len(rounds)) {
    pair <- overlapping_pairs(centre, wide)
    i <- pair$i
    j <- pair$j
    apart <- centre[j, , drop = FALSE] - centre[i, , drop = FALSE]
    over <- wide[i, , drop = FALSE] + wide[j, , drop = FALSE] - abs(apart)
    if (!any(over[, 1] > gap & over[, 2] > gap)) break
    axis <- ifelse(over[, 1] < over[, 2], 1L, 2L)
    # coincident centres part along x or y by the parity of their indices,
    # so that a heap of them spreads in both directions
    tie <- apart[, 1] == 0 & apart[, 2] == 0
    axis[tie] <- 1L + (i[tie] + j[tie]) %% 2L
    along <- cbind(seq_along(i), axis)
    direction <- sign(apart[along])
    direction[direction == 0] <- 1
    step <- matrix(0, length(i), 2)
    step[along] <- direction * over[along] / 2
    moved <- rowsum(rbind(-step, step), c(i, j), reorder = FALSE)
    which <- as.integer(rownames(moved))
    centre[which, ] <- centre[which, , drop = FALSE] + moved
    centre <- pmin(pmax(centre, low), high)
  }
  centre
}

# The pairs i < j (in the order of x) of rectangles that overlap.
overlapping_pairs <- function(centre, half) {
  n <- nrow(centre)
  sorted <- order(centre[, 1])
  x <- centre[sorted, 1]
  reach <- findInterval(x + 2 * max(half[, 1]), x)
  count <- pmax(reach - seq_len(n), 0L)
  first <- rep.int(seq_len(n), count)
  i <- sorted[first]
  j <- sorted[first + sequence(count)]
  overlap <- abs(centre[i, 1] - centre[j, 1]) < half[i, 1] + half[j, 1] &
    abs(centre[i, 2] - centre[j, 2]) < half[i, 2] + half[j, 2]
  list(i = i[overlap], j = j[overlap])
}

# Nodes without edges in rows at the bottom of `region` (the whole region
# when no node has an edge); returns their coordinates and the height left
# above them.
grid_layout <- function(names, region, sizes, all) {
  width <- diff(region[1:2])
  height <- diff(region[3:4])
  n <- length(names)
  cell <- max(sizes$node * 1.6,
              max(graphics::strwidth(names, units = "user", cex = sizes$label_cex)) + 0.1)
  line <- sizes$node + 1.3 * sizes$label_cex * sizes$ps / 72
  if (all) {
    columns <- max(1, ceiling(sqrt(n * width / height)))
  } else {
    columns <- max(1, floor(width / cell))
    rows <- ceiling(n / columns)
    if (rows * line > 0.25 * height) {
      line <- 0.25 * height / rows
    }
  }
  rows <- ceiling(n / columns)
  if (all) line <- height / rows
  step <- width / columns
  k <- seq_len(n) - 1
  x <- region[1] + step * (k %% columns + 0.5)
  y <- region[3] + line * (rows - k %/% columns - 0.5)
  list(layout = cbind(x, y), top = region[3] + rows * line)
}

# Nodes evenly on a circle in `region`, neighbours of the same group side by
# side, leaving room outside for the labels that will be drawn.
circle_layout <- function(names, group, region, labelled, sizes) {
  position <- if (is.null(group)) seq_along(names) else order(order(group))
  angle <- 2 * pi * (position - 1) / length(names)
  label <- if (length(labelled) == 0) 0 else {
    max(graphics::strwidth(labelled, units = "user", cex = sizes$label_cex))
  }
  half <- min(diff(region[1:2]), diff(region[3:4])) / 2
  radius <- max(half * 0.5, half - label - sizes$node)
  centre <- c(mean(region[1:2]), mean(region[3:4]))
  layout <- cbind(x = centre[1] + radius * cos(angle), y = centre[2] + radius * sin(angle))
  rownames(layout) <- names
  attr(layout, "centre") <- centre
  layout
}

# ---- Labels -------------------------------------------------------------------

# Which nodes `labels` asks for, as a logical vector: the most connected
# first. For "auto", the candidates; whether they fit is decided on drawing.
labels_wanted <- function(labels, degree) {
  m <- length(degree)
  rank <- order(-degree, seq_len(m))
  count <- if (identical(labels, "auto")) auto_label_count(m) else min(labels, m)
  wanted <- logical(m)
  wanted[rank[seq_len(count)]] <- TRUE
  wanted
}

# Beyond 600 connected nodes only hubs are worth labelling.
auto_label_count <- function(m) if (m > 600) 12 else m

# The size of each node's label box (its text with a margin either side, in
# inches) and how far above the node's centre the box starts when it sits
# above the node; the layout keeps room for some labels there, and the
# labels are placed in boxes of this size.
label_shape <- function(names, diameter, sizes) {
  cex <- sizes$label_cex
  pad <- 0.2 * graphics::strwidth("M", units = "user", cex = cex)
  list(width = graphics::strwidth(names, units = "user", cex = cex) + 2 * pad,
       height = 1.1 * graphics::strheight("Mg", units = "user", cex = cex),
       lift = diameter / 2 + 0.02, cex = cex)
}

# The wanted labels whose room the layout keeps free above their nodes: the
# most connected, as long as their boxes take at most the share of the
# region that labels may cover and the nodes' footprints (node_footprints())
# at most 45% of it, which leaves the layout room to move them apart.
reserved_labels <- function(wanted, degree, diameter, shape, labels, sizes) {
  rank <- order(-degree, seq_along(degree))
  rank <- rank[wanted[rank]]
  plain <- footprint_area(node_footprints(diameter, shape, sizes, logical(length(degree))))
  with_label <- footprint_area(node_footprints(diameter, shape, sizes, wanted))
  fits <- cumsum(shape$width[rank] * shape$height) <= label_budget(labels, sizes) &
    sum(plain) + cumsum(with_label[rank] - plain[rank]) <= 0.45 * sizes$area
  reserved <- logical(length(degree))
  reserved[rank[fits]] <- TRUE
  reserved
}

footprint_area <- function(footprint) 4 * footprint$half[, 1] * footprint$half[, 2]

# The area that labels may cover: a quarter of the region with
# `labels = "auto"`, half for labels asked for (which are drawn beyond it,
# in what room is left).
label_budget <- function(labels, sizes) {
  (if (identical(labels, "auto")) 0.25 else 0.5) * sizes$area
}

# Labels beside the nodes, the most connected first, each at the first of
# eight places around its node (above, right, below, left, then the
# diagonals) that overlaps no label already drawn, covering the fewest
# nodes. With `labels = "auto"` a label that would overlap a label or cover a
# node wherever it goes, or leave the region, is left out (hubs of a large
# network may cover nodes, over a white background), and labels stop once
# they would cover a quarter of the region. Returns the boxes of the drawn
# labels (x0, x1, y0, y1 in inches, one row per labelled node).
draw_labels <- function(layout, labels, wanted, degree, diameter, region, shape, sizes) {
  boxes <- matrix(NA_real_, length(degree), 4,
                  dimnames = list(rownames(layout), c("x0", "x1", "y0", "y1")))
  auto <- identical(labels, "auto")
  hubs_only <- auto && sum(wanted) < length(wanted)
  radius <- diameter / 2
  discs <- cbind(layout[, 1] - radius, layout[, 1] + radius,
                 layout[, 2] - radius, layout[, 2] + radius)
  # only labels and nodes this close to a node can meet its label boxes
  near <- 2 * (max(shape$width) + max(shape$lift) + shape$height)
  budget <- if (auto) label_budget(labels, sizes) else Inf
  covered_area <- 0
  for (k in order(-degree, seq_along(degree))[seq_len(sum(wanted))]) {
    candidates <- label_places(layout[k, ], shape$width[k], shape$height, shape$lift[k])
    inside <- candidates[, 1] >= region[1] & candidates[, 2] <= region[2] &
      candidates[, 3] >= region[3] & candidates[, 4] <= region[4]
    close <- abs(layout[, 1] - layout[k, 1]) < near & abs(layout[, 2] - layout[k, 2]) < near
    close[k] <- FALSE
    clashes <- overlap_counts(candidates, boxes[close & !is.na(boxes[, 1]), , drop = FALSE])
    covered <- overlap_counts(candidates, discs[close, , drop = FALSE])
    if (auto) {
      free <- which(inside & clashes == 0 & (covered == 0 | hubs_only))
      if (length(free) == 0) next
      best <- free[which.min(covered[free])]
    } else {
      best <- order(clashes, !inside, covered)[1]
    }
    boxes[k, ] <- candidates[best, ]
    covered_area <- covered_area + shape$width[k] * shape$height
    if (covered_area > budget) break
  }
  boxes <- boxes[!is.na(boxes[, 1]), , drop = FALSE]
  if (nrow(boxes) == 0) return(boxes)
  if (hubs_only) {
    graphics::rect(boxes[, 1], boxes[, 3], boxes[, 2], boxes[, 4], border = NA,
                   col = grDevices::rgb(1, 1, 1, 0.75))
  }
  graphics::text((boxes[, 1] + boxes[, 2]) / 2, (boxes[, 3] + boxes[, 4]) / 2,
                 rownames(boxes), cex = shape$cex, col = "grey10")
  boxes
}

# The eight boxes (rows x0, x1, y0, y1) a label of `width` and `height` may
# take around a node at `at`: above, right, below, left, then the diagonals.
label_places <- function(at, width, height, lift) {
  slant <- 0.7 * lift
  centres <- rbind(c(0, lift + height / 2), c(lift + width / 2, 0),
                   c(0, -lift - height / 2), c(-lift - width / 2, 0),
                   c(slant + width / 2, slant + height / 2),
                   c(-slant - width / 2, slant + height / 2),
                   c(slant + width / 2, -slant - height / 2),
                   c(-slant - width / 2, -slant - height / 2))
  cbind(at[1] + centres[, 1] - width / 2, at[1] + centres[, 1] + width / 2,
        at[2] + centres[, 2] - height / 2, at[2] + centres[, 2] + height / 2)
}

# For each box of `a`, how many boxes of `b` it overlaps (rows x0, x1, y0, y1).
overlap_counts <- function(a, b) {
  if (nrow(b) == 0) return(integer(nrow(a)))
  rowSums(outer(a[, 1], b[, 2], "<") & outer(a[, 2], b[, 1], ">") &
            outer(a[, 3], b[, 4], "<") & outer(a[, 4], b[, 3], ">"))
}

# Labels on a circle pointing outwards along the radius (turned over on the
# left half so that they read from left to right). With `labels = "auto"`,
# the most connected first, those whose neighbours on the circle leave them
# room.
draw_radial_labels <- function(layout, labels, degree, diameter, sizes) {
  wanted <- labels_wanted(labels, degree)
  if (!any(wanted)) return(character())
  cex <- sizes$label_cex
  centre <- attr(layout, "centre")
  offset <- sweep(layout, 2, centre)
  radius <- sqrt(sum(offset[1, ]^2))
  angle <- atan2(offset[, 2], offset[, 1])
  if (identical(labels, "auto")) {
    room <- 1.6 * graphics::strheight("M", units = "user", cex = cex) / radius
    kept <- numeric()
    for (k in order(-degree, seq_along(degree))) {
      if (!wanted[k]) next
      apart <- abs(((angle[k] - angle[kept]) + pi) %% (2 * pi) - pi)
      if (all(apart >= room)) kept <- c(kept, k) else wanted[k] <- FALSE
    }
  }
  degrees <- angle * 180 / pi
  left <- abs(degrees) > 90
  for (k in which(wanted)) {
    at <- centre + (radius + diameter[k] / 2 + 0.03) * c(cos(angle[k]), sin(angle[k]))
    graphics::text(at[1], at[2], labels = rownames(layout)[k], cex = cex, col = "grey10",
                   srt = if (left[k]) degrees[k] - 180 else degrees[k],
                   adj = c(if (left[k]) 1 else 0, 0.5))
  }
  rownames(layout)[wanted]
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

# Drawing a fit: plot.kavri(), the checks of its arguments, the groups'
# colours, the canvas, the sizes of nodes and labels, the legend and the
# edges. Where the nodes go is decided in plot-layout.R, which labels fit and
# where in plot-labels.R.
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
#' A network of more than `max_nodes` (2000) nodes is drawn in part, so that
#' the drawing stays readable and quick: the variables without edges are left
#' out, then whole connected components are kept, the largest first, as many
#' as fit; the first component that does not fit whole fills the room left
#' with a connected piece of it, the variables nearest its most connected
#' one. A note under the title says what is shown and what was left out (for
#' example "showing 2,000 of 20,000 variables: the 180 largest connected
#' components and 9 variables around the most connected one of the next;
#' 18,000 left out, 2,196 of them without edges").
#' `max_nodes = Inf` draws every node.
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
#' @param max_nodes The most nodes drawn (default 2000); a larger network is
#'   drawn in part, its largest connected components, with a note of what was
#'   left out. `Inf` draws every node, which at 20,000 nodes takes a minute
#'   or more.
#' @param ... Unused; any argument given here draws a warning.
#' @returns The coordinates of the drawn nodes, in inches from the bottom left
#'   corner of the plot region (a matrix with row names), invisibly, with
#'   attributes
#'   \describe{
#'     \item{`labelled`}{the names of the labelled nodes;}
#'     \item{`left_out`}{the names of the variables not drawn (those without
#'       edges with `isolated = FALSE`, and what `max_nodes` leaves out);}
#'     \item{`note`}{the note of what a drawing in part shows and leaves
#'       out, as drawn under the title; `NULL` when every node is drawn;}
#'     \item{`label_boxes`}{with the force-directed layout, the box each label
#'       takes (its text with a small margin), a matrix with columns `x0`,
#'       `x1`, `y0` and `y1` in the same inches and one row per labelled node;
#'       `NULL` for the circle, whose labels are turned along its radii.}
#'   }
#' @examples
#' fit <- kavri(sp500$returns[, 1:60])
#' plot(fit, groups = sp500$sector)
#' plot(fit, engine = "base", isolated = FALSE, labels = 10)
#' # at most 30 nodes: the largest connected components, with a note
#' drawn <- plot(fit, max_nodes = 30)
#' attr(drawn, "note")
#' @export
plot.kavri <- function(x, groups = NULL, labels = "auto", isolated = TRUE,
                       engine = c("auto", "igraph", "base"), main = NULL,
                       label_cex = NULL, seed = 1, legend = TRUE,
                       max_nodes = 2000, ...) {
  chkDots(...)
  check_kavri(x)
  engine <- plot_engine(engine)
  labels <- check_labels(labels)
  check_plot_settings(isolated, legend, seed, label_cex)
  max_nodes <- check_max_nodes(max_nodes)
  group <- if (is.null(groups)) NULL else group_factor(groups, x$names)
  degree <- node_degrees(x)
  drawing <- drawn_nodes(x, degree, isolated, max_nodes)
  shown <- drawing$shown
  if (is.null(main)) main <- default_title(x)
  names <- x$names[shown]
  degree <- degree[shown]
  fill <- if (is.null(group)) {
    rep(plain_node_colour, length(names))
  } else {
    node_colours(group[shown])
  }
  edges <- drawn_edges(x$edges, names)

  canvas <- open_canvas(main, drawing$note)
  on.exit(graphics::par(canvas$par))
  key <- if (legend) fitting_legend(legend_entries(group, shown, edges), canvas) else NULL
  region <- c(0, canvas$width, legend_room(key, canvas), canvas$height)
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
  draw_nodes(layout, fill, diameter, canvas)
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
  attr(layout, "left_out") <- x$names[!shown]
  attr(layout, "note") <- drawing$note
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

check_plot_settings <- function(isolated, legend, seed, label_cex) {
  check_flag(isolated, "isolated")
  check_flag(legend, "legend")
  check_number(seed, "seed")
  if (!is.null(label_cex)) {
    check_number(label_cex, "label_cex")
    if (label_cex <= 0) {
      settings_error("label_cex", "label_cex must be positive, not ", label_cex)
    }
  }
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

# ---- Nodes, groups and their colours ------------------------------------------

# The variables drawn: all, or with `isolated = FALSE` those with edges (all
# again when none has one, rather than an empty drawing).
shown_nodes <- function(degree, isolated) {
  shown <- if (isolated) rep(TRUE, length(degree)) else degree > 0
  if (!any(shown)) shown[] <- TRUE
  shown
}

default_title <- function(x) {
  sprintf("%d variables, %d edges\n%s", x$p, nrow(x$edges), describe_criterion(x))
}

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

# A new plot whose region is nearly the whole figure (the title above and
# under it the `note` of a drawing in part, the title left out when the
# figure is too small for both, the note too when too small for it), with
# user coordinates in inches.
# Returns the previous graphical parameters, the region's width and height,
# the font size (points, at cex 1) and the device's pixels per inch.
open_canvas <- function(main, note = NULL) {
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
  note <- note_lines(note, canvas, 0.75 * title_cex)
  note_height <- 1.2 * note$cex * length(note$text)
  too_tall <- function(lines) lines * graphics::par("csi") > 0.25 * graphics::par("fin")[2]
  top <- title_cex * 1.2 * title_lines + note_height + 0.6
  if (title_lines == 0 || too_tall(top)) {
    title_lines <- 0
    # the note alone when it fits, since it says what the drawing leaves out
    if (too_tall(note_height + 0.4)) note$text <- character()
    top <- if (length(note$text) > 0) note_height + 0.4 else 0.2
  }
  canvas$par <- graphics::par(mar = c(0.2, 0.2, top, 0.2), xaxs = "i", yaxs = "i")
  graphics::plot.new()
  inches <- graphics::par("pin")
  graphics::plot.window(c(0, inches[1]), c(0, inches[2]))
  # the note's lines from the bottom up, then the title above them
  line <- 0.3
  for (text in rev(note$text)) {
    graphics::mtext(text, side = 3, line = line, cex = note$cex, col = "grey20")
    line <- line + 1.2 * note$cex
  }
  if (title_lines > 0) graphics::title(main = main, cex.main = title_cex, line = line)
  canvas$width <- inches[1]
  canvas$height <- inches[2]
  canvas
}

# The note of a drawing in part as the lines to draw and their size: one
# line when it fits the figure's width at `cex` (never below what can be
# read), otherwise broken after its "; " and, where still too wide, between
# words. No lines for no note.
note_lines <- function(note, canvas, cex) {
  cex <- max(readable_cex(canvas), cex)
  if (is.null(note)) return(list(text = character(), cex = cex))
  room <- 0.96 * graphics::par("fin")[1]
  fits <- function(text) graphics::strwidth(text, "inches", cex = cex) <= room
  if (fits(note)) return(list(text = note, cex = cex))
  parts <- strsplit(note, "(?<=;) ", perl = TRUE)[[1]]
  list(text = unlist(lapply(parts, wrap_words, fits)), cex = cex)
}

# `text` in lines that `fits()` accepts, as many words to a line as fit (a
# word too wide alone is a line of its own).
wrap_words <- function(text, fits) {
  words <- strsplit(text, " ", fixed = TRUE)[[1]]
  lines <- words[1]
  for (word in words[-1]) {
    longer <- paste(lines[length(lines)], word)
    if (fits(longer)) lines[length(lines)] <- longer else lines <- c(lines, word)
  }
  lines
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

# The legend `key`, or NULL when it would take more than a third of the
# canvas.
fitting_legend <- function(key, canvas) {
  if (!is.null(key) && legend_room(key, canvas) >= canvas$height / 3) NULL else key
}

# The height kept under the network for the legend `key` (none without one).
legend_room <- function(key, canvas) {
  if (is.null(key)) 0 else legend_height(key, canvas) + 0.1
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

# ---- Nodes and edges ----------------------------------------------------------

# Discs of `diameter` inches filled with `fill`; without their outline from
# 600 nodes on, where outlines would darken the drawing.
draw_nodes <- function(layout, fill, diameter, canvas) {
  graphics::points(layout, pch = 21, bg = fill, cex = diameter * 72 / (0.75 * canvas$ps),
                   col = if (nrow(layout) > 600) NA else "grey25", lwd = 0.5)
}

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

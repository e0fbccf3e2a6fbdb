# Labels for plot.kavri(): which nodes are labelled (the most connected
# first), how much room their labels take, which of them the layout keeps
# room for, and where each label goes: in one of eight places around its
# node with the force-directed layout, along the radius on the circle.
#
# Sizes are in inches, as in plot.R.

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
    best <- best_label_place(inside, clashes, covered, auto, hubs_only)
    if (is.na(best)) next
    boxes[k, ] <- candidates[best, ]
    covered_area <- covered_area + shape$width[k] * shape$height
    if (covered_area > budget) break
  }
  boxes <- boxes[!is.na(boxes[, 1]), , drop = FALSE]
  draw_label_boxes(boxes, shape$cex, hubs_only)
  boxes
}

# Of the candidate places of a label (`inside` the region, overlapping
# `clashes` labels, covering `covered` nodes): with `labels = "auto"` the
# free one (inside, on no label, and on no node unless only hubs are
# labelled) that covers the fewest nodes, NA when none is free; otherwise
# the one with the fewest clashes, then inside, then covering the fewest.
best_label_place <- function(inside, clashes, covered, auto, hubs_only) {
  if (!auto) return(order(clashes, !inside, covered)[1])
  free <- which(inside & clashes == 0 & (covered == 0 | hubs_only))
  if (length(free) == 0) NA_integer_ else free[which.min(covered[free])]
}

# The labels' text in their boxes; over a translucent white box when only
# hubs are labelled, since their labels may cover nodes.
draw_label_boxes <- function(boxes, cex, hubs_only) {
  if (nrow(boxes) == 0) return(invisible())
  if (hubs_only) {
    graphics::rect(boxes[, 1], boxes[, 3], boxes[, 2], boxes[, 4], border = NA,
                   col = grDevices::rgb(1, 1, 1, 0.75))
  }
  graphics::text((boxes[, 1] + boxes[, 2]) / 2, (boxes[, 3] + boxes[, 4]) / 2,
                 rownames(boxes), cex = cex, col = "grey10")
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

# Node placement for plot.kavri(): the force-directed layout of the connected
# nodes (igraph's Fruchterman-Reingold, evened out over the canvas), the rows
# of variables without edges, the circle of the base engine, and the moves
# that keep every node's footprint (its disc, and for some nodes the box of
# their label) apart from the others' within the region.
#
# Coordinates are in inches, as in plot.R.

# ---- Force-directed layout ---------------------------------------------------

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

# ---- Footprints kept apart ---------------------------------------------------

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
  # a rectangle can meet only those whose centres lie within its half width
  # and the widest half width of it along x
  reach <- findInterval(x + half[sorted, 1] + max(half[, 1]), x)
  count <- pmax(reach - seq_len(n), 0L)
  first <- rep.int(seq_len(n), count)
  i <- sorted[first]
  j <- sorted[first + sequence(count)]
  overlap <- abs(centre[i, 1] - centre[j, 1]) < half[i, 1] + half[j, 1] &
    abs(centre[i, 2] - centre[j, 2]) < half[i, 2] + half[j, 2]
  list(i = i[overlap], j = j[overlap])
}

# ---- Rows and the circle -----------------------------------------------------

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

# ---- Seed --------------------------------------------------------------------

# Evaluates `expr` with the random number seed `seed`, then restores the
# caller's random number state (the force-directed layout's seed; stability
# selection draws its subsamples with it too).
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

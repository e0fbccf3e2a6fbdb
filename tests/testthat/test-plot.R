# plot(): readable drawings at any size, fixed group colours, weighted edges.

png_drawing <- function(expr, size = 800, res = NA) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = size, height = size, res = res)
  on.exit(unlink(path))
  result <- tryCatch(expr, finally = grDevices::dev.off())
  expect_gt(file.size(path), 0)
  result
}

test_that("a small fit draws with groups into a PNG, inside the canvas", {
  fit <- kavri(sp500$returns[, 1:40], rule = "and")
  engines <- if (requireNamespace("igraph", quietly = TRUE)) c("igraph", "base") else "base"
  for (engine in engines) {
    layout <- png_drawing(plot(fit, groups = sp500$sector, engine = engine))
    expect_equal(rownames(layout), fit$names, info = engine)
    expect_true(all(is.finite(layout) & layout >= 0), info = engine)
    # with room for every label at 800 x 800, every node is labelled
    expect_equal(sort(attr(layout, "labelled")), sort(fit$names), info = engine)
    # under max_nodes, all is drawn and nothing noted
    expect_null(attr(layout, "note"))
    expect_length(attr(layout, "left_out"), 0)
  }
})

test_that("labels: none, a number of the most connected, or all", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:60])
  degree <- rowSums(as.matrix(fit))
  png_drawing({
    expect_length(attr(plot(fit, labels = FALSE), "labelled"), 0)
    five <- attr(plot(fit, labels = 5), "labelled")
    expect_length(five, 5)
    expect_true(min(degree[five]) >= sort(degree, decreasing = TRUE)[5])
    expect_setequal(attr(plot(fit, labels = TRUE, engine = "base"), "labelled"), fit$names)
  })
})

test_that("a weight column draws signed edges, its absence plain ones", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:60])
  weighted <- fit
  set.seed(4)
  weighted$edges$weight <- runif(nrow(fit$edges), -1, 1)
  weighted$edges$weight[1] <- NA
  first <- png_drawing(plot(weighted, groups = sp500$sector), size = 1200, res = 150)
  expect_true(all(is.finite(first)))
  key <- function(edges) {
    kavri:::legend_entries(NULL, rep(TRUE, fit$p), kavri:::drawn_edges(edges, fit$names))
  }
  expect_equal(key(weighted$edges)$text,
               c("positive partial correlation", "negative partial correlation"))
  expect_null(key(fit$edges[c("from", "to")]))
})

test_that("a large network is drawn with only its hubs labelled", {
  skip_if_not_installed("igraph")
  set.seed(7)
  x <- matrix(rnorm(60 * 700), 60)
  for (j in 2:700) x[, j] <- x[, j] + x[, j - 1]
  fit <- kavri(x)
  connected <- sum(rowSums(as.matrix(fit)) > 0)
  expect_gt(connected, 600)
  layout <- png_drawing(plot(fit, isolated = FALSE))
  expect_equal(nrow(layout), connected)
  expect_true(length(attr(layout, "labelled")) %in% 1:12)
})

test_that("the layout is reproducible and leaves the random stream alone", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:120])
  set.seed(99)
  first <- png_drawing(plot(fit, groups = sp500$sector))
  after_plot <- runif(1)
  set.seed(99)
  expect_equal(runif(1), after_plot)
  expect_equal(png_drawing(plot(fit, groups = sp500$sector)), first)
})

test_that("a group keeps its colour whichever groups are drawn", {
  some <- c("XOM", "CVX", "AAPL", "JPM")
  others <- c("XOM", "PG", "KO")
  colour <- function(names, groups = sp500$sector) {
    stats::setNames(kavri:::node_colours(kavri:::group_factor(groups, names)), names)
  }
  expect_equal(colour(some)[["XOM"]], colour(others)[["XOM"]])
  expect_equal(colour(some)[["XOM"]], colour(names(sp500$sector))[["XOM"]])
  # character groups: the levels are the sorted distinct values given
  named <- stats::setNames(as.character(sp500$sector), names(sp500$sector))
  expect_equal(colour(some, named), colour(some))
  # an unnamed factor over the drawn variables alone keeps its levels too
  sub <- sp500$sector[others]
  expect_equal(colour(others, unname(sub)), colour(others))
  expect_equal(anyDuplicated(kavri:::group_palette(letters[1:10])), 0)
  expect_equal(anyDuplicated(kavri:::group_palette(paste0("g", 1:30))), 0)
  expect_length(kavri:::group_palette(paste0("g", 1:50)), 50)
})

test_that("bad arguments are classed errors naming the argument", {
  fit <- kavri(sp500$returns[, 1:10])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  bad <- list(
    labels = list(labels = "yes"), labels = list(labels = -1), labels = list(labels = NA),
    engine = list(engine = "ggraph"), isolated = list(isolated = NA),
    legend = list(legend = "no"), label_cex = list(label_cex = 0),
    seed = list(seed = "a"), groups = list(groups = list(1, 2)),
    max_nodes = list(max_nodes = 0), max_nodes = list(max_nodes = "all"),
    max_nodes = list(max_nodes = NA_real_)
  )
  for (k in seq_along(bad)) {
    error <- expect_error(do.call(plot, c(list(fit), bad[[k]])), class = "kavri_settings_error")
    expect_equal(error$setting, names(bad)[k])
  }
})

# Pairs of rows of two box matrices (x0, x1, y0, y1) that overlap, by a
# plain double loop.
overlapping_boxes <- function(boxes) {
  found <- character()
  for (a in seq_len(nrow(boxes))) for (b in seq_len(nrow(boxes))) {
    if (a < b && boxes[a, "x0"] < boxes[b, "x1"] && boxes[b, "x0"] < boxes[a, "x1"] &&
        boxes[a, "y0"] < boxes[b, "y1"] && boxes[b, "y0"] < boxes[a, "y1"]) {
      found <- c(found, paste(rownames(boxes)[c(a, b)], collapse = "/"))
    }
  }
  found
}

test_that("labels do not overlap, stay on the canvas and by their nodes; at 2400 px all are drawn", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns)
  for (size in c(2400, 1100, 600)) {
    canvas <- NULL
    layout <- png_drawing({
      drawn <- plot(fit, groups = sp500$sector)
      # the plot region, in the drawing's user units (inches)
      canvas <- graphics::par("usr")
      drawn
    }, size = size, res = 200)
    boxes <- attr(layout, "label_boxes")
    expect_equal(rownames(boxes), attr(layout, "labelled"), info = size)
    expect_length(overlapping_boxes(boxes), 0)
    expect_true(all(boxes[, "x0"] >= canvas[1] & boxes[, "x1"] <= canvas[2] &
                      boxes[, "y0"] >= canvas[3] & boxes[, "y1"] <= canvas[4]), info = size)
    # each label touches the square around its node, a node's width away at most
    node <- layout[rownames(boxes), , drop = FALSE]
    apart_x <- pmax(boxes[, "x0"] - node[, 1], node[, 1] - boxes[, "x1"], 0)
    apart_y <- pmax(boxes[, "y0"] - node[, 2], node[, 2] - boxes[, "y1"], 0)
    expect_true(all(pmax(apart_x, apart_y) < 0.25), info = size)
    # no label covers another node's centre
    covers <- outer(layout[, 1], boxes[, "x0"], ">") & outer(layout[, 1], boxes[, "x1"], "<") &
      outer(layout[, 2], boxes[, "y0"], ">") & outer(layout[, 2], boxes[, "y1"], "<")
    expect_equal(sum(covers), 0, info = size)
    if (size == 2400) expect_setequal(attr(layout, "labelled"), fit$names)
    if (size == 600) expect_lt(nrow(boxes), fit$p)
  }
})

test_that("the overlap removal leaves no two rectangles overlapping, inside the box", {
  set.seed(11)
  # starts as the layout gives them (spread over the box), a heap of
  # coincident centres, and ties in x (a column that fits in the box)
  cases <- list(
    list(name = "spread, 30% of the box", n = 300, density = 0.3,
         start = function(n, width) matrix(runif(2 * n, 0, width), n, 2)),
    list(name = "one point", n = 12, density = 0.2,
         start = function(n, width) matrix(width / 2, n, 2)),
    list(name = "one column", n = 8, density = 0.2,
         start = function(n, width) cbind(width / 2, runif(n, 0, width)))
  )
  for (case in cases) {
    half <- cbind(runif(case$n, 0.2, 0.6), runif(case$n, 0.1, 0.2)) / 2
    width <- sqrt(sum(4 * half[, 1] * half[, 2]) / case$density)
    centre <- case$start(case$n, width)
    as_boxes <- function(centre) {
      boxes <- cbind(x0 = centre[, 1] - half[, 1], x1 = centre[, 1] + half[, 1],
                     y0 = centre[, 2] - half[, 2], y1 = centre[, 2] + half[, 2])
      rownames(boxes) <- seq_len(case$n)
      boxes
    }
    # the sweep along x finds exactly the overlapping pairs a double loop finds
    swept <- kavri:::overlapping_pairs(centre, half)
    expect_setequal(paste(pmin(swept$i, swept$j), pmax(swept$i, swept$j), sep = "/"),
                    overlapping_boxes(as_boxes(centre)))
    boxes <- as_boxes(kavri:::separate_boxes(centre, half, c(0, width, 0, width)))
    expect_length(overlapping_boxes(boxes), 0)
    expect_true(all(boxes[, 1] >= 0 & boxes[, 2] <= width & boxes[, 3] >= 0 &
                      boxes[, 4] <= width), info = case$name)
  }
})

test_that("evening out spreads points uniformly over a square, keeping their directions", {
  set.seed(5)
  n <- 20000
  # a dense centre and a sparse rim, centred on the origin
  radius <- rexp(n)
  angle <- runif(n, -pi, pi)
  points <- cbind(radius * cos(angle), radius * sin(angle))
  square <- kavri:::even_out(points - rep(apply(points, 2, median), each = n))
  expect_true(all(abs(square) <= 1 + 1e-12))
  cells <- table(cut(square[, 1], seq(-1, 1, 0.5)), cut(square[, 2], seq(-1, 1, 0.5)))
  expect_true(all(abs(cells / (n / 16) - 1) < 0.1))
  # points on a ray from the centre stay on the same side, in the same order
  on_axis <- abs(angle) < 0.01
  expect_true(all(square[on_axis, 1] > 0))
  expect_equal(order(radius[on_axis]), order(square[on_axis, 1]))
})

# ---- Drawings of large networks in part ---------------------------------------

# A fit whose network is given: the variables v0001 ... and the edges between
# the variables numbered `from` and `to` (the rest of a small fit's fields
# stay as they are; plot() reads the names, p and the edges).
fake_fit <- function(p, from, to) {
  fit <- kavri(sp500$returns[, 1:10])
  fit$p <- p
  fit$names <- sprintf("v%04d", seq_len(p))
  fit$edges <- data.frame(from = fit$names[from], to = fit$names[to],
                          stringsAsFactors = FALSE)
  fit
}

# p = 3000: a path of 60 (v0001-v0060), a star of 30 around v0100 (leaves
# v0101-v0129), four paths of 10 (from v0200, v0300, v0400, v0500), 200
# pairs (v1001-v1002, ..., v1399-v1400), and 2,470 variables without edges.
components_fit <- function() {
  path <- function(first, length) cbind(first:(first + length - 2), (first + 1):(first + length - 1))
  star <- cbind(100, 101:129)
  pairs <- cbind(seq(1001, 1399, 2), seq(1002, 1400, 2))
  ends <- rbind(path(1, 60), star, path(200, 10), path(300, 10), path(400, 10),
                path(500, 10), pairs)
  fake_fit(3000, ends[, 1], ends[, 2])
}

test_that("connected components are those igraph finds, however long the paths", {
  skip_if_not_installed("igraph")
  set.seed(3)
  shuffled <- sample(5000)
  cases <- list(
    list(name = "a path of 5000 in shuffled order", m = 5000,
         from = shuffled[-5000], to = shuffled[-1]),
    list(name = "a sparse random graph", m = 3000,
         from = sample(3000, 1500, TRUE), to = sample(3000, 1500, TRUE)),
    list(name = "no edges", m = 5, from = integer(), to = integer())
  )
  for (case in cases) {
    labels <- kavri:::component_labels(case$m, case$from, case$to)
    graph <- igraph::make_empty_graph(case$m, directed = FALSE)
    graph <- igraph::add_edges(graph, rbind(case$from, case$to))
    membership <- igraph::components(graph)$membership
    # the same partition: equal labels exactly where igraph's are equal
    expect_equal(match(labels, labels), match(membership, membership), info = case$name)
  }
})

test_that("past max_nodes the largest components are drawn and what was left out is told", {
  skip_if_not_installed("igraph")
  fit <- components_fit()
  path <- sprintf("v%04d", 1:60)
  star <- sprintf("v%04d", 100:129)
  short_paths <- sprintf("v%04d", c(200:209, 300:309, 400:409, 500:509))
  pairs <- sprintf("v%04d", 1001:1400)
  cases <- list(
    list(max_nodes = 130, drawn = c(path, star, short_paths),
         note = paste("showing 130 of 3,000 variables: the 6 largest connected components;",
                      "2,870 left out, 2,470 of them without edges")),
    # the star's centre, then its leaves in column order
    list(max_nodes = 75, drawn = c(path, star[1:15]),
         note = paste("showing 75 of 3,000 variables: the largest connected component and",
                      "15 variables around the most connected one of the next; 2,925 left",
                      "out, 2,470 of them without edges")),
    # a connected piece of the path: its first inner node (the most
    # connected, first in column order), its neighbours, theirs, ...
    list(max_nodes = 40, drawn = path[1:40],
         note = paste("showing 40 of 3,000 variables: 40 variables around the most",
                      "connected one of the largest connected component; 2,960 left out,",
                      "2,470 of them without edges")),
    list(max_nodes = 600, drawn = c(path, star, short_paths, pairs),
         note = paste("showing 530 of 3,000 variables: every variable with edges;",
                      "2,470 left out, all without edges"))
  )
  for (case in cases) {
    layout <- png_drawing(plot(fit, max_nodes = case$max_nodes))
    expect_setequal(rownames(layout), case$drawn)
    expect_equal(attr(layout, "left_out"), setdiff(fit$names, case$drawn),
                 info = case$max_nodes)
    expect_equal(attr(layout, "note"), case$note)
    expect_true(all(is.finite(layout)), info = case$max_nodes)
  }
})

test_that("a drawing in part keeps groups, labels, the circle and the PDF device", {
  skip_if_not_installed("igraph")
  fit <- components_fit()
  groups <- stats::setNames(rep(c("a", "b", "c"), length.out = fit$p), fit$names)
  path <- tempfile(fileext = ".pdf")
  on.exit(unlink(path))
  grDevices::pdf(path, width = 4, height = 4)
  drawings <- tryCatch(list(
    igraph = plot(fit, groups = groups, labels = 5, max_nodes = 130),
    base = plot(fit, groups = groups, labels = 5, max_nodes = 130, engine = "base")
  ), finally = grDevices::dev.off())
  expect_gt(file.size(path), 0)
  for (engine in names(drawings)) {
    layout <- drawings[[engine]]
    expect_equal(nrow(layout), 130, info = engine)
    # the star's centre, then the path's first inner nodes, are the most connected
    expect_setequal(attr(layout, "labelled"), c("v0100", sprintf("v%04d", 2:5)))
  }
  # the note in lines that fit the page, the first ending at its "; ",
  # at a size that can be read
  note <- attr(drawings$igraph, "note")
  canvas <- list(ps = 12, ppi = Inf)
  for (width in c(3, 5, 12)) {
    grDevices::pdf(NULL, width = width, height = 4)
    lines <- kavri:::note_lines(note, canvas, 0.7)
    widths <- graphics::strwidth(lines$text, "inches", cex = lines$cex)
    grDevices::dev.off()
    expect_equal(paste(lines$text, collapse = " "), note)
    expect_true(all(widths <= width), info = width)
    expect_gte(lines$cex, kavri:::readable_cex(canvas))
    expect_equal(length(lines$text) == 1, width == 12, info = width)
    if (width < 12) expect_true(any(endsWith(lines$text, "components;")), info = width)
  }
})

test_that("max_nodes = Inf draws every node; a network without edges is cut in column order", {
  skip_if_not_installed("igraph")
  fit <- components_fit()
  full <- png_drawing(plot(fit, max_nodes = Inf))
  expect_equal(rownames(full), fit$names)
  expect_null(attr(full, "note"))
  expect_length(attr(full, "left_out"), 0)
  empty <- fake_fit(3000, integer(), integer())
  layout <- png_drawing(plot(empty, max_nodes = 100))
  expect_equal(rownames(layout), empty$names[1:100])
  expect_equal(attr(layout, "note"),
               paste("showing 100 of 3,000 variables: the first in column order;",
                     "2,900 left out, all without edges"))
})

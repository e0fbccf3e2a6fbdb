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
    seed = list(seed = "a"), groups = list(groups = list(1, 2))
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

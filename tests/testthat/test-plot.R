# plot(): readable drawings at any size, fixed group colours, weighted edges.

draw_png <- function(expr, size = 800, res = NA) {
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
    layout <- draw_png(plot(fit, groups = sp500$sector, engine = engine))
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
  draw_png({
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
  first <- draw_png(plot(weighted, groups = sp500$sector), size = 1200, res = 150)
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
  layout <- draw_png(plot(fit, isolated = FALSE))
  expect_equal(nrow(layout), connected)
  expect_true(length(attr(layout, "labelled")) %in% 1:12)
})

test_that("the layout is reproducible and leaves the random stream alone", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:120])
  set.seed(99)
  first <- draw_png(plot(fit, groups = sp500$sector))
  after_plot <- runif(1)
  set.seed(99)
  expect_equal(runif(1), after_plot)
  expect_equal(draw_png(plot(fit, groups = sp500$sector)), first)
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

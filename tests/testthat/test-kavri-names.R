# Variable names in every output.

named_fit <- function() {
  set.seed(11)
  x <- matrix(rnorm(200 * 4), 200)
  x[, 2] <- x[, 2] + x[, 1]
  x[, 3] <- x[, 3] + x[, 2]
  x[, 4] <- x[, 4] + x[, 3]
  colnames(x) <- c("alpha one", "b-2", "gamma", "delta")
  kavri(as.data.frame(x, check.names = FALSE))
}

test_that("column names name the variables in edges, selections, traces and matrices", {
  fit <- named_fit()
  vars <- c("alpha one", "b-2", "gamma", "delta")
  expect_equal(fit$names, vars)
  expect_equal(edge_list(fit)[c("from", "to")],
               data.frame(from = vars[1:3], to = vars[2:4]))
  expect_equal(as.data.frame(fit), edge_list(fit))
  expect_named(fit$selected, vars)
  expect_named(fit$trace, vars)
  for (v in vars) {
    expect_equal(names(fit$trace[[v]]), c("(empty)", fit$selected[[v]]))
  }
  expect_equal(dimnames(as.matrix(fit)), list(vars, vars))
  expect_equal(dimnames(as.matrix(fit, type = "directed")), list(vars, vars))
  expect_true(all(summary(fit)$most_connected$variable %in% vars))
  expect_named(summary(fit)$degree, vars)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "max 2 \\((b-2|gamma)\\)")
})

test_that("variables without a column name are called V<column>", {
  set.seed(12)
  x <- matrix(rnorm(60 * 3), 60)
  expect_equal(kavri(x)$names, c("V1", "V2", "V3"))
  colnames(x) <- c("a", "", NA)
  fit <- kavri(x)
  expect_equal(fit$names, c("a", "V2", "V3"))
  expect_equal(rownames(as.matrix(fit)), c("a", "V2", "V3"))
  # A filled name never repeats the caller's own: V1 is taken by column 3,
  # V1.1 by column 4.
  x <- cbind(x, x[, 1] + rnorm(60))
  colnames(x) <- c("", "V3", "V1", "V1.1")
  expect_equal(kavri(x)$names, c("V1.2", "V3", "V1", "V1.1"))
  colnames(x) <- c(NA, "b", "", "b")
  expect_error(kavri(x), "x has duplicated column names: 'b'$", class = "kavri_data_error")
})

test_that("the igraph graph and the drawing carry the names", {
  skip_if_not_installed("igraph")
  fit <- named_fit()
  graph <- as_igraph(fit, groups = c(delta = "g2", gamma = "g2", "b-2" = "g1", "alpha one" = "g1"))
  expect_equal(igraph::V(graph)$name, fit$names)
  expect_equal(igraph::V(graph)$group, c("g1", "g1", "g2", "g2"))
  expect_equal(igraph::as_edgelist(graph),
               unname(as.matrix(edge_list(fit)[c("from", "to")])))
  expect_equal(igraph::as_adjacency_matrix(graph, sparse = FALSE), as.matrix(fit))
  expect_identical(igraph::as.igraph(fit)[], graph[])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_equal(rownames(plot(fit)), fit$names)
})

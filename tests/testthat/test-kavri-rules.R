# From the directed selections to the undirected network: the rules "or" and
# "and", and the matrices as.matrix() gives.

test_that("'or' joins a pair when either selects the other, 'and' when both do", {
  # 1 selects 2 and 4, 2 selects 1 and 3, 3 and 4 select nothing.
  selected <- list(c(2L, 4L), c(1L, 3L), integer(0), integer(0))
  names <- c("a", "b", "c", "d")
  expect_equal(kavri:::symmetric_edges(selected, names, "or"),
               data.frame(from = c("a", "a", "b"), to = c("b", "d", "c")))
  expect_equal(kavri:::symmetric_edges(selected, names, "and"),
               data.frame(from = "a", to = "b"))
  nothing <- kavri:::symmetric_edges(list(integer(0), integer(0)), names[1:2], "or")
  expect_equal(nrow(nothing), 0)
  expect_named(nothing, c("from", "to"))
})

test_that("edges are ordered by column index, not by name", {
  selected <- list(3L, integer(0), 2L)
  expect_equal(kavri:::symmetric_edges(selected, c("z", "y", "x"), "or"),
               data.frame(from = c("z", "y"), to = c("x", "x")))
})

test_that("as.matrix() gives the symmetric network under the fit's rule and the directed selections", {
  x <- sp500$returns[, 1:40]
  either <- kavri(x)
  both <- kavri(x, rule = "and")
  directed <- as.matrix(either, type = "directed")
  expect_equal(directed, as.matrix(both, type = "directed"))
  # Selections that are not returned: the two rules must differ here.
  expect_false(isSymmetric(directed))
  expect_equal(as.matrix(either), pmax(directed, t(directed)))
  expect_equal(as.matrix(both), pmin(directed, t(directed)))
  for (i in seq_len(ncol(x))) {
    expect_setequal(colnames(x)[directed[i, ] == 1], either$selected[[i]])
  }
  expect_equal(sum(as.matrix(either)) / 2, nrow(edge_list(either)))
  expect_equal(diag(as.matrix(either)), setNames(numeric(40), colnames(x)))
})

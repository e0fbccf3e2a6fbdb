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

test_that("as.matrix(sparse = TRUE) equals the dense matrix of every type, weighted or not", {
  fits <- list(or = kavri(sp500$returns[, 1:40]),
               candidates = kavri(sp500$returns[, 1:40], candidates = 1:8))
  for (name in names(fits)) {
    fit <- fits[[name]]
    for (type in c("symmetric", "directed")) {
      for (weighted in c(FALSE, TRUE)) {
        info <- paste(name, type, weighted)
        dense <- as.matrix(fit, type = type, weighted = weighted)
        sparse <- as.matrix(fit, type = type, weighted = weighted, sparse = TRUE)
        expect_s4_class(sparse, "dgCMatrix")
        expect_identical(as.matrix(sparse), dense, info = info)
        cells <- if (type == "symmetric") 2 * nrow(fit$edges) else sum(lengths(fit$selected))
        expect_identical(Matrix::nnzero(sparse), as.integer(cells), info = info)
      }
    }
  }
  expect_identical(as.matrix(fits$or, type = "directed", weighted = TRUE, sparse = TRUE),
                   coef(fits$or))
})

# A network of p variables whose first `edges` + 1 form a chain, with the
# parts the conversions read, made without a fit: p large enough that its
# dense matrix cannot be allocated.
chain_network <- function(p, edges, memory = NA_real_) {
  names <- paste0("v", seq_len(p))
  k <- seq_len(edges)
  structure(list(
    edges = data.frame(from = names[k], to = names[k + 1], weight = 0.5),
    selected = c(as.list(names[k + 1]), rep(list(character(0)), p - edges)),
    coefficients = c(as.list(rep(0.25, edges)), rep(list(numeric(0)), p - edges)),
    names = names, p = p, settings = list(memory = memory)
  ), class = "kavri")
}

test_that("a dense matrix beyond the memory it may take is a memory error that names its size and the sparse form", {
  # 10^5 variables: 80 GB dense, which the fit's 8 GB budget refuses before
  # any allocation (an attempt would end in R's own allocation error).
  large <- chain_network(1e5, 3, memory = 8e9)
  for (type in c("symmetric", "directed")) {
    expect_error(as.matrix(large, type = type),
                 "the dense 100000 x 100000 adjacency matrix would take 80.0 GB, more than the fit's memory budget of 8.0 GB: as.matrix() with sparse = TRUE",
                 fixed = TRUE, class = "kavri_memory_error")
  }
  sparse <- as.matrix(large, sparse = TRUE, weighted = TRUE)
  expect_identical(dim(sparse), c(1e5L, 1e5L))
  expect_identical(sparse[c("v1", "v2", "v3"), c("v1", "v2", "v3")],
                   Matrix::sparseMatrix(i = c(1, 2, 2, 3), j = c(2, 1, 3, 2), x = 0.5,
                                        dimnames = rep(list(c("v1", "v2", "v3")), 2)))
  expect_identical(Matrix::nnzero(as.matrix(large, type = "directed", sparse = TRUE)), 3L)
  expect_lt(as.numeric(utils::object.size(sparse)), 2e7)

  # The limit: memory as given, else the fit's budget, else half the memory
  # available.
  fit <- kavri(sp500$returns[, 1:40])
  dense <- as.matrix(fit)
  small <- fit
  small$settings$memory <- 1000
  expect_error(as.matrix(small), "would take 12.8 kB, more than the fit's memory budget of 1.0 kB",
               fixed = TRUE, class = "kavri_memory_error")
  expect_identical(as.matrix(small, memory = "1 MB"), dense)
  expect_error(as.matrix(fit, memory = 12799), "more than memory = 12.8 kB",
               fixed = TRUE, class = "kavri_memory_error")
  expect_identical(as.matrix(fit, memory = 12800), dense)
  unknown <- chain_network(1e5, 3)
  expect_error(kavri:::check_dense_size(unknown, NULL, available = 2e10),
               "more than half the 20.0 GB available, the default budget",
               fixed = TRUE, class = "kavri_memory_error")
  expect_null(kavri:::check_dense_size(chain_network(1e4, 3), NULL, available = 2e10))
  expect_null(kavri:::check_dense_size(unknown, NULL, available = NA_real_))

  for (memory in list(-1, "lots", c(1, 2))) {
    expect_error(as.matrix(fit, memory = memory), class = "kavri_settings_error")
  }
  expect_error(as.matrix(fit, sparse = NA), "sparse", class = "kavri_settings_error")
})

# Sparse data (Matrix classes): the fit of the dense matrix, without making
# it dense.

# Mostly zeros, columns chained so that the network has edges; one column
# scaled far from the others, whose coefficients show the data's scale.
sparse_fixture <- function(n = 300, p = 12, seed = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) x[, j] <- x[, j] + 0.8 * x[, j - 1]
  x[abs(x) < 1.2] <- 0
  x[, 3] <- 1000 * x[, 3] + 5
  colnames(x) <- paste0("g", seq_len(p))
  x
}

# The native product of the slots of the dgCMatrix x.
native_centred_products <- function(x, threads = 2L) {
  .Call(kavri:::`_kavri_sparse_gram_cpp`, x@i, x@p, x@x, nrow(x), threads,
        FALSE)
}

expect_same_fit <- function(fit, reference, info = NULL) {
  expect_identical(fit$selected, reference$selected, info = info)
  expect_identical(fit$edges[c("from", "to")], reference$edges[c("from", "to")],
                   info = info)
  expect_equal(fit$trace, reference$trace, tolerance = 1e-8, info = info)
  expect_equal(fit$coefficients, reference$coefficients, tolerance = 1e-8,
               info = info)
  expect_equal(fit$edges$weight, reference$edges$weight, tolerance = 1e-8,
               info = info)
}

test_that("a dgCMatrix gives the dense matrix's fit under every criterion", {
  x <- sparse_fixture()
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  expect_s4_class(sparse, "dgCMatrix")
  cases <- list(list(), list(criterion = "pvalue"), list(backward = TRUE),
                list(criterion = "pvalue", bonferroni = FALSE, rule = "and"))
  for (settings in cases) {
    info <- paste(names(settings), settings, collapse = ", ")
    fit <- do.call(kavri, c(list(sparse, progress = FALSE), settings))
    expect_same_fit(fit, do.call(kavri, c(list(x, progress = FALSE), settings)),
                    info = info)
    expect_identical(fit$settings$route, "sparse", info = info)
    expect_identical(fit$settings$observations, nrow(x), info = info)
  }
})

test_that("coefficients of the sparse route are lm() slopes on the data's scale", {
  x <- sparse_fixture()
  fit <- kavri(Matrix::Matrix(x, sparse = TRUE), progress = FALSE)
  checked <- 0
  for (i in which(lengths(fit$selected) > 0)) {
    selected <- fit$selected[[i]]
    slopes <- stats::coef(stats::lm(x[, i] ~ x[, selected, drop = FALSE]))[-1]
    expect_equal(unname(fit$coefficients[[i]]), unname(slopes), tolerance = 1e-8)
    checked <- checked + 1
  }
  expect_gt(checked, 3)
  expect_true("g3" %in% unlist(fit$selected))  # the column of another scale
})

test_that("other Matrix classes are coerced to a dgCMatrix", {
  x <- sparse_fixture(n = 200, p = 8)
  reference <- kavri(x, progress = FALSE)
  general <- Matrix::Matrix(x, sparse = TRUE)
  cases <- list(
    triplet = methods::as(general, "TsparseMatrix"),
    row_compressed = methods::as(general, "RsparseMatrix"),
    dense_matrix = Matrix::Matrix(x, sparse = FALSE)
  )
  for (name in names(cases)) {
    expect_same_fit(kavri(cases[[name]], progress = FALSE), reference, info = name)
  }
  # Logical sparse data as the logical matrix.
  set.seed(2)
  flags <- matrix(runif(200 * 6) < 0.3, 200, 6)
  flags[, 2] <- flags[, 1] | (runif(200) < 0.1)
  expect_same_fit(kavri(Matrix::Matrix(flags, sparse = TRUE), progress = FALSE),
                  kavri(flags, progress = FALSE))
})

test_that("bad sparse data are the dense data's errors", {
  x <- sparse_fixture(n = 60, p = 5)
  zero_column <- x
  zero_column[, 4] <- 0
  constant <- x
  constant[, 2] <- 7
  missing <- x
  missing[c(3, 9), 5] <- NA
  infinite <- x
  infinite[4, 1] <- Inf
  both_constant <- zero_column
  both_constant[, 2] <- 7
  cases <- list(
    list(x = zero_column, message = "x has a constant column 'g4'"),
    list(x = constant, message = "x has a constant column 'g2'"),
    list(x = both_constant, message = "x has constant columns 'g2', 'g4'"),
    list(x = x * 1e155,
         message = "x has values too large to standardise in columns 'g1', 'g2', 'g3', 'g4', 'g5'"),
    list(x = missing, message = "missing values in column 'g5' (2)"),
    list(x = infinite, message = "infinite values in column 'g1'"),
    list(x = x[1:2, ], message = "at least 3 observations"),
    list(x = x[, 1, drop = FALSE], message = "at least 2 variables")
  )
  for (case in cases) {
    sparse <- Matrix::Matrix(case$x, sparse = TRUE)
    expect_error(kavri(sparse, progress = FALSE), case$message, fixed = TRUE,
                 class = "kavri_data_error")
    # The dense matrix meets the same error.
    expect_error(kavri(case$x, progress = FALSE), case$message, fixed = TRUE,
                 class = "kavri_data_error")
  }
})

test_that("transforms and pairwise missing values take the sparse matrix as dense", {
  x <- sparse_fixture(n = 200, p = 8)
  x[c(5, 40, 77), 2] <- NA
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  for (transform in c("none", "normal_scores")) {
    expect_same_fit(
      kavri(sparse, transform = transform, na = "pairwise", progress = FALSE),
      kavri(x, transform = transform, na = "pairwise", progress = FALSE),
      info = transform)
  }
})

test_that("stability selection on a sparse matrix is that of the dense one", {
  x <- sparse_fixture(n = 120, p = 8)
  sparse <- kavri_stability(Matrix::Matrix(x, sparse = TRUE), B = 4,
                            progress = FALSE)
  dense <- kavri_stability(x, B = 4, progress = FALSE)
  expect_identical(sparse$pairs, dense$pairs)
  expect_identical(sparse$subsamples, dense$subsamples)
})

test_that("the command line reads a Matrix Market file", {
  dir <- withr::local_tempdir()
  x <- sparse_fixture(n = 150, p = 6)
  path <- file.path(dir, "cells.mtx")
  Matrix::writeMM(Matrix::Matrix(x, sparse = TRUE), path)
  edges <- file.path(dir, "edges.csv")
  status <- NULL
  stderr <- utils::capture.output(invisible(utils::capture.output(
    status <- kavri_main(c("--input", path, "-o", edges)))), type = "message")
  expect_identical(status, 0L)
  expect_identical(stderr[1], sprintf("kavri: reading %s (Matrix Market) ...", path))
  unname_x <- x
  colnames(unname_x) <- NULL
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE),
               edge_list(kavri(unname_x, progress = FALSE)), tolerance = 1e-8)
  writeLines("not a matrix", file.path(dir, "bad.mtx"))
  stderr <- utils::capture.output(status <- kavri_main(c("-i", file.path(dir, "bad.mtx"))),
                                  type = "message")
  expect_identical(status, 1L)
  expect_match(utils::tail(stderr, 1),
               "^kavri: error: cannot read input file '.*bad[.]mtx': .*MatrixMarket")
})

test_that("the native product is the centred cross-products of the dense columns", {
  # Sparse products below density 0.2: p = 300 makes three blocks of
  # columns, the last one short, and at density 0.15 the rows go in several
  # ranges. Dense tiles from 0.2: five tiles, the last one short.
  cases <- list(list(n = 1001, density = 0.02), list(n = 501, density = 0.1),
                list(n = 2001, density = 0.15), list(n = 999, density = 0.5))
  for (case in cases) {
    info <- paste("density", case$density)
    set.seed(3)
    sparse <- Matrix::rsparsematrix(case$n, 300, case$density,
                                    rand.x = function(k) rnorm(k, 2, 3))
    sparse[, 7] <- 0  # an empty column
    dense <- as.matrix(sparse)
    result <- native_centred_products(sparse)
    expected <- crossprod(scale(dense, scale = FALSE))
    expect_equal(result$products, expected, tolerance = 1e-12, info = info)
    expect_equal(result$squares, colSums(dense^2), tolerance = 1e-14, info = info)
    expect_true(isSymmetric(result$products, tol = 0), info = info)
    expect_true(all(result$products[7, ] == 0), info = info)
    # The same bits on any number of threads.
    for (threads in c(1L, 3L)) {
      expect_identical(native_centred_products(sparse, threads), result,
                       info = paste(info, threads, "threads"))
    }
  }
})

test_that("the native product refuses slots that do not describe sparse columns", {
  x <- Matrix::Matrix(sparse_fixture(n = 20, p = 4), sparse = TRUE)
  product <- function(i = x@i, p = x@p, values = x@x, n = nrow(x)) {
    .Call(kavri:::`_kavri_sparse_gram_cpp`, i, p, values, n, 1L, FALSE)
  }
  unordered <- x@i
  unordered[1:2] <- unordered[2:1]
  cases <- list(
    list(args = list(i = replace(x@i, 1, 20L)), message = "must increase within the rows"),
    list(args = list(i = replace(x@i, 1, -1L)), message = "must increase within the rows"),
    list(args = list(i = unordered), message = "must increase within the rows"),
    list(args = list(p = replace(x@p, 5, x@p[5] + 1L)), message = "do not cover"),
    list(args = list(p = replace(x@p, 3, x@p[4] + 1L)), message = "offsets decrease"),
    list(args = list(values = x@x[-1]), message = "one element per stored value"),
    list(args = list(values = as.integer(x@x)), message = "a double vector")
  )
  for (case in cases) {
    expect_error(do.call(product, case$args), case$message, fixed = TRUE,
                 info = case$message)
  }
})

test_that("sparse data of any density give the dense matrix's fit", {
  explicit_zeros <- function(sparse) {
    # Stored zeros among column 2's values, which the dense matrix holds as
    # plain zeros.
    stored <- which(rep(seq_len(ncol(sparse)), diff(sparse@p)) == 2)
    sparse@x[stored[c(1, 3, 5)]] <- 0
    sparse
  }
  covariates <- function(n) {
    set.seed(9)
    cbind(age = rnorm(n), site = rep(0:1, length.out = n))
  }
  cases <- list(
    list(name = "density 0.02, odd n", x = sparse_chain(2001, 15, 0.02, 1)),
    list(name = "density 0.1", x = sparse_chain(400, 15, 0.1, 2)),
    list(name = "density 0.5, dense tiles", x = sparse_chain(301, 140, 0.5, 3)),
    list(name = "equal stored values", x = sparse_chain(400, 12, 0.15, 4),
         edit = function(x) { x[x[, 5] != 0, 5] <- 3; x }),
    list(name = "explicit zeros", x = sparse_chain(400, 12, 0.15, 5),
         sparse = explicit_zeros),
    list(name = "adjust", x = sparse_chain(401, 12, 0.3, 6),
         settings = list(adjust = covariates(401))),
    list(name = "candidates", x = sparse_chain(400, 12, 0.3, 7),
         settings = list(candidates = c("g2", "g5", "g6", "g9")))
  )
  for (case in cases) {
    x <- if (is.null(case$edit)) case$x else case$edit(case$x)
    sparse <- Matrix::Matrix(x, sparse = TRUE)
    if (!is.null(case$sparse)) {
      sparse <- case$sparse(sparse)
      x <- as.matrix(sparse)
    }
    fit <- do.call(kavri, c(list(sparse, progress = FALSE), case$settings))
    reference <- do.call(kavri, c(list(x, progress = FALSE), case$settings))
    expect_identical(fit$settings$route, "sparse", info = case$name)
    expect_gt(nrow(reference$edges), 0)
    expect_same_fit(fit, reference, info = case$name)
  }
})

test_that("a column of stored zeros only is constant", {
  sparse <- Matrix::Matrix(sparse_fixture(n = 60, p = 5), sparse = TRUE)
  sparse@x[rep(seq_len(5), diff(sparse@p)) == 4] <- 0
  expect_error(kavri(sparse, progress = FALSE), "constant column 'g4'",
               fixed = TRUE, class = "kavri_data_error")
})

test_that("Ctrl-C stops the sparse product promptly and leaves the session usable", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRI_SANITIZED")), "too slow under the sanitizers")
  skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "too slow under valgrind")
  # Every `every`-th row stored in all 3000 columns: sparse products at
  # density 1/8, dense tiles at 1/2; tens of seconds either way.
  cases <- list(sparse = c(n = 16000, every = 8), dense_tiles = c(n = 6000, every = 2))
  for (name in names(cases)) {
    case <- cases[[name]]
    child <- interrupt_child(c(
      "suppressPackageStartupMessages(library(Matrix))",
      sprintf("set.seed(1); n <- %dL; p <- 3000L; rows <- seq(0L, n - 1L, by = %dL)",
              case[["n"]], case[["every"]]),
      "x <- new('dgCMatrix', i = rep(rows, p), Dim = c(n, p),",
      "         p = as.integer(seq(0, by = length(rows), length.out = p + 1)),",
      "         x = rnorm(length(rows) * p))",
      "run <- function() kavri(x, threads = 2)"), after = 1)
    expect_true("interrupted" %in% child$output, info = name)
    expect_true("usable 55" %in% child$output, info = name)
    # A behaviour bound, not a timing target: the call ends within seconds.
    expect_lt(child$latency, 5, label = paste("seconds to stop the product by", name))
  }
})

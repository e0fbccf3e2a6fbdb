# The BIC routine against the plain-R reference, and its edge cases.

bic_cases <- list(
  list(name = "n 40, p 6, log(n)", n = 40, p = 6, seed = 1, penalty = log(40), tol = 0, offset = 0),
  list(name = "n 30, p 12, small penalty", n = 30, p = 12, seed = 2, penalty = 0.5, tol = 0, offset = 0),
  list(name = "n 60, p 8, offset and tol", n = 60, p = 8, seed = 3, penalty = log(60), tol = 0.3, offset = 17.5),
  list(name = "n 12, p 15, zero penalty hits the bound", n = 12, p = 15, seed = 4, penalty = 0, tol = 0, offset = -3),
  list(name = "n 100, p 20, extended penalty", n = 100, p = 20, seed = 5,
       penalty = log(100) + 2 * log(20), tol = 0, offset = 0)
)

test_that("node results and marks match an lm() forward selection in both Gram modes", {
  for (cc in bic_cases) {
    args <- prepare(make_data(cc$n, cc$p, cc$seed))
    expected <- reference_bic(args$x, args$ini_sel, cc$penalty, cc$tol, cc$offset)
    for (use_gram in c(TRUE, FALSE)) {
      got <- run_bic(args, cc$penalty, cc$tol, cc$offset, use_gram)
      info <- paste(cc$name, "use_gram", use_gram)
      expect_null(got$value, info = info)
      expect_equal(got$res_list, expected$res_list, tolerance = 1e-8, info = info)
      expect_identical(got$adj, expected$adj, info = info)
    }
  }
})

test_that("a supplied gram equal to x'x gives the same results as the computed one", {
  args <- prepare(make_data(80, 10, 6))
  with_gram <- run_bic(args, penalty = 1, use_gram = TRUE)
  computed <- run_bic(args, penalty = 1, use_gram = FALSE)
  expect_equal(with_gram$res_list, computed$res_list, tolerance = 1e-10)
  expect_identical(with_gram$adj, computed$adj)
})

test_that("the empty model scores n log((n - 1) / n) + 2 penalty plus the offset", {
  args <- prepare(make_data(25, 5, 7))
  got <- run_bic(args, penalty = 2.5, offset = 4, tol = Inf)
  for (node in got$res_list) {
    expect_identical(names(node), "0")
    expect_equal(unname(node), 25 * log(24 / 25) + 5 + 4, tolerance = 1e-12)
  }
  expect_true(all(got$adj == 0))
})

test_that("with n = 2 no forward step runs and every node reports only the empty model", {
  x <- standardise(matrix(c(1, 2, 3, 5, -1, 4), 2, 3))
  args <- prepare(x)
  got <- run_bic(args, penalty = -100, tol = -Inf)
  expect_equal(got$res_list, rep(list(c("0" = 2 * log(1 / 2) - 200)), 3))
  expect_true(all(got$adj == 0))
})

test_that("with n = 1 the empty model scores minus infinity", {
  x <- matrix(c(1, 2, 3), 1, 3)
  args <- list(x = x, gram = crossprod(x), coef_mat = matrix(0, 3, 3), ini_sel = c(2, 3, 1))
  got <- run_bic(args, penalty = 1, offset = 5)
  expect_equal(got$res_list, rep(list(c("0" = -Inf)), 3))
})

# A supplied gram in which variable `k` is the strongest candidate of node 1
# but ill-conditions every system that contains it (its diagonal is huge).
poisoned_gram <- function(args, k) {
  g <- args$gram
  g[k, k] <- 1e300
  g[k, 1] <- g[1, k] <- 1e3
  g
}

test_that("a failed refit repeats the last value and stops the node unless tol is negative", {
  args <- prepare(make_data(40, 6, 8))
  args$ini_sel[1] <- 2
  args$gram <- poisoned_gram(args, 4)
  stopped <- run_bic(args, penalty = -1e3, tol = 0)$res_list[[1]]
  # 4 is chosen right after the partner, its refit fails: the node stops and
  # reports neither 4 nor the repeated value.
  expect_identical(names(stopped), c("0", "2"))

  going_on <- run_bic(args, penalty = -1e3, tol = -1)$res_list[[1]]
  # The failed predictor stays in S, so every later system fails too: the
  # trace repeats the pair's value until no candidate is left.
  expect_identical(names(going_on)[1:3], c("0", "2", "4"))
  expect_length(going_on, 5)
  expect_identical(unname(going_on[-(1:2)]), rep(going_on[[2]], 3))
})

test_that("an exact fit scores minus infinity and the node stops after one more step", {
  # Unit vectors: node 1 = e1 + e2 is fitted exactly by variables 2 and 3.
  e <- diag(6)
  x <- cbind(e[, 1] + e[, 2], e[, 1], e[, 2], e[, 3], e[, 4])
  gram <- crossprod(x)
  args <- list(x = x, gram = gram, coef_mat = sweep(gram, 1, diag(gram), "/"),
               ini_sel = c(2, 1, 1, 1, 1))
  for (use_gram in c(TRUE, FALSE)) {
    node <- run_bic(args, penalty = 1, use_gram = use_gram)$res_list[[1]]
    expect_identical(names(node), c("0", "2", "3"))
    expect_equal(node[1:2], c("0" = 6 * log(5 / 6) + 2, "2" = 6 * log(1 / 6) + 3))
    expect_identical(node[["3"]], -Inf)
  }
})

test_that("equal residual correlations go to the lower index", {
  # Variables 3 and 4 are the same column, and the strongest candidates of
  # node 1 once its partner 2 is removed.
  set.seed(10)
  base <- matrix(rnorm(50 * 3), 50, 3)
  x <- standardise(cbind(base[, 1] + base[, 2], base[, 3], base[, 2], base[, 2], base[, 3]))
  args <- prepare(x)
  args$ini_sel[1] <- 2
  node <- run_bic(args, penalty = -1e3, tol = -1e6)$res_list[[1]]
  expect_identical(names(node)[3], "3")
})

test_that("initial partners are truncated 1-based indices and must name another variable", {
  args <- prepare(make_data(30, 5, 11))
  args$ini_sel[3] <- 1.7
  got <- run_bic(args, penalty = -1e3, tol = -1e6)
  expect_identical(names(got$res_list[[3]])[2], "1")

  bad <- list(zero = 0.5, self = 4, beyond = 6, negative = -2, nan = NaN,
              huge = 1e10, infinite = -Inf)
  for (name in names(bad)) {
    args$ini_sel[4] <- bad[[name]]
    adj <- matrix(0, 5, 5)
    res_list <- vector("list", 5)
    expect_error(run_bic(args, penalty = 1, adj = adj, res_list = res_list),
                 "Invalid initial predictor in ini_sel.", fixed = TRUE,
                 class = "Rcpp::exception", info = name)
    # Nodes 1 to 3 are written, node 4 and later are not.
    expect_false(any(vapply(res_list[1:3], is.null, TRUE)), info = name)
    expect_true(all(vapply(res_list[4:5], is.null, TRUE)), info = name)
    expect_true(all(adj[4:5, ] == 0), info = name)
  }
})

test_that("a single variable has no valid partner", {
  x <- matrix(rnorm(10), 10, 1)
  res_list <- list(NULL)
  expect_error(run_bic(list(x = x, gram = crossprod(x), coef_mat = matrix(1), ini_sel = 1),
                       penalty = 1, res_list = res_list),
               "Invalid initial predictor in ini_sel.", fixed = TRUE)
  expect_null(res_list[[1]])
})

test_that("a gram smaller than p x p fails at the first node's correlations when it is used", {
  args <- prepare(make_data(30, 5, 12))
  args$gram <- args$gram[1:4, ]
  res_list <- vector("list", 5)
  expect_error(run_bic(args, penalty = 1, res_list = res_list),
               "Mat::operator(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
  expect_true(all(vapply(res_list, is.null, TRUE)))
  # With use_gram FALSE the supplied gram is never read, whatever its size.
  args$gram <- matrix(0, 0, 0)
  expect_null(run_bic(args, penalty = 1, use_gram = FALSE)$value)
})

test_that("a coef_mat smaller than p x p is an index error", {
  args <- prepare(make_data(30, 5, 13))
  args$coef_mat <- args$coef_mat[, 1:3]
  res_list <- vector("list", 5)
  expect_error(run_bic(args, penalty = 1, res_list = res_list),
               "Mat::operator(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
  expect_false(any(vapply(res_list[1:3], is.null, TRUE)))
})

test_that("an ini_sel shorter than p is an index error, never read beyond its end", {
  args <- prepare(make_data(30, 5, 14))
  args$ini_sel <- args$ini_sel[1:3]
  res_list <- vector("list", 5)
  for (routine in list(run_bic, run_pvalue)) {
    expect_error(routine(args, 1, res_list = res_list),
                 "Mat::operator(): index out of bounds", fixed = TRUE,
                 class = "std::out_of_range")
    expect_false(any(vapply(res_list[1:3], is.null, TRUE)))
    expect_null(res_list[[4]])
  }
})

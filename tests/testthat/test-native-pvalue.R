# The p-value routine against the plain-R reference, and its endings.

pvalue_cases <- list(
  list(name = "n 40, p 6, level 0.05", n = 40, p = 6, seed = 21, alpha = log(0.05)),
  list(name = "n 30, p 12, level 0.3", n = 30, p = 12, seed = 22, alpha = log(0.3)),
  list(name = "n 200, p 15, level 1e-4", n = 200, p = 15, seed = 23, alpha = log(1e-4)),
  # alpha above 0 passes every finite test: nodes run out of degrees of
  # freedom (the last step has df2 = 0, whose NaN stops) ...
  list(name = "n 6, p 10, out of degrees of freedom", n = 6, p = 10, seed = 24, alpha = 1),
  # ... or out of candidates.
  list(name = "n 50, p 3, no candidate left", n = 50, p = 3, seed = 25, alpha = 1)
)

test_that("log p-values and marks match lm() partial F-tests in both Gram modes", {
  for (cc in pvalue_cases) {
    args <- prepare(make_data(cc$n, cc$p, cc$seed))
    expected <- reference_pvalue(args$x, args$ini_sel, cc$alpha)
    for (use_gram in c(TRUE, FALSE)) {
      got <- run_pvalue(args, cc$alpha, use_gram)
      info <- paste(cc$name, "use_gram", use_gram)
      expect_null(got$value, info = info)
      expect_equal(got$res_list, expected$res_list, tolerance = 1e-8, info = info)
      expect_identical(got$adj, expected$adj, info = info)
    }
  }
})

test_that("every node of a no-candidate-left run reports exactly its partner", {
  args <- prepare(make_data(50, 3, 25))
  got <- run_pvalue(args, alpha = 1)
  for (i in 1:3) {
    expect_identical(names(got$res_list[[i]]), c("0", as.character(args$ini_sel[i])))
  }
})

test_that("with use_gram FALSE refits solve the supplied gram and are scored on the data", {
  x <- make_data(60, 8, 26)
  args <- prepare(x)
  set.seed(27)
  noise <- matrix(rnorm(64, sd = 0.5), 8, 8)
  args$gram <- args$gram + noise + t(noise) + diag(8) * 10
  expected <- reference_pvalue(x, args$ini_sel, log(0.2), gram = args$gram)
  got <- run_pvalue(args, log(0.2), use_gram = FALSE)
  expect_equal(got$res_list, expected$res_list, tolerance = 1e-8)
  expect_identical(got$adj, expected$adj)
  # The same call that reads gram throughout scores something else.
  expect_false(isTRUE(all.equal(run_pvalue(args, log(0.2))$res_list, expected$res_list)))
})

test_that("a failed refit appends 0 and ends the node unless alpha is above 0", {
  args <- prepare(make_data(40, 6, 28))
  args$ini_sel[1] <- 2
  # Variable 4 is node 1's strongest candidate but ill-conditions its systems.
  args$gram[4, 4] <- 1e300
  args$gram[4, 1] <- args$gram[1, 4] <- 1e3
  stopped <- run_pvalue(args, alpha = log(0.5))
  expect_identical(names(stopped$res_list[[1]]), c("0", "2"))
  expect_identical(stopped$adj[1, ], c(0, 1, 0, 0, 0, 0))

  going_on <- run_pvalue(args, alpha = 0.5)$res_list[[1]]
  # 4 stays selected, so every later refit fails as well and scores 0.
  expect_identical(names(going_on)[1:3], c("0", "2", "4"))
  expect_identical(unname(going_on[-(1:2)]), rep(0, length(going_on) - 2))
})

test_that("degenerate sizes and thresholds take no step", {
  cases <- list(
    list(name = "n = 2", x = make_data(2, 4, 29), alpha = 1),
    list(name = "p = 2", x = make_data(30, 2, 30), alpha = 1),
    list(name = "alpha NaN", x = make_data(30, 5, 31), alpha = NaN),
    list(name = "alpha -Inf", x = make_data(30, 5, 32), alpha = -Inf)
  )
  for (cc in cases) {
    args <- prepare(cc$x)
    for (use_gram in c(TRUE, FALSE)) {
      got <- run_pvalue(args, cc$alpha, use_gram)
      p <- ncol(cc$x)
      expect_identical(got$res_list, rep(list(c("0" = 0)), p), info = cc$name)
      expect_true(all(got$adj == 0), info = cc$name)
    }
  }
})

test_that("p = 0 returns at once and leaves the outputs alone", {
  x <- matrix(numeric(0), 5, 0)
  adj <- matrix(7, 1, 1)
  res_list <- list("keep")
  expect_null(call_routine("pvalue", list(x = x, coef_mat = matrix(0, 0, 0),
                                          gram = matrix(0, 0, 0), ini_sel = numeric(0),
                                          adj = adj, res_list = res_list, alpha = 0,
                                          use_gram = TRUE)))
  expect_identical(adj, matrix(7, 1, 1))
  expect_identical(res_list, list("keep"))
})

test_that("bad partners are index errors and a node is never its own partner", {
  args <- prepare(make_data(30, 5, 33))
  cases <- list(
    list(name = "below 1", value = 0.5, message = "Mat::operator(): index out of bounds",
         class = "std::out_of_range"),
    list(name = "beyond p", value = 6, message = "Mat::operator(): index out of bounds",
         class = "std::out_of_range"),
    list(name = "NaN", value = NaN, message = "Mat::operator(): index out of bounds",
         class = "std::out_of_range"),
    list(name = "itself", value = 3.9, message = "Invalid initial predictor in ini_sel.",
         class = "Rcpp::exception")
  )
  for (cc in cases) {
    args$ini_sel[3] <- cc$value
    adj <- matrix(0, 5, 5)
    res_list <- vector("list", 5)
    expect_error(run_pvalue(args, log(0.5), adj = adj, res_list = res_list),
                 cc$message, fixed = TRUE, class = cc$class, info = cc$name)
    expect_false(any(vapply(res_list[1:2], is.null, TRUE)), info = cc$name)
    expect_true(all(vapply(res_list[3:5], is.null, TRUE)), info = cc$name)
    expect_true(all(adj[3:5, ] == 0), info = cc$name)
  }
})

test_that("a gram too small fails where it is first read", {
  # Node 1 is independent noise and takes no step; nodes 2 to 4 form a chain.
  set.seed(34)
  z <- matrix(rnorm(100 * 4), 100, 4)
  z[, 3] <- z[, 3] + 2 * z[, 2]
  z[, 4] <- z[, 4] + 2 * z[, 3]
  args <- prepare(standardise(z))
  args$ini_sel[1] <- 2
  alpha <- log(1e-6)

  args$gram <- matrix(0, 0, 0)
  res_list <- vector("list", 4)
  expect_error(run_pvalue(args, alpha, use_gram = FALSE, res_list = res_list),
               "Mat::operator(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
  # Used only for refits: node 1 took no step and is reported.
  expect_identical(res_list[[1]], c("0" = 0))
  expect_null(res_list[[2]])

  args$gram <- crossprod(args$x)[1:3, ]
  res_list <- vector("list", 4)
  expect_error(run_pvalue(args, alpha, use_gram = TRUE, res_list = res_list),
               "Mat::operator(): index out of bounds", fixed = TRUE)
  # Used for the first node's correlations: nothing is reported.
  expect_null(res_list[[1]])
})

# The default gamma of the BIC penalty, chosen from the number of variables.

test_that("the default gamma is 0.5 up to 50 variables, 1 from 200 on, and linear in log(p) between", {
  cases <- list(
    list(p = 2, gamma = 0.5), list(p = 10, gamma = 0.5),
    list(p = 50, gamma = 0.5), list(p = 100, gamma = 0.75),
    # 50 sqrt(8) lies three quarters of the way from 50 to 200 on the log
    # scale: log(sqrt(8)) / log(4) = 0.75.
    list(p = 50 * sqrt(8), gamma = 0.875),
    list(p = 200, gamma = 1), list(p = 5000, gamma = 1)
  )
  for (case in cases) {
    expect_equal(kavri:::default_gamma(case$p), case$gamma, info = case$p)
  }
})

test_that("kavri() fits with the default gamma unless gamma or penalty is given", {
  x <- make_data(80, 100, 11)
  n <- nrow(x)
  fit <- kavri(x)
  expect_equal(fit$settings$gamma, 0.75)
  expect_equal(fit$settings$penalty, log(n) + 2 * 0.75 * log(100))
  expect_identical(fit$edges, kavri(x, gamma = 0.75)$edges)
  # The previous default is one argument away.
  strict <- kavri(x, gamma = 1)
  expect_equal(strict$settings$penalty, log(n) + 2 * log(100))
  expect_true(all(paste(strict$edges$from, strict$edges$to) %in%
                    paste(fit$edges$from, fit$edges$to)))
  expect_true(is.na(kavri(x, penalty = 9)$settings$gamma))
})

test_that("from 200 variables on the default is gamma = 1, with its small-n warning", {
  set.seed(3)
  x <- matrix(rnorm(120 * 200), 120, 200)
  expect_identical(kavri(x)$edges, kavri(x, gamma = 1)$edges)
  # Pure noise with n = 10: gamma = 1 lets a node take a partner with a
  # chance of about 0.3, and the default warns as gamma = 1 does.
  # (Its nodes also reach n - 1 selections, which draws the collinearity
  # warning beside it.)
  noise <- matrix(rnorm(10 * 200), 10, 200)
  warnings <- character()
  withCallingHandlers(kavri(noise), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(warnings, "too few for the BIC rule", all = FALSE)
  # Below 200 variables the default admits more noise by design and does
  # not warn; gamma = 1 given explicitly still does.
  small <- matrix(rnorm(25 * 50), 25, 50)
  expect_silent(kavri(small))
  expect_warning(kavri(small, gamma = 1), "too few for the BIC rule")
})

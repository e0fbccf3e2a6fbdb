# The engine's own upper tail of F(1, df) in log scale, which its worker
# threads use in place of R's pf(), against pf() itself.

log_f_tail <- function(f, df) .Call(kavri:::`_kavri_log_f_tail_cpp`, f, df)

test_that("the log upper tail of F(1, df) agrees with pf() from F = 0 to 1e300 and df = 1 to 1e9", {
  grid <- expand.grid(
    f = c(1e-300, 1e-20, 1e-8, 1e-3, 0.1, 0.5, 1, 2, 3, 3.84, 7.5, 10, 30, 50,
          100, 300, 1e3, 1e4, 1e5, 2e5, 1e6, 1e10, 1e20, 1e100, 1e300),
    df = c(1, 2, 3, 4, 5, 7, 9.5, 10, 19, 30, 57, 100, 1e3, 12345, 1e5, 1e6,
           1e7, 1e8, 1e9)
  )
  # And a random scatter over the same range, on log scales.
  set.seed(1)
  scatter <- data.frame(f = 10^runif(2000, -10, 6), df = round(10^runif(2000, 0, 9)))
  for (points in list(grid = grid, scatter = scatter)) {
    expected <- pf(points$f, 1, points$df, lower.tail = FALSE, log.p = TRUE)
    got <- log_f_tail(points$f, points$df)
    relative <- abs(got - expected) / abs(expected)
    worst <- which.max(relative)
    expect_lt(max(relative), 1e-10,
              label = sprintf("relative error at f = %g, df = %g", points$f[worst],
                              points$df[worst]))
  }
  # The grid reaches tails far below the smallest double.
  expect_lt(min(log_f_tail(grid$f, grid$df)), -1e5)
})

test_that("the tail's edges: F of 0, negative, infinite or NaN, and df out of range", {
  cases <- list(
    list(f = 0, df = 5, expected = 0),
    list(f = -1, df = 5, expected = 0),
    list(f = Inf, df = 5, expected = -Inf),
    list(f = NaN, df = 5, expected = NaN),
    list(f = 2, df = NaN, expected = NaN),
    list(f = 2, df = 0, expected = NaN)
  )
  for (case in cases) {
    expect_identical(log_f_tail(case$f, case$df), case$expected,
                     info = paste(case$f, case$df))
  }
  expect_error(log_f_tail(c(1, 2), 3), "same length")
})

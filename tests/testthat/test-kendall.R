# Kendall's tau-b of the native routine against cor(), which counts the pairs
# one by one.
kendall <- function(x, threads = 1L) {
  .Call(kavri:::`_kavri_kendall_cpp`, x, as.integer(threads), FALSE)
}

# cor() over pairwise complete rows, with the routine's conventions: 1 on the
# diagonal, NA where a pair has under two complete rows or no spread on them
# (cor() warns there and gives NA too).
kendall_reference <- function(x) {
  if (is.data.frame(x)) x <- as.matrix(x)
  storage.mode(x) <- "double"
  tau <- suppressWarnings(cor(x, method = "kendall",
                              use = "pairwise.complete.obs"))
  diag(tau) <- 1
  tau
}

with_missing <- function(x, share, seed) {
  set.seed(seed)
  x[sample(length(x), round(share * length(x)))] <- NA
  x
}

test_that("Kendall's tau-b matches cor() on a table of cases", {
  set.seed(11)
  continuous <- matrix(rnorm(60 * 4), 60)
  cases <- list(
    "continuous" = continuous,
    "ties" = round(continuous, 1),
    "heavy ties" = matrix(sample(0:2, 80 * 4, replace = TRUE), 80),
    "ties in one column only" = cbind(continuous[, 1:2], round(continuous[, 3])),
    "missing values" = with_missing(continuous, 0.2, 1),
    "missing values and heavy ties" =
      with_missing(matrix(sample(1:3, 50 * 5, replace = TRUE), 50), 0.25, 2),
    "NaN as missing" = replace(continuous, c(3, 70, 150), NaN),
    "infinite values are ranked" = replace(continuous, c(4, 65), c(Inf, -Inf)),
    "constant column" = cbind(continuous[, 1:2], 5),
    "constant on the complete rows" =
      cbind(c(1, 1, 1, 2, NA), c(3, 1, 2, NA, 4), c(1, 2, 3, 4, 5)),
    "n = 3" = matrix(c(1, 2, 3, 3, 1, 2, 2, 2, 1), 3),
    "one complete row in a pair" = cbind(c(1, 2, NA), c(NA, 5, 6), c(1, 3, 2)),
    "integer columns" = matrix(sample(c(1:4, NA), 40 * 3, replace = TRUE), 40),
    "logical columns" = matrix(sample(c(TRUE, FALSE, NA), 30 * 3, replace = TRUE), 30),
    "reversed order" = cbind(1:20, 20:1, c(1:10, 10:1)),
    # Over 1024 rows the count of seen values spans words and blocks.
    "n = 1500 with ties" = round(matrix(rnorm(1500 * 3), 1500), 2),
    "n = 1500 with missing values" =
      with_missing(matrix(rnorm(1500 * 3), 1500), 0.1, 3)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_equal(kendall(x), kendall_reference(x), tolerance = 1e-12,
                 ignore_attr = TRUE, info = name)
  }
})

test_that("a data frame of double, integer and logical columns counts as its matrix", {
  set.seed(12)
  frame <- data.frame(a = round(rnorm(40), 1),
                      b = sample(c(1:5, NA), 40, replace = TRUE),
                      c = sample(c(TRUE, FALSE), 40, replace = TRUE),
                      d = c(rnorm(39), NA))
  expect_equal(kendall(frame), kendall_reference(frame), tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("the threads change no bit of Kendall's tau", {
  x <- with_missing(round(matrix(rnorm(200 * 30), 200), 1), 0.05, 4)
  expect_identical(kendall(x, threads = 2L), kendall(x, threads = 1L))
})

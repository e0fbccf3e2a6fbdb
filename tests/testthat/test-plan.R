# The planner decides every engine call: these tests go through the public
# functions, which must all meet the same decision.

route_cases <- function() {
  set.seed(11)
  x <- matrix(rnorm(60 * 12), 60, dimnames = list(NULL, paste0("v", 1:12)))
  x[, 2] <- x[, 2] + x[, 1]
  with_gap <- x
  with_gap[5, 3] <- NA
  list(
    list(name = "kendall", x = x, args = list(transform = "kendall"),
         route = "transform = \"kendall\""),
    list(name = "pairwise", x = with_gap, args = list(na = "pairwise"),
         route = "na = \"pairwise\""),
    list(name = "sparse", x = Matrix::Matrix(x * (abs(x) > 0.5), sparse = TRUE),
         args = list(), route = "the sparse route")
  )
}

# The least budget a memory error names, as a string kavri() takes back.
least_budget <- function(error) {
  sub(".*at least ([0-9.]+ [kMGT]?B).*", "\\1", conditionMessage(error))
}

test_that("a budget below a Gram route's matrices is a memory error naming the route, on every entry point", {
  for (case in route_cases()) {
    for (entry in c("kavri", "kavri_stability")) {
      args <- c(list(case$x, memory = "10 kB", threads = 1, progress = FALSE),
                case$args, if (entry == "kavri_stability") list(B = 4))
      error <- expect_error(suppressWarnings(do.call(entry, args)),
                            class = "kavri_memory_error",
                            info = paste(entry, case$name))
      expect_match(conditionMessage(error), case$route, fixed = TRUE,
                   info = paste(entry, case$name))
      # The least budget named is enough.
      args$memory <- least_budget(error)
      expect_no_error(suppressWarnings(do.call(entry, args)))
    }
  }
})

test_that("the default budget applies on the Gram routes, checked before any p x p matrix exists", {
  resources <- kavri:::kavri_resources(threads = 1)
  # p = 30000: three 7.2 GB matrices, against half of 4 GB available; the
  # sparse route goes to block mode on its columns, Kendall's is refused.
  plan <- kavri:::plan_engine_call("sparse", 100, 30000, resources,
                                   available = 4e9, stored = 3e5)
  expect_equal(plan[c("route", "input", "mode")],
               list(route = "sparse_columns", input = "sparse", mode = "blocks"))
  error <- expect_error(
    kavri:::plan_engine_call("kendall", 100, 30000, resources, available = 4e9),
    class = "kavri_memory_error")
  expect_match(conditionMessage(error), "not enough memory for the correlation route")
  plan <- kavri:::plan_engine_call("sparse", 100, 300, resources, available = 4e9)
  expect_equal(plan[c("input", "mode")], list(input = "gram", mode = "full"))
  # Block mode's least budget, min(n, p) columns and the working storage,
  # beside the copy of the stored values by rows.
  error <- expect_error(
    kavri:::plan_engine_call("sparse", 100, 30000, resources, available = 60e6,
                             stored = 1e6),
    class = "kavri_memory_error")
  expect_match(conditionMessage(error), "on the sparse route (x a sparse Matrix) in block mode",
               fixed = TRUE)
  expect_match(conditionMessage(error), "beside the copy of the data (12.0 MB)",
               fixed = TRUE)
})

test_that("the planner's n of the criteria is the one every route records", {
  set.seed(3)
  x <- matrix(rnorm(80 * 6), 80)
  covariate <- rnorm(80)
  with_gaps <- x
  with_gaps[cbind(c(1, 2, 3, 4), c(1, 1, 2, 3))] <- NA
  cases <- list(
    list(fit = kavri(x, threads = 1), n = 80),
    list(fit = kavri(x, adjust = covariate, threads = 1), n = 79),
    list(fit = kavri(x, transform = "kendall", adjust = covariate, threads = 1), n = 79),
    list(fit = kavri(Matrix::Matrix(x, sparse = TRUE), adjust = covariate,
                     threads = 1), n = 79),
    # Pairs count 80, 79 or 78 rows: the median is 80 here, less the covariate.
    list(fit = suppressWarnings(kavri(with_gaps, na = "pairwise", adjust = covariate,
                                      threads = 1)),
         n = stats::median(crossprod(!is.na(with_gaps))[upper.tri(diag(6))]) - 1)
  )
  for (k in seq_along(cases)) {
    expect_equal(cases[[k]]$fit$settings$observations, cases[[k]]$n, info = k)
  }
})

test_that("stability selection warns of the rule settings its loose base ignores", {
  set.seed(5)
  x <- matrix(rnorm(40 * 5), 40)
  cases <- list(
    list(args = list(gamma = 1), warns = TRUE),
    list(args = list(penalty = 3, tol = 1), warns = TRUE),
    list(args = list(criterion = "pvalue", alpha = 0.01), warns = TRUE),
    list(args = list(base = "kavri", gamma = 1), warns = FALSE),
    list(args = list(), warns = FALSE)
  )
  for (case in cases) {
    call <- function() do.call(kavri_stability,
                               c(list(x, B = 4, threads = 1, progress = FALSE),
                                 case$args))
    if (case$warns) {
      expect_warning(call(), "base = \"loose\"",
                     class = "kavri_unused_setting_warning")
    } else {
      expect_no_warning(call(), class = "kavri_unused_setting_warning")
    }
  }
})

test_that("a planned subsample fit and a one-call run of subsamples give one result shape", {
  set.seed(9)
  x <- matrix(rnorm(20 * 30), 20)
  x[, 2] <- x[, 1] + rnorm(20)
  fit <- function(...) {
    suppressWarnings(kavri_stability(x, B = 6, threads = 1, progress = FALSE,
                                     base = "kavri", ...))
  }
  one_call <- fit()
  # A budget that holds no subsample's whole Gram matrix (30 x 30) but the
  # 10 columns block mode needs: each subsample is fitted by a call of its
  # own.
  apart <- fit(memory = 8 * 30 * 10 + kavri:::working_memory(30, 1) + 1)
  expect_equal(one_call$settings$mode, "full")
  expect_equal(apart$settings$mode, "blocks")
  expect_equal(apart$pairs, one_call$pairs)
  expect_equal(apart$edges_per_subsample, one_call$edges_per_subsample)
  expect_equal(c(apart$settings$threads, one_call$settings$threads), c(1L, 1L))
})

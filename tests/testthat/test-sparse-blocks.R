# Block mode on sparse data: when the budget cannot hold the Gram matrix
# that the sparse route builds in R, the engine computes the Gram columns
# the nodes read from the stored values, with the fit of the whole matrix
# and of dense block mode.

# A budget in bytes whose block mode's cache holds `columns` Gram columns
# of p variables on `threads` threads.
budget_of_columns <- function(columns, p, threads) {
  8 * p * columns + kavri:::working_memory(p, threads) + 1
}

# The fit's parts that two paths of one algorithm must give alike: the
# selections and edges exactly, the numbers up to rounding.
expect_fit_of <- function(fit, reference, info) {
  expect_identical(fit$selected, reference$selected, info = info)
  expect_equal(fit$dropped, reference$dropped, tolerance = 1e-10, info = info)
  expect_identical(fit$edges[c("from", "to")], reference$edges[c("from", "to")],
                   info = info)
  expect_equal(fit$trace, reference$trace, tolerance = 1e-10, info = info)
  expect_equal(fit$edges$weight, reference$edges$weight, tolerance = 1e-10,
               info = info)
  expect_equal(fit$coefficients, reference$coefficients, tolerance = 1e-10,
               info = info)
}

test_that("sparse block mode gives the fit of the whole matrix and of dense block mode", {
  threads <- 2L
  cases <- list(
    list(name = "density 0.02", x = sparse_chain(3000, 40, 0.02, 11)),
    list(name = "density 0.1", x = sparse_chain(600, 80, 0.1, 12)),
    list(name = "density 0.5, fewer rows than columns", x = sparse_chain(150, 200, 0.5, 13))
  )
  settings <- list(list(criterion = "bic"), list(criterion = "pvalue"),
                   list(criterion = "bic", backward = TRUE),
                   list(criterion = "pvalue", backward = TRUE))
  for (case in cases) {
    sparse <- Matrix::Matrix(case$x, sparse = TRUE)
    n <- nrow(sparse)
    p <- ncol(sparse)
    # The least cache, min(n, p) columns, and one of every column.
    for (columns in unique(c(min(n, p), p))) {
      memory <- budget_of_columns(columns, p, threads)
      for (setting in settings) {
        info <- paste(case$name, columns, "columns,",
                      paste(names(setting), setting, collapse = " "))
        run <- function(x, memory = NULL) {
          do.call(kavri, c(list(x, threads = threads, progress = FALSE,
                                memory = memory), setting))
        }
        fit <- run(sparse, memory)
        expect_identical(fit$settings[c("mode", "route")],
                         list(mode = "blocks", route = "sparse"), info = info)
        expect_identical(fit$blocks$cache_columns, as.integer(columns), info = info)
        whole <- run(sparse)
        expect_identical(whole$settings$mode, "full", info = info)
        expect_gt(nrow(whole$edges), 0)
        expect_fit_of(fit, whole, info)
        # Dense data in the same budget: block mode when it cannot hold all
        # p columns, else the whole matrix (whose columns block mode's are).
        dense <- run(as.matrix(sparse), memory)
        expect_identical(dense$settings$mode, if (columns < p) "blocks" else "full",
                         info = info)
        expect_fit_of(fit, dense, info)
      }
    }
  }
})

test_that("sparse block mode's coefficients are lm() slopes on the data's scale", {
  x <- sparse_chain(300, 30, 0.2, 14)
  x[, 4] <- 1000 * x[, 4]
  fit <- kavri(Matrix::Matrix(x, sparse = TRUE), threads = 1, progress = FALSE,
               memory = budget_of_columns(30, 30, 1))
  expect_identical(fit$settings$mode, "blocks")
  checked <- 0
  for (node in colnames(x)) {
    chosen <- fit$selected[[node]]
    if (length(chosen) == 0) next
    slopes <- coef(lm(x[, node] ~ x[, chosen, drop = FALSE]))[-1]
    expect_equal(unname(fit$coefficients[[node]]), unname(slopes),
                 tolerance = 1e-8, info = node)
    checked <- checked + 1
  }
  expect_gt(checked, 10)
})

test_that("covariates and candidates in sparse block mode give the whole matrix's fit", {
  x <- sparse_chain(301, 40, 0.3, 15)
  set.seed(16)
  covariates <- cbind(age = rnorm(301), site = rep(0:1, length.out = 301))
  candidates <- c("g2", "g5", "g6", "g9", "g20", "g33")
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  # Above the candidates' columns, below the matrix the sparse route builds.
  small <- budget_of_columns(40, 40, 1)
  cases <- list(
    list(name = "adjust", settings = list(adjust = covariates), mode = "blocks"),
    list(name = "candidates", settings = list(candidates = candidates),
         mode = "candidates"),
    list(name = "both, p-values",
         settings = list(adjust = covariates, candidates = candidates,
                         criterion = "pvalue", backward = TRUE),
         mode = "candidates")
  )
  for (case in cases) {
    run <- function(x, memory = NULL) {
      do.call(kavri, c(list(x, threads = 1, progress = FALSE, memory = memory),
                       case$settings))
    }
    fit <- run(sparse, small)
    expect_identical(fit$settings[c("mode", "route")],
                     list(mode = case$mode, route = "sparse"), info = case$name)
    whole <- run(sparse)
    expect_identical(whole$settings$mode, if (case$mode == "blocks") "full" else "candidates",
                     info = case$name)
    expect_gt(nrow(whole$edges), 0)
    expect_fit_of(fit, whole, case$name)
    expect_fit_of(fit, run(x), paste(case$name, "dense"))
  }
})

test_that("a budget below sparse block mode's least is a memory error naming it, whose figure suffices", {
  sparse <- Matrix::Matrix(sparse_chain(150, 200, 0.5, 13), sparse = TRUE)
  error <- expect_error(kavri(sparse, memory = "100 kB", threads = 1, progress = FALSE),
                        class = "kavri_memory_error")
  expect_match(conditionMessage(error),
               "on the sparse route (x a sparse Matrix) in block mode", fixed = TRUE)
  least <- sub(".*at least ([0-9.]+ [kMGT]?B).*", "\\1", conditionMessage(error))
  fit <- kavri(sparse, memory = least, threads = 1, progress = FALSE)
  expect_identical(fit$blocks$cache_columns, 150L)
})

test_that("stability selection on sparse data with a small budget fits each subsample in sparse block mode", {
  x <- sparse_chain(600, 30, 0.3, 17)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  memory <- budget_of_columns(30, 30, 1)
  small <- kavri_stability(sparse, B = 6, seed = 3, threads = 1, progress = FALSE,
                           memory = memory)
  expect_identical(small$settings$mode, "blocks")
  whole <- kavri_stability(sparse, B = 6, seed = 3, threads = 1, progress = FALSE)
  expect_identical(whole$settings$mode, "full")
  expect_identical(small$pairs, whole$pairs)
  expect_identical(small$subsamples, whole$subsamples)
})

test_that("the engine refuses malformed sparse input with a settings error naming it", {
  sparse <- Matrix::Matrix(sparse_chain(40, 6, 0.5, 18), sparse = TRUE)
  layout <- list(mode = "blocks", budget = NA_real_, cache_columns = 6L,
                 block_nodes = 2L)
  plan <- kavri:::fixed_plan("sparse", 40, 6, 1L, layout = layout)
  moments <- .Call(kavri:::`_kavri_sparse_moments_cpp`, sparse@i, sparse@p,
                   sparse@x, 40L)
  # The moments are those of the dense columns.
  dense <- as.matrix(sparse)
  expect_equal(moments$sums, unname(colSums(dense)), tolerance = 1e-14)
  expect_equal(moments$squares, unname(colSums(dense^2)), tolerance = 1e-14)
  fields <- list(sums = moments$sums,
                 scales = sqrt((moments$squares - moments$sums^2 / 40) / 39),
                 explained = NULL)
  settings <- kavri:::engine_settings_list(plan, "bic", list(penalty = 2, tol = 0),
                                           sparse = fields)
  engine <- function(settings, x = sparse) {
    .Call(kavri:::`_kavri_engine_cpp`, x, settings)
  }
  expect_length(engine(settings)$selected, 6)
  broken_rows <- sparse
  broken_rows@i[1] <- 40L
  with_fields <- function(...) {
    changed <- fields
    changes <- list(...)
    for (name in names(changes)) changed[name] <- list(changes[[name]])
    replace(settings, "sparse", list(changed))
  }
  cases <- list(
    list("x", x = dense),
    list("x", x = broken_rows),
    list("sparse", settings = replace(settings, "sparse", list(NULL))),
    list("sparse", settings = replace(settings, "sparse", list(list(1)))),
    list("sparse\\$sums", settings = with_fields(sums = fields$sums[-1])),
    list("sparse\\$sums", settings = with_fields(sums = replace(fields$sums, 2, NA))),
    list("sparse\\$scales", settings = with_fields(scales = replace(fields$scales, 3, 0))),
    list("sparse\\$scales", settings = with_fields(scales = replace(fields$scales, 3, Inf))),
    list("sparse\\$scales", settings = with_fields(scales = as.integer(fields$scales))),
    list("sparse\\$explained", settings = with_fields(explained = matrix(0, 5, 1))),
    list("sparse\\$explained", settings = with_fields(explained = matrix(NaN, 6, 1))),
    list("sparse\\$explained", settings = replace(settings, "sparse",
                                                   list(fields[c("sums", "scales")]))),
    list("mode", settings = replace(settings, c("mode", "cache_columns", "block_nodes"),
                                    list("full", 0L, 0L))),
    list("sparse", settings = replace(replace(settings, "sparse", list(fields)),
                                      "input", "data"), x = dense),
    list("store", settings = replace(settings, "store",
                                     list(list(run = "r", paths = "a", first = 1L,
                                               last = 6L))))
  )
  for (case in cases) {
    info <- paste(case[[1]], deparse(case$settings$sparse)[1])
    error <- expect_error(engine(if (is.null(case$settings)) settings else case$settings,
                                 if (is.null(case$x)) sparse else case$x),
                          class = "kavri_settings_error", info = info)
    expect_match(conditionMessage(error), paste0("^", case[[1]], "\\b"), info = info)
  }
})

test_that("workers of a future plan run their shares in sparse block mode with this process's fit", {
  skip_if_not_installed("future")
  skip_if_children_lack_tsan()
  sparse <- Matrix::Matrix(sparse_chain(150, 200, 0.5, 19), sparse = TRUE)
  memory <- budget_of_columns(150, 200, 1)
  alone <- kavri(sparse, threads = 1, progress = FALSE, memory = memory,
                 backward = TRUE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri(sparse, threads = 1, progress = FALSE, memory = memory,
                  backward = TRUE)
  future::plan(future::sequential)
  expect_identical(spread$settings[c("mode", "route", "workers")],
                   list(mode = "blocks", route = "sparse", workers = 2L))
  # No column store for sparse data: every column the workers hold they
  # computed.
  expect_identical(spread$blocks$columns_read, 0)
  expect_fit_of(spread, alone, "two workers")
})

# The engine behind kavri() against the two selection routines, which run the
# same node procedure on inputs prepared in R from the engine's own Gram
# matrix; and the engine's threads, interrupts and resource checks.

`%||%` <- function(a, b) if (is.null(a)) b else a

engine_nodes <- function(z, criterion, threshold, threads = 2L,
                         gram = "native") {
  settings <- if (criterion == "bic") {
    list(penalty = threshold, tol = 0)
  } else {
    list(log_threshold = threshold)
  }
  plan <- kavri:::fixed_plan("standardised", nrow(z), ncol(z), threads, gram)
  kavri:::run_engine(z, plan, criterion, settings, paste0("v", seq_len(ncol(z))))
}

# The routine's results from the Gram matrix the engine computes: slopes are
# its correlations, partners the most correlated other variable.
routine_nodes <- function(z, criterion, threshold, gram = "native") {
  G <- kavri:::gram_matrix(z, gram)
  coef_mat <- G / (nrow(z) - 1)
  strength <- abs(coef_mat)
  diag(strength) <- -Inf
  args <- list(x = z, gram = G, coef_mat = coef_mat,
               ini_sel = as.numeric(apply(strength, 2, which.max)))
  out <- if (criterion == "bic") run_bic(args, threshold) else run_pvalue(args, threshold)
  out$res_list
}

# Data with the hard cases: exact ties (a column and its negative, a
# duplicated column) and an exact linear combination.
tied_data <- function(n, p, seed) {
  x <- make_data(n, p, seed)
  x[, 3] <- -x[, 2]
  x[, 5] <- x[, 4]
  x[, 7] <- standardise(cbind(x[, 1] + x[, 6]))
  x
}

test_that("the engine selects and scores as the selection routines do", {
  cases <- list(
    list(name = "bic, p = 3, strongly dependent", z = make_data(60, 3, 1, link = 2)),
    list(name = "bic, chain, p = 40", z = make_data(200, 40, 2)),
    list(name = "bic, n < p", z = make_data(30, 120, 3)),
    list(name = "bic, p = 257, weak links", z = make_data(80, 257, 4, link = 0.3)),
    list(name = "bic, ties and collinear columns", z = tied_data(50, 30, 5)),
    list(name = "pvalue, p = 3, strongly dependent", z = make_data(60, 3, 6, link = 2)),
    list(name = "pvalue, chain, p = 40", z = make_data(200, 40, 7)),
    list(name = "pvalue, n < p", z = make_data(25, 90, 8)),
    list(name = "pvalue, ties and collinear columns", z = tied_data(50, 30, 9)),
    list(name = "pvalue, loose level, nodes to their bound", z = make_data(12, 20, 10),
         threshold = log(0.9))
  )
  for (case in cases) {
    z <- case$z
    n <- nrow(z)
    p <- ncol(z)
    criterion <- sub(",.*", "", case$name)
    threshold <- case$threshold %||%
      if (criterion == "bic") log(n) + 2 * log(p) else log(0.05 / (p - 1))
    engine <- engine_nodes(z, criterion, threshold)
    routine <- routine_nodes(z, criterion, threshold)
    for (i in seq_len(p)) {
      reported <- as.integer(names(routine[[i]])[-1])
      info <- paste(case$name, "node", i, engine$ending[[i]])
      if (engine$collinear[[i]] == "exact_fit") {
        # Once a model fits the node exactly, its residual sum of squares and
        # all that follows are rounding noise, which the engine's Cholesky
        # refits and the routine's LU solves round differently: the two
        # agree up to the model before the exact one, and both accept that.
        # (The routine leaves out a node's last selection, even one taken
        # at the node's bound.)
        k <- min(length(engine$collinear_with[[i]]), length(reported))
        expect_identical(engine$selected[[i]][seq_len(k)], reported[seq_len(k)],
                         info = info)
        expect_equal(engine$trace[[i]][seq_len(k)], unname(routine[[i]])[seq_len(k)],
                     tolerance = 1e-10, info = info)
        if (length(routine[[i]]) > k) {
          values <- unname(routine[[i]])
          accepted <- if (criterion == "bic") {
            values[k + 1] < values[k]
          } else {
            values[k + 1] < threshold
          }
          expect_true(accepted, info = info)
        }
      } else if (engine$ending[[i]] == "rejected") {
        expect_identical(engine$selected[[i]], reported, info = info)
        expect_equal(engine$trace[[i]], unname(routine[[i]]),
                     tolerance = 1e-10, info = info)
      } else {
        # The routine drops the last selection whatever ended the node; the
        # engine keeps it when the rule had accepted it.
        m <- length(reported)
        expect_identical(engine$selected[[i]][seq_len(m)], reported, info = info)
        expect_length(engine$selected[[i]], m + 1)
        expect_equal(engine$trace[[i]][seq_len(m + 1)], unname(routine[[i]]),
                     tolerance = 1e-10, info = info)
      }
    }
  }
})

test_that("a node that runs out of candidates keeps the selection it accepted last", {
  # Three and six variables whose precision matrix has every off-diagonal
  # entry -c: each variable depends on every other one given the rest, so
  # every node selects all the others, and the last one, accepted by the
  # rule, is reported too.
  for (p in c(3, 6)) {
    c <- 0.9 / (p - 1)
    precision <- (1 + c) * diag(p) - c
    set.seed(30 + p)
    x <- matrix(rnorm(2000 * p), 2000) %*% chol(solve(precision))
    colnames(x) <- paste0("v", seq_len(p))
    fit <- kavri(x)
    expect_equal(nrow(fit$edges), choose(p, 2), info = paste("p =", p))
    n <- nrow(x)
    penalty <- fit$settings$penalty
    for (i in seq_len(p)) {
      chosen <- match(fit$selected[[i]], colnames(x))
      expect_length(chosen, p - 1)
      expected <- vapply(seq_len(p) - 1, function(k) {
        rss <- if (k == 0) (n - 1) * var(x[, i])
               else deviance(lm(x[, i] ~ x[, chosen[seq_len(k)]]))
        n * log(rss / var(x[, i]) / n) + (k + 2) * penalty
      }, numeric(1))
      expect_equal(unname(fit$trace[[i]]), expected, tolerance = 1e-8,
                   info = paste("p =", p, "node", i))
    }
  }
})

test_that("the same network comes out for any number of threads and either Gram product", {
  x <- make_data(90, 300, 11, link = 0.5)
  for (criterion in c("bic", "pvalue")) {
    one <- kavri(x, criterion = criterion, threads = 1, gram = "native")
    two <- kavri(x, criterion = criterion, threads = 2, gram = "native")
    parts <- c("edges", "selected", "trace", "coefficients")
    expect_identical(two[parts], one[parts], info = criterion)
    blas <- kavri(x, criterion = criterion, threads = 2, gram = "blas")
    expect_identical(blas$selected, one$selected, info = criterion)
    expect_identical(blas$edges[c("from", "to")], one$edges[c("from", "to")],
                     info = criterion)
    # The products' last bits differ, and with them what they estimate.
    expect_equal(blas$trace, one$trace, tolerance = 1e-10, info = criterion)
    expect_equal(blas$edges$weight, one$edges$weight, tolerance = 1e-10,
                 info = criterion)
    expect_equal(blas$coefficients, one$coefficients, tolerance = 1e-10,
                 info = criterion)
  }
})

test_that("a logical matrix and integer columns are read as their numbers", {
  set.seed(12)
  flags <- matrix(runif(60 * 5) < 0.5, 60, 5)
  flags[, 2] <- flags[, 1] | flags[, 2]
  expect_identical(kavri(flags)$selected, kavri(flags + 0)$selected)
  counts <- matrix(rpois(60 * 5, 4), 60, 5)
  counts[, 3] <- counts[, 3] + counts[, 4]
  expect_identical(kavri(counts)$trace, kavri(counts + 0)$trace)
})

test_that("Ctrl-C stops a long call promptly and leaves the session usable", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRI_SANITIZED")), "too slow under the sanitizers")
  skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "too slow under valgrind")
  stages <- list(
    # Without a penalty every node admits noise up to n - 1 selections:
    # minutes of selection.
    selection = c("set.seed(1); x <- matrix(rnorm(300 * 1000), 300)",
                  "run <- function() suppressWarnings(kavri(x, penalty = 0, threads = 2))"),
    # A Gram matrix of 8000 variables on one thread: seconds.
    gram = c("set.seed(1); x <- matrix(rnorm(1500 * 8000), 1500)",
             "run <- function() kavri(x, threads = 1, gram = 'native')")
  )
  for (stage in names(stages)) {
    child <- interrupt_child(stages[[stage]], after = 1)
    expect_true("interrupted" %in% child$output, info = stage)
    expect_true("usable 55" %in% child$output, info = stage)
    # A behaviour bound, not a timing target: the call ends within seconds,
    # not after its stage.
    expect_lt(child$latency, 5, label = paste("seconds to stop in", stage))
  }
})

test_that("settings that let nodes grow without end draw a warning up front", {
  x <- make_data(80, 60, 13)
  expect_warning(kavri(x, penalty = 0),
                 "noise variables pass the stopping rule at every step", fixed = TRUE)
  expect_warning(kavri(x, criterion = "pvalue", alpha = 0.5, bonferroni = FALSE),
                 "nodes may grow towards 59 selections", fixed = TRUE)
  expect_silent(kavri(x))
  expect_silent(kavri(x, criterion = "pvalue"))
})

test_that("an error in a worker thread reaches R as the routines' error, after the threads end", {
  # Data of NaN name no partner for any node: the read of its slope fails
  # on every thread at once.
  z <- matrix(NaN, 10, 40)
  for (threads in 1:2) {
    expect_error(
      kavri:::run_engine(z, kavri:::fixed_plan("standardised", 10, 40, threads),
                         "bic", list(penalty = 1, tol = 0), character(40)),
      "Mat::operator(): index out of bounds", fixed = TRUE,
      class = "std::out_of_range")
  }
  expect_s3_class(kavri(make_data(30, 5, 14)), "kavri")
})

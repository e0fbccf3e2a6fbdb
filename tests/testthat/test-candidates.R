# Candidate regulators: each node selects among the candidates only, as a
# forward selection by hand restricted to them; the forms of `candidates`
# agree; invalid ones are settings errors; the other fronts follow.

# Two regulators r1, r2 driving targets, a third r3 driving one target, and
# noise; targets t1 and t2 also relate to each other, which only a fit
# without candidates may use.
regulated_data <- function(n = 80, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(n * 10), n, 10, dimnames = list(
    NULL, c("r1", "r2", "r3", "t1", "t2", "t3", "t4", "n1", "n2", "n3")))
  x[, "t1"] <- x[, "r1"] + 0.6 * x[, "r2"] + x[, "t1"]
  x[, "t2"] <- 0.8 * x[, "t1"] - 0.7 * x[, "r2"] + x[, "t2"]
  x[, "t3"] <- 0.9 * x[, "r3"] + x[, "t3"]
  x[, "t4"] <- 0.5 * x[, "r1"] + 0.5 * x[, "r3"] + x[, "t4"]
  x[, "r2"] <- 0.5 * x[, "r1"] + x[, "r2"]
  x
}

# Node `node`'s forward selection among the columns `pool`, in plain R: the
# first pick is the candidate of largest absolute correlation, each next one
# that of largest absolute correlation with the residual of lm(); a step is
# kept while the BIC n log(RSS / n) + (s + 2) penalty drops, or while the
# partial F-test's p-value (pf()) is below `level`.
forward_by_hand <- function(x, node, pool, criterion, penalty = NA, level = NA) {
  n <- nrow(x)
  z <- scale(x)
  rss <- function(S) {
    if (length(S) == 0) return(n - 1)
    sum(stats::resid(stats::lm(z[, node] ~ z[, S, drop = FALSE]))^2)
  }
  pool <- setdiff(pool, node)
  S <- character(0)
  while (length(pool) > 0) {
    residual <- if (length(S) == 0) z[, node] else
      stats::resid(stats::lm(z[, node] ~ z[, S, drop = FALSE]))
    k <- pool[which.max(abs(crossprod(z[, pool, drop = FALSE], residual)))]
    before <- rss(S)
    after <- rss(c(S, k))
    kept <- if (criterion == "bic") {
      n * log(after / n) + (length(S) + 3) * penalty <
        n * log(before / n) + (length(S) + 2) * penalty
    } else {
      df <- n - length(S) - 2
      stats::pf((before - after) / (after / df), 1, df, lower.tail = FALSE) < level
    }
    if (!kept) break
    S <- c(S, k)
    pool <- setdiff(pool, k)
  }
  S
}

test_that("every node's selections are a forward selection by hand among the candidates", {
  x <- regulated_data()
  n <- nrow(x)
  candidates <- c("r1", "r2", "r3", "t1")
  m <- length(candidates)
  cases <- list(
    list(criterion = "bic", gamma = 1, penalty = log(n) + 2 * log(m)),
    list(criterion = "bic", gamma = 0, penalty = log(n)),
    list(criterion = "pvalue", level = 0.05 / m),
    list(criterion = "pvalue", bonferroni = "graph",
         level = 0.05 / (m * (m - 1) / 2 + m * (ncol(x) - m)))
  )
  for (case in cases) {
    label <- paste(unlist(case[c("criterion", "gamma", "bonferroni")]), collapse = " ")
    args <- case[intersect(names(case), c("criterion", "gamma", "bonferroni"))]
    fit <- do.call(kavri, c(list(x, candidates = candidates, progress = FALSE), args))
    for (node in colnames(x)) {
      expect_identical(
        fit$selected[[node]],
        forward_by_hand(x, node, candidates, case$criterion, case$penalty, case$level),
        label = paste(label, node))
    }
    expect_true(all(unlist(fit$selected) %in% candidates), label = label)
    if (case$criterion == "bic") {
      expect_equal(fit$settings$penalty, case$penalty, label = label)
    } else {
      expect_equal(fit$settings$log_threshold, log(case$level), label = label)
    }
  }
  # Without candidates some node takes a variable outside them.
  plain <- kavri(x, progress = FALSE)
  expect_false(all(unlist(plain$selected) %in% candidates))
})

test_that("candidates as names, indices and logicals give one fit; every variable as candidate is the plain fit", {
  x <- regulated_data()
  by_name <- kavri(x, candidates = c("t1", "r3", "r1"), progress = FALSE)
  forms <- list(indices = c(4, 1, 3), logical = colnames(x) %in% c("r1", "r3", "t1"),
                repeated = c("r1", "t1", "r1", "r3", "t1", "t1"), repeated_indices = c(4, 1, 3, 4))
  for (form in names(forms)) {
    # A candidate given more than once counts once, with a warning that
    # names each repeated one once.
    repeats <- if (startsWith(form, "repeated")) "kavri_candidates_warning" else character()
    warnings <- list()
    fit <- withCallingHandlers(
      kavri(x, candidates = forms[[form]], progress = FALSE),
      warning = function(w) {
        warnings[[length(warnings) + 1]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_identical(vapply(warnings, function(w) class(w)[[1]], ""), repeats, label = form)
    fit$call <- by_name$call
    expect_identical(fit, by_name, label = form)
  }
  # The last form's warning, of indices.
  expect_match(conditionMessage(warnings[[1]]), "candidates gives '4' more than once")
  expect_warning(kavri_settings(candidates = c("r1", "t1", "r1", "t1")),
                 "candidates gives 'r1', 't1' more than once", class = "kavri_candidates_warning")
  expect_identical(by_name$settings$candidates, c("r1", "r3", "t1"))
  expect_identical(by_name$settings$mode, "candidates")

  # The candidates' columns have the bits of the whole matrix's native product.
  for (criterion in c("bic", "pvalue")) {
    all <- kavri(x, candidates = TRUE | logical(10), gram = "native",
                 criterion = criterion, backward = TRUE, progress = FALSE)
    plain <- kavri(x, gram = "native", criterion = criterion, backward = TRUE,
                   progress = FALSE)
    for (part in c("selected", "trace", "coefficients", "dropped", "edges")) {
      expect_identical(all[[part]], plain[[part]], label = paste(criterion, part))
    }
  }
})

test_that("a node whose only candidate is itself selects nothing, scored as the empty model", {
  x <- regulated_data()
  n <- nrow(x)
  fit <- kavri(x, candidates = "r1", progress = FALSE)
  expect_identical(fit$selected$r1, character(0))
  expect_equal(fit$trace$r1, c("(empty)" = n * log((n - 1) / n) + 2 * log(n)))
  expect_identical(fit$selected$t1, "r1")
  expect_true(all(unlist(fit$selected) == "r1"))
})

test_that("invalid candidates are settings errors naming candidates", {
  x <- regulated_data()
  cases <- list(
    unknown = c("r1", "nope"), empty = character(0), blank = "", na_name = c("r1", NA),
    beyond = c(1, 11), zero = 0, negative = -2, fraction = 1.5, na_index = c(1, NA),
    infinite = Inf, short_logical = c(TRUE, FALSE), none_true = logical(10),
    na_logical = c(NA, rep(TRUE, 9)), list = list("r1")
  )
  for (case in names(cases)) {
    error <- expect_error(kavri(x, candidates = cases[[case]], progress = FALSE),
                          class = "kavri_settings_error", label = case)
    expect_identical(error$setting, "candidates", label = case)
  }
  error <- expect_error(kavri(x, candidates = c("r1", "nope", "zz")),
                        class = "kavri_settings_error")
  expect_match(conditionMessage(error), "'nope', 'zz'")
  # Before any work on the data, as every setting.
  expect_error(kavri_settings(candidates = NA), class = "kavri_settings_error")
  expect_error(kavri(x, candidates = 1:3, gram = "blas", progress = FALSE),
               class = "kavri_settings_error")
  expect_error(kavri(x, candidates = 1:3, memory = 1000, progress = FALSE),
               class = "kavri_memory_error")
})

test_that("edges point regulator -> target; or keeps every selection, and only pairs of candidates", {
  x <- regulated_data()
  candidates <- c("r1", "r2", "r3", "t1")
  fits <- list(or = kavri(x, candidates = candidates, progress = FALSE),
               and = kavri(x, candidates = candidates, rule = "and", progress = FALSE))
  directed <- edge_list(fits$or, directed = TRUE)
  expect_identical(names(directed), c("regulator", "target", "coefficient"))
  selections <- fits$or$selected
  expect_setequal(paste(directed$regulator, directed$target),
                  paste(unlist(selections), rep(names(selections), lengths(selections))))
  expect_true(all(directed$regulator %in% candidates))
  # Each coefficient is that of lm() of the target on its selections.
  for (k in seq_len(nrow(directed))) {
    target <- directed$target[[k]]
    S <- selections[[target]]
    fitted <- stats::coef(stats::lm(x[, target] ~ x[, S, drop = FALSE]))[-1]
    expect_equal(directed$coefficient[[k]], unname(fitted[match(directed$regulator[[k]], S)]))
  }
  pairs <- function(edges) paste(edges$from, edges$to)
  key <- function(a, b) ifelse(match(a, colnames(x)) < match(b, colnames(x)),
                              paste(a, b), paste(b, a))
  expect_setequal(pairs(fits$or$edges), unique(key(directed$regulator, directed$target)))
  both <- key(directed$regulator, directed$target)[duplicated(key(directed$regulator, directed$target))]
  expect_setequal(pairs(fits$and$edges), both)
  expect_true(all(c(fits$and$edges$from, fits$and$edges$to) %in% candidates))
  expect_error(edge_list(fits$or, directed = NA), class = "kavri_settings_error")
})

test_that("the correlation route restricts to the candidates, reading their columns of the given matrix", {
  x <- regulated_data(n = 60)
  for (transform in c("kendall")) {
    plain <- kavri(x, transform = transform, progress = FALSE)
    all <- kavri(x, transform = transform, candidates = seq_len(ncol(x)), progress = FALSE)
    expect_identical(all$selected, plain$selected)
    expect_identical(all$trace, plain$trace)
    some <- kavri(x, transform = transform, candidates = c("r1", "r3"), progress = FALSE)
    expect_true(all(unlist(some$selected) %in% c("r1", "r3")))
    expect_identical(some$settings$mode, "candidates")
  }
})

test_that("kavri_stability with candidates counts the kavri() refits with them", {
  x <- regulated_data(n = 60)
  candidates <- c("r1", "r2", "r3")
  stab <- kavri_stability(x, B = 4, seed = 3, candidates = candidates, base = "kavri",
                          progress = FALSE)
  rows <- stab$subsamples
  directed <- unlist(lapply(seq_len(ncol(rows)), function(b) {
    f <- kavri(x[rows[, b], ], candidates = candidates, progress = FALSE)
    paste(rep(names(f$selected), lengths(f$selected)), unlist(f$selected))
  }))
  pairs <- stab$pairs
  count <- function(keys) vapply(keys, function(k) sum(directed == k), 0, USE.NAMES = FALSE) / 4
  expect_equal(pairs$from_to, count(paste(pairs$from, pairs$to)))
  expect_equal(pairs$to_from, count(paste(pairs$to, pairs$from)))
  expect_gt(sum(pairs$frequency), 0)
  m <- 3
  expect_equal(stab$pair_count, m * (m - 1) / 2 + m * (ncol(x) - m))
  expect_identical(stab$settings$candidates, candidates)
})

test_that("the workers of a future plan give the fit of this process with candidates", {
  skip_if_children_lack_tsan()
  skip_if_not_installed("future")
  x <- regulated_data()
  alone <- kavri(x, candidates = c("r1", "r2", "t1"), gram = "native", progress = FALSE)
  withr::local_options(kavri.workers = "always")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri(x, candidates = c("r1", "r2", "t1"), threads = 1, progress = FALSE)
  expect_identical(spread$settings$workers, 2L)
  for (part in c("selected", "trace", "coefficients", "edges")) {
    expect_identical(spread[[part]], alone[[part]], label = part)
  }
})

test_that("the command line takes candidates by name or from a file and writes regulator -> target", {
  dir <- withr::local_tempdir()
  x <- regulated_data()
  input <- file.path(dir, "data.csv")
  utils::write.csv(x, input, row.names = FALSE)
  listed <- file.path(dir, "regulators.txt")
  writeLines(c("r1", "", " r3 ", "t1"), listed)
  expected <- edge_list(kavri(x, candidates = c("r1", "r3", "t1"), progress = FALSE),
                        directed = TRUE)
  for (given in list(c("--candidates", "r1, r3,t1"), c("--candidates-file", listed))) {
    output <- file.path(dir, "edges.csv")
    status <- kavri_main(c("--quiet", "--input", input, "-o", output, given))
    expect_identical(status, 0L)
    expect_equal(utils::read.csv(output, stringsAsFactors = FALSE), expected)
  }
  failures <- list(
    list(args = c("--candidates", "r1,nope"), message = "--candidates: candidates names no variable of x: 'nope'"),
    list(args = c("--candidates", "r1,,r2"), message = "--candidates must be variable names"),
    list(args = c("--candidates-file", file.path(dir, "absent.txt")), message = "--candidates-file must be a readable file"),
    list(args = c("--candidates", "r1", "--candidates-file", listed), message = "cannot both be given")
  )
  for (failure in failures) {
    lines <- utils::capture.output(
      status <- kavri_main(c("--quiet", "--input", input, "-o", file.path(dir, "e.csv"),
                             failure$args)),
      type = "message")
    expect_identical(status, 2L, label = failure$message)
    expect_match(paste(lines, collapse = " "), failure$message, fixed = TRUE)
  }
})

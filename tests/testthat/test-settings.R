# The settings' front door: every invalid value of every argument of kavri()
# and kavri_stability() is a classed error naming the argument, choices are
# matched exactly, and the warnings carry classes under kavri_warning.

test_that("every invalid setting is a kavri_settings_error naming it, in both front doors", {
  set.seed(31)
  x <- matrix(rnorm(40 * 4), 40)
  bad <- list(
    criterion = list("foo", "b", "BIC", NA, NA_character_, character(0), 1,
                     c("pvalue", "bic"), c("bic", "pvalue", "aic")),
    gamma = list(-0.5, "1", NA, Inf, NaN, c(1, 2), TRUE),
    penalty = list(-1, NA_real_, "2", Inf, c(1, 2)),
    tol = list(-1, NA, "0", Inf, c(0, 1)),
    alpha = list(0, 1, 2, -0.1, NA, "0.05", c(0.01, 0.05)),
    bonferroni = list(NA, "gr", "Graph", "yes", c(TRUE, FALSE), 1, NULL),
    rule = list("xor", "a", "OR", NA, 1, c("and", "or")),
    backward = list(NA, "yes", c(TRUE, TRUE), 1, NULL),
    threads = list(0, 1.5, NA, "2", 2000, c(1, 2), TRUE),
    progress = list("yes", NA, c(TRUE, FALSE), 1),
    gram = list("gpu", "nat", NA, 1, c("native", "blas")),
    memory = list("lots", -1, 0, NA, c(1e9, 2e9), "8 XB", TRUE),
    transform = list("ranks", "normal", "kend", NA, TRUE),
    na = list(NA, "pair", "omit", "PAIRWISE", FALSE)
  )
  quiet <- function(args) if ("progress" %in% names(args)) args else c(args, progress = FALSE)
  fronts <- list(kavri = function(args) do.call(kavri, c(list(x), quiet(args))),
                 kavri_stability = function(args) {
                   do.call(kavri_stability, c(list(x, B = 2), quiet(args)))
                 })
  for (front in names(fronts)) {
    for (setting in names(bad)) {
      for (value in bad[[setting]]) {
        args <- stats::setNames(list(value), setting)
        label <- sprintf("%s(%s = %s)", front, setting, deparse(value))
        condition <- tryCatch(fronts[[front]](args), error = function(e) e)
        expect_s3_class(condition, "kavri_settings_error")
        expect_identical(condition$setting, setting, label = label)
        # The message starts with the setting's name, which the command line
        # replaces by its option.
        expect_true(startsWith(conditionMessage(condition), setting), label = label)
      }
    }
  }
})

test_that("choices are exact; the whole vector of choices picks the first", {
  settings <- kavri:::kavri_settings
  expect_identical(settings(criterion = c("bic", "pvalue"))$criterion, "bic")
  expect_identical(settings(criterion = "pvalue")$criterion, "pvalue")
  expect_identical(settings(transform = "kendall", na = "pairwise")[c("transform", "na")],
                   list(transform = "kendall", na = "pairwise"))
  expect_identical(settings(criterion = "pvalue", bonferroni = "graph")$bonferroni, "graph")
  error <- expect_error(settings(criterion = "pv"), class = "kavri_settings_error")
  expect_identical(conditionMessage(error), "criterion must be one of 'bic', 'pvalue', not 'pv'")
  resources <- kavri:::kavri_resources(threads = 2, gram = "native", memory = "1 GB")
  expect_identical(resources[c("threads", "gram", "memory")],
                   list(threads = 2L, gram = "native", memory = 1e9))
})

test_that("the fronts' defaults are the settings' defaults", {
  defaults <- kavri:::kavri_settings()
  for (front in list(kavri, kavri_stability)) {
    for (name in names(formals(kavri:::kavri_settings))) {
      shown <- eval(formals(front)[[name]])
      if (is.character(shown)) shown <- shown[[1]]
      expect_identical(shown, defaults[[name]], label = name)
    }
  }
})

# The classes of the kavri warnings a call draws.
warning_classes <- function(expr) {
  classes <- list()
  withCallingHandlers(expr, warning = function(w) {
    classes[[length(classes) + 1]] <<- class(w)
    invokeRestart("muffleWarning")
  })
  classes
}

test_that("warnings are classed under kavri_warning, from kavri() and kavri_stability() alike", {
  set.seed(32)
  noise <- function(n, p) matrix(rnorm(n * p), n, p)
  collinear <- function(n) {
    x <- noise(n, 5)
    x[, 5] <- x[, 1] + x[, 2]
    x
  }
  # Each fixture is given as the data of kavri(); kavri_stability() gets
  # twice the rows, so that its halves have the same n, and fits them with
  # kavri()'s rule.
  cases <- list(
    list(class = "kavri_unused_setting_warning", n = 40, p = 4, args = list(alpha = 0.5)),
    list(class = "kavri_unused_setting_warning", n = 40, p = 4,
         args = list(criterion = "pvalue", tol = 1)),
    # A chance of about 0.21 that a node of pure noise takes a partner,
    # beyond the 5% the warning allows.
    # (gamma = 1: the default's smaller gamma at this p admits the noise by
    # design and draws no warning.)
    list(class = "kavri_small_n_warning", n = 10, p = 20, args = list(gamma = 1)),
    # About (p - 2) alpha = 11.6 noise variables pass the unadjusted test.
    list(class = "kavri_runaway_warning", n = 60, p = 60,
         args = list(criterion = "pvalue", bonferroni = FALSE, alpha = 0.2)),
    list(class = "kavri_collinear_warning", data = collinear, n = 60, args = list())
  )
  for (case in cases) {
    make <- if (is.null(case$data)) function(n) noise(n, case$p) else case$data
    for (front in c("kavri", "kavri_stability")) {
      label <- paste(front, case$class)
      classes <- warning_classes(if (front == "kavri") {
        do.call(kavri, c(list(make(case$n)), case$args))
      } else {
        do.call(kavri_stability, c(list(make(2 * case$n), B = 2, base = "kavri"),
                                  case$args))
      })
      found <- vapply(classes, function(k) case$class %in% k, logical(1))
      expect_true(any(found), label = label)
      for (k in classes) {
        expect_identical(k[-1], c("kavri_warning", "warning", "condition"), label = label)
      }
    }
  }
})

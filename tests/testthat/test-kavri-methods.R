# print, summary and plot of a fitted network.

test_that("print fits on one screen and reports sizes, criterion, edges and density", {
  fit <- kavri(sp500$returns[, 1:60], criterion = "pvalue")
  lines <- capture.output(print(fit))
  expect_lte(length(lines), 10)
  text <- paste(lines, collapse = "\n")
  expect_match(text, "60 variables, 1257 observations", fixed = TRUE)
  expect_match(text, "alpha = 0.05 / 59 candidates", fixed = TRUE)
  expect_match(text, sprintf("edges: +%d under rule \"or\"", nrow(fit$edges)))
  expect_match(text, sprintf("density %.4g", nrow(fit$edges) / (60 * 59 / 2)), fixed = TRUE)
  directed <- as.matrix(fit, type = "directed")
  mutual <- sum(directed == 1 & t(directed) == 1) / 2
  expect_gt(mutual, 0)
  expect_lt(mutual, nrow(fit$edges))
  expect_match(text, sprintf("(%d selected by both ends)", mutual), fixed = TRUE)
  capture.output(printed <- withVisible(print(fit)))
  expect_false(printed$visible)
  expect_identical(printed$value, fit)
})

test_that("the criterion is described with its settings", {
  x <- sp500$returns[, 1:5]
  n <- nrow(x)
  cases <- list(
    # Five variables: the default gamma of small networks, 0.5.
    list(args = list(), text = sprintf("extended BIC (gamma = 0.5), penalty %.4g per parameter, tol 0",
                                       log(n) + log(5))),
    list(args = list(gamma = 1), text = sprintf("extended BIC (gamma = 1), penalty %.4g per parameter, tol 0",
                                                log(n) + 2 * log(5))),
    list(args = list(gamma = 0, tol = 2),
         text = sprintf("classical BIC (gamma = 0), penalty %.4g per parameter, tol 2", log(n))),
    list(args = list(penalty = 3), text = "BIC with a given penalty, penalty 3 per"),
    list(args = list(criterion = "pvalue", bonferroni = FALSE, alpha = 0.01),
         text = "alpha = 0.01, no Bonferroni correction")
  )
  for (case in cases) {
    fit <- do.call(kavri, c(list(x), case$args))
    expect_match(kavri:::describe_criterion(fit), case$text, fixed = TRUE)
  }
})

test_that("summary gives the degree distribution and the most connected variables", {
  fit <- kavri(sp500$returns[, 1:80])
  degree <- rowSums(as.matrix(fit))
  s <- summary(fit, top = 5)
  expect_equal(s$degree, setNames(as.integer(degree), fit$names))
  expect_equal(sum(s$distribution), 80)
  expect_equal(as.vector(s$distribution[as.character(max(degree))]),
               sum(degree == max(degree)))
  expect_equal(s$most_connected$degree, unname(sort(as.integer(degree), decreasing = TRUE)[1:5]))
  expect_equal(s$most_connected$variable[1], names(which.max(degree)))
  expect_equal(s$most_connected$selected,
               unname(lengths(fit$selected)[s$most_connected$variable]))
  expect_equal(s$isolated, sum(degree == 0))
  text <- capture.output(print(s))
  expect_true(any(grepl("Most connected variables", text)))
  expect_true(any(grepl(s$most_connected$variable[1], text, fixed = TRUE)))
  # top lists that many, none, or all; anything else is refused rather than
  # passed to head(), which would read -3 as "all but the last 3".
  expect_identical(nrow(summary(fit, top = 0)$most_connected), 0L)
  expect_identical(summary(fit, top = Inf)$most_connected$variable,
                   fit$names[order(-degree, seq_along(degree))])
  for (top in list(-3, 2.5, NA, NA_real_, "5", c(1, 2), NULL)) {
    error <- expect_error(summary(fit, top = top), "top must be a whole number from 0",
                          class = "kavri_settings_error", label = deparse(top))
    expect_identical(error$setting, "top")
  }
  expect_error(summary(fit, top = -3), "not -3", class = "kavri_settings_error")
})

test_that("plot draws with either engine, with groups, and without isolated variables", {
  fit <- kavri(sp500$returns[, 1:40], rule = "and")
  isolated <- rowSums(as.matrix(fit)) == 0
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  engines <- if (requireNamespace("igraph", quietly = TRUE)) c("base", "igraph") else "base"
  for (engine in engines) {
    layout <- plot(fit, groups = sp500$sector, engine = engine)
    expect_equal(dim(layout), c(40L, 2L), info = engine)
    expect_true(all(is.finite(layout)), info = engine)
    shown <- plot(fit, isolated = FALSE, labels = FALSE, engine = engine)
    expect_equal(rownames(shown), fit$names[!isolated], info = engine)
  }
})

test_that("the force-directed layout is reproducible and leaves the random stream alone", {
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:30])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(99)
  first <- plot(fit, engine = "igraph")
  after_plot <- runif(1)
  set.seed(99)
  expect_equal(runif(1), after_plot)
  expect_equal(plot(fit, engine = "igraph"), first)
})

test_that("two fits of the same call are identical, and update() and nobs() work on a fit", {
  x <- sp500$returns[, 1:40]
  fit <- kavri(x, gamma = 0.5)
  expect_identical(kavri(x, gamma = 0.5), fit)
  expect_identical(nobs(fit), nrow(x))
  changed <- update(fit, gamma = 0.25, rule = "and")
  expect_identical(changed, kavri(x, gamma = 0.25, rule = "and"))
})

test_that("the methods warn of arguments they do not take", {
  fit <- kavri(sp500$returns[, 1:20])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  calls <- list(
    function() print(fit, digits = 3),
    function() summary(fit, tops = 3),
    function() as.matrix(fit, kind = "directed"),
    function() nobs(fit, extra = 1),
    function() plot(fit, engine = "base", colour = "red")
  )
  for (call in calls) {
    expect_warning(capture.output(call()), "will be disregarded", fixed = TRUE)
  }
})

# Stability selection: frequencies counted from the subsamples' own fits,
# the same result on any future plan, and classed errors for bad settings.

# x1 - x2 strongly linked, a chain x3 - x4 - x5, the other columns noise.
linked_data <- function(n = 120, p = 8, seed = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  x[, 2] <- x[, 1] + 0.5 * x[, 2]
  x[, 4] <- 0.8 * x[, 3] + x[, 4]
  x[, 5] <- 0.8 * x[, 4] + x[, 5]
  x
}

test_that("frequencies are the shares of kavri() fits on the subsamples' rows", {
  x <- linked_data()
  for (case in list(list(rule = "or", complementary = TRUE, criterion = "bic"),
                    list(rule = "and", complementary = FALSE, criterion = "pvalue"))) {
    label <- paste(unlist(case), collapse = " ")
    stab <- do.call(kavri_stability, c(list(x, B = 6, seed = 11), case))
    rows <- stab$subsamples
    expect_identical(dim(rows), c(60L, 6L), label = label)
    if (case$complementary) {
      for (k in c(1, 3, 5)) {
        expect_length(intersect(rows[, k], rows[, k + 1]), 0)
      }
    }
    # Every subsample's fit made independently, its edges counted by pair.
    # kavri_stability()'s BIC penalty has gamma = 1 by default.
    gamma <- if (case$criterion == "bic") list(gamma = 1)
    fits <- lapply(seq_len(6), function(b) {
      do.call(kavri, c(list(x[rows[, b], ], criterion = case$criterion,
                            rule = case$rule), gamma))
    })
    edge_keys <- unlist(lapply(fits, function(f) paste(f$edges$from, f$edges$to)))
    directed <- unlist(lapply(fits, function(f) {
      paste(rep(names(f$selected), lengths(f$selected)), unlist(f$selected))
    }))
    pairs <- stab$pairs
    keys <- paste(pairs$from, pairs$to)
    expect_equal(pairs$frequency, vapply(keys, function(k) sum(edge_keys == k), 0,
                                         USE.NAMES = FALSE) / 6, label = label)
    expect_equal(pairs$from_to, vapply(keys, function(k) sum(directed == k), 0,
                                       USE.NAMES = FALSE) / 6, label = label)
    expect_equal(pairs$to_from, vapply(paste(pairs$to, pairs$from),
                                       function(k) sum(directed == k), 0,
                                       USE.NAMES = FALSE) / 6, label = label)
    expect_setequal(unique(edge_keys), keys[pairs$frequency > 0])
    expect_true(all(pairs$frequency >= 0 & pairs$frequency <= 1), label = label)
    expect_identical(stab$edges_per_subsample, vapply(fits, function(f) nrow(f$edges), 0L))
    expect_equal(stab$bound[["meinshausen_buehlmann"]],
                 mean(stab$edges_per_subsample)^2 / ((2 * 0.9 - 1) * 8 * 7 / 2))
    expect_identical(edge_list(stab), stab$stable)
    expect_identical(stab$stable, {
      s <- pairs[pairs$frequency >= 0.9, c("from", "to", "frequency")]
      rownames(s) <- NULL
      s
    })
  }
})

test_that("the engine reads a subsample's rows in place as it would read them copied", {
  x <- linked_data(n = 40, p = 5)
  rows <- c(3L, 40L, 7L, 7L, 12L, 1L, 25L, 30L, 33L, 2L)
  integers <- round(10 * x)
  storage.mode(integers) <- "integer"
  settings <- kavri:::bic_settings(10, 5, 1, NULL, 0)
  engine <- function(data, rows = NULL) {
    kavri:::run_engine(data, "bic", settings, colnames(x), 1L, "native", FALSE,
                       rows = rows)[c("selected", "trace")]
  }
  for (data in list(x, integers, as.data.frame(integers))) {
    expect_identical(engine(data, rows), engine(data[rows, , drop = FALSE]))
  }
  integers[7, 2] <- NA
  expect_error(engine(integers, rows), class = "kavri_data_error")
  expect_error(engine(x, c(1L, 41L, 2L)), "rows must lie between 1 and nrow(x)",
               fixed = TRUE)
})

test_that("a strong link is stable, a noise pair is not, and the seed fixes the result", {
  x <- linked_data(n = 300)
  seed_before <- .Random.seed
  stab <- kavri_stability(x, B = 20)
  expect_identical(.Random.seed, seed_before)
  frequency <- function(from, to) {
    hit <- stab$pairs$frequency[stab$pairs$from == from & stab$pairs$to == to]
    if (length(hit) == 0) 0 else hit
  }
  expect_gte(frequency("x1", "x2"), 0.95)
  expect_gte(frequency("x3", "x4"), 0.95)
  expect_lte(frequency("x6", "x7"), 0.2)
  expect_true(all(c("x1 x2", "x3 x4", "x4 x5") %in% paste(stab$stable$from, stab$stable$to)))
  again <- kavri_stability(x, B = 20, threads = 1)
  expect_identical(again$pairs, stab$pairs)
  expect_false(identical(kavri_stability(x, B = 20, seed = 2)$subsamples, stab$subsamples))
})

test_that("the bounds, print, summary, conversions and plot", {
  stab <- kavri_stability(linked_data(), B = 100)
  # Shah and Samworth's constant at tau = 0.9 for 50 pairs:
  # 4 (1 - 0.9 + 1 / 100) / (1 + 1 / 50) = 0.44 / 1.02.
  q <- mean(stab$edges_per_subsample)
  expect_equal(stab$bound[["shah_samworth_unimodal"]], 0.44 / 1.02 * q^2 / 28)
  lines <- capture.output(print(stab))
  expect_match(lines, "100 of 60 rows, 50 complementary pairs, seed 1", fixed = TRUE, all = FALSE)
  expect_match(lines, sprintf("%d edges with frequency >= 0.9", nrow(stab$stable)), all = FALSE)
  s <- summary(stab, thresholds = c(0.6, 0.9))
  expect_identical(s$thresholds$stable_edges,
                   c(sum(stab$pairs$frequency >= 0.6), nrow(stab$stable)))
  expect_equal(sum(s$distribution), nrow(stab$pairs))
  expect_output(print(s), "Stable edges and bounds")
  expect_identical(as.data.frame(stab, threshold = 0), edge_list(stab, threshold = 0))
  expect_identical(nrow(edge_list(stab, threshold = 0)), nrow(stab$pairs))
  skip_if_not_installed("igraph")
  graph <- as_igraph(stab)
  expect_identical(igraph::vcount(graph), 8L)
  expect_equal(igraph::E(graph)$frequency, stab$stable$frequency)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(stab), sort(stab$pairs$frequency, decreasing = TRUE))
})

test_that("the fits on a parallel plan give the result of this process", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- linked_data()
  alone <- kavri_stability(x, B = 10)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri_stability(x, B = 10)
  expect_identical(spread$settings$workers, 2L)
  same <- c("pairs", "stable", "bound", "edges_per_subsample", "subsamples")
  expect_identical(spread[same], alone[same])
})

test_that("bad settings and data are classed errors naming the setting", {
  x <- linked_data()
  cases <- list(
    list(args = list(B = 1), setting = "B"),
    list(args = list(B = 7), setting = "B"),
    list(args = list(B = 2.5, complementary = FALSE), setting = "B"),
    list(args = list(complementary = NA), setting = "complementary"),
    list(args = list(threshold = 0.5), setting = "threshold"),
    list(args = list(threshold = 1.1), setting = "threshold"),
    list(args = list(seed = "one"), setting = "seed"),
    list(args = list(seed = 1.5), setting = "seed"),
    list(args = list(rule = "xor"), setting = "rule"),
    list(args = list(criterion = "aic"), setting = "criterion"),
    list(args = list(gamma = -1), setting = "gamma"),
    list(args = list(criterion = "pvalue", alpha = 2), setting = "alpha"),
    list(args = list(threads = 0), setting = "threads")
  )
  for (case in cases) {
    label <- deparse(case$args)
    condition <- tryCatch(do.call(kavri_stability, c(list(x), case$args)),
                          error = function(e) e)
    expect_s3_class(condition, "kavri_settings_error")
    expect_identical(condition$setting, case$setting, label = label)
  }
  expect_error(kavri_stability(x[1:5, ]), class = "kavri_data_error")
  # A column constant within some half of the rows.
  x[, 8] <- c(rep(0, 119), 1)
  expect_error(kavri_stability(x, B = 4), "in subsample .* constant column 'x8'",
               class = "kavri_data_error")
  stab <- kavri_stability(linked_data(), B = 2)
  expect_error(edge_list(stab, threshold = -1), class = "kavri_settings_error")
  expect_error(summary(stab, thresholds = 0.3), class = "kavri_settings_error")
})

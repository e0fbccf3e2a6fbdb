# The engine's entries check the settings list themselves, since they are
# callable directly with .Call: every malformed list is refused with the
# class kavri_settings_error and a message that begins with the field's name.

settings_fixture <- function() {
  z <- make_data(30, 6, 21)
  plan <- kavri:::fixed_plan("standardised", 30, 6, 1L)
  list(z = z, gram = crossprod(z), rows = matrix(c(1:10, 11:20), 10, 2),
       settings = kavri:::engine_settings_list(plan, "bic",
                                               list(penalty = 2, tol = 0)))
}

# `settings` with the fields of `changes` set (a NULL value is kept as a
# field holding NULL) and those named in `drop` removed.
changed <- function(settings, changes = NULL, drop = NULL) {
  for (name in names(changes)) settings[name] <- list(changes[[name]])
  settings[setdiff(names(settings), drop)]
}

expect_refused <- function(call, field, info) {
  error <- expect_error(call, class = "kavri_settings_error", info = info)
  expect_match(conditionMessage(error), paste0("^", field, "\\b"), info = info)
}

test_that("the engine refuses every malformed field with a settings error naming it", {
  f <- settings_fixture()
  engine <- function(settings, x = f$z) .Call(kavri:::`_kavri_engine_cpp`, x, settings)
  expect_named(engine(f$settings)$selected, NULL)
  blocks <- list(mode = "blocks", cache_columns = 6L, block_nodes = 2L)
  store <- list(run = "r", paths = "a", first = 1L, last = 6L)
  cases <- list(
    list("input", drop = "input"),
    list("input", set = list(input = "yes")),
    list("input", set = list(input = NA_character_)),
    list("input", set = list(input = c("data", "gram"))),
    list("observations", set = list(observations = NA_integer_)),
    list("observations", set = list(observations = 2L)),
    list("observations", set = list(observations = 31L)),
    list("observations", set = list(observations = "30")),
    list("criterion", set = list(criterion = "aic")),
    list("penalty", set = list(penalty = -1)),
    list("penalty", set = list(penalty = Inf)),
    list("penalty", set = list(penalty = "2")),
    list("tol", set = list(tol = NA_real_)),
    list("tol", set = list(tol = c(0, 1))),
    list("log_threshold", set = list(criterion = "pvalue", log_threshold = 0.5)),
    list("log_threshold", set = list(criterion = "pvalue", log_threshold = NA_real_)),
    list("backward", set = list(backward = NA)),
    list("backward", set = list(backward = "yes")),
    list("threads", set = list(threads = 0L)),
    list("threads", set = list(threads = 1025L)),
    list("threads", set = list(threads = NA_integer_)),
    list("threads", set = list(threads = 1.5)),
    list("threads", set = list(threads = factor("a"))),
    # A field that is there but NULL.
    list("threads", set = list(threads = NULL)),
    list("max_selections", set = list(max_selections = NULL)),
    list("observations", set = list(observations = NULL)),
    list("kernel", set = list(kernel = "fast")),
    list("progress", set = list(progress = NA)),
    list("mode", set = list(mode = "none")),
    list("first_node", set = list(first_node = 0L)),
    list("last_node", set = list(last_node = 7L)),
    list("last_node", set = list(first_node = 4L, last_node = 3L)),
    list("last_node", drop = "last_node"),
    list("candidates", set = list(candidates = c(2L, 2L), mode = "candidates")),
    list("candidates", set = list(candidates = c(3L, 1L), mode = "candidates")),
    list("candidates", set = list(candidates = c(1L, NA), mode = "candidates")),
    list("candidates", set = list(candidates = 7L, mode = "candidates")),
    list("candidates", set = list(candidates = integer(), mode = "candidates")),
    # Cross-field rules.
    list("mode", set = list(candidates = 2:3)),
    list("candidates", set = list(mode = "candidates")),
    list("kernel", set = c(blocks, kernel = "blas")),
    list("kernel", set = list(candidates = 2:3, mode = "candidates", kernel = "blas")),
    list("cache_columns", set = modifyList(blocks, list(cache_columns = 0L))),
    list("cache_columns", set = modifyList(blocks, list(cache_columns = 5L))),
    list("block_nodes", set = modifyList(blocks, list(block_nodes = 0L))),
    list("rows", set = list(rows = 1:30)),
    list("rows", set = list(input = "data", rows = c(1:29, 31L))),
    list("counts", set = list(counts = matrix(30L, 6, 6))),
    list("store", set = list(store = store)),
    list("store", set = c(blocks, list(store = list(run = "r", paths = "a")))),
    list("store", set = c(blocks, list(store = modifyList(store, list(last = 7L))))),
    list("store", set = c(blocks, list(store = modifyList(store, list(run = strrep("r", 33))))))
  )
  for (case in cases) {
    info <- paste(deparse(case[-1]), collapse = "")
    expect_refused(engine(changed(f$settings, case$set, case$drop)), case[[1]], info)
  }
  expect_refused(engine(1:3), "settings", "not a list")
  expect_refused(engine(unname(f$settings)), "settings", "unnamed")
})

test_that("on a given Gram matrix the engine refuses block mode, bad counts and counts with candidates", {
  f <- settings_fixture()
  gram <- changed(f$settings, list(input = "gram"))
  engine <- function(settings) .Call(kavri:::`_kavri_engine_cpp`, f$gram, settings)
  expect_equal(engine(gram)$selected,
               .Call(kavri:::`_kavri_engine_cpp`, f$z, f$settings)$selected)
  counts <- matrix(30L, 6, 6)
  counts[1, 2] <- counts[2, 1] <- 0L
  cases <- list(
    list("mode", set = list(mode = "blocks", cache_columns = 6L, block_nodes = 1L)),
    list("rows", set = list(rows = 1:10)),
    list("counts", set = list(counts = matrix(30L, 5, 5))),
    list("counts", set = list(counts = matrix(30, 6, 6))),
    list("counts", set = list(counts = `[<-`(counts, 1, 3, 2L))),
    # A candidate problem would read the counts at its own indices: a pair
    # never observed together could then be selected.
    list("candidates", set = list(counts = counts, candidates = c(1L, 2L), mode = "candidates"))
  )
  for (case in cases) {
    expect_refused(engine(changed(gram, case$set)), case[[1]],
                   paste(deparse(case$set), collapse = ""))
  }
  expect_silent(engine(changed(gram, list(counts = counts))))
})

test_that("the engine refuses x of one variable, and a Gram matrix with missing or infinite entries", {
  f <- settings_fixture()
  engine <- function(x, settings) .Call(kavri:::`_kavri_engine_cpp`, x, settings)
  one <- changed(f$settings, list(last_node = 1L))
  expect_error(engine(f$z[, 1, drop = FALSE], one), "x must hold at least 2 variables",
               fixed = TRUE, class = "std::invalid_argument")
  gram <- changed(f$settings, list(input = "gram"))
  for (bad in c(NA, NaN, Inf)) {
    spoiled <- f$gram
    spoiled[2, 1] <- bad
    expect_error(engine(spoiled, gram), "a Gram matrix must hold finite values",
                 fixed = TRUE, class = "std::invalid_argument", info = format(bad))
  }
})

test_that("the stability entry refuses what its subsamples cannot take", {
  f <- settings_fixture()
  plan <- kavri:::fixed_plan("data", 10, 6, 1L)
  settings <- kavri:::engine_settings_list(plan, "bic", list(penalty = 2, tol = 0))
  stability <- function(settings) {
    .Call(kavri:::`_kavri_stability_cpp`, f$z, f$rows, settings)
  }
  expect_length(stability(settings)$fits, 2)
  cases <- list(
    list("input", set = list(input = "standardised")),
    list("mode", set = list(mode = "blocks", cache_columns = 6L, block_nodes = 1L)),
    list("rows", set = list(rows = 1:10)),
    list("difference", set = list(difference = TRUE)),
    list("complementary", set = list(complementary = NA)),
    list("complementary", drop = "complementary"),
    list("observations", set = list(observations = 9L)),
    list("first_node", set = list(last_node = 5L)),
    list("threads", set = list(threads = 0L))
  )
  for (case in cases) {
    info <- paste(deparse(case[-1]), collapse = "")
    expect_refused(stability(changed(settings, case$set, case$drop)), case[[1]], info)
  }
})

test_that("the column store's first pass refuses malformed settings", {
  f <- settings_fixture()
  path <- tempfile()
  on.exit(unlink(path))
  settings <- list(path = path, run = "r", first = 1L, last = 3L, threads = 1L,
                   batch_columns = 2L)
  store <- function(settings) .Call(kavri:::`_kavri_store_columns_cpp`, f$z, settings)
  expect_true(store(settings)$stored)
  cases <- list(
    list("path", set = list(path = NA_character_)),
    list("run", set = list(run = strrep("r", 33))),
    list("first", set = list(first = 0L)),
    list("last", set = list(last = 7L)),
    list("last", set = list(first = 3L, last = 2L)),
    list("threads", set = list(threads = 2000L)),
    list("batch_columns", set = list(batch_columns = 0L))
  )
  for (case in cases) {
    expect_refused(store(changed(settings, case$set)), case[[1]],
                   paste(deparse(case$set), collapse = ""))
  }
  expect_refused(store(settings[-2]), "run", "missing")
})

test_that("through R a refused settings list is a kavri_settings_error naming its field", {
  f <- settings_fixture()
  error <- expect_error(
    kavri:::run_engine(f$z, kavri:::fixed_plan("standardised", 31, 6, 1L), "bic",
                       list(penalty = 2, tol = 0), paste0("v", 1:6)),
    class = "kavri_settings_error")
  expect_s3_class(error, "kavri_error")
  expect_identical(class(error), c("kavri_settings_error", "kavri_error", "error", "condition"))
  expect_identical(error$setting, "observations")
})

test_that("candidates are refused with missing values handled pairwise, before any work", {
  x <- make_data(40, 6, 3)
  x[c(2, 50, 90)] <- NA
  for (call in list(function() kavri(x, na = "pairwise", candidates = 1:4, progress = FALSE),
                    function() kavri_stability(x, B = 2, na = "pairwise", candidates = 1:4,
                                               progress = FALSE))) {
    error <- expect_error(call(), "pairwise complete observations",
                          class = "kavri_settings_error")
    expect_identical(error$setting, "candidates")
  }
  # Complete rows with candidates, and missing values without them, still fit.
  expect_s3_class(kavri(x[complete.cases(x), ], candidates = 1:4, progress = FALSE), "kavri")
  expect_s3_class(suppressWarnings(kavri(x, na = "pairwise", progress = FALSE)), "kavri")
})

test_that("a p x p matrix beyond the index words is a memory error before it is allocated", {
  # 3 x 65536 data are small; their Gram matrix would hold 2^32 values.
  z <- matrix(rnorm(3 * 65536), 3)
  full <- kavri:::fixed_plan("standardised", 3, 65536, 1L)
  every <- kavri:::fixed_plan("standardised", 3, 65536, 1L,
                              layout = list(mode = "candidates", cache_columns = 0L,
                                            block_nodes = 0L))
  for (case in list(list(full, NULL), list(every, seq_len(65536)))) {
    expect_error(
      kavri:::run_engine(z, case[[1]], "bic",
                         list(penalty = 1, tol = 0, candidates = case[[2]]),
                         character(65536)),
      "fewer than 2^32 values", fixed = TRUE, class = "kavri_memory_error")
  }
})

test_that("a bound on the selections cuts every node's forward path, ending \"bound\"", {
  # Loose rules on 40 rows of 30 variables: unbounded, nodes select many.
  z <- make_data(40, 30, 31)
  names <- paste0("v", 1:30)
  rules <- list(bic = list(penalty = 1, tol = 0), pvalue = list(log_threshold = log(0.5)))
  routes <- list(
    full = kavri:::fixed_plan("standardised", 40, 30, 2L),
    blocks = kavri:::fixed_plan("standardised", 40, 30, 2L,
                                layout = list(mode = "blocks", cache_columns = 30L,
                                              block_nodes = 4L)),
    gram = kavri:::fixed_plan("gram", 40, 30, 2L)
  )
  for (criterion in names(rules)) for (route in names(routes)) {
    label <- paste(criterion, route)
    x <- if (route == "gram") crossprod(z) else z
    run <- function(bound) {
      kavri:::run_engine(x, routes[[route]], criterion,
                         c(rules[[criterion]], max_selections = bound), names)
    }
    free <- run(0L)
    expect_identical(run(NA), free, label = label)
    expect_gt(max(lengths(free$selected)), 6)
    for (bound in c(1L, 4L)) {
      cut <- run(bound)
      long <- lengths(free$selected) >= bound
      expect_true(all(lengths(cut$selected) <= bound), label = label)
      expect_identical(cut$selected, lapply(free$selected, head, bound), label = label)
      expect_identical(cut$trace, lapply(free$trace, head, bound + 1), label = label)
      expect_identical(cut$ending[long], rep("bound", sum(long)), label = label)
      expect_identical(cut$ending[!long], free$ending[!long], label = label)
    }
  }
})

test_that("the engine refuses a malformed bound on the selections, naming it", {
  f <- settings_fixture()
  engine <- function(settings) .Call(kavri:::`_kavri_engine_cpp`, f$z, settings)
  stability <- function(settings) {
    plan <- kavri:::fixed_plan("data", 10, 6, 1L)
    base <- kavri:::engine_settings_list(plan, "bic", list(penalty = 2, tol = 0))
    .Call(kavri:::`_kavri_stability_cpp`, f$z, f$rows, changed(base, settings$set, settings$drop))
  }
  cases <- list(
    list(set = list(max_selections = -1L)),
    list(set = list(max_selections = 1.5)),
    list(set = list(max_selections = "2")),
    list(set = list(max_selections = c(1L, 2L))),
    list(set = list(max_selections = NA_character_)),
    list(set = list(max_selections = 2^31)),
    list(drop = "max_selections")
  )
  for (case in cases) {
    info <- paste(deparse(case), collapse = "")
    expect_refused(engine(changed(f$settings, case$set, case$drop)), "max_selections", info)
    expect_refused(stability(case), "max_selections", info)
  }
  expect_identical(f$settings$max_selections, 0L)
})

# The column store of the workers: the fit of one process with each Gram
# column computed once, files that do not fit never read as columns, and
# the store removed however the call ends.

skip_if_not_installed("future")
skip_if_not_installed("parallelly")

test_that("workers sharing a column store give the fit of one process and compute each column once", {
  skip_if_children_lack_tsan()
  x <- shuffled_chain(60, 300, 1)
  root <- withr::local_tempdir()
  withr::local_options(kavri.worker_store = root)
  memory <- budget_for(80, 300, threads = 1)
  parts <- c("edges", "selected", "trace", "coefficients", "dropped")
  cases <- list(list(criterion = "bic", backward = TRUE), list(criterion = "pvalue"))
  alone <- lapply(cases, function(args) do.call(kavri, c(list(x, threads = 1, memory = memory), args)))
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  for (k in seq_along(cases)) {
    args <- cases[[k]]
    label <- args$criterion
    spread <- do.call(kavri, c(list(x, threads = 1, memory = memory), args))
    alone_k <- alone[[k]]
    expect_identical(spread$settings$mode, "blocks", label = label)
    expect_identical(alone_k$settings$mode, "blocks", label = label)
    expect_identical(spread[parts], alone_k[parts], label = label)
    # Each column once, by its own share's worker; every column a cache
    # lacked afterwards was read.
    stats <- spread$blocks
    expect_identical(stats$columns_computed, 300, label = label)
    expect_gt(stats$columns_read, 0, label = label)
    expect_equal(stats$hit_rate, 1 - stats$columns_read / stats$columns_needed, label = label)
    expect_match(paste(utils::capture.output(print(spread)), collapse = " "),
                 sprintf("300 columns computed and %.0f read from the column store",
                         stats$columns_read), label = label)
    expect_length(list.files(root, all.files = TRUE, no.. = TRUE), 0)
  }

  # Without the store each worker computes what its cache lacks.
  withr::local_options(kavri.worker_store = FALSE)
  apart <- kavri(x, threads = 1, memory = memory)
  expect_identical(apart$selected, alone[[1]]$selected)
  expect_identical(apart$blocks$columns_read, 0)
  expect_no_match(paste(utils::capture.output(print(apart)), collapse = " "),
                  "column store")
  expect_gt(apart$blocks$columns_computed, 300)
  expect_equal(apart$blocks$hit_rate, 1 - apart$blocks$columns_computed / apart$blocks$columns_needed)
})

test_that("the store is used where the workers' caches cannot hold every column, or when asked for", {
  skip_if_children_lack_tsan()
  x <- shuffled_chain(30, 120, 2)
  withr::local_options(kavri.workers = "always")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  cases <- list(
    list(option = NULL, memory = budget_for(40, 120, threads = 1), store = TRUE),
    list(option = NULL, memory = budget_for(120, 120, threads = 1), store = FALSE),
    list(option = TRUE, memory = budget_for(120, 120, threads = 1), store = TRUE),
    list(option = FALSE, memory = budget_for(40, 120, threads = 1), store = FALSE)
  )
  for (case in cases) {
    withr::local_options(kavri.worker_store = case$option)
    fit <- suppressWarnings(kavri(x, threads = 1, memory = case$memory))
    label <- paste(format(case$option), case$memory)
    expect_identical(fit$settings$workers, 2L, label = label)
    # The first pass computes every column once when there is a store.
    expect_identical(fit$blocks$columns_computed >= 120 && fit$blocks$columns_read > 0,
                     case$store, label = label)
  }
})

# What a worker is sent for kavri(x) on 1 thread within `memory`.
worker_inputs <- function(x, memory) {
  names <- colnames(x)
  selection <- kavri:::selection_settings(kavri:::kavri_settings(), nrow(x), ncol(x), names)
  input <- list(data = x, plan = kavri:::fixed_plan("data", nrow(x), ncol(x), 1))
  kavri:::worker_shared(input, "bic", selection, names,
                        kavri:::kavri_resources(threads = 1, memory = memory))
}

rewrite <- function(path, keep) writeBin(readBin(path, "raw", file.size(path))[keep], path)

test_that("the selection pass reads only the store's files that fit its run and data, and computes the rest", {
  x <- shuffled_chain(50, 200, 4)
  withr::local_options(kavri.worker_store = withr::local_tempdir())
  shared <- worker_inputs(x, budget_for(60, 200, threads = 1))
  shares <- kavri:::node_shares(200, 2)
  alone <- kavri:::select_share(shares[[1]], shared)
  expect_identical(alone$columns_read, 0)

  spoil <- list(
    intact = function(store) store,
    truncated = function(store) {
      rewrite(store$paths[[2]], seq_len(file.size(store$paths[[2]]) - 8))
      store
    },
    other_run = function(store) `[[<-`(store, "run", "another-run"),
    other_data = function(store) {
      other <- c(worker_inputs(x[1:40, ], budget_for(60, 200, threads = 1))[c("z", "resources")], list(store = store))
      expect_true(kavri:::publish_share(shares[[2]], other)$stored)
      store
    },
    missing = function(store) {
      file.remove(store$paths[[2]])
      store
    },
    longer = function(store) {
      cat("x", file = store$paths[[2]], append = TRUE)
      store
    }
  )
  for (case in names(spoil)) {
    store <- kavri:::open_column_store(shares)
    shared$store <- store
    published <- lapply(shares, kavri:::publish_share, shared = shared)
    expect_identical(vapply(published, `[[`, logical(1), "stored"), c(TRUE, TRUE), label = case)
    expect_identical(vapply(published, `[[`, numeric(1), "columns_computed"), c(100, 100), label = case)
    expect_identical(list.files(store$dir), c("share-1.cols", "share-2.cols"), label = case)
    shared$store <- spoil[[case]](store)
    spread <- kavri:::select_share(shares[[1]], shared)
    for (part in c("selected", "trace", "coefficients", "partial")) {
      expect_identical(spread[[part]], alone[[part]], label = paste(case, part))
    }
    # The cache lacks the same columns wherever they come from.
    expect_identical(spread$columns_computed + spread$columns_read, alone$columns_computed,
                     label = case)
    computed <- switch(case, intact = 0, other_run = alone$columns_computed, NA)
    if (is.na(computed)) {
      # Share 1's file is read, share 2's columns are computed.
      expect_gt(spread$columns_read, 0, label = case)
      expect_gt(spread$columns_computed, 0, label = case)
    } else {
      expect_identical(spread$columns_computed, computed, label = case)
    }
    unlink(store$dir, recursive = TRUE)
  }
})

test_that("a store is a new directory only its owner enters, in the directory the option names", {
  shares <- kavri:::node_shares(10, 2)
  root <- withr::local_tempdir()
  withr::local_options(kavri.worker_store = root)
  store <- kavri:::open_column_store(shares)
  expect_identical(normalizePath(dirname(store$dir)), normalizePath(root))
  if (.Platform$OS.type == "unix") {
    expect_identical(format(file.info(store$dir)$mode), "700")
  }
  expect_identical(store$first, c(1L, 6L))
  expect_identical(store$last, c(5L, 10L))
  expect_lte(nchar(store$run), 32)
  expect_false(identical(kavri:::open_column_store(shares)$run, store$run))

  # A file that cannot be written is no error, and leaves nothing behind.
  shared <- worker_inputs(shuffled_chain(30, 10, 1), NULL)
  store$paths <- file.path(store$dir, "absent", store$paths)
  expect_identical(kavri:::publish_share(shares[[1]], c(shared, list(store = store)))$stored,
                   FALSE)
  expect_length(list.files(store$dir, recursive = TRUE), 0)

  for (root in list(file.path(root, "absent"), 1, c(root, root))) {
    withr::local_options(kavri.worker_store = root)
    expect_error(kavri:::open_column_store(shares), "kavri.worker_store",
                 class = "kavri_settings_error")
  }
})

# A cluster of two workers on this machine whose failure hook acts once, in
# the first pass or in the selection pass (when both shares' files are
# there), and records the mode of the store's directory while it is there
# (a worker's hook may run after the caller has ended the call and removed
# it).
failing_cluster <- function(root, pass, action, log, env = parent.frame()) {
  flag <- withr::local_tempfile(.local_envir = env)
  writeLines("", flag)
  hook <- sprintf(paste0(
    "options(kavri.fail_in_worker = function(tasks) {",
    "  store <- Sys.glob(file.path('%s', 'kavri-store-*'));",
    "  if (length(store) == 1) cat(format(file.info(store)$mode), '\\n', file = '%s', append = TRUE);",
    "  selecting <- length(Sys.glob(file.path(store, '*.cols'))) == 2;",
    "  if (selecting == ('%s' == 'selection') && suppressWarnings(file.remove('%s'))) %s",
    "})"), root, log, pass, flag, action)
  local_cluster(hook, env = env)
}

test_that("the store is removed when a worker fails or dies in either pass", {
  skip_if_children_lack_tsan()
  x <- shuffled_chain(60, 200, 2)
  root <- withr::local_tempdir()
  withr::local_options(kavri.worker_store = root)
  withr::defer(future::plan(future::sequential))
  stop_action <- "stop('deliberate failure in a worker')"
  kill_action <- "tools::pskill(Sys.getpid(), tools::SIGKILL)"
  cases <- list(
    list(pass = "first", action = stop_action, error = "deliberate failure in a worker"),
    list(pass = "selection", action = stop_action, error = "deliberate failure in a worker"),
    list(pass = "selection", action = kill_action, error = "a worker of the future plan died")
  )
  for (case in cases) {
    if (identical(case$action, kill_action)) skip_on_os("windows")
    label <- paste(case$pass, case$error)
    log <- withr::local_tempfile()
    future::plan(future::cluster, workers = failing_cluster(root, case$pass, case$action, log))
    expect_error(kavri(x, threads = 1, memory = budget_for(60, 200, threads = 1)), case$error, label = label)
    expect_length(list.files(root, all.files = TRUE, no.. = TRUE), 0)
    if (.Platform$OS.type == "unix") {
      expect_setequal(trimws(readLines(log)), "700")
    }
    future::plan(future::sequential)
  }
})

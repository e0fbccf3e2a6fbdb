# kavri() on the workers of a future plan: the same fit as in this process,
# the plan left alone, and a clear error when a worker dies.

skip_if_not_installed("future")
skip_if_not_installed("parallelly")

# These tests are of the workers: small problems that fit one process run
# there unless every call is to be spread.
withr::local_options(kavri.workers = "always")

test_that("a problem that fits one process runs there under a plan, unless every call is spread", {
  x <- shuffled_chain(30, 60, 3)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  withr::local_options(kavri.workers = NULL)
  here <- suppressWarnings(kavri(x, threads = 1))
  expect_identical(here$settings$workers, 1L)
  expect_identical(here$settings$mode, "full")
  # Block mode in this process (30 of 60 columns): the nodes go to the workers.
  spread <- suppressWarnings(
    kavri(x, threads = 1, memory = 8 * 60 * 30 + kavri:::working_memory(60, 1) + 1))
  expect_identical(spread$settings$workers, 2L)
  expect_identical(spread$selected, here$selected)
  withr::local_options(kavri.workers = "sometimes")
  expect_error(kavri(x, threads = 1), class = "kavri_settings_error")
})

# The parts of a fit that do not depend on where it ran.
fit_result <- function(fit) {
  fit[c("edges", "selected", "trace", "coefficients", "names", "criterion", "settings")]
}

test_that("multisession and cluster plans give the fit of this process and leave the plan as it was", {
  x <- shuffled_chain(80, 300, 1)
  cluster <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  for (criterion in c("bic", "pvalue")) {
    alone <- kavri(x, criterion = criterion, gram = "native")
    for (plan in list(multisession = list(future::multisession, workers = 2),
                      cluster = list(future::cluster, workers = cluster))) {
      do.call(future::plan, plan)
      in_force <- future::plan()
      spread <- kavri(x, criterion = criterion)
      label <- paste(criterion, "on", class(in_force)[[2]])
      expect_identical(future::plan(), in_force, label = label)
      expect_identical(spread$settings$workers, 2L, label = label)
      expect_identical(spread$settings$mode, "blocks", label = label)
      alone$settings[c("mode", "memory", "workers")] <- spread$settings[c("mode", "memory", "workers")]
      expect_identical(fit_result(spread), fit_result(alone), label = label)
      future::plan(future::sequential)
    }
  }
})

test_that("the backward pass gives on the workers the fit of this process", {
  x <- proxy_blocks(100, 20, 2)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri(x, backward = TRUE)
  future::plan(future::sequential)
  alone <- kavri(x, backward = TRUE, gram = "native")
  expect_identical(spread$settings$workers, 2L)
  expect_gt(sum(lengths(alone$dropped)), 5)
  parts <- c("edges", "selected", "trace", "dropped")
  expect_identical(spread[parts], alone[parts])
})

test_that("the nodes and the tasks are shared among the workers once each, in order", {
  for (case in list(c(p = 10, workers = 3), c(p = 2, workers = 4), c(p = 5001, workers = Inf))) {
    shares <- kavri:::node_shares(case[["p"]], case[["workers"]])
    nodes <- unlist(lapply(shares, function(s) seq(s[[1]], s[[2]])))
    expect_identical(as.numeric(nodes), as.numeric(seq_len(case[["p"]])))
    chunks <- kavri:::task_chunks(case[["p"]], case[["workers"]])
    expect_identical(unlist(chunks), seq_len(case[["p"]]))
    expect_length(chunks, min(case[["p"]], case[["workers"]]))
    expect_lte(diff(range(lengths(chunks))), 1)
  }
})

# The failure hook of the workers: the first worker to take a share does
# `action`, once (the file it removes marks it as done), the other one works
# on.
fail_once <- function(action, flag) {
  writeLines("", flag)
  sprintf("options(kavri.fail_in_worker = function(tasks) if (suppressWarnings(file.remove('%s'))) %s)",
          flag, action)
}

test_that("a worker's error reaches the caller as raised, and the plan stays usable", {
  x <- shuffled_chain(60, 40, 2)
  alone <- kavri(x, gram = "native")
  hook <- fail_once("stop('deliberate failure in a worker')", withr::local_tempfile())
  withr::defer(future::plan(future::sequential))
  future::plan(future::cluster, workers = local_cluster(hook))
  expect_error(kavri(x), "deliberate failure in a worker")
  spread <- kavri(x)
  expect_identical(spread[c("edges", "selected")], alone[c("edges", "selected")])
})

test_that("a worker that dies gives a short error saying so, and a plan of future's own works again", {
  skip_on_os("windows")
  x <- shuffled_chain(60, 40, 3)
  kept <- x
  alone <- kavri(x, gram = "native")
  flags <- c(withr::local_tempfile(), withr::local_tempfile())
  kill <- "tools::pskill(Sys.getpid(), tools::SIGKILL)"
  withr::defer(future::plan(future::sequential))

  # On a cluster the user made, the message says how to reset the plan.
  future::plan(future::cluster, workers = local_cluster(fail_once(kill, flags[[1]])))
  condition <- expect_error(kavri(x), class = "kavri_worker_error")
  expect_match(conditionMessage(condition), "a worker of the future plan died")
  expect_match(conditionMessage(condition), "future::plan(future::sequential)", fixed = TRUE)
  expect_lt(nchar(conditionMessage(condition)), 250)
  expect_gt(nchar(condition$future_message), 0)
  expect_identical(x, kept)

  # Workers future started itself are started again for the next call.
  future::plan(future::cluster, workers = 2, rscript_libs = .libPaths(),
               rscript_startup = fail_once(kill, flags[[2]]), verbose = FALSE)
  condition <- expect_error(kavri(x), class = "kavri_worker_error")
  expect_match(conditionMessage(condition), "kavri has set the plan again")
  expect_false(file.exists(flags[[2]]))
  spread <- kavri(x)
  expect_identical(spread[c("edges", "selected")], alone[c("edges", "selected")])
})

test_that("workers that cannot load kavri say where it is and how to show it to them", {
  lib <- dirname(find.package("kavri"))
  others <- setdiff(normalizePath(.libPaths()), normalizePath(lib))
  skip_if(nzchar(system.file(package = "kavri", lib.loc = others)),
          "kavri is installed in a library the workers see too")
  withr::defer(future::plan(future::sequential))
  future::plan(future::cluster, workers = local_cluster(libs = others))
  condition <- expect_error(kavri(shuffled_chain(30, 10, 1)), class = "kavri_worker_error")
  expect_match(conditionMessage(condition), "cannot load kavri", fixed = TRUE)
  expect_match(conditionMessage(condition), sprintf(".libPaths(c(\"%s\", .libPaths()))", lib),
               fixed = TRUE)
  expect_match(condition$future_message, "kavri")
})

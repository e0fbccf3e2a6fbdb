# kavri() on the workers of a future plan: the same fit as in this process,
# the plan left alone, and a clear error when a worker dies.

skip_if_not_installed("future")
skip_if_not_installed("future.apply")
skip_if_not_installed("parallelly")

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

test_that("the nodes are shared among the workers once each", {
  for (case in list(c(p = 10, workers = 3), c(p = 2, workers = 4), c(p = 5001, workers = Inf))) {
    shares <- kavri:::node_shares(case[["p"]], case[["workers"]])
    nodes <- unlist(lapply(shares, function(s) seq(s[[1]], s[[2]])))
    expect_identical(as.numeric(nodes), as.numeric(seq_len(case[["p"]])))
  }
})

test_that("a worker that dies ends the call in an R error and leaves the caller's data alone", {
  skip_on_os("windows")
  cluster <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(try(parallel::stopCluster(cluster), silent = TRUE), add = TRUE)
  old_plan <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old_plan), add = TRUE)
  pids <- unlist(parallel::clusterEvalQ(cluster, Sys.getpid()))
  # Without a penalty every node admits noise up to its bound: minutes of
  # work for each worker, cut short after two seconds.
  set.seed(3)
  x <- matrix(rnorm(300 * 600), 300)
  kept <- x
  system(sprintf("sleep 2; kill -9 %d", pids[[1]]), wait = FALSE)
  expect_error(suppressWarnings(kavri(x, penalty = 0)),
               "a worker of the future plan failed, and the call with it")
  expect_identical(x, kept)
  expect_false(exists("fit", inherits = FALSE))
})

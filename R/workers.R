# Spreading a fit over the workers of a future plan: processes on this
# machine, the machines of a cluster, or the jobs of a scheduler, as the user
# has set with future::plan().

#' Run kavri() on several processes or machines
#'
#' [kavri()] spreads its nodes over the workers of the plan set with
#' [future::plan()] when that plan has more than one worker and the whole
#' Gram matrix does not fit this process's memory budget; with no plan (or
#' `plan(sequential)`), and for a problem that fits one process, it runs in
#' this R process, on its threads: they share one Gram matrix, where
#' workers would each compute the columns their nodes read, which on one
#' machine is slower (`fit$settings$workers` says how many ran). Set
#' `options(kavri.workers = "always")` to spread every call, for a cluster
#' whose machines together outrun one. [kavri_stability()] spreads its
#' subsamples over the workers whenever a plan is set: each worker fits
#' whole subsamples, so no work is done twice.
#'
#' On a plan, this process standardises the data once and sends the
#' standardised copy to each worker once. Each worker takes a contiguous
#' share of the nodes and runs them in block mode (see [kavri_computation]):
#' it holds only the Gram columns its nodes read,
#' never a `p` by `p` matrix, and the workers share the columns they
#' compute (see "The column store" below). The results are those of the same call without
#' a plan, variable for variable, on workers whose processors run the same
#' build of the native Gram product (all with AVX2 and FMA, or none).
#'
#' On a worker, `threads` and `memory` are that worker's own, with the
#' defaults under "Default threads and memory" below. Progress is reported
#' through the progressr package: wrap the
#' call in `progressr::with_progress()` or set
#' `progressr::handlers(global = TRUE)`.
#'
#' @template resource-defaults
#'
#' @section The column store:
#' In block mode on data, when a worker's cache cannot hold every Gram
#' column (so that it would compute some columns more than once), the
#' workers compute each column once: in a
#' first pass each worker computes the columns of its own share's nodes and
#' writes them to a column store, a directory of one file per share; in the
#' selection pass a worker's cache reads from there the columns it lacks
#' instead of computing them. The store is a new directory that only its
#' owner may enter, made in `tempdir()` of this R process, or in the
#' directory that `options(kavri.worker_store = "/shared/scratch")` names
#' (one that every worker sees, for a cluster), and removed when the call
#' ends, by an error or an interrupt too. It takes `8 p^2` bytes of disk
#' (3.2 GB at `p = 20000`) while the call runs. A worker that cannot see the
#' store, or finds a file of it that does not belong to the call (by its
#' size and a header naming the data's size, the share and the call),
#' computes those columns itself: the results are the same, only slower.
#' `fit$blocks` counts the columns computed and read; set
#' `options(kavri.worker_store = FALSE)` to do without a store, and
#' `options(kavri.worker_store = TRUE)` (or a directory) to use one even
#' where the caches hold every column. The store is
#' not used on the correlation route (the Gram matrix is sent whole) nor
#' with `candidates`.
#'
#' Reading a column moves `8 p` bytes where computing it takes about `2 n p`
#' floating-point operations, so the store pays where the file system moves
#' a column faster than a core computes it: a store in memory (`/dev/shm` on
#' Linux, which holds it in RAM), or a fast parallel file system, and more so
#' the more observations `n` there are. On a cluster whose shared file
#' system is slow beside its cores (a network file system of 1 GB/s shared
#' by many workers, at a few hundred observations), set
#' `options(kavri.worker_store = FALSE)`: bench/results.md of the sources
#' models the trade.
#'
#' The package future is needed for this (it is suggested, not required),
#' and kavri must be installed where the workers can load it. Workers of
#' `plan(multisession)` look in the library paths this process had when the
#' plan was set: after `library(kavri, lib.loc = "lib")`, call
#' `.libPaths(c("lib", .libPaths()))` before [future::plan()]. Workers that
#' cannot load kavri end the call with an error of class
#' `"kavri_worker_error"` saying where kavri is installed.
#'
#' @section When a call stops early:
#' Ctrl-C returns the prompt at once. The workers on this machine that still
#' work for the call are stopped, and a plan whose workers future started
#' itself (`plan(multisession)`, or `plan(cluster)` given a number of workers
#' or names of machines) is set again, so that the next call starts on new
#' workers; workers on other machines stop once their share ends. The
#' workers of a cluster object you made yourself are left running: the next
#' call on them waits until they end the abandoned shares, whose results are
#' discarded. An error raised in a worker ends the call in the same way and
#' is raised as it was on the worker.
#'
#' A worker that dies ends the call with a short error of class
#' `"kavri_worker_error"` saying so; future's own account of it is in the
#' field `future_message` of the condition. A plan of future's own is then
#' set again; a cluster you made needs to be made anew and the plan set
#' with it (after `future::plan(future::sequential)`).
#'
#' The option `kavri.fail_in_worker` is internal, for kavri's own tests: a
#' function the workers call before their share of a call, to fail on
#' purpose. Leave it unset.
#'
#' @section On one machine:
#' ```
#' future::plan(future::multisession, workers = 4)
#' fit <- kavri(x)
#' future::plan(future::sequential)
#' ```
#' Several processes of one thread each use the cores as the threads of a
#' single call do, so on one machine a plan pays when the memory of one
#' process, not its cores, is the limit; each worker then holds a cache of
#' its own.
#'
#' @section On several machines:
#' Machines reachable by SSH without a password, with R and kavri installed:
#' ```
#' future::plan(future::cluster,
#'              workers = c("node1", "node1", "node2", "node2"))
#' fit <- kavri(x, memory = "16 GB")
#' ```
#' Name a machine once per worker to start on it; give each worker one
#' thread (`threads = 1`) when a machine runs several, or one worker per
#' machine and let it use the machine's cores.
#'
#' @section On a scheduler:
#' With future.batchtools and a batchtools template for the scheduler
#' (Slurm, SGE, PBS/Torque, LSF, ...):
#' ```
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = "slurm.tmpl",
#'              resources = list(ncpus = 8, memory = 32000))
#' fit <- kavri(x, threads = 8, memory = "28 GB")
#' ```
#' Each share of nodes becomes one job. A plan whose number of workers is
#' unbounded, such as a scheduler's, gets one share per 2000 nodes.
#'
#' @name kavri_workers
NULL

# TRUE when the user has set a future plan with more than one worker.
future_plan_in_force <- function() {
  "future" %in% loadedNamespaces() && future::nbrOfWorkers() > 1
}

# fun(task, shared) for every task, on the workers of the plan in force, in
# the order of `tasks`. The tasks are cut into one chunk per worker, so that
# `shared` travels to each worker once. A progressr progressor (when
# progressr is installed and `progress` is TRUE) advances as tasks end.
#
# Every exchange with a worker (sending a chunk, reading a result) runs with
# interrupts held back, so that Ctrl-C never cuts a message in half; the
# waits between them can be interrupted. When the call ends without all its
# results (an interrupt, an error, a worker that died), the work still
# running is stopped and a plan that future started is set again, so that
# the next call starts on fresh workers rather than behind the abandoned
# work (see stop_abandoned_work()).
spread_tasks <- function(tasks, fun, shared, progress) {
  signal <- if (progress && requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(tasks))
  } else {
    function(...) NULL
  }
  chunks <- task_chunks(length(tasks), future::nbrOfWorkers())
  futures <- list()
  complete <- FALSE
  on.exit(if (!complete) stop_abandoned_work(futures), add = TRUE)
  values <- tryCatch({
    for (chunk in chunks) {
      futures[[length(futures) + 1L]] <-
        launch_chunk(tasks[chunk], fun, shared, signal)
    }
    collect_values(futures)
  }, error = worker_failure)
  complete <- TRUE
  unlist(values, recursive = FALSE)
}

# Consecutive runs of 1 .. count, one per worker (one per task for a plan
# whose number of workers is unbounded).
task_chunks <- function(count, workers) {
  chunks <- max(1, min(count, workers))
  unname(split(seq_len(count), cut(seq_len(count), chunks, labels = FALSE)))
}

# One chunk of tasks as a future on the plan's next free worker.
launch_chunk <- function(tasks, fun, shared, signal) {
  suspendInterrupts(future::future(
    run_chunk(tasks, fun, shared, signal),
    globals = list(run_chunk = run_chunk, tasks = tasks, fun = fun,
                   shared = shared, signal = signal),
    packages = "kavri", seed = FALSE, lazy = FALSE
  ))
}

# The worker's side of a chunk: its tasks in turn. The option
# kavri.fail_in_worker is an internal hook for the tests: a function, called
# with the chunk's tasks before they run, which can fail or end the worker
# on purpose. It is read here only, so it acts on the workers alone.
run_chunk <- function(tasks, fun, shared, signal) {
  fail <- getOption("kavri.fail_in_worker")
  if (is.function(fail)) fail(tasks)
  lapply(tasks, run_task, fun = fun, shared = shared, signal = signal)
}

# A function of the namespace, not a closure: a closure would carry the
# environment it was made in, and with it a second copy of `shared`.
run_task <- function(task, fun, shared, signal) {
  value <- fun(task, shared)
  signal()
  value
}

# The futures' values in their order, read as each future resolves; a
# worker's error is raised here as it was raised on the worker. Between
# polls this process sleeps, which is where an interrupt lands.
collect_values <- function(futures) {
  values <- vector("list", length(futures))
  pending <- seq_along(futures)
  while (length(pending) > 0) {
    done <- vapply(futures[pending], function(f) {
      suspendInterrupts(future::resolved(f))
    }, logical(1))
    for (k in pending[done]) {
      values[k] <- list(suspendInterrupts(future::value(futures[[k]])))
    }
    pending <- pending[!done]
    if (length(pending) > 0) Sys.sleep(0.05)
  }
  values
}

# After a call ended without all its results: the workers on this machine
# that still run one of its futures are stopped, and a plan whose workers
# future started itself (multisession, or cluster given a number or names of
# machines) is set again, which closes its connections and starts fresh
# workers for the next call. Workers on other machines stop once their
# connection is closed and their chunk ends. The workers of a cluster the
# user made are left as they are: they end the abandoned chunks, whose
# results future discards before the next call runs there.
stop_abandoned_work <- function(futures) {
  if (!plan_owns_workers()) return(invisible())
  busy <- Filter(function(f) !isTRUE(tryCatch(future::resolved(f),
                                              error = function(e) TRUE)),
                 futures)
  pids <- unlist(lapply(busy, local_worker_pid))
  future::plan(future::plan("list"), substitute = FALSE, .init = FALSE)
  for (pid in pids) tools::pskill(pid, tools::SIGTERM)
  invisible()
}

# TRUE when the plan's workers are future's own (started from a number of
# workers or names of machines), FALSE for a cluster object the user made.
plan_owns_workers <- function() {
  workers <- formals(future::plan("next"))$workers
  !inherits(workers, "cluster") && !is.function(workers)
}

# The process id of the worker a future of a cluster plan runs on, when that
# worker runs on this machine; NULL otherwise.
local_worker_pid <- function(f) {
  if (!inherits(f, "ClusterFuture") || !is.numeric(f$node)) return(NULL)
  node <- f$workers[[f$node]]
  if (!isTRUE(attr(node$host, "localhost"))) return(NULL)
  node$session_info$process$pid
}

# The errors of future's own about the workers (kavri missing on them, a
# worker that died) as kavri_worker_errors; a worker's error in a task is
# raised as it was raised there.
worker_failure <- function(e) {
  if (grepl("no package called .kavri", conditionMessage(e))) {
    kavri_unavailable(e)
  }
  if (inherits(e, "FutureError")) worker_died(e)
  stop(e)
}

# A worker that died. future's own account of it is kept in the field
# `future_message` of the condition.
worker_died <- function(e) {
  reset <- if (plan_owns_workers()) {
    "kavri has set the plan again, so that the next call starts new workers"
  } else {
    paste("reset the plan with future::plan(future::sequential), then set",
          "it again on a new cluster")
  }
  worker_error(paste0("a worker of the future plan died (it ended, or its ",
                      "connection broke, during the call); ", reset), e)
}

# Workers that cannot load kavri: where this process found it, and how to
# let the workers see it.
kavri_unavailable <- function(e) {
  lib <- dirname(find.package("kavri"))
  worker_error(sprintf(paste0(
    "the workers of the future plan cannot load kavri: it is installed in ",
    "'%s', which is not among the workers' library paths; call ",
    ".libPaths(c(\"%s\", .libPaths())) before future::plan(), or install ",
    "kavri where the workers look"), lib, lib), e)
}

# A kavri_worker_error with `message`, keeping future's message of the
# condition `e` in the field `future_message`.
worker_error <- function(message, e) {
  stop(structure(
    class = c("kavri_worker_error", "kavri_error", "error", "condition"),
    list(message = message, call = NULL, future_message = conditionMessage(e))
  ))
}

# Contiguous ranges of nodes, first and last, that share 1 .. p among the
# plan's workers: one each, or one per 2000 nodes for an unbounded plan.
node_shares <- function(p, workers) {
  count <- if (is.finite(workers)) workers else ceiling(p / 2000)
  count <- max(1, min(p, count))
  edges <- round(seq(0, p, length.out = count + 1))
  lapply(seq_len(count), function(k) c(edges[[k]] + 1L, edges[[k + 1]]))
}

# kavri()'s selections on the workers of the plan in force: the outcome of
# run_engine() for all nodes, pieced together from the workers' shares.
# `input` is the engine's input from engine_input(): data to standardise,
# the Gram matrix of a correlation matrix with the n its criteria count, or
# sparse data in block mode; `selection` is from selection_settings() and
# `resources` from kavri_resources(). The workers see standardised data,
# that Gram matrix or the sparse data with what the engine computes their
# Gram columns from: the columns' standard deviations come from this
# process.
# Workers in block mode on data first share their Gram columns through a
# column store (see shares_columns()), in a pass of their own.
run_on_workers <- function(input, criterion, selection, names, resources) {
  shared <- worker_shared(input, criterion, selection, names, resources)
  shares <- node_shares(length(names), future::nbrOfWorkers())
  # The workers' plan as this process sees it: a budget it refuses, or a
  # product block mode cannot use, is an error before any worker starts.
  expected <- plan_engine_call(shared$route, nrow(shared$z), ncol(shared$z),
                               resources, selection$candidates,
                               on_worker = TRUE, share = TRUE,
                               stored = stored_values(shared$z))
  published <- list()
  if (shares_columns(shared, shares, expected)) {
    store <- open_column_store(shares)
    on.exit(unlink(store$dir, recursive = TRUE), add = TRUE)
    published <- spread_tasks(shares, publish_share, c(shared, list(store = store)),
                              resources$progress)
    shared$store <- store
  }
  outcomes <- spread_tasks(shares, select_share, shared, resources$progress)
  outcome <- combine_outcomes(outcomes, published)
  outcome$scales <- shared$scales
  outcome
}

# What each worker is sent: the standardised data (z), the Gram matrix or
# the sparse data (with `sparse`, what the engine computes their Gram
# columns from), the route by which the workers read it, the settings of
# the call, the n the criteria count and the columns' standard deviations
# (scales).
worker_shared <- function(input, criterion, selection, names, resources) {
  plan <- input$plan
  standardised <- if (plan$input == "data") {
    standardised_data(input$data, names, plan$threads, plan$progress)
  } else {
    list(z = `colnames<-`(input$data, names),
         scales = input$scales %||% rep(1, length(names)))
  }
  list(
    z = standardised$z, scales = standardised$scales, criterion = criterion,
    selection = selection, resources = resources,
    route = if (plan$input == "data") "standardised" else plan$route,
    observations = plan$observations, counts = input$counts,
    sparse = input$sparse
  )
}

# TRUE when the workers are to share their Gram columns through a column
# store: several shares in block mode on dense data (a Gram matrix given is
# sent whole, candidates' columns are computed by each worker at once, and
# sparse data's columns are computed by each worker from its copy), with
# the option kavri.worker_store not FALSE, and either a store the user asked
# for (the option names a directory) or workers whose caches (as `expected`
# plans them) cannot hold every column: where a cache holds them all, each
# worker computes a column at most once anyway, and the store's first pass
# is extra work.
shares_columns <- function(shared, shares, expected) {
  option <- getOption("kavri.worker_store")
  length(shares) > 1 && expected$mode == "blocks" &&
    expected$input != "sparse" && !isFALSE(option) &&
    (is.character(option) || isTRUE(option) ||
       expected$cache_columns < expected$p)
}

# A new, empty column store for the shares: a directory only its owner may
# enter, made in the directory of the option kavri.worker_store (one that
# every worker sees, on a cluster) or else in this session's temporary
# directory; the caller removes it. list(dir, run, paths, first, last): the
# run's identifier, which its files' headers carry, and per share the path
# of its file and the bounds of its nodes.
open_column_store <- function(shares) {
  option <- getOption("kavri.worker_store")
  root <- if (is.null(option) || isTRUE(option)) tempdir() else option
  if (!is.character(root) || length(root) != 1 || is.na(root) || !dir.exists(root)) {
    settings_error("kavri.worker_store", "the option kavri.worker_store must ",
                   "name an existing directory, or be FALSE for no column store")
  }
  dir <- tempfile("kavri-store-", tmpdir = normalizePath(root))
  if (!suppressWarnings(dir.create(dir, mode = "0700"))) {
    settings_error("kavri.worker_store", "cannot create the column store in '",
                   root, "': give the option kavri.worker_store a directory ",
                   "this session may write in, or FALSE for no column store")
  }
  stamp <- format(as.hexmode(as.integer(Sys.time()) %% .Machine$integer.max))
  list(dir = dir, run = paste0(sub("^kavri-store-", "", basename(dir)), "-", stamp),
       paths = file.path(dir, sprintf("share-%d.cols", seq_along(shares))),
       first = vapply(shares, function(s) as.integer(s[[1]]), integer(1)),
       last = vapply(shares, function(s) as.integer(s[[2]]), integer(1)))
}

# A worker's first pass with a column store: the Gram columns of its
# share's nodes, computed on its threads a batch at a time within its memory
# and written to the share's file. list(columns_computed, stored); a file
# that cannot be written (a store this machine does not see) is no error,
# the other workers then compute those columns themselves.
publish_share <- function(share, shared) {
  z <- shared$z
  store <- shared$store
  plan <- plan_engine_call("standardised", nrow(z), ncol(z), shared$resources,
                           on_worker = TRUE, share = TRUE)
  .Call(`_kavri_store_columns_cpp`, z, list(
    path = store$paths[[match(share[[1]], store$first)]], run = store$run,
    first = as.integer(share[[1]]), last = as.integer(share[[2]]),
    threads = as.integer(plan$threads), batch_columns = plan$cache_columns))
}

# One worker's share: block mode on the standardised data or the sparse
# data it was sent, or the Gram matrix it was sent read whole, on the
# threads and within the memory the resources give each worker. Its cache
# reads the columns it lacks from the column store, when there is one.
select_share <- function(share, shared) {
  z <- shared$z
  size <- data_dim(z)
  plan <- plan_engine_call(shared$route, size[[1]], size[[2]], shared$resources,
                           shared$selection$candidates, on_worker = TRUE,
                           share = TRUE, stored = stored_values(z))
  plan$observations <- shared$observations
  outcome <- run_engine(z, plan, shared$criterion, shared$selection,
                        colnames(z), nodes = share, counts = shared$counts,
                        store = shared$store, sparse = shared$sparse)
  outcome$plan <- plan
  outcome
}

# The cores the plan gives this worker.
worker_threads <- function() {
  if (requireNamespace("parallelly", quietly = TRUE)) {
    as.integer(max(1, parallelly::availableCores()))
  } else {
    default_threads()
  }
}

# The shares' outcomes as one. columns_computed counts the columns of the
# first pass (`published`, when the workers had a column store) as well;
# columns_missed, the columns the caches lacked (computed or read from the
# store in the selection pass), which sets the cache's hit rate.
combine_outcomes <- function(outcomes, published = list()) {
  pick <- function(part) unlist(lapply(outcomes, `[[`, part), recursive = FALSE)
  total <- function(part, of = outcomes) sum(vapply(of, `[[`, numeric(1), part))
  list(selected = pick("selected"), final = pick("final"), trace = pick("trace"),
       ending = pick("ending"), coefficients = pick("coefficients"),
       partial = pick("partial"), collinear = pick("collinear"),
       collinear_with = pick("collinear_with"),
       columns_computed = total("columns_computed") +
         total("columns_computed", published),
       columns_read = total("columns_read"),
       columns_missed = total("columns_computed") + total("columns_read"),
       columns_needed = total("columns_needed"), rounds = total("rounds"),
       columns_held = max(vapply(outcomes, function(outcome) {
         outcome$columns_held %||% NA_real_
       }, numeric(1))),
       backward = combine_drops(outcomes),
       plan = outcomes[[1]]$plan, workers = length(outcomes))
}

# The backward passes' drops of the shares as one: NULL when no share dropped
# anything, else per node its drops (none for the nodes of a share that
# dropped nothing).
combine_drops <- function(outcomes) {
  passes <- lapply(outcomes, `[[`, "backward")
  if (all(vapply(passes, is.null, logical(1)))) return(NULL)
  part <- function(name, empty) {
    unlist(Map(function(pass, outcome) {
      pass[[name]] %||% rep(list(empty), length(outcome$selected))
    }, passes, outcomes), recursive = FALSE)
  }
  list(dropped = part("dropped", integer(0)), values = part("values", numeric(0)))
}

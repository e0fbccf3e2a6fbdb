# Spreading a fit over the workers of a future plan: processes on this
# machine, the machines of a cluster, or the jobs of a scheduler, as the user
# has set with future::plan().

#' Run kavri() on several processes or machines
#'
#' [kavri()] spreads its nodes over the workers of the plan set with
#' [future::plan()] when that plan has more than one worker; with no plan
#' (or `plan(sequential)`) it runs in this R process, on its threads.
#'
#' On a plan, this process standardises the data once and sends the
#' standardised copy to each worker once. Each worker takes a contiguous
#' share of the nodes and runs them in block mode (see "Time, threads and
#' memory" in [kavri()]): it computes only the Gram columns its nodes read,
#' never a `p` by `p` matrix. The results are those of the same call without
#' a plan, variable for variable, on workers whose processors run the same
#' build of the native Gram product (all with AVX2 and FMA, or none).
#'
#' On a worker, `threads` defaults to the cores that the plan gives it
#' (`parallelly::availableCores()`, 1 for the workers of
#' `plan(multisession)`), and `memory`, when given, is the budget of each
#' worker; by default each takes 80% of the memory available on its
#' machine. Progress is reported through the progressr package: wrap the
#' call in `progressr::with_progress()` or set `progressr::handlers(global =
#' TRUE)`. A worker that fails or dies ends the call with an error; the
#' plan is left as it was.
#'
#' The packages future and future.apply are needed for this (they are
#' suggested, not required), and kavri must be installed where the workers
#' run.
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

# fun(task, shared) for every task, on the workers of the plan in force:
# one future per worker for as many tasks as there are workers, so that
# `shared` travels to each worker once. A progressr progressor (when
# progressr is installed and `progress` is TRUE) advances as tasks end. A
# worker that dies ends in an error naming the plan.
spread_tasks <- function(tasks, fun, shared, progress) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    stop("a future plan is set, but the package future.apply, which kavri ",
         "needs to run on it, is not installed", call. = FALSE)
  }
  signal <- if (progress && requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(tasks))
  } else {
    function(...) NULL
  }
  tryCatch(
    future.apply::future_lapply(tasks, run_task, fun = fun, shared = shared,
                                signal = signal, future.scheduling = 1,
                                future.packages = "kavri"),
    FutureError = function(e) {
      kavri_stop("kavri_worker_error", paste0(
        "a worker of the future plan failed, and the call with it: ",
        conditionMessage(e)))
    }
  )
}

# A function of the namespace, not a closure: a closure would carry the
# environment it was made in, and with it a second copy of `shared`.
run_task <- function(task, fun, shared, signal) {
  value <- fun(task, shared)
  signal()
  value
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
# `input` is the engine's input from engine_input(): data to standardise, or
# the Gram matrix of a correlation matrix with the n its criteria count. The
# workers see standardised data or that Gram matrix: the columns' standard
# deviations come from this process's standardisation.
run_on_workers <- function(input, criterion, settings, names, threads, memory,
                           progress) {
  standardised <- if (isTRUE(input$standardise)) {
    standardised_data(input$data, names, threads %||% default_threads(),
                      progress)
  } else {
    list(z = `colnames<-`(input$data, names), scales = rep(1, length(names)))
  }
  shared <- list(
    z = standardised$z, criterion = criterion, settings = settings,
    threads = threads, memory = memory, observations = input$observations,
    standardise = if (isTRUE(input$standardise)) FALSE else input$standardise
  )
  shares <- node_shares(length(names), future::nbrOfWorkers())
  outcomes <- spread_tasks(shares, select_share, shared, progress)
  outcome <- combine_outcomes(outcomes)
  outcome$scales <- standardised$scales
  outcome
}

# One worker's share: block mode on the standardised data it was sent, or
# the Gram matrix it was sent read whole.
select_share <- function(share, shared) {
  z <- shared$z
  threads <- shared$threads %||% worker_threads()
  layout <- if (identical(shared$standardise, "gram")) {
    engine_layout(shared, nrow(z), ncol(z), shared$memory, threads)
  } else {
    gram_layout(nrow(z), ncol(z), shared$memory, threads, blocks_only = TRUE,
                copy = FALSE)
  }
  outcome <- run_engine(z, shared$criterion, shared$settings, colnames(z),
                        threads, "native", progress = FALSE,
                        standardise = shared$standardise, layout = layout,
                        nodes = share, observations = shared$observations)
  outcome$layout <- layout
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

combine_outcomes <- function(outcomes) {
  pick <- function(part) unlist(lapply(outcomes, `[[`, part), recursive = FALSE)
  total <- function(part) sum(vapply(outcomes, `[[`, numeric(1), part))
  list(selected = pick("selected"), trace = pick("trace"),
       ending = pick("ending"), coefficients = pick("coefficients"),
       partial = pick("partial"), collinear = pick("collinear"),
       collinear_with = pick("collinear_with"),
       columns_computed = total("columns_computed"),
       columns_needed = total("columns_needed"), rounds = total("rounds"),
       backward = combine_drops(outcomes),
       layout = outcomes[[1]]$layout, workers = length(outcomes))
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

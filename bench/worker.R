# Measures one method on one data set, in a process of its own. Run by run.R,
# twice per measurement:
#
#   --mode memory: one run; records the peak memory of the call and, for
#     kavri(), its wall time and the Gram product it used; scores the graph
#     against the truth and counts copies of the inputs (not for the chain
#     data of the large-p runs, whose single run is this one).
#   --mode time: up to `reps` runs, stopping early once the runs have taken
#     `budget` seconds (at least one run is always made).
#
# Both modes run as a user's session does: the allocator's default settings,
# and no collections forced by the benchmark.
#
# The result (an .rds list) is written after every run, so a measurement
# stopped by the time limit still reports the runs it finished.
#
# Usage: Rscript bench/worker.R --mode memory|time --method ID --data FILE
#          --out FILE --lib DIR [--reps 5] [--budget 60]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("methods.R")

options <- parse_options(commandArgs(TRUE), list(
  mode = "time", method = "", data = "", out = "", lib = "lib", reps = 5,
  budget = 60
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
method <- methods[[options$method]]
if (is.null(method)) stop("unknown method ", options$method, call. = FALSE)

result <- list(times = numeric(0), cpu_times = numeric(0),
               floor_times = numeric(0), peak = NA_real_, held = NA_real_,
               process_peak = NA_real_, data_size = NA_real_,
               output = NA_real_, call_time = NA_real_, gram = NA_character_,
               kernel = NA_character_, blas = NA_character_, score = NULL,
               copies = NA_integer_, note = "")

save_result <- function() {
  partial <- paste0(options$out, ".part")
  saveRDS(result, partial)
  invisible(file.rename(partial, options$out))
}

# A method whose package, or whose entry point in it, is missing is skipped.
missing_requirement <- function(method) {
  if (is.null(method$package)) return(NULL)
  if (!requireNamespace(method$package, quietly = TRUE)) {
    return(sprintf("package %s is not installed", method$package))
  }
  if (!exists(method$entry, envir = asNamespace(method$package),
              inherits = FALSE)) {
    return(sprintf("the installed %s has no %s", method$package, method$entry))
  }
  NULL
}

# Wall-clock time of one run, and the processor time of this process in it
# (all threads): on a busy machine the first exceeds the second for
# single-threaded code.
time_run <- function(run, inputs) {
  started <- proc.time()
  graph <- run(inputs)
  used <- proc.time() - started
  list(elapsed = used[["elapsed"]],
       cpu = used[["user.self"]] + used[["sys.self"]], graph = graph)
}

# The floor on the same data, run just before a paired method's run so that
# both see the same load on the machine.
time_floor <- function(x) {
  inputs <- methods$floor$prepare(x)
  time_run(methods$floor$run, inputs)$elapsed
}

# A first run on a corner of the data loads and compiles the method's code
# (and any package it uses), which no timed run should pay.
warm_up <- function(x) {
  corner <- x[seq_len(min(nrow(x), 100)), seq_len(min(ncol(x), 20))]
  invisible(method$run(method$prepare(corner)))
}

measure_time <- function(x) {
  warm_up(x)
  total <- 0
  while (length(result$times) < options$reps &&
         (length(result$times) == 0 || total < options$budget)) {
    if (isTRUE(method$paired)) {
      result$floor_times <<- c(result$floor_times, time_floor(x))
    }
    inputs <- method$prepare(x)
    timed <- time_run(method$run, inputs)
    rm(inputs)
    result$times <<- c(result$times, timed$elapsed)
    result$cpu_times <<- c(result$cpu_times, timed$cpu)
    total <- total + timed$elapsed
    save_result()
  }
}

# Peak resident memory of one run (of the method's `call` where it names
# one), after a warm-up, since loading code is no part of a call. Two
# readings of the high-water mark of the resident size, reset to the current
# size just before the call:
#   peak: above the resident size just before the call, what the call itself
#         adds;
#   held: above the resident size at `start` (R with the method's package
#         loaded, before the data were read), so the data, the call and
#         anything the process kept from reading the data and from the
#         warm-up; an upper bound of data + call, whatever the allocator
#         kept or reused.
# `process_peak` is the high-water mark itself: the whole process, R
# included. The graph is then scored against the truth.
measure_memory <- function(x, truth, start) {
  warm_up(x)
  inputs <- method$prepare(x)
  reset_memory_peak()
  before <- memory_status()[["rss"]]
  started <- proc.time()[["elapsed"]]
  fit <- (if (is.null(method$call)) method$run else method$call)(inputs)
  result$call_time <<- proc.time()[["elapsed"]] - started
  status <- memory_status()
  result$peak <<- status[["hwm"]] - before
  result$held <<- status[["hwm"]] - start
  result$process_peak <<- status[["hwm"]]
  result$data_size <<- as.numeric(utils::object.size(x))
  graph <- fit
  if (!is.null(method$call)) {
    result$output <<- as.numeric(utils::object.size(fit))
    result$gram <<- fit$settings$gram %||% NA_character_
    result$kernel <<- kavri:::native_gram_kernel()
    graph <- method$finish(fit)
  }
  result$blas <<- extSoftVersion()[["BLAS"]]
  rm(fit, inputs)
  if (!is.null(graph)) {
    result$score <<- score_edges(estimated_edge_keys(graph, ncol(x)), truth)
  }
  save_result()
}

# Number of copies R makes of the traced inputs during one run.
count_input_copies <- function(x) {
  if (length(method$traced) == 0 || !capabilities("profmem")) {
    return(NA_integer_)
  }
  inputs <- method$prepare(x)
  for (name in method$traced) tracemem(inputs[[name]])
  printed <- utils::capture.output(graph <- method$run(inputs))
  for (name in method$traced) untracemem(inputs[[name]])
  sum(startsWith(printed, "tracemem["))
}

missing <- missing_requirement(method)
if (!is.null(missing)) {
  result$note <- paste("skipped:", missing)
  save_result()
  quit(status = 0)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

start <- memory_status()[["rss"]]
data <- load_data(options$data)
if (options$mode == "memory") {
  measure_memory(data$x, data$truth, start)
  if (!identical(data$source, "chain")) {
    result$copies <- count_input_copies(data$x)
    save_result()
  }
} else {
  measure_time(data$x)
}

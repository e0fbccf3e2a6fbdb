# Measures one method on one data set, in a process of its own so that the
# peak memory of the call is not hidden by what earlier measurements left
# behind. Run by run.R; writes its result (an .rds list) after every run, so a
# measurement stopped by the time limit still reports the runs it finished.
#
# Usage: Rscript bench/worker.R --method ID --data FILE --out FILE --lib DIR
#          [--reps 5] [--budget 60]
# Runs the method up to `reps` times and stops early once the runs have taken
# `budget` seconds in all (at least one run is always made).
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- dirname(sub("^--file=", "", file_arg))
  source(file.path(here, "common.R"))
  source(file.path(here, "methods.R"))
})

options <- parse_options(commandArgs(TRUE), list(
  method = "", data = "", out = "", lib = "lib", reps = 5, budget = 60
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))
method <- methods[[options$method]]
if (is.null(method)) stop("unknown method ", options$method, call. = FALSE)

blas_in_use <- function() {
  maps <- readLines("/proc/self/maps")
  if (any(grepl("openblas", maps, ignore.case = TRUE))) "OpenBLAS" else "reference"
}

result <- list(method = options$method, times = numeric(0), peak = NA_real_,
               score = NULL, copies = NA_integer_, blas = blas_in_use(),
               note = "")

save_result <- function() {
  partial <- paste0(options$out, ".part")
  saveRDS(result, partial)
  invisible(file.rename(partial, options$out))
}

# Runs the method once on fresh inputs; the first run also records the peak
# memory above the resident size just before the call, and scores the graph.
measure_once <- function(x, truth, first) {
  inputs <- method$prepare(x)
  invisible(gc())
  if (first) {
    reset_memory_peak()
    before <- memory_status()[["rss"]]
  }
  started <- proc.time()[["elapsed"]]
  graph <- method$run(inputs)
  elapsed <- proc.time()[["elapsed"]] - started
  if (first) {
    result$peak <<- memory_status()[["hwm"]] - before
    if (!is.null(graph)) {
      result$score <<- score_edges(estimated_edge_keys(graph), truth)
    }
  }
  elapsed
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

missing <- missing_requirement(method)
if (!is.null(missing)) {
  result$note <- paste("skipped:", missing)
  save_result()
  quit(status = 0)
}

data <- readRDS(options$data)
total <- 0
while (length(result$times) < options$reps &&
       (length(result$times) == 0 || total < options$budget)) {
  elapsed <- measure_once(data$x, data$truth, first = length(result$times) == 0)
  result$times <- c(result$times, elapsed)
  total <- total + elapsed
  save_result()
}
result$copies <- count_input_copies(data$x)
save_result()

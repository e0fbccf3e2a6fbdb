# Benchmarks kavri against the floor crossprod(z) and against its peers, and
# writes the results as a markdown table (bench/results.md) and as CSV
# (inst/extdata/bench/results.csv). See bench/README.md for the method.
#
# Usage: Rscript bench/run.R [options]      (or: make bench / make bench-full)
#   --lib DIR          library with the installed kavri (default: lib)
#   --cache DIR        data sets, OpenBLAS and raw results (default: bench/cache)
#   --out FILE         markdown results (default: bench/results.md); the CSV
#                      goes to inst/extdata/bench/results.csv
#   --reps N           runs per measurement, the median is reported (default 5)
#   --budget S         stop repeating a measurement once its runs took S
#                      seconds (default 30)
#   --time-limit S     stop a measurement process after S seconds (default 300)
#   --peers-up-to P    run huge and glasso only on data with at most P
#                      variables (default 1000)
#   --full             peers on every data set, time limit 3600 s
#   --quick            only the n = p = 1000 data and the stock returns
#   --no-openblas      no measurements with OpenBLAS
#   --large-p P,...    one run of kavri(x) on chain data with n = 200 and each
#                      of these p (default 20000,30000; "" for none)
#   --only REGEX       only the data sets whose names match (e.g. "p5000",
#                      "stock", "chain"; names as in bench/common.R)
#   --rows REGEX       only the rows whose method ids match (e.g.
#                      "floor|kavri"; ids as in bench/methods.R)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("methods.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", cache = "bench/cache", out = "bench/results.md", reps = 5,
  budget = 30, `time-limit` = 300, `peers-up-to` = 1000, full = FALSE,
  quick = FALSE, `no-openblas` = FALSE, `large-p` = "20000,30000", only = "",
  rows = ""
))
if (options$full) {
  options$`peers-up-to` <- Inf
  options$`time-limit` <- max(options$`time-limit`, 3600)
}
options$lib <- normalizePath(options$lib, mustWork = TRUE)
for (sub in c("data", "results", "logs")) {
  dir.create(file.path(options$cache, sub), recursive = TRUE,
             showWarnings = FALSE)
}
options$cache <- normalizePath(options$cache)
dir.create(dirname(options$out), recursive = TRUE, showWarnings = FALSE)

`%||%` <- function(a, b) if (is.null(a)) b else a

peer_methods <- c("huge_mb", "huge_mb_ric", "glasso")
# Rows of every data set, in table order: method and BLAS of the process,
# "reference" (R's reference BLAS) or "OpenBLAS".
plan <- data.frame(
  method = c("floor", "floor", "kavri_bic", "kavri_one_thread", "kavri_pvalue",
             "kavri_bic", "native_gram", peer_methods),
  setting = c("reference", "OpenBLAS", "reference", "reference", "reference",
              "OpenBLAS", "reference", "reference", "reference", "reference"),
  stringsAsFactors = FALSE
)
# The large-p chain data get one memory run of kavri(x), which also times it.
large_plan <- data.frame(method = "kavri_bic", setting = "reference",
                         stringsAsFactors = FALSE)

sets <- if (options$quick) synthetic_sets(all_sizes[1]) else synthetic_sets(all_sizes)
sets <- c(sets, list(stock_set()))
large_p <- as.integer(strsplit(options$`large-p`, ",")[[1]])
if (!options$quick && length(large_p)) sets <- c(sets, chain_sets(large_p))
sets <- Filter(function(set) grepl(options$only, set$name), sets)

# ---- OpenBLAS, loaded into single measurement processes only ----------------

openblas_library <- function() {
  if (options$`no-openblas`) return(NULL)
  path <- tryCatch(
    system2(file.path(bench_dir, "fetch-openblas.sh"),
            shQuote(file.path(options$cache, "openblas")),
            stdout = TRUE, stderr = FALSE),
    warning = function(w) character(0), error = function(e) character(0))
  if (length(path) == 1 && file.exists(path)) path else NULL
}
openblas <- openblas_library()
if (is.null(openblas)) {
  plan <- plan[plan$setting != "OpenBLAS", ]
  message("OpenBLAS not available: its rows are left out")
}

# Environment of a child process: for OpenBLAS rows, that library in place of
# the reference BLAS. Nothing else is set: the processes run with the
# allocator's defaults, as a user's session does.
child_environment <- function(setting) {
  if (setting == "OpenBLAS") paste0("LD_PRELOAD=", shQuote(openblas))
}

# Runs an R script of bench/ in a new process, stopped after `limit` seconds
# when one is given; returns the exit status (124 or 137 when stopped).
run_script <- function(script, args, env, log, limit = NULL) {
  command <- c("Rscript", "--vanilla", file.path(bench_dir, script), args)
  if (!is.null(limit)) command <- c("timeout", "--signal=KILL", limit, command)
  system2(command[1], shQuote(command[-1]), env = env, stdout = log,
          stderr = log)
}

# ---- Data ---------------------------------------------------------------------

# Generating is not measured, so it uses OpenBLAS when it can: huge.generator's
# eigendecompositions at p = 5000 take about 20 minutes each with the
# reference BLAS.
ensure_data <- function(set) {
  file <- data_file(options$cache, set)
  if (set$kind == "chain" || file.exists(file)) return(file)
  message(sprintf("generating %s ...", set$name))
  log <- file.path(options$cache, "logs", paste0("data_", set$name, ".log"))
  status <- run_script("make-data.R",
                       c("--name", set$name, "--cache", options$cache,
                         "--lib", options$lib),
                       child_environment(if (is.null(openblas)) "reference"
                                         else "OpenBLAS"),
                       log)
  if (status != 0 || !file.exists(file)) {
    stop("could not generate ", set$name, "; see ", log, call. = FALSE)
  }
  file
}

# ---- Measurements -----------------------------------------------------------------

# One worker process in the given mode; its result, with a note when the
# process was stopped or failed.
run_worker <- function(mode, tag, file, method, setting) {
  out <- file.path(options$cache, "results", paste0(tag, "__", mode, ".rds"))
  log <- file.path(options$cache, "logs", paste0(tag, "__", mode, ".log"))
  unlink(out)
  status <- run_script("worker.R",
                       c("--mode", mode, "--method", method, "--data", file,
                         "--out", out, "--lib", options$lib,
                         "--reps", options$reps, "--budget", options$budget),
                       child_environment(setting),
                       log, limit = options$`time-limit`)
  result <- if (file.exists(out)) readRDS(out) else list(note = "")
  stopped <- if (status %in% c(124, 137)) {
    sprintf("%s run stopped at the %d s time limit", mode,
            options$`time-limit`)
  } else if (status != 0) {
    sprintf("%s run failed (exit status %d, see %s)", mode, status, log)
  }
  result$note <- paste(c(if (nzchar(result$note)) result$note, stopped),
                       collapse = "; ")
  result
}

# The memory run first: it scores the graph and, when a method is skipped or
# fails there, the timing run is not made.
measure <- function(set, file, method, setting) {
  if (method %in% peer_methods && set$p > options$`peers-up-to`) {
    return(list(note = sprintf("not run: p > %d (make bench-full runs it)",
                               options$`peers-up-to`)))
  }
  tag <- gsub(" ", "-", sprintf("%s__%s__%s", set$name, method, setting))
  memory <- run_worker("memory", tag, file, method, setting)
  if (nzchar(memory$note)) return(memory)
  from_memory <- c("peak", "held", "process_peak", "data_size", "output",
                   "gram", "kernel", "blas", "score", "copies")
  if (set$kind == "chain") {
    memory$times <- memory$call_time
    return(memory)
  }
  timing <- run_worker("time", tag, file, method, setting)
  c(timing[c("times", "cpu_times", "floor_times", "note")], memory[from_memory])
}

# Median of the ratios of each run to the floor run made just before it.
paired_ratio <- function(result) {
  floors <- result$floor_times
  if (length(floors) == 0 || length(floors) != length(result$times)) return(NA)
  stats::median(result$times / floors)
}

result_row <- function(set, method, setting, result) {
  score <- result$score %||% c(edges = NA, precision = NA, recall = NA, f1 = NA)
  data.frame(
    data = set$name, graph = set$graph, n = set$n, p = set$p,
    method = method, label = methods[[method]]$label, setting = setting,
    time = if (length(result$times)) stats::median(result$times) else NA,
    cpu = if (length(result$cpu_times)) stats::median(result$cpu_times) else NA,
    runs = length(result$times),
    paired_ratio = paired_ratio(result),
    peak_mb = (result$peak %||% NA) / 2^20,
    held_mb = (result$held %||% NA) / 2^20,
    process_peak_mb = (result$process_peak %||% NA) / 2^20,
    data_mb = (result$data_size %||% NA) / 2^20,
    output_mb = (result$output %||% NA) / 2^20,
    gram = result$gram %||% NA, kernel = result$kernel %||% NA,
    blas = result$blas %||% NA,
    edges = score[["edges"]], precision = score[["precision"]],
    recall = score[["recall"]], f1 = score[["f1"]],
    input_copies = result$copies %||% NA,
    note = result$note %||% "", stringsAsFactors = FALSE
  )
}

rows <- list()
started <- proc.time()[["elapsed"]]
load_at_start <- load_average()
for (set in sets) {
  file <- ensure_data(set)
  set_plan <- plan
  if (set$kind == "chain") {
    set$true_edges <- NA
    set_plan <- large_plan
  } else {
    data <- readRDS(file)
    set$n <- nrow(data$x)
    set$p <- ncol(data$x)
    set$true_edges <- if (is.null(data$truth)) NA else length(data$truth)
    rm(data)
  }
  if (is.null(openblas)) set_plan <- set_plan[set_plan$setting != "OpenBLAS", ]
  set_plan <- set_plan[grepl(options$rows, set_plan$method), , drop = FALSE]
  for (k in seq_len(nrow(set_plan))) {
    result <- measure(set, file, set_plan$method[k], set_plan$setting[k])
    row <- result_row(set, set_plan$method[k], set_plan$setting[k], result)
    row$true_edges <- set$true_edges
    rows[[length(rows) + 1]] <- row
    message(sprintf("%-22s %-16s %-9s %8.3f s  %s", set$name,
                    set_plan$method[k], set_plan$setting[k], row$time, row$note))
  }
}
results <- do.call(rbind, rows)
# "x floor" compares with the floor under the same BLAS: for paired rows the
# median of the per-run ratios (each run's floor ran just before it, in the
# same process), for the others the median time over that of the floor row.
floor_rows <- results[results$method == "floor", ]
floor_time <- setNames(floor_rows$time,
                       paste(floor_rows$data, floor_rows$setting))
results$ratio <- ifelse(is.na(results$paired_ratio),
                        results$time / floor_time[paste(results$data, results$setting)],
                        results$paired_ratio)

source(file.path(bench_dir, "report.R"))
csv <- file.path(measured_dir, "results.csv")
utils::write.csv(results, csv, row.names = FALSE)
writeLines(markdown_report(results, options,
                           minutes = (proc.time()[["elapsed"]] - started) / 60,
                           load = load_at_start),
           options$out)
message("wrote ", options$out, " and ", csv)

# Shared by the fuzzing scripts tools/fuzz.R and tools/fuzz-engine.R, which
# source it with chdir = TRUE: the option parser of R/arguments.R, the helpers
# shared with the tests (standardise(), call_routine()), the reading of the
# scripts' common options and the drawing of random choices.
source(file.path("..", "R", "arguments.R"))
source(file.path("..", "tests", "testthat", "helper-shared.R"))

# --lib DIR, --calls N (default `default_calls`), --seed S (repeatable;
# default 1 and a random one) and --case K (run only case K).
parse_fuzz_args <- function(args, default_calls) {
  options_table <- list(list(name = "lib", value = "DIR"),
                        list(name = "calls", value = "N"),
                        list(name = "seed", value = "S", repeatable = TRUE),
                        list(name = "case", value = "K"))
  given <- tryCatch(parse_arguments(args, options_table), usage_error = function(e) {
    stop(conditionMessage(e), call. = FALSE)
  })
  calls <- if (is.null(given$calls)) default_calls else suppressWarnings(as.integer(given$calls))
  case <- if (is.null(given$case)) NA_integer_ else suppressWarnings(as.integer(given$case))
  if (is.na(calls) || calls < 1) stop("--calls needs a positive number", call. = FALSE)
  if (!is.null(given$case) && is.na(case)) stop("--case needs a number", call. = FALSE)
  list(lib = if (!is.null(given$lib)) given$lib else if (dir.exists("lib")) "lib",
       calls = calls, seeds = if (is.null(given$seed)) c("1", "random") else given$seed,
       case = case)
}

resolve_seed <- function(seed) {
  if (seed != "random") return(as.integer(seed))
  as.integer((as.numeric(Sys.time()) * 1000 + Sys.getpid()) %% 2147483647)
}

pick <- function(values) values[[sample.int(length(values), 1)]]
chance <- function(p) runif(1) < p

# The main loop of a fuzzing script whose cases are drawn by
# draw_case(seed, k) and run by run_case(case), which returns
# list(problems, kind): the cases of every seed of the command line, a line
# per failed case, the count of each kind of outcome, and the closing line
# "N passed, M failed"; the exit status is 1 when any case failed. `what`
# names what is fuzzed in the line that opens each seed.
run_fuzz_cases <- function(what, default_calls, draw_case, run_case) {
  opts <- parse_fuzz_args(commandArgs(TRUE), default_calls)
  if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
  suppressPackageStartupMessages(library(kavri))
  passed <- 0L
  failures <- 0L
  kinds <- integer()
  for (seed_text in opts$seeds) {
    seed <- resolve_seed(seed_text)
    cases <- if (is.na(opts$case)) seq_len(opts$calls) else opts$case
    cat(sprintf("fuzzing %s with seed %d%s: %d cases\n", what, seed,
                if (seed_text == "random") " (random)" else "", length(cases)))
    for (k in cases) {
      case <- draw_case(seed, k)
      if (nzchar(Sys.getenv("FUZZ_TRACE"))) cat(k, case$kind, "\n", file = stderr())
      if (!is.na(opts$case)) utils::str(case)
      result <- run_case(case)
      kinds[result$kind] <- sum(kinds[result$kind], 1L, na.rm = TRUE)
      if (length(result$problems)) {
        failures <- failures + 1L
        cat(sprintf("FAILED %s (%s): %s\n", case$id, case$kind,
                    paste(unique(result$problems), collapse = "; ")))
      } else {
        passed <- passed + 1L
      }
    }
  }
  cat("outcomes:\n")
  width <- max(20L, nchar(names(kinds)))
  for (kind in sort(names(kinds))) cat(sprintf("  %-*s %6d\n", width, kind, kinds[[kind]]))
  cat(sprintf("%d passed, %d failed\n", passed, failures))
  quit(status = if (failures > 0) 1 else 0)
}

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

# Fuzzes kavri's engine entry `_kavri_engine_cpp` (its settings list and its
# routes: data to standardise, standardised data, a given Gram matrix, block
# mode) and Kendall's tau `_kavri_kendall_cpp`. Every call must return a well
# formed result or raise an R error, never crash or hang, leave its inputs
# untouched and end the same way when repeated; where a reference is cheap
# the result must agree with it:
#  - block mode (any cache of at least min(n, p) columns, any block size and
#    node range, 1 to 3 threads) gives exactly what the whole Gram matrix
#    gives for those nodes;
#  - the Gram route on crossprod(z) gives the data route's selections;
#  - on standardised data, nodes that end by the rule select and score as the
#    registered routine does;
#  - Kendall's tau is R's cor(method = "kendall") over pairwise complete rows.
#
# Usage: Rscript tools/fuzz-engine.R [--lib DIR] [--calls N] [--seed S]... [--case K]
# (as tools/fuzz.R; FUZZ_TRACE=1 in the environment prints each case before
# its call, to find one that kills the process). Ends with "N passed, M failed" (cases); exits non-zero on
# any failure; a failing case is printed as "seed S case K".

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg)), "fuzz-common.R"),
         chdir = TRUE)
})

# ---- Drawing ---------------------------------------------------------------

# n x p data with ties, duplicated and constant columns and special values now
# and then, in any of the storage types the engine reads.
# With ties = FALSE: dependent columns but no exact ties, for references
# whose arithmetic differs from the engine's in the last bits.
draw_data <- function(n, p, special = TRUE, ties = TRUE) {
  x <- matrix(rnorm(n * p), n, p)
  if (p >= 2 && chance(0.3)) {
    x[, 2] <- x[, 1] + rnorm(n, sd = pick(if (ties) c(0, 0.1, 1) else c(0.1, 1)))
  }
  if (ties && p >= 3 && chance(0.1)) x[, 3] <- -x[, 2]
  if (ties && chance(0.1)) x <- round(x)
  if (special && n * p >= 1 && chance(0.1)) {
    x[sample.int(n * p, 1)] <- pick(c(NA, NaN, Inf, -Inf, 1e308, 1e-300))
  }
  if (special && p >= 1 && chance(0.05)) x[, p] <- pick(c(0, 1e-300, 7))
  x
}

in_storage <- function(x) {
  switch(pick(c("double", "double", "integer", "logical", "data.frame")),
    double = x,
    integer = suppressWarnings(`storage.mode<-`(round(x * 3), "integer")),
    logical = x > 0,
    data.frame = as.data.frame(x)
  )
}

# The settings list of R/engine.R's engine_settings_list() for a call on
# `input` of n rows and p variables.
valid_settings <- function(n, p, input = "data", criterion = pick(c("bic", "pvalue"))) {
  list(input = input, observations = as.integer(n), criterion = criterion,
       penalty = pick(c(0.5, 3, 10)), tol = pick(c(0, 1e-8)),
       log_threshold = log(pick(c(0.01, 0.05, 0.5))), backward = chance(0.3),
       max_selections = pick(list(0L, NA, 1L, 3L)),
       candidates = NULL, threads = pick(1:3), kernel = pick(c("native", "blas")),
       progress = FALSE, mode = "full", cache_columns = 0L, block_nodes = 0L,
       first_node = 1L, last_node = as.integer(p), rows = NULL, counts = NULL,
       store = NULL, sparse = NULL, complementary = FALSE, difference = FALSE)
}

# The classes an entry's refusal may have: a malformed settings list, data
# of the wrong type or shape (the entries' own checks), sizes beyond the
# engine's index words. Anything else (an error of R's or of Rcpp's
# conversions) means a field went unchecked.
refusal_classes <- c("kavri_settings_error", "std::invalid_argument",
                     "std::length_error")

# A value of any R type, or a number out of range.
any_value <- function() {
  pick(list(NULL, NA, NA_integer_, NA_real_, NaN, -1L, 0L, 2^31, -2^31, 1e10, Inf,
            c(1L, 2L), integer(0), "yes", "blocks", c("a", "b"), TRUE, 1i, as.raw(1),
            list(1), sum, new.env(), quote(x), matrix(1, 2, 2), factor("a"),
            .Machine$integer.max, -.Machine$integer.max, 1.5))
}

out_of_range <- function(name, n, p) {
  switch(name,
    threads = pick(list(0L, -3L, NA_integer_, 64L)),
    first_node = pick(list(0L, -1L, p + 1L, p + 2L, NA_integer_, .Machine$integer.max)),
    last_node = pick(list(0L, -1L, p + 1L, NA_integer_, .Machine$integer.max)),
    cache_columns = pick(list(-1L, 0L, 1L, NA_integer_, 5000L)),
    block_nodes = pick(list(-1L, 0L, NA_integer_, .Machine$integer.max)),
    rows = pick(list(integer(0), 0L, -1L, n + 1L, NA_integer_, c(1L, 1L, 1L),
                     as.double(seq_len(n)), rev(seq_len(n)))),
    observations = pick(list(-1L, 1L, 2L, 3L, n + 1L, NA_integer_)),
    input = pick(list("maybe", "standardise_only", "standardised", "gram", NA_character_)),
    mode = pick(list("blocks", "candidates", "none", NA_character_)),
    kernel = pick(list("blas", "fast", NA_character_)),
    criterion = pick(list("aic", NA_character_)),
    candidates = pick(list(0L, c(2L, 1L), p + 1L, c(1L, 1L), NA_integer_, integer(0),
                           seq_len(p))),
    counts = pick(list(matrix(3L, p, p), matrix(3, p, p), matrix(-1L, p, p))),
    store = pick(list(list(run = "r", paths = "a", first = 1L, last = 1L), list(),
                      list(run = NA, paths = 1, first = "a", last = NULL))),
    penalty = , tol = , log_threshold = pick(list(-1, NaN, Inf, -Inf, 1e308)),
    max_selections = pick(list(-1L, 1.5, 2^31, "2", c(1L, 2L), NA_character_)),
    any_value()
  )
}

# The engine (and Kendall's tau, its `threads`) takes `threads` and
# `cache_columns` as the sizes of what it
# allocates (R/engine.R bounds them: at most 1024 threads, a cache of at most
# p columns); a value near 2^31 asks for gigabytes, which the system may grant
# and then kill the process for. Such values are drawn as 64 threads or a
# cache of 5000 columns here (thousands of threads exhaust ASan's shadow
# memory).
bounded <- function(name, value) {
  huge <- is.numeric(value) && length(value) == 1 && !is.na(value) && abs(value) > 64
  if (!huge) return(value)
  switch(name, threads = 64L, cache_columns = 5000L, value)
}

# A case on the settings: one to three of them dropped, replaced by any value
# or set out of range.
draw_settings_case <- function() {
  n <- pick(c(0, 1, 2, 3, 5, 12, 30))
  p <- pick(c(0, 1, 2, 3, 6, 13))
  x <- in_storage(draw_data(n, p))
  settings <- valid_settings(n, p)
  if (chance(0.3)) {
    settings[c("mode", "kernel")] <- list("blocks", "native")
    settings$cache_columns <- as.integer(max(min(n, p), 1))
    settings$block_nodes <- 1L
  } else if (p >= 1 && chance(0.2)) {
    settings[c("mode", "kernel")] <- list("candidates", "native")
    # which(), not sort(): a sorted ALTREP wrapper serialises differently
    # once the engine has read its values, which the check of the inputs
    # would take for a change.
    settings$candidates <- which(seq_len(p) %in% sample.int(p, sample.int(p, 1)))
  }
  for (k in seq_len(pick(1:3))) {
    name <- pick(names(settings))
    settings <- switch(pick(c("drop", "any", "range", "range")),
      drop = settings[names(settings) != name],
      any = `[<-`(settings, name, list(bounded(name, any_value()))),
      range = `[<-`(settings, name, list(out_of_range(name, n, p)))
    )
  }
  if (chance(0.05)) settings <- pick(list(NULL, list(), unname(settings), 1:3))
  list(kind = "settings", x = x, settings = settings)
}

# Block mode against the whole matrix on standardised data.
draw_blocks_case <- function() {
  n <- pick(c(3, 5, 12, 30))
  p <- pick(c(2, 3, 7, 13, 24))
  z <- standardise(draw_data(n, p, special = FALSE))
  settings <- valid_settings(n, p, "standardised")
  settings$kernel <- "native"
  first <- sample.int(p, 1)
  settings$first_node <- as.integer(first)
  settings$last_node <- as.integer(first + sample.int(p - first + 1, 1) - 1)
  blocks <- settings
  blocks$mode <- "blocks"
  blocks$cache_columns <- as.integer(pick(c(min(n, p), min(n, p) + 1, p, p + 3)))
  blocks$block_nodes <- as.integer(pick(c(1, 2, 3, p, p + 5)))
  blocks$threads <- pick(1:3)
  list(kind = "blocks", x = z, settings = blocks, reference = settings)
}

# The Gram route: crossprod(z) with its n against the data route, or a Gram
# matrix and count that are wrong.
draw_gram_case <- function() {
  n <- pick(c(3, 5, 12, 30))
  p <- pick(c(2, 3, 7, 13))
  z <- standardise(draw_data(n, p, special = FALSE, ties = FALSE))
  settings <- valid_settings(n, p, "gram")
  gram <- crossprod(z)
  case <- list(kind = "gram", x = gram, settings = settings, data = z)
  if (chance(0.4)) {
    case$kind <- "gram_bad"
    bad <- pick(c("shape", "type", "special", "count", "blocks", "rows", "counts"))
    switch(bad,
      shape = case$x <- gram[, -1, drop = FALSE],
      type = case$x <- pick(list(`storage.mode<-`(round(gram), "integer"), gram > 0,
                                 as.data.frame(gram), as.vector(gram))),
      special = case$x[sample.int(p * p, 1)] <- pick(c(NA, NaN, Inf, -1e308)),
      count = case$settings$observations <- pick(list(0L, 2L, -5L, NA_integer_, 1e9)),
      blocks = case$settings[c("mode", "kernel", "cache_columns", "block_nodes")] <-
        list("blocks", "native", as.integer(p), 1L),
      rows = case$settings$rows <- seq_len(n),
      # Counts with candidates: refused, as a candidate problem cannot read them.
      counts = case$settings[c("counts", "candidates", "mode", "kernel")] <-
        list(matrix(as.integer(n), p, p), 1L, "candidates", "native")
    )
  }
  case
}

# Standardised data against the registered routine.
draw_routine_case <- function() {
  n <- pick(c(6, 12, 30, 60))
  p <- pick(c(2, 3, 7, 13))
  z <- standardise(draw_data(n, p, special = FALSE, ties = FALSE))
  settings <- valid_settings(n, p, "standardised")
  settings$backward <- FALSE
  list(kind = "routine", x = z, settings = settings)
}

draw_kendall_case <- function() {
  n <- pick(c(0, 1, 2, 3, 4, 7, 20))
  p <- pick(c(0, 1, 2, 3, 5))
  x <- draw_data(n, p)
  if (chance(0.5)) x <- round(x)  # ties
  if (n * p >= 1 && chance(0.3)) x[sample.int(n * p, min(n * p, 3))] <- NA
  x <- in_storage(x)
  threads <- pick(list(1L, 2L, 3L, 0L, -1L, NA_integer_))
  progress <- pick(list(FALSE, FALSE, TRUE))
  if (chance(0.1)) x <- any_value()
  if (chance(0.05)) threads <- bounded("threads", any_value())
  if (chance(0.05)) progress <- any_value()
  list(kind = "kendall", x = x, threads = threads, progress = progress)
}

draw_case <- function(seed, k) {
  set.seed((seed * 100003 + k) %% 2147483647)
  draw <- pick(list(draw_settings_case, draw_settings_case, draw_blocks_case,
                    draw_gram_case, draw_routine_case, draw_kendall_case))
  case <- draw()
  case$id <- sprintf("seed %d case %d", seed, k)
  case
}

# ---- Calling and checking -----------------------------------------------------

engine <- function(x, settings) .Call(kavri:::`_kavri_engine_cpp`, x, settings)

# The value, or the error; a warning is a failure of its own.
attempt <- function(f) {
  warned <- character()
  value <- tryCatch(withCallingHandlers(f(), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  list(value = value, warned = warned)
}

failed <- function(outcome) inherits(outcome$value, "error")

engine_fields <- c("selected", "final", "trace", "ending", "coefficients", "partial",
                   "collinear", "collinear_with", "scales", "columns_computed",
                   "columns_read", "columns_needed", "rounds", "columns_held", "backward")

# Problems of an engine result for nodes first..last of p variables.
check_engine_result <- function(r, p, nodes) {
  if (!is.list(r)) return("the result is not a list")
  if (identical(names(r), "z") || identical(names(r), c("z", "scales"))) return(character())
  if (identical(names(r), "faults")) {
    ok <- is.integer(r$faults) && length(r$faults) == p && all(r$faults %in% 0:3) &&
      any(r$faults != 0)
    return(if (ok) character() else "malformed faults")
  }
  if (!identical(names(r), engine_fields)) return("the result's names are wrong")
  problems <- character()
  if (!is.na(nodes) && length(r$selected) != nodes) {
    problems <- c(problems, "wrong number of nodes")
  }
  for (i in seq_along(r$selected)) {
    s <- r$selected[[i]]
    if (!is.integer(s) || anyNA(s) || any(s < 1 | s > p) || anyDuplicated(s)) {
      problems <- c(problems, sprintf("node %d: malformed selections", i))
    }
    # The coefficients are those of the set the backward pass left.
    dropped <- if (is.null(r$backward)) integer() else r$backward$dropped[[i]]
    if (length(r$trace[[i]]) < length(s) || !all(dropped %in% s) ||
        length(r$coefficients[[i]]) != length(s) - length(dropped) ||
        !r$ending[[i]] %in% c("rejected", "bound", "no_candidate") ||
        !r$collinear[[i]] %in% c("none", "exact_fit", "singular_refit")) {
      problems <- c(problems, sprintf("node %d: malformed report", i))
    }
  }
  if (length(r$scales) != p) problems <- c(problems, "wrong number of scales")
  unique(problems)
}

# Selections, traces and coefficients as the reference compares them.
core <- function(r) r[c("selected", "trace", "ending", "coefficients", "partial",
                        "collinear", "collinear_with", "backward")]

check_reference <- function(case, r) {
  s <- case$settings
  switch(case$kind,
    blocks = {
      full <- engine(case$x, case$reference)
      if (!identical(core(r), core(full))) "block mode differs from the whole matrix"
    },
    gram = {
      data_settings <- modifyList(s, list(input = "standardised"))
      data <- engine(case$data, data_settings)
      # Rounding of the two Gram products may move a score across the rule
      # only at a near tie; the first selection has none to fear.
      first <- function(v) lapply(v$selected, utils::head, 1)
      if (!identical(first(r), first(data)) ||
          !isTRUE(all.equal(lapply(r$trace, utils::head, 2),
                            lapply(data$trace, utils::head, 2),
                            tolerance = second_step_tolerance(case$x)))) {
        "the Gram route differs from the data route"
      }
    },
    routine = routine_problems(case, r),
    NULL
  )
}

# How closely the second step's scores of two routes agree: a partial
# correlation given the first pick divides by 1 - r^2 of that pick with each
# other column, so the products' rounding grows by the largest 1 / (1 - r^2)
# among the pairs (n = 3 with two nearly collinear columns leaves few digits).
second_step_tolerance <- function(gram) {
  r <- stats::cov2cor(gram)
  spare <- min(1 - r[upper.tri(r)]^2, 1)
  min(1e-8 / max(spare, 1e-12), 1e-2)
}

# Nodes that end by the rule with no collinear fit select as the routine does.
routine_problems <- function(case, r) {
  z <- case$x
  s <- case$settings
  args <- prepare(z)
  args$adj <- matrix(0, ncol(z), ncol(z))
  args$res_list <- vector("list", ncol(z))
  if (s$criterion == "bic") {
    args[c("tol", "offset", "penalty", "use_gram")] <- list(s$tol, 0, s$penalty, TRUE)
  } else {
    args[c("alpha", "use_gram")] <- list(s$log_threshold, TRUE)
  }
  # The routine's partners are R's; the engine's come from its own Gram
  # matrix: a tie of the two strongest correlations may differ.
  call_routine(s$criterion, args)
  problems <- character()
  for (i in seq_len(ncol(z))) {
    if (r$ending[[i]] != "rejected" || r$collinear[[i]] != "none") next
    routine <- args$res_list[[i]]
    if (!identical(r$selected[[i]], as.integer(names(routine)[-1])) ||
        !isTRUE(all.equal(r$trace[[i]], unname(routine), tolerance = 1e-8))) {
      problems <- c(problems, sprintf("node %d differs from the routine", i))
    }
  }
  problems
}

check_kendall <- function(case, r) {
  x <- case$x
  if (!is.matrix(r) || !is.double(r)) return("tau is not a double matrix")
  p <- if (is.data.frame(x)) length(x) else ncol(x)
  if (!identical(dim(r), c(p, p))) return("tau has the wrong shape")
  if (p == 0) return(character())
  m <- suppressWarnings(as.matrix(x) + 0)
  # R's cor() refuses what it cannot rank (no rows, a column of NA only).
  reference <- tryCatch(suppressWarnings(
    stats::cor(m, method = "kendall", use = "pairwise.complete.obs")), error = function(e) NULL)
  if (!is.matrix(reference)) return(character())
  diag(reference) <- 1
  if (!isTRUE(all.equal(unname(r), unname(reference), tolerance = 1e-12))) {
    return("tau differs from R's cor()")
  }
  character()
}

# R's own warnings when Rcpp converts a setting of another type.
coercion_warnings <- paste0("^(imaginary parts discarded in coercion|",
                            "NAs introduced by coercion( to integer range)?)$")

run_case <- function(case) {
  before <- serialize(case, NULL)
  call <- if (case$kind == "kendall") {
    function() .Call(kavri:::`_kavri_kendall_cpp`, case$x, case$threads, case$progress)
  } else {
    function() engine(case$x, case$settings)
  }
  first <- attempt(call)
  unexpected <- first$warned[!grepl(coercion_warnings, first$warned)]
  problems <- if (length(unexpected)) paste("warning:", unexpected) else character()
  if (!identical(serialize(case, NULL), before)) problems <- c(problems, "an input was changed")
  again <- attempt(call)
  if (!identical(serialize(first$value, NULL), serialize(again$value, NULL)) &&
      !(failed(first) && failed(again) &&
        identical(conditionMessage(first$value), conditionMessage(again$value)))) {
    problems <- c(problems, "the same call ended differently")
  }
  must_succeed <- case$kind %in% c("blocks", "gram", "routine")
  if (failed(first)) {
    if (must_succeed) problems <- c(problems, paste("error:", conditionMessage(first$value)))
    if (case$kind != "kendall" && !inherits(first$value, refusal_classes)) {
      problems <- c(problems, paste("unclassed error:", class(first$value)[[1]],
                                    conditionMessage(first$value)))
    }
    return(list(problems = problems, kind = paste(case$kind, "error", class(first$value)[[1]])))
  }
  r <- first$value
  if (case$kind == "kendall") {
    problems <- c(problems, check_kendall(case, r))
  } else {
    p <- if (is.data.frame(case$x)) length(case$x) else ncol(case$x)
    range <- suppressWarnings(as.integer(unlist(case$settings[c("first_node", "last_node")])))
    nodes <- if (length(range) == 2) as.numeric(range[[2]]) - range[[1]] + 1 else NA
    problems <- c(problems, check_engine_result(r, p, nodes))
    if (!length(problems)) problems <- c(problems, check_reference(case, r))
  }
  list(problems = problems, kind = paste(case$kind, "ok"))
}

run_fuzz_cases("the engine", 1000L, draw_case, run_case)


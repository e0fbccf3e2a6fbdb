# Fuzzes the two registered routines of kavri with arguments drawn at random:
# every R type, wrong lengths and shapes, forged dimensions, special values,
# bad initial partners, Gram and slope matrices of the wrong size, tiny n and
# outputs that are too short. Every call must return NULL or raise an R error
# of a known class and message, leave its inputs untouched and write its
# outputs only as the output step allows:
#  - the nodes written form a prefix 0..k-1 of the nodes, each with a well
#    formed result vector, and adj holds exactly their marks (1.0, never 0);
#  - a failed call keeps what its first k nodes wrote: a repaired call (valid
#    partners from node k on, slope and Gram matrices padded to p x p) must
#    get past node k - 1 and give the same results for nodes 0..k-1;
#  - the same call on fresh outputs gives the same outcome and outputs;
#  - the empty model and the pair test score as an R computation says.
#
# Usage: Rscript tools/fuzz.R [--lib DIR] [--calls N] [--seed S]... [--case K]
#   --lib DIR   library holding kavri (default: ./lib if it exists)
#   --calls N   cases per seed (default 5000)
#   --seed S    a seed; repeatable; "random" draws one and prints it
#               (default: 1 and one random seed)
#   --case K    run only case K of the (single) seed and print its arguments
# Prints the calls made, the errors of each class, the warnings suppressed and
# ends with "N passed, M failed" (cases); exits non-zero on any failure.

# What the fuzzing scripts share (tools/fuzz-common.R), from this script's
# source tree.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg)), "fuzz-common.R"),
         chdir = TRUE)
})

# ---- Drawing arguments -------------------------------------------------------

special_values <- c(NaN, NA, Inf, -Inf, 1e308, -1e308, 1e-308, 0)

# Data with duplicated and zero columns and special values now and then.
draw_data <- function(n, p) {
  x <- standardise(matrix(rnorm(n * p), n, p))
  if (p >= 2 && chance(0.2)) x[, sample.int(p, 1)] <- x[, sample.int(p, 1)]
  if (p >= 1 && chance(0.1)) x[, sample.int(p, 1)] <- 0
  if (n * p >= 1 && chance(0.15)) {
    k <- sample.int(n * p, min(n * p, sample.int(3, 1)))
    x[k] <- sample(special_values, length(k), replace = TRUE)
  }
  x
}

# A partner for node i (0-based) other than i, when there is one.
valid_partner <- function(i, p) ((i + 1) %% p) + 1

draw_ini_sel <- function(x, p) {
  if (p < 2) return(rep(1, p))
  if (chance(0.5)) return(vapply(seq_len(p) - 1, valid_partner, numeric(1), p = p))
  score <- suppressWarnings(abs(cor(x)))
  score[!is.finite(score)] <- 0
  diag(score) <- -1
  as.numeric(apply(score, 2, which.max))
}

sentinel_list <- function(length) as.list(sprintf("untouched %d", seq_len(length)))

# Pre-filled adj: 0, or other values the routines must keep.
draw_adj <- function(rows, cols) {
  fill <- if (chance(0.7)) 0 else sample(c(0, 2, -1, NaN), rows * cols, TRUE)
  matrix(fill, rows, cols)
}

draw_problem <- function(routine) {
  n <- pick(c(0, 1, 2, 3, 4, 6, 10, 25))
  p <- pick(c(0, 1, 2, 3, 4, 5, 8, 13, 20))
  x <- draw_data(n, p)
  gram <- crossprod(x)
  coef_mat <- if (n >= 2) gram / (n - 1) else gram
  args <- list(x = x, coef_mat = coef_mat, gram = gram,
               ini_sel = draw_ini_sel(x, p), adj = draw_adj(p, p),
               res_list = sentinel_list(p))
  if (routine == "pvalue") {
    args$alpha <- pick(list(log(0.05), log(0.5), log(1e-10), 0, 1, -Inf, Inf, NaN))
  } else {
    args$tol <- pick(list(0, 0, 1e-8, -1, Inf, -Inf, NaN))
    args$offset <- pick(list(0, 3.5, -1e308, Inf, NaN))
    args$penalty <- pick(list(log(max(n, 1)), 0, 1, -2, 1e308, NaN))
  }
  args$use_gram <- pick(list(TRUE, FALSE, FALSE, NA, 2, 0.5, 0L))
  args
}

# A value of any R type: the whole range a caller could pass through .Call.
draw_any_value <- function(p) {
  len <- pick(c(0, 1, 2, max(p, 1)))
  kind <- pick(c("NULL", "logical", "integer", "double", "complex", "raw",
                 "character", "list", "function", "builtin", "environment",
                 "data.frame", "factor", "symbol", "matrix", "array3",
                 "list_matrix", "compact_seq"))
  switch(kind,
    "NULL" = NULL,
    logical = sample(c(TRUE, FALSE, NA), len, TRUE),
    integer = sample(c(-3L, 0L, 1L, 2L, NA), len, TRUE),
    double = sample(c(special_values, 1.5, 2, -0.5), len, TRUE),
    complex = complex(real = rnorm(len), imaginary = sample(c(0, 1), len, TRUE)),
    raw = as.raw(sample(0:255, len, TRUE)),
    character = sample(c("TRUE", "1", "a"), len, TRUE),
    list = as.list(seq_len(len)),
    "function" = function(x) x,
    builtin = sum,
    environment = new.env(),
    data.frame = data.frame(a = seq_len(len)),
    factor = factor(sample(c("u", "v"), len, TRUE)),
    symbol = as.name("x"),
    matrix = reshape_matrix(matrix(rnorm(min(p, 20)^2), min(p, 20)), min(p, 20)),
    array3 = array(0, c(1, 1, 1)),
    list_matrix = matrix(as.list(seq_len(4)), 2, 2),
    compact_seq = seq_len(len)
  )
}

# m in another storage type: the conversion must give the same doubles.
restore_storage <- function(m) {
  kind <- pick(c("integer", "logical", "complex", "complex_imag", "raw"))
  out <- switch(kind,
    integer = suppressWarnings(as.integer(round(m))),
    logical = as.logical(m),
    complex = as.complex(m),
    complex_imag = complex(real = m, imaginary = 1),
    raw = as.raw(pmin(pmax(suppressWarnings(as.integer(m)), 0L), 255L, na.rm = TRUE))
  )
  if (!is.null(dim(m))) dim(out) <- dim(m)
  out
}

# The same kind of matrix in a wrong shape.
reshape_matrix <- function(m, p) {
  shape <- pick(c("0x0", "1xp", "px1", "smaller", "larger", "vector",
                  "transposed", "3d"))
  switch(shape,
    "0x0" = matrix(0, 0, 0),
    "1xp" = matrix(rnorm(p), 1, p),
    "px1" = matrix(rnorm(p), p, 1),
    smaller = m[seq_len(max(nrow(m) - 1, 0)), seq_len(max(ncol(m) - 1, 0)), drop = FALSE],
    larger = pad_matrix(m, nrow(m) + 1, ncol(m) + 2),
    vector = as.vector(m),
    transposed = t(m),
    "3d" = array(m, c(dim(m), 1))
  )
}

# m padded with zeros to at least rows x cols, as doubles.
pad_matrix <- function(m, rows, cols) {
  out <- matrix(0, max(rows, nrow(m)), max(cols, ncol(m)))
  out[seq_len(nrow(m)), seq_len(ncol(m))] <- suppressWarnings(as.double(m))
  out
}

# value with its dim attribute replaced by dims, although it holds fewer
# elements: R refuses to build such an object, but unserialize() of a damaged
# stream does not. The stream's dim attribute (length 2, then the two
# extents, as big-endian integers) is found by its bytes and overwritten.
with_forged_dims <- function(value, dims) {
  stream <- serialize(value, NULL, xdr = TRUE)
  as_bytes <- function(ints) writeBin(as.integer(ints), raw(), endian = "big")
  pattern <- as_bytes(c(2L, dim(value)))
  last <- length(stream) - length(pattern) + 1
  starts <- Filter(function(k) all(stream[k:(k + 11)] == pattern), seq_len(last))
  stream[starts[[length(starts)]] + 4:11] <- as_bytes(dims)
  unserialize(stream)
}

forged_matrix <- function(p) {
  small <- matrix(1, 3, 7)
  with_forged_dims(small, pick(list(c(1000L, 1000L), c(p + 5L, p + 5L),
                                    c(-3L, -7L), c(7L, 4L))))
}

matrix_names <- c("x", "coef_mat", "gram", "adj")
scalar_names <- c("alpha", "tol", "offset", "penalty", "use_gram")

mutation_kinds <- c("any_type", "any_type", "storage", "shape", "forged",
                    "ini_sel", "ini_sel", "ini_sel_length", "sizes", "short_outputs",
                    "scalar", "special_values", "wide")

# One change of the given kind to an argument; returns the changed argument
# list.
mutate <- function(args, kind) {
  p <- if (is.matrix(args$x)) ncol(args$x) else 3
  name <- pick(intersect(names(args), c(matrix_names, "ini_sel", "res_list", scalar_names)))
  switch(kind,
    any_type = args[name] <- list(draw_any_value(p)),
    storage = {
      name <- pick(c(matrix_names, "ini_sel"))
      args[[name]] <- restore_storage(args[[name]])
    },
    shape = {
      name <- pick(matrix_names)
      if (is.matrix(args[[name]])) args[[name]] <- reshape_matrix(args[[name]], p)
    },
    forged = args[[pick(matrix_names)]] <- forged_matrix(p),
    ini_sel = {
      k <- sample.int(max(length(args$ini_sel), 1), 1)
      args$ini_sel[k] <- pick(c(-1, -0.5, 0, 0.5, 0.99, 1.5, 2.9, k, k + 0.7, p + 1,
                                 p + 0.5, NaN, NA, Inf, -Inf, 2^31, 2^31 - 1,
                                 -2^31, 1e10, 1e308))
    },
    ini_sel_length = args$ini_sel <- pick(list(
      args$ini_sel[-length(args$ini_sel)], c(args$ini_sel, 1, 1), numeric(0),
      matrix(args$ini_sel, 1)
    )),
    sizes = {
      name <- pick(c("gram", "coef_mat"))
      m <- args[[name]]
      if (is.matrix(m)) {
        args[[name]] <- if (chance(0.5)) {
          m[seq_len(max(nrow(m) - sample.int(2, 1), 0)), , drop = FALSE]
        } else {
          pad_matrix(m, nrow(m) + 2, ncol(m) + sample(0:2, 1))
        }
      }
    },
    short_outputs = {
      if (chance(0.5)) {
        args$res_list <- args$res_list[seq_len(max(length(args$res_list) - sample.int(3, 1), 0))]
      } else {
        d <- c(max(p - sample(0:2, 1), 0), max(p - sample(0:2, 1), 0))
        args$adj <- draw_adj(d[1], d[2])
      }
    },
    scalar = {
      name <- pick(intersect(names(args), scalar_names))
      args[name] <- list(pick(list(numeric(0), c(1, 2), NA, NA_real_, "TRUE", NULL,
                                   1i, 1 + 1i, as.raw(1), 5L, list(1), -Inf)))
    },
    special_values = {
      name <- pick(c("x", "gram", "coef_mat"))
      m <- args[[name]]
      if (is.double(m) && length(m) > 0) {
        m[sample.int(length(m), 1)] <- pick(special_values)
        args[[name]] <- m
      }
    },
    wide = {
      # 65536 variables: x'x would exceed 32-bit index words.
      args$x <- matrix(0, pick(c(0, 1)), 65536)
      args$use_gram <- FALSE
      args$adj <- matrix(0, 1, 1)
      args$res_list <- sentinel_list(3)
    }
  )
  args
}

draw_case <- function(seed, k) {
  set.seed((seed * 100003 + k) %% 2147483647)
  routine <- pick(c("pvalue", "bic"))
  args <- draw_problem(routine)
  kinds <- vapply(seq_len(pick(c(0, 1, 1, 1, 2, 3))), function(m) pick(mutation_kinds), "")
  # R's own code trusts dimensions, so a forged matrix is made last and never
  # handled by R again. The wide x comes just before: reshaped to 65535
  # columns it would ask for a 32 GiB Gram matrix, which a larger machine
  # would grant. A change that does not apply to what an earlier one left is
  # skipped.
  late <- c("wide", "forged")
  kinds <- c(kinds[!kinds %in% late], kinds[kinds == "wide"], kinds[kinds == "forged"])
  for (kind in kinds) {
    args <- tryCatch(suppressWarnings(mutate(args, kind)), error = function(e) args)
  }
  mode <- pick(c(rep("normal", 8), "exit_on_warning", "warn2"))
  list(routine = routine, args = args, mode = mode, id = sprintf("seed %d case %d", seed, k))
}

# ---- Calling -----------------------------------------------------------------

deep_copy <- function(value) unserialize(serialize(value, NULL))

# Runs one call in the case's mode. The outputs are the very objects in
# args, so their changes are seen afterwards. Returns the outcome: value,
# error (condition or NULL), jumped (warning that ended the call or NULL) and
# the warnings suppressed.
invoke <- function(routine, args, mode = "normal") {
  warnings <- character()
  # call_routine() passes these very objects, so the outputs are written in
  # place and seen in `args` afterwards.
  run <- function() call_routine(routine, args)
  outcome <- list(value = NULL, error = NULL, jumped = NULL)
  if (mode == "warn2") {
    old <- options(warn = 2)
    on.exit(options(old), add = TRUE)
  }
  result <- tryCatch(
    withCallingHandlers(
      list(value = run()),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        if (mode == "normal") invokeRestart("muffleWarning")
      }
    ),
    warning = function(w) list(jumped = w),
    error = function(e) list(error = e)
  )
  outcome[names(result)] <- result
  outcome$warnings <- warnings
  outcome
}

# ---- Checking ----------------------------------------------------------------

known_errors <- list(
  list(class = "Rcpp::not_compatible",
       pattern = "^Not compatible with requested type: \\[type=[A-Za-z.]+; target=(double|logical|list)\\]\\.$"),
  list(class = "Rcpp::not_compatible",
       pattern = "^Expecting a single value: \\[extent=[0-9]+\\]\\.$"),
  list(class = "Rcpp::not_compatible",
       pattern = "^dims \\[product -?[0-9]+\\] do not match the length of object \\[[0-9]+\\]$"),
  list(class = "Rcpp::not_a_matrix", pattern = "^Not a matrix\\.$"),
  list(class = "Rcpp::exception", pattern = "^Invalid initial predictor in ini_sel\\.$",
       loop = TRUE),
  list(class = "std::out_of_range",
       pattern = "^Mat::(operator\\(\\)|col\\(\\)): index out of bounds$", loop = TRUE),
  list(class = "std::logic_error",
       pattern = "^Mat::init\\(\\): requested size is too large; suggest to enable ARMA_64BIT_WORD$")
)

out_of_bounds_pattern <- "^subscript out of bounds \\(index [0-9]+ >= vector size [0-9]+\\)$"
coercion_pattern <- "^imaginary parts discarded in coercion$"

# How a call ended: "ok", a known error (its entry), or a failure message.
classify <- function(outcome) {
  if (!is.null(outcome$jumped)) {
    msg <- conditionMessage(outcome$jumped)
    if (grepl(out_of_bounds_pattern, msg)) return(list(kind = "warning exit", loop = TRUE))
    if (grepl(coercion_pattern, msg)) return(list(kind = "warning exit", loop = FALSE))
    return(list(failure = paste("unexpected warning:", msg)))
  }
  if (is.null(outcome$error)) {
    if (!is.null(outcome$value)) return(list(failure = "returned something other than NULL"))
    return(list(kind = "ok", loop = TRUE))
  }
  e <- outcome$error
  msg <- conditionMessage(e)
  if (identical(class(e), c("simpleError", "error", "condition")) &&
      grepl("^\\(converted from warning\\) ", msg)) {
    inner <- sub("^\\(converted from warning\\) ", "", msg)
    if (grepl(out_of_bounds_pattern, inner)) return(list(kind = "warning as error", loop = TRUE))
    if (grepl(coercion_pattern, inner)) return(list(kind = "warning as error", loop = FALSE))
  }
  for (known in known_errors) {
    if (grepl(known$pattern, msg)) {
      expected <- c(known$class, "C++Error", "error", "condition")
      if (!identical(class(e), expected)) {
        return(list(failure = sprintf("class %s for message '%s'",
                                      paste(class(e), collapse = "/"), msg)))
      }
      return(list(kind = known$class, loop = isTRUE(known$loop)))
    }
  }
  list(failure = sprintf("unknown error %s: %s", class(e)[1], msg))
}

storage_types <- c("logical", "integer", "double", "complex", "raw")

# Sizes of a call whose x conversion accepts, or NULL.
problem_size <- function(args) {
  x <- args$x
  if (!is.matrix(x) || !typeof(x) %in% storage_types ||
      any(dim(x) < 0) || prod(dim(x)) != length(x)) {
    return(NULL)
  }
  list(n = nrow(x), p = ncol(x))
}

is_written <- function(before, after) !identical(before, after)

# Whether two values hold the same data. Environments and closures are never
# written (the routines reject them) and their copies serialize differently.
same_state <- function(a, b) {
  if (is.environment(a) || is.function(a)) return(TRUE)
  identical(serialize(a, NULL), serialize(b, NULL))
}

# Failures of the node results and marks a call left in its caller's objects.
# A warning turned into an error (or a handler's exit) may end the last node
# written between its marks: its marks are then a prefix of its selections,
# up to the first mark outside adj.
check_outputs <- function(args, before, size, routine, ended_by_warning) {
  problems <- character()
  adj_is_caller <- is.double(before$adj) && is.matrix(before$adj) &&
    all(dim(before$adj) >= 0) && prod(dim(before$adj)) == length(before$adj)
  list_is_caller <- typeof(before$res_list) == "list"
  if (!adj_is_caller || !list_is_caller || is.null(size)) {
    if (!same_state(args$adj, before$adj) || !same_state(args$res_list, before$res_list)) {
      problems <- c(problems, "outputs changed although the call could not write them")
    }
    return(list(problems = problems, written = 0L))
  }
  res <- args$res_list
  if (length(res) != length(before$res_list)) {
    return(list(problems = "res_list changed length", written = 0L))
  }
  written <- vapply(seq_along(res), function(i) is_written(before$res_list[[i]], res[[i]]),
                    logical(1))
  k <- if (any(written)) max(which(written)) else 0L
  if (!all(written[seq_len(k)])) problems <- c(problems, "written nodes are not a prefix")
  if (k > size$p) problems <- c(problems, "res_list written beyond node p")
  expected_adj <- before$adj
  for (i in seq_len(k)) {
    v <- res[[i]]
    nm <- names(v)
    if (!is.double(v) || length(v) < 1 || is.null(nm) || nm[1] != "0") {
      problems <- c(problems, sprintf("node %d: malformed result", i))
      next
    }
    cols <- suppressWarnings(as.integer(nm[-1]))
    if (anyNA(cols) || any(cols < 1 | cols > size$p) || anyDuplicated(cols) || any(cols == i) ||
        !identical(as.character(cols), nm[-1])) {
      problems <- c(problems, sprintf("node %d: bad names %s", i, paste(nm, collapse = ",")))
      next
    }
    outside <- i > nrow(expected_adj) | cols > ncol(expected_adj)
    inside <- if (ended_by_warning && i == k) {
      cols[seq_len(match(TRUE, outside, nomatch = length(cols) + 1) - 1)]
    } else {
      cols[!outside]
    }
    if (i <= nrow(expected_adj)) expected_adj[i, inside] <- 1
  }
  # Rows of nodes beyond res_list are marked without a record: 1.0 only.
  changed <- which(!mapply(identical, as.list(args$adj), as.list(expected_adj)))
  beyond <- changed[((changed - 1) %% nrow(expected_adj)) + 1 > length(res)]
  if (length(beyond) && !all(args$adj[beyond] == 1)) {
    problems <- c(problems, "adj written with a value other than 1")
  }
  if (length(setdiff(changed, beyond))) {
    problems <- c(problems, "adj differs from the marks of the reported nodes")
  }
  list(problems = problems, written = k)
}

# The pair scores of written nodes against an R computation, on plain data.
check_scores <- function(args, size, routine, written) {
  x <- args$x
  scalars <- if (routine == "pvalue") "alpha" else c("tol", "offset", "penalty")
  plain_scalars <- all(vapply(args[scalars], function(v) is.double(v) && length(v) == 1,
                              logical(1)))
  if (written == 0 || !is.double(x) || !all(is.finite(x)) || any(abs(x) > 1e100) ||
      !plain_scalars) {
    return(character())
  }
  args[scalars] <- lapply(args[scalars], as.vector)
  ini <- args$ini_sel
  coef_ok <- is.double(args$coef_mat) && is.matrix(args$coef_mat)
  n <- size$n
  problems <- character()
  for (i in seq_len(min(written, length(args$res_list)))) {
    v <- args$res_list[[i]]
    if (routine == "pvalue") {
      expected <- 0
    } else {
      expected <- n * log((n - 1) / n) + 2 * args$penalty + args$offset
    }
    if (!same_number(v[[1]], expected)) {
      problems <- c(problems, sprintf("node %d: empty model %.17g, expected %.17g",
                                      i, v[[1]], expected))
    }
    if (length(v) >= 2 && coef_ok && is.double(ini)) {
      j <- trunc(ini[[i]])
      cc <- args$coef_mat[j, i]
      rss1 <- sum((x[, i] - cc * x[, j])^2)
      pair <- if (routine == "pvalue") {
        pf(((n - 1) - rss1) / rss1 * (n - 2), 1, n - 2, lower.tail = FALSE, log.p = TRUE)
      } else {
        n * log(rss1 / n) + 3 * args$penalty + args$offset
      }
      # Near p = 1 the log p-value moves with the square root of F, so a
      # last-bit difference in RSS1 shows up around 1e-7.
      slack <- if (routine == "pvalue") 1e-6 else 0
      if (!same_number(v[[2]], pair, slack)) {
        problems <- c(problems, sprintf("node %d: pair score %.17g, expected %.17g",
                                        i, v[[2]], pair))
      }
    }
  }
  problems
}

same_number <- function(a, b, slack = 0) {
  if (is.na(a) || is.na(b)) return(is.na(a) && is.na(b))
  if (!is.finite(a) || !is.finite(b)) return(identical(a, b))
  abs(a - b) <= 1e-8 * max(1, abs(b)) + slack
}

# The call's arguments with every node from k on given a valid partner and the
# slope and Gram matrices padded to p x p, on fresh outputs.
repaired_args <- function(args, size, k) {
  p <- size$p
  fixed <- args
  for (name in c("coef_mat", "gram")) fixed[[name]] <- pad_matrix(args[[name]], p, p)
  ini <- suppressWarnings(as.double(args$ini_sel))
  ini <- c(ini[seq_len(min(k, length(ini)))], rep(NA, max(p - min(k, length(ini)), 0)))
  for (i in seq_len(p)[seq_len(p) > k]) ini[i] <- valid_partner(i - 1, p)
  fixed$ini_sel <- ini
  fixed$adj <- matrix(0, p, p)
  fixed$res_list <- sentinel_list(p)
  fixed
}

repairable <- function(args) {
  all(vapply(args[c("coef_mat", "gram")], function(m) {
    is.matrix(m) && typeof(m) %in% storage_types && all(dim(m) >= 0) &&
      length(m) == prod(dim(m))
  }, logical(1))) && typeof(args$ini_sel) %in% storage_types
}

# Checks one case; returns a list of failure messages, the outcome kind and
# the number of calls made.
check_case <- function(case) {
  before <- lapply(case$args, deep_copy)
  inputs_before <- lapply(case$args[setdiff(names(case$args), c("adj", "res_list"))],
                          serialize, connection = NULL)
  outcome <- invoke(case$routine, case$args, case$mode)
  calls <- 1L
  class_of <- classify(outcome)
  failures <- if (!is.null(class_of$failure)) class_of$failure else character()
  for (w in outcome$warnings) {
    if (!grepl(out_of_bounds_pattern, w) && !grepl(coercion_pattern, w)) {
      failures <- c(failures, paste("unexpected warning:", w))
    }
  }
  inputs_after <- lapply(case$args[names(inputs_before)], serialize, connection = NULL)
  if (!identical(inputs_before, inputs_after)) {
    failures <- c(failures, "an input argument was changed")
  }

  size <- problem_size(case$args)
  ended_by_warning <- isTRUE(class_of$kind %in% c("warning exit", "warning as error"))
  outputs <- check_outputs(case$args, before, size, case$routine, ended_by_warning)
  failures <- c(failures, outputs$problems)
  if (!is.null(class_of$kind) && !class_of$loop && outputs$written > 0) {
    failures <- c(failures, "outputs written although the call failed before the node loop")
  }
  if (is.null(class_of$failure) && !is.null(size)) {
    failures <- c(failures, suppressWarnings(
      check_scores(case$args, size, case$routine, outputs$written)))
  }
  if (identical(class_of$kind, "ok") && !is.null(size) && is.list(before$res_list) &&
      length(before$res_list) >= size$p && outputs$written != size$p) {
    failures <- c(failures, sprintf("success with %d of %d nodes written", outputs$written, size$p))
  }

  # The same call again on fresh copies of the outputs.
  again <- lapply(before, deep_copy)
  outcome2 <- invoke(case$routine, again, case$mode)
  calls <- calls + 1L
  same_end <- identical(conditionMessage_or_null(outcome), conditionMessage_or_null(outcome2))
  if (!same_end || !same_state(again$adj, case$args$adj) ||
      !same_state(again$res_list, case$args$res_list)) {
    failures <- c(failures, "the same call on fresh outputs ended differently")
  }

  # A failure inside the node loop keeps the results of the nodes before it.
  failed_in_loop <- isTRUE(class_of$loop) && !identical(class_of$kind, "ok")
  if (failed_in_loop && !is.null(size) && size$p >= 2 && size$p <= 100 && repairable(case$args) &&
      is.list(before$res_list)) {
    k <- outputs$written
    fixed <- repaired_args(lapply(before, deep_copy), size, k)
    outcome3 <- invoke(case$routine, fixed, "normal")
    calls <- calls + 1L
    reached <- sum(vapply(seq_len(size$p), function(i) {
      !identical(fixed$res_list[[i]], sprintf("untouched %d", i))
    }, logical(1)))
    if (reached < k) {
      failures <- c(failures, sprintf(
        "repaired call stopped after %d nodes, the failed one after %d", reached, k))
    } else if (!identical(unname(fixed$res_list[seq_len(k)]),
                          unname(as.list(case$args$res_list)[seq_len(k)]))) {
      failures <- c(failures, "nodes before the failure differ from a repaired call")
    }
  }
  list(failures = failures, kind = if (is.null(class_of$kind)) "failure" else class_of$kind,
       warnings = outcome$warnings, calls = calls)
}

conditionMessage_or_null <- function(outcome) {
  if (!is.null(outcome$error)) return(conditionMessage(outcome$error))
  if (!is.null(outcome$jumped)) return(conditionMessage(outcome$jumped))
  NULL
}

# ---- Main --------------------------------------------------------------------

describe_case <- function(case) {
  cat(case$id, ": ", case$routine, " routine, mode ", case$mode, "\n", sep = "")
  utils::str(case$args, give.attr = TRUE, vec.len = 6)
}

main <- function() {
  opts <- parse_fuzz_args(commandArgs(TRUE), 5000L)
  if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
  suppressPackageStartupMessages(library(kavri))
  totals <- list(passed = 0L, failed = 0L, calls = 0L, kinds = integer(), warnings = integer())
  for (seed_text in opts$seeds) {
    seed <- resolve_seed(seed_text)
    cases <- if (is.na(opts$case)) seq_len(opts$calls) else opts$case
    cat(sprintf("fuzzing with seed %d%s: %d cases\n", seed,
                if (seed_text == "random") " (random)" else "", length(cases)))
    for (k in cases) {
      case <- draw_case(seed, k)
      if (!is.na(opts$case)) describe_case(case)
      result <- check_case(case)
      totals$calls <- totals$calls + result$calls
      totals$kinds[result$kind] <- sum(totals$kinds[result$kind], 1L, na.rm = TRUE)
      for (w in result$warnings) {
        key <- if (grepl(out_of_bounds_pattern, w)) "subscript out of bounds" else w
        totals$warnings[key] <- sum(totals$warnings[key], 1L, na.rm = TRUE)
      }
      if (length(result$failures)) {
        totals$failed <- totals$failed + 1L
        cat(sprintf("FAILED %s (%s, %s): %s\n", case$id, case$routine, case$mode,
                    paste(unique(result$failures), collapse = "; ")))
      } else {
        totals$passed <- totals$passed + 1L
      }
    }
  }
  cat(sprintf("calls made: %d\n", totals$calls))
  cat("outcomes of the checked calls:\n")
  kinds <- sort(totals$kinds, decreasing = TRUE)
  for (kind in names(kinds)) cat(sprintf("  %-24s %6d\n", kind, kinds[[kind]]))
  cat("warnings suppressed:\n")
  for (w in names(totals$warnings)) cat(sprintf("  %-40s %6d\n", w, totals$warnings[[w]]))
  cat(sprintf("%d passed, %d failed\n", totals$passed, totals$failed))
  quit(status = if (totals$failed > 0) 1 else 0)
}

main()

# Fuzzes the engine's other entry points with random settings structures,
# shapes and bad slots:
#  - `_kavri_stability_cpp` (subsamples of standardised data, complementary
#    pairs, the difference of Gram matrices): a subsample fitted directly
#    gives the final selections of `_kavri_engine_cpp` on those rows;
#  - `_kavri_sparse_gram_cpp` (the slots of a dgCMatrix): its products are
#    crossprod() of the centred dense matrix, its squares the raw column
#    sums of squares;
#  - `_kavri_store_columns_cpp` (a share of Gram columns written to a file):
#    the file holds the native product's columns, bit for bit.
# Every call must return a well formed result or fail with a classed error
# (the entries' own refusals, never an error of R's or of a conversion),
# never crash, and leave its inputs untouched.
#
# Usage: Rscript tools/fuzz-entries.R [--lib DIR] [--calls N] [--seed S]... [--case K]
# (as tools/fuzz-engine.R). Ends with "N passed, M failed" (cases); exits
# non-zero on any failure; a failing case is printed as "seed S case K".

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg)), "fuzz-common.R"),
         chdir = TRUE)
})

# The classes an entry's refusal may have: a malformed settings list, data
# of the wrong type or shape, sizes beyond the engine's index words; the
# sparse entry's scalar arguments (n, threads, progress) go through Rcpp's
# conversion, whose refusal is classed too.
refusal_classes <- c("kavri_settings_error", "std::invalid_argument",
                     "std::length_error", "Rcpp::not_compatible")

# A value of any R type, or a number out of range.
any_value <- function() {
  pick(list(NULL, NA, NA_integer_, NA_real_, NaN, -1L, 0L, 2^31, 1e10, Inf,
            c(1L, 2L), integer(0), "yes", c("a", "b"), TRUE, 1i, list(1),
            matrix(1L, 2, 2), factor("a"), 1.5, strrep("r", 40)))
}

# `settings` with one to three fields dropped or replaced by any value
# (counts and sizes at most 64, so that no case asks for gigabytes).
mutated <- function(settings) {
  for (k in seq_len(pick(1:3))) {
    name <- pick(names(settings))
    value <- any_value()
    if (is.numeric(value) && length(value) == 1 && !is.na(value) && abs(value) > 64 &&
        name %in% c("threads", "batch_columns", "cache_columns", "block_nodes")) {
      value <- 64L
    }
    settings <- if (chance(0.3)) {
      settings[names(settings) != name]
    } else {
      `[<-`(settings, name, list(value))
    }
  }
  settings
}

# ---- Stability selection's entry --------------------------------------------------

stability_settings <- function(size, p, pairs, difference) {
  list(input = "data", observations = as.integer(size),
       criterion = pick(c("bic", "pvalue")), penalty = pick(c(0.5, 3)), tol = 0,
       log_threshold = log(pick(c(0.05, 0.5))), backward = chance(0.3),
       max_selections = pick(list(0L, NA, 2L)),
       candidates = NULL, threads = pick(1:3), kernel = pick(c("native", "blas")),
       progress = FALSE, mode = "full", cache_columns = 0L, block_nodes = 0L,
       first_node = 1L, last_node = as.integer(p), rows = NULL, counts = NULL,
       store = NULL, sparse = NULL, complementary = pairs, difference = difference)
}

draw_stability_case <- function() {
  n <- pick(c(6, 10, 21))
  p <- pick(c(2, 3, 6))
  z <- standardise(matrix(rnorm(n * p), n, p) %*% diag(p) +
                     if (chance(0.5)) rnorm(n) else 0)
  pairs <- chance(0.5)
  size <- floor(n / 2)
  count <- pick(c(2L, 4L))
  rows <- vapply(seq_len(count / 2), function(b) {
    order <- sample.int(n)
    c(order[seq_len(size)], order[size + seq_len(size)])
  }, integer(2 * size))
  rows <- matrix(rows, size, count)
  settings <- stability_settings(size, p, pairs, pairs && chance(0.5))
  if (chance(0.3)) {
    settings[c("mode", "kernel")] <- list("candidates", "native")
    settings$candidates <- which(seq_len(p) %in% sample.int(p, sample.int(p, 1)))
  }
  case <- list(kind = "stability", z = z, rows = rows, settings = settings)
  if (chance(0.4)) {
    case$kind <- "stability_bad"
    switch(pick(c("settings", "settings", "rows", "z")),
      settings = case$settings <- mutated(settings),
      rows = case$rows <- pick(list(rows + 0, rows[, 1], `[<-`(rows, 1, 1, n + 1L),
                                    `[<-`(rows, 1, 1, NA_integer_), rows[, 1, drop = FALSE],
                                    rows[1, , drop = FALSE])),
      z = case$z <- pick(list(round(z), as.data.frame(z), z[, 1], `storage.mode<-`(round(z), "integer")))
    )
  }
  case
}

# The final selections of one subsample fitted as the engine fits its rows.
engine_fit <- function(z, rows, settings) {
  single <- modifyList(settings, list(rows = rows), keep.null = TRUE)
  single$complementary <- FALSE
  single$difference <- FALSE
  r <- .Call(kavri:::`_kavri_engine_cpp`, z, single)
  if (!is.null(r$faults)) return(NULL)
  list(count = lengths(r$final), selected = unlist(r$final, use.names = FALSE))
}

check_stability <- function(case, r) {
  p <- ncol(case$z)
  if (!is.list(r) || !identical(names(r), c("fits", "faults", "subsample", "direct_pairs"))) {
    return("the result's names are wrong")
  }
  if (!is.null(r$faults)) return(character())
  if (length(r$fits) != ncol(case$rows)) return("wrong number of fits")
  problems <- character()
  for (b in seq_along(r$fits)) {
    fit <- r$fits[[b]]
    if (!is.integer(fit$count) || length(fit$count) != p ||
        sum(fit$count) != length(fit$selected) || any(fit$selected < 1 | fit$selected > p)) {
      problems <- c(problems, sprintf("subsample %d: malformed fit", b))
    }
  }
  # The first of each subsample (or pair) is always fitted directly.
  if (case$kind == "stability" && !length(problems)) {
    for (b in if (case$settings$difference) seq(1, ncol(case$rows), 2) else seq_len(ncol(case$rows))) {
      single <- engine_fit(case$z, case$rows[, b], case$settings)
      if (!is.null(single) &&
          !identical(r$fits[[b]][c("count", "selected")], single)) {
        problems <- c(problems, sprintf("subsample %d differs from the engine on its rows", b))
      }
    }
  }
  problems
}

# ---- The sparse cross-products --------------------------------------------------

draw_sparse_case <- function() {
  n <- pick(c(0, 1, 3, 8, 30))
  p <- pick(c(0, 1, 2, 5, 70))
  dense <- matrix(rnorm(n * p) * (runif(n * p) < pick(c(0.05, 0.3, 0.9))), n, p)
  x <- methods::as(Matrix::Matrix(dense, sparse = TRUE), "CsparseMatrix")
  case <- list(kind = "sparse", i = x@i, p = x@p, x = x@x, n = as.integer(n),
               threads = pick(1:3), progress = FALSE, dense = dense)
  if (chance(0.4)) {
    case$kind <- "sparse_bad"
    slot <- pick(c("i", "p", "x", "n", "threads", "progress"))
    case[[slot]] <- switch(slot,
      i = pick(list(as.double(case$i), rev(case$i), case$i + n, -case$i - 1L, any_value())),
      p = pick(list(rev(case$p), case$p + 1L, case$p[-1], integer(0), any_value())),
      x = pick(list(case$x[-1], as.integer(case$x), c(case$x, 1), any_value())),
      n = pick(list(-1L, 0L, NA_integer_, n - 1L, any_value())),
      threads = pick(list(0L, -5L, NA_integer_, 64L, "a")),
      progress = any_value()
    )
    if (is.numeric(case$threads) && length(case$threads) == 1 && !is.na(case$threads) &&
        case$threads > 64) {
      case$threads <- 64L
    }
  }
  case
}

check_sparse <- function(case, r) {
  p <- length(case$p) - 1
  if (!is.list(r) || !identical(names(r), c("products", "squares")) ||
      !identical(dim(r$products), rep(as.integer(p), 2)) || length(r$squares) != p) {
    return("malformed products")
  }
  # With no rows the means are 0 / 0 (R never asks for them: kavri() needs
  # 3 rows).
  if (case$kind != "sparse" || p == 0 || case$n == 0) return(character())
  centred <- sweep(case$dense, 2, colMeans(case$dense))
  reference <- crossprod(centred)
  scale <- max(1, abs(reference))
  problems <- character()
  if (!isTRUE(all.equal(r$products, reference, tolerance = 1e-10, scale = scale)) ||
      !isSymmetric(r$products, tol = 0)) {
    problems <- c(problems, "the products differ from crossprod() of the centred matrix")
  }
  if (!isTRUE(all.equal(r$squares, colSums(case$dense^2), tolerance = 1e-12))) {
    problems <- c(problems, "the squares differ from the column sums of squares")
  }
  problems
}

# ---- The column store's first pass ---------------------------------------------

draw_store_case <- function() {
  n <- pick(c(3, 7, 20))
  p <- pick(c(1, 4, 9))
  z <- standardise(matrix(rnorm(n * p), n, p))
  first <- sample.int(p, 1)
  settings <- list(path = tempfile("kavri-fuzz-"), run = "fuzz", first = as.integer(first),
                   last = as.integer(first + sample.int(p - first + 1, 1) - 1),
                   threads = pick(1:3), batch_columns = pick(c(1L, 2L, 300L)))
  case <- list(kind = "store", z = z, settings = settings)
  if (chance(0.4)) {
    case$kind <- "store_bad"
    if (chance(0.8)) {
      case$settings <- mutated(settings)
      # A path other than the temporary one would write elsewhere.
      if (!identical(case$settings$path, settings$path)) case$settings$path <- NULL
    } else {
      case$z <- pick(list(round(z * 3), as.data.frame(z), as.vector(z)))
      if (is.double(case$z) && is.matrix(case$z)) storage.mode(case$z) <- "integer"
    }
  }
  case
}

check_store <- function(case, r) {
  s <- case$settings
  on.exit(unlink(s$path))
  if (!is.list(r) || !identical(names(r), c("columns_computed", "stored"))) {
    return("malformed result")
  }
  if (!isTRUE(r$stored)) return("the share was not stored")
  p <- ncol(case$z)
  columns <- s$last - s$first + 1
  bytes <- file.size(s$path)
  if (!identical(bytes, 64 + 8 * p * columns)) return("the file has the wrong size")
  con <- file(s$path, "rb")
  on.exit(close(con), add = TRUE)
  readBin(con, "raw", 64)
  stored <- matrix(readBin(con, "double", p * columns), p, columns)
  reference <- kavri:::gram_matrix(case$z, "native")[, s$first:s$last, drop = FALSE]
  if (!identical(stored, reference)) "the stored columns differ from the native product's"
}

# ---- Calling and checking -----------------------------------------------------

draw_case <- function(seed, k) {
  set.seed((seed * 100003 + k) %% 2147483647)
  case <- pick(list(draw_stability_case, draw_sparse_case, draw_store_case))()
  case$id <- sprintf("seed %d case %d", seed, k)
  case
}

call_of <- function(case) {
  switch(sub("_bad$", "", case$kind),
    stability = function() .Call(kavri:::`_kavri_stability_cpp`, case$z, case$rows, case$settings),
    sparse = function() .Call(kavri:::`_kavri_sparse_gram_cpp`, case$i, case$p, case$x,
                              case$n, case$threads, case$progress),
    store = function() .Call(kavri:::`_kavri_store_columns_cpp`, case$z, case$settings)
  )
}

# R's own warnings when Rcpp converts a scalar argument of another type.
coercion_warnings <- paste0("^(imaginary parts discarded in coercion|",
                            "NAs introduced by coercion( to integer range)?)$")

run_case <- function(case) {
  before <- serialize(case, NULL)
  warned <- character()
  value <- tryCatch(withCallingHandlers(call_of(case)(), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  unexpected <- warned[!grepl(coercion_warnings, warned)]
  problems <- if (length(unexpected)) paste("warning:", unexpected) else character()
  if (!identical(serialize(case, NULL), before)) problems <- c(problems, "an input was changed")
  if (inherits(value, "error")) {
    if (!grepl("_bad$", case$kind)) {
      problems <- c(problems, paste("error:", conditionMessage(value)))
    }
    if (!inherits(value, refusal_classes)) {
      problems <- c(problems, paste("unclassed error:", class(value)[[1]],
                                    conditionMessage(value)))
    }
    if (!is.null(case$settings$path)) unlink(case$settings$path)
    return(list(problems = problems, kind = paste(case$kind, "error", class(value)[[1]])))
  }
  check <- switch(sub("_bad$", "", case$kind),
                  stability = check_stability, sparse = check_sparse, store = check_store)
  list(problems = c(problems, check(case, value)), kind = paste(case$kind, "ok"))
}

run_fuzz_cases("the other entries", 1000L, draw_case, run_case)


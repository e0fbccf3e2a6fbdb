# Size limits, exhausted memory and malformed objects: each must end in an R
# error that leaves the session running and the caller's outputs as they were.

# Calls a routine (call_routine() of helper-shared.R) on the given arguments
# with usual thresholds.
call_usual <- function(routine, x, coef_mat, gram, ini_sel, adj, res_list,
                       use_gram = FALSE) {
  call_routine(routine, list(x = x, coef_mat = coef_mat, gram = gram,
                             ini_sel = ini_sel, adj = adj, res_list = res_list,
                             alpha = log(0.05), tol = 0, offset = 0,
                             penalty = log(nrow(x)), use_gram = use_gram))
}

# `value` with its dim attribute replaced by `dims`, however many elements it
# holds: R refuses to build such an object, but unserialize() of a damaged
# stream does not. The stream's dim attribute (length 2, then the two extents)
# is found by its bytes and overwritten.
with_forged_dims <- function(value, dims) {
  stream <- serialize(value, NULL, xdr = TRUE)
  as_bytes <- function(ints) writeBin(as.integer(ints), raw(), endian = "big")
  pattern <- as_bytes(c(2L, dim(value)))
  starts <- which(vapply(seq_len(length(stream) - length(pattern) + 1),
                         function(k) all(stream[k:(k + 11)] == pattern),
                         logical(1)))
  stopifnot(length(starts) == 1)
  stream[starts + 4:11] <- as_bytes(dims)
  unserialize(stream)
}

# The lines a child R prints when it runs `lines` (R code) under a 2 GB
# address-space limit, with kavri loaded; skips where the limit cannot hold.
output_under_address_limit <- function(lines) {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRI_SANITIZED")), "address space limit conflicts with ASan")
  skip_if(nzchar(Sys.getenv("KAVRI_VALGRIND")), "address space limit conflicts with valgrind")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(kavri))", lines), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf("ulimit -v 2000000 && %s --vanilla %s 2>&1",
                     shQuote(rscript), shQuote(script))
  # One BLAS thread and few malloc arenas keep the child's own address space
  # small whatever the machine.
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  env <- c(paste0("R_LIBS=", shQuote(libs)), "OPENBLAS_NUM_THREADS=1",
           "OMP_NUM_THREADS=1", "MALLOC_ARENA_MAX=2")
  system2("sh", c("-c", shQuote(command)), stdout = TRUE, env = env)
}

test_that("p of 65536 with a computed Gram matrix ends in Armadillo's size error", {
  # x'x would hold 2^32 elements, one more than 32-bit index words count.
  for (routine in c("pvalue", "bic")) for (n in 0:1) {
    res_list <- vector("list", 65536)
    expect_error(
      call_usual(routine, matrix(0, n, 65536), matrix(0, 0, 0),
                   matrix(0, 0, 0), numeric(0), matrix(0, 1, 1), res_list),
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
      fixed = TRUE, class = "std::logic_error", info = paste(routine, n)
    )
    expect_true(all(vapply(res_list, is.null, logical(1))))
  }
})

test_that("an input matrix of more than 2^32 - 1 elements fails before its data is read", {
  # A compact sequence holds no data until asked for it: reading this one
  # would allocate 32 GiB, so the size must be refused from the dimensions.
  huge <- seq_len(65536 * 65537)
  dim(huge) <- c(65536L, 65537L)
  small <- matrix(0, 2, 2)
  cases <- list(x = list(huge, small, small), coef_mat = list(small, huge, small),
                gram = list(small, small, huge))
  for (name in names(cases)) for (routine in c("pvalue", "bic")) {
    m <- cases[[name]]
    expect_error(
      call_usual(routine, m[[1]], m[[2]], m[[3]], c(2, 1), matrix(0, 2, 2),
                   vector("list", 2)),
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
      fixed = TRUE, class = "std::logic_error", info = paste(name, routine)
    )
  }
})

test_that("a matrix whose dims promise more than it holds is refused before any read or write", {
  fixture <- prepare(make_data(7, 3, seed = 61))
  forged <- with_forged_dims(matrix(0, 3, 7), c(1000L, 1000L))
  for (position in c("x", "coef_mat", "gram", "adj")) {
    for (routine in c("pvalue", "bic")) {
      args <- c(fixture[c("x", "coef_mat", "gram", "ini_sel")],
                list(adj = matrix(0, 3, 3), res_list = vector("list", 3)))
      args[[position]] <- forged
      expect_error(
        do.call(call_usual, c(list(routine), args)),
        "dims [product 1000000] do not match the length of object [21]",
        fixed = TRUE, class = "Rcpp::not_compatible",
        info = paste(position, routine)
      )
      expect_true(all(vapply(args$res_list, is.null, logical(1))))
      if (position != "adj") expect_true(all(args$adj == 0))
    }
  }
})

test_that("an R error while an argument is coerced releases what was converted before it", {
  # x of integer storage is copied to doubles (8 MB) before the complex
  # argument's coercion warns; a handler turns that warning into a jump out
  # of the call. The copy must be released every time, not kept protected.
  fixture <- prepare(make_data(20, 3, seed = 62))
  big_x <- matrix(1L, 1e6 / 3, 3)
  cases <- list(
    list(routine = "pvalue", arg = "coef_mat", value = matrix(1i, 3, 3)),
    list(routine = "pvalue", arg = "alpha", value = 1i),
    list(routine = "bic", arg = "penalty", value = 1i)
  )
  jump_out <- function(expr) {
    tryCatch(expr, warning = function(w) conditionMessage(w))
  }
  for (case in cases) {
    args <- list(x = big_x, coef_mat = fixture$coef_mat, gram = fixture$gram,
                 ini_sel = fixture$ini_sel, adj = matrix(0, 3, 3),
                 res_list = vector("list", 3), alpha = log(0.05), tol = 0,
                 offset = 0, penalty = 1, use_gram = TRUE)
    args[[case$arg]] <- case$value
    before <- gc()["Vcells", "used"]
    for (k in 1:10) {
      expect_equal(jump_out(call_routine(case$routine, args)),
                   "imaginary parts discarded in coercion", info = case$arg)
    }
    grown_mb <- (gc()["Vcells", "used"] - before) * 8 / 2^20
    expect_lt(grown_mb, 20, label = paste("Vcells growth (MB) for", case$arg))
  }
})

test_that("memory that runs out ends in an R error and the session goes on", {
  # A child R tries three allocations that cannot fit, reports each error's
  # class and message, then makes a valid call. Nothing of the node loop
  # runs in these cases, so res_list stays untouched.
  output <- output_under_address_limit(c(
    "pv <- kavri:::`_kavri_forward_loop_pvalue_cpp`",
    "attempt <- function(x) {",
    "  res <- vector('list', 3)",
    "  out <- tryCatch(.Call(pv, x, matrix(0, 0, 0), matrix(0, 0, 0),",
    "                        c(2, 1, 1), matrix(0, 3, 3), res, -3, FALSE),",
    "                  error = function(e) e)",
    "  cat(class(out)[1], conditionMessage(out), all(vapply(res, is.null, NA)),",
    "      sep = '|'); cat('\\n')",
    "}",
    "attempt(matrix(0, 0, 30000))",          # x'x: 7.2 GB in Armadillo
    "attempt(matrix(raw(1), 1e8, 3))",       # raw to double: 2.4 GB in R
    "huge <- seq_len(65535 * 65537); dim(huge) <- c(65535L, 65537L)",
    "attempt(huge)",                         # 2^32 - 1 doubles: 32 GiB in R
    "x <- matrix(c(-1, 0, 1, 1, 0, -1, -1, 1, 0), 3)",
    "res <- vector('list', 3)",
    "out <- .Call(pv, x, cor(x), crossprod(x), c(2, 3, 1), matrix(0, 3, 3), res, -3, FALSE)",
    "cat('valid call', is.null(out), !is.null(res[[3]]), '\\n')"
  ))
  expect_equal(output, c(
    "std::bad_alloc|std::bad_alloc|TRUE",
    "simpleError|cannot allocate vector of size 2.2 Gb|TRUE",
    "simpleError|cannot allocate vector of size 32.0 Gb|TRUE",
    "valid call TRUE TRUE "
  ))
})

test_that("data of 2^32 values or more end in a memory error before any work, on every route", {
  # A compact sequence holds no data until asked for it: any read of this one
  # would allocate 32 GiB, so each route must refuse it from its dimensions.
  huge <- seq_len(65536 * 65536)
  dim(huge) <- c(65536L, 65536L)
  routes <- list(
    kavri = function() kavri(huge),
    stability = function() kavri_stability(huge, B = 2, memory = "1 TB"),
    # What a worker of a future plan runs on the standardised data it is sent.
    worker = function() {
      kavri:::run_engine(huge, kavri:::fixed_plan("standardised", 65536, 65536, 1L),
                         "bic", list(penalty = 1, tol = 0), character(65536))
    },
    rows = function() {
      kavri:::run_engine(huge, kavri:::fixed_plan("data", 10, 65536, 1L), "bic",
                         list(penalty = 1, tol = 0), character(65536), rows = 1:10)
    }
  )
  for (route in names(routes)) {
    expect_error(routes[[route]](), "more than the 4294967295 that kavri's engine can index",
                 class = "kavri_memory_error", info = route)
  }
  # The correlation route holds p x p matrices: too many variables for them.
  wide <- seq_len(3 * 65536)
  dim(wide) <- c(3L, 65536L)
  expect_error(kavri(wide, transform = "kendall"), "3 x 65536 data|65536 x 65536 data",
               class = "kavri_memory_error")
  # The engine's own check, should R's be bypassed.
  settings <- kavri:::engine_settings_list(
    kavri:::fixed_plan("standardised", 65536, 65536, 1L), "bic",
    list(penalty = 1, tol = 0), nodes = c(1L, 2L))
  expect_error(.Call(kavri:::`_kavri_engine_cpp`, huge, settings),
               "kavri memory: the engine's matrices hold fewer than 2^32 values",
               fixed = TRUE)
})

test_that("memory that runs out in the engine ends in a kavri memory error", {
  # A budget of 10 GB asks for the whole 20000 x 20000 Gram matrix (3.2 GB),
  # which the child's 2 GB cannot hold; the session goes on.
  output <- output_under_address_limit(c(
    "x <- matrix(rnorm(5 * 20000), 5)",
    "out <- tryCatch(suppressWarnings(kavri(x, memory = '10 GB', threads = 1)),",
    "                error = function(e) e)",
    "cat(class(out)[1], grepl('memory ran out', conditionMessage(out)), '\\n')",
    "cat('after', nrow(kavri(matrix(rnorm(300), 50), threads = 1)$edges) >= 0, '\\n')"
  ))
  expect_equal(output, c("kavri_memory_error TRUE ", "after TRUE "))
})

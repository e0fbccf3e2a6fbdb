# The registered routines: registration, argument conversion and the errors
# that reach R.

valid_args <- function() prepare(make_data(30, 5, 41))

# Calls a routine with the valid arguments, some of them replaced.
call_with <- function(routine = c("bic", "pvalue"), ...) {
  routine <- match.arg(routine)
  a <- valid_args()
  p <- ncol(a$x)
  base <- list(x = a$x, coef_mat = a$coef_mat, gram = a$gram, ini_sel = a$ini_sel,
               adj = matrix(0, p, p), res_list = vector("list", p))
  tail_args <- if (routine == "bic") {
    list(tol = 0, offset = 0, penalty = log(30), use_gram = TRUE)
  } else {
    list(alpha = log(0.05), use_gram = TRUE)
  }
  call_routine(routine, utils::modifyList(c(base, tail_args), list(...),
                                          keep.null = TRUE))
}

test_that("the routines are registered with their argument counts and nothing else is found", {
  routines <- getDLLRegisteredRoutines("kavri")$.Call
  counts <- c("_kavri_forward_loop_pvalue_cpp" = 8L, "_kavri_forward_loop_bic_cpp" = 10L,
              "_kavri_engine_cpp" = 2L, "_kavri_gram_cpp" = 3L,
              "_kavri_gram_kernel_name_cpp" = 0L, "_kavri_kendall_cpp" = 3L,
              "_kavri_log_f_tail_cpp" = 2L, "_kavri_stability_cpp" = 3L,
              "_kavri_sparse_gram_cpp" = 6L, "_kavri_sparse_moments_cpp" = 4L,
              "_kavri_store_columns_cpp" = 2L)
  expect_setequal(names(routines), names(counts))
  for (name in names(counts)) {
    expect_identical(routines[[name]]$numParameters, counts[[name]], info = name)
  }
  expect_false(getLoadedDLLs()[["kavri"]][["dynamicLookup"]])
  # Registered routines are found by name as well as by symbol object.
  a <- valid_args()
  expect_null(.Call("_kavri_forward_loop_pvalue_cpp", a$x, a$coef_mat, a$gram, a$ini_sel,
                    matrix(0, 5, 5), vector("list", 5), -3, TRUE, PACKAGE = "kavri"))
})

test_that("an error reaches R as a condition with four classes and no native stack", {
  cnd <- tryCatch(call_with("bic", ini_sel = rep(0, 5)), error = identity)
  expect_identical(class(cnd), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(names(cnd), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cnd), "Invalid initial predictor in ini_sel.")
  expect_null(cnd$cppstack)
})

conversion_cases <- list(
  list(name = "x NULL", args = list(x = NULL), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=NULL; target=double]."),
  list(name = "x character matrix", args = list(x = matrix("a", 2, 2)), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=character; target=double]."),
  list(name = "x data frame", args = list(x = data.frame(a = 1:3)), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=list; target=double]."),
  list(name = "x plain vector", args = list(x = rnorm(10)), class = "Rcpp::not_a_matrix",
       message = "Not a matrix."),
  list(name = "x three-way array", args = list(x = array(0, c(2, 2, 2))), class = "Rcpp::not_a_matrix",
       message = "Not a matrix."),
  list(name = "coef_mat plain vector", args = list(coef_mat = 1:25), class = "Rcpp::not_a_matrix",
       message = "Not a matrix."),
  list(name = "gram NULL without use_gram", args = list(gram = NULL, use_gram = FALSE),
       class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=NULL; target=double]."),
  list(name = "ini_sel character", args = list(ini_sel = letters[1:5]), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=character; target=double]."),
  list(name = "tol of length 2", args = list(tol = c(1, 2)), class = "Rcpp::not_compatible",
       message = "Expecting a single value: [extent=2]."),
  list(name = "penalty character", args = list(penalty = "1"), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=character; target=double]."),
  list(name = "use_gram of length 0", args = list(use_gram = logical(0)), class = "Rcpp::not_compatible",
       message = "Expecting a single value: [extent=0]."),
  list(name = "use_gram text TRUE", args = list(use_gram = "TRUE"), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=character; target=logical]."),
  list(name = "res_list NULL", args = list(res_list = NULL), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=NULL; target=list]."),
  list(name = "res_list numeric", args = list(res_list = numeric(5)), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=double; target=list]."),
  list(name = "adj integer matrix", args = list(adj = matrix(0L, 5, 5)), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=integer; target=double]."),
  list(name = "adj logical matrix", args = list(adj = matrix(FALSE, 5, 5)), class = "Rcpp::not_compatible",
       message = "Not compatible with requested type: [type=logical; target=double]."),
  list(name = "adj plain vector", args = list(adj = numeric(25)), class = "Rcpp::not_a_matrix",
       message = "Not a matrix.")
)

test_that("bad arguments give the conversion errors with their classes", {
  for (cc in conversion_cases) {
    expect_error(do.call(call_with, c("bic", cc$args)), cc$message, fixed = TRUE,
                 class = cc$class, info = cc$name)
  }
  expect_error(call_with("pvalue", alpha = c(0.1, 0.2)), "Expecting a single value: [extent=2].",
               fixed = TRUE, class = "Rcpp::not_compatible")
})

test_that("with two bad arguments the first in conversion order is reported", {
  # Order: x, coef_mat, gram, ini_sel, the double scalars, use_gram, res_list, adj.
  cases <- list(
    list(routine = "pvalue", args = list(x = matrix("a", 2, 2), alpha = c(1, 2)),
         message = "[type=character; target=double]"),
    list(routine = "bic", args = list(gram = NULL, ini_sel = "a"), message = "[type=NULL; target=double]"),
    list(routine = "bic", args = list(tol = "a", use_gram = "b"), message = "[type=character; target=double]"),
    list(routine = "bic", args = list(penalty = 1:2, use_gram = "b"), message = "[extent=2]"),
    list(routine = "pvalue", args = list(alpha = "a", use_gram = NULL), message = "target=double"),
    list(routine = "bic", args = list(use_gram = "b", res_list = NULL), message = "target=logical"),
    list(routine = "bic", args = list(use_gram = "b", adj = matrix(0L, 5, 5)), message = "[type=character; target=logical]"),
    list(routine = "pvalue", args = list(res_list = NULL, adj = matrix(0L, 5, 5)), message = "target=list")
  )
  for (cc in cases) {
    expect_error(do.call(call_with, c(cc$routine, cc$args)), cc$message, fixed = TRUE,
                 class = "Rcpp::not_compatible", info = cc$message)
  }
})

test_that("use_gram is true for any non-zero logical value, NA included", {
  a <- valid_args()
  # A gram scaled by 4 changes every BIC value after the pair, so the mode shows.
  a$gram <- a$gram * 4
  run <- function(use_gram) run_bic(a, penalty = -1e3, tol = -1e6, use_gram = use_gram)$res_list
  with_gram <- run(TRUE)
  computed <- run(FALSE)
  expect_false(isTRUE(all.equal(with_gram, computed)))
  for (value in list(NA, 2, 0.5, 1L, as.raw(1), 1+0i)) {
    expect_identical(run(value), with_gram, info = deparse(value))
  }
  for (value in list(0, 0L, FALSE)) {
    expect_identical(run(value), computed, info = deparse(value))
  }
})

test_that("inputs of other storage types are converted and ini_sel may be a matrix", {
  set.seed(42)
  xi <- matrix(sample(-5:5, 40 * 4, replace = TRUE), 40, 4)
  gram <- crossprod(xi)
  args_int <- list(x = xi, gram = gram, coef_mat = sweep(gram, 1, diag(gram), "/"),
                   ini_sel = matrix(c(2L, 1L, 4L, 3L), 2, 2))
  args_dbl <- args_int
  args_dbl$x <- xi * 1.0
  args_dbl$ini_sel <- c(2, 1, 4, 3)
  expect_identical(run_bic(args_int, penalty = 0.1)[-1], run_bic(args_dbl, penalty = 0.1)[-1])
})

test_that("every R variable bound to the adj and res_list objects sees the results", {
  a <- valid_args()
  adj <- matrix(0, 5, 5)
  alias <- adj
  res_list <- vector("list", 5)
  res_alias <- res_list
  call_routine("pvalue", list(x = a$x, coef_mat = a$coef_mat, gram = a$gram,
                              ini_sel = a$ini_sel, adj = adj, res_list = res_list,
                              alpha = 1, use_gram = TRUE))
  expect_gt(sum(adj), 0)
  expect_identical(alias, adj)
  expect_identical(res_alias, res_list)
  expect_false(any(vapply(res_list, is.null, TRUE)))
})

# The measured methods. Each one has
#   label:    its name in the results table;
#   package, entry: the R package it needs and the object in it that it calls
#             (skipped with a note when either is missing);
#   prepare:  function(x) -> inputs, run before every timed run and not timed;
#   run:      function(inputs) -> the estimated graph (a p x p matrix, dense or
#             sparse, whose non-zero off-diagonal cells are edges, or a data
#             frame of edges with the column indices of their ends in `from`
#             and `to`), or NULL when the method estimates no graph; this is
#             what is timed;
#   traced:   names of double inputs that the run must not copy (checked with
#             tracemem in an extra, untimed run);
#   paired:   TRUE to time the floor just before every run, in the same
#             process, for a ratio to the floor that the machine's load does
#             not skew;
#   call, finish: for kavri(), the call whose time and memory the memory run
#             reports (kavri(x) itself, whose result also says which Gram
#             product it used) and the conversion of its result to the graph
#             that `run` returns: run(inputs) is finish(call(inputs)).
# x is the raw n x p double matrix. Timings from the raw matrix therefore have a
# `prepare` that returns x itself.

# Everything the registered native BIC routine takes, as a named list for
# call_routine(), prepared in R as kavri() did before it had its engine
# (standardise() and prepare() of tests/testthat/helper-shared.R, sourced by
# common.R): standardised data, its Gram matrix, the correlations as
# pairwise slopes, the most correlated other variable as initial partner,
# fresh outputs, and the extended-BIC penalty log(n) + 2 log(p) of the
# package's defaults.
native_inputs <- function(x) {
  p <- ncol(x)
  c(prepare(standardise(x)),
    list(adj = matrix(0, p, p), res_list = vector("list", p), tol = 0,
         offset = 0, penalty = log(nrow(x)) + 2 * log(p), use_gram = TRUE))
}

native_bic <- "_kavri_forward_loop_bic_cpp"

# The registered BIC routine alone, on one thread, with the Gram matrix
# supplied: what the node selections cost once the Gram matrix exists.
run_native_bic <- function(inputs) {
  call_routine("bic", inputs)
  inputs$adj
}

# One regularisation level for the single-level peers: 2 sqrt(log(p) / n), a
# rule of the universal kind that needs no truth and lies close to what
# huge.select's "ric" picks on these data.
single_level <- function(x) 2 * sqrt(log(ncol(x)) / nrow(x))

raw_data <- function(x) list(x = x)

# The symmetric adjacency of a kavri() fit as its list of edges by column
# index, a sparse form like the sparse matrices huge returns. as.matrix() of
# the fit gives it dense, at the cost of a p x p matrix that the fit itself
# does not need.
edge_indices <- function(fit) {
  data.frame(from = match(fit$edges$from, fit$names),
             to = match(fit$edges$to, fit$names))
}

methods <- list(
  floor = list(
    label = "floor: crossprod(z)", package = NULL,
    prepare = function(x) list(z = standardise(x)),
    run = function(inputs) {
      crossprod(inputs$z)
      NULL
    },
    traced = "z"
  ),
  kavri_bic = list(
    label = "kavri(x)", package = "kavri", entry = "kavri", paired = TRUE,
    prepare = raw_data,
    call = function(inputs) kavri::kavri(inputs$x),
    finish = edge_indices,
    traced = "x"
  ),
  kavri_one_thread = list(
    label = "kavri(x, threads = 1)", package = "kavri", entry = "kavri",
    paired = TRUE,
    prepare = raw_data,
    call = function(inputs) kavri::kavri(inputs$x, threads = 1),
    finish = edge_indices,
    traced = "x"
  ),
  kavri_pvalue = list(
    label = "kavri(x, criterion = \"pvalue\")",
    package = "kavri", entry = "kavri", paired = TRUE,
    prepare = raw_data,
    call = function(inputs) kavri::kavri(inputs$x, criterion = "pvalue"),
    finish = edge_indices,
    traced = "x"
  ),
  native_gram = list(
    label = "native BIC routine, gram supplied",
    package = "kavri", entry = native_bic, paired = TRUE,
    prepare = native_inputs,
    run = run_native_bic,
    traced = c("x", "gram", "coef_mat", "ini_sel", "adj")
  ),
  huge_mb = list(
    label = "huge mb, one lambda", package = "huge", entry = "huge",
    prepare = function(x) list(x = x, lambda = single_level(x)),
    run = function(inputs) {
      fit <- huge::huge(inputs$x, lambda = inputs$lambda, method = "mb",
                        verbose = FALSE)
      fit$path[[1]]
    },
    traced = character(0)
  ),
  huge_mb_ric = list(
    label = "huge mb, path + ric", package = "huge", entry = "huge",
    prepare = function(x) {
      set.seed(1)  # ric permutes the data
      raw_data(x)
    },
    run = function(inputs) {
      fit <- huge::huge(inputs$x, method = "mb", verbose = FALSE)
      huge::huge.select(fit, criterion = "ric", verbose = FALSE)$refit
    },
    traced = character(0)
  ),
  glasso = list(
    label = "glasso, one rho", package = "glasso", entry = "glasso",
    prepare = function(x) list(x = x, rho = single_level(x)),
    run = function(inputs) {
      glasso::glasso(stats::cor(inputs$x), rho = inputs$rho)$wi
    },
    traced = character(0)
  )
)

# A kavri() row is timed from the raw matrix to its edges by column index.
for (id in names(methods)) {
  if (!is.null(methods[[id]]$call)) {
    methods[[id]]$run <- local({
      call <- methods[[id]]$call
      finish <- methods[[id]]$finish
      function(inputs) finish(call(inputs))
    })
  }
}

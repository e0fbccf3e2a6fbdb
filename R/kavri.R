#' Learn a sparse dependence network
#'
#' For every variable (column) of `x` in turn, `kavri()` selects a small set of
#' neighbour variables by greedy forward selection in the manner of orthogonal
#' matching pursuit: starting from the variable most correlated with it, the
#' node repeatedly adds the variable most correlated with its current
#' least-squares residual, refits, and stops by a BIC rule or by partial F-test
#' p-values. The neighbour sets of all nodes are then combined into an
#' undirected network.
#'
#' @section Preparation:
#' Every column is centred and scaled to unit sample variance, so the empty
#' model of a node has the residual sum of squares `n - 1`. The Gram matrix of
#' the standardised data is computed once; its entries divided by `n - 1` are
#' the correlations, which serve as the pairwise slopes. A node's initial
#' partner is the other variable most correlated with it in absolute value
#' (ties go to the lower column index).
#'
#' A node reports every variable its rule accepted. When its selection stops
#' because the rule rejects the next variable, that variable is not reported;
#' when it stops because no candidate is left or because it has selected
#' `n - 1` variables (the most a least-squares fit allows), the variable it
#' accepted last is reported too.
#'
#' @section Details on other pages:
#' \describe{
#'   \item{[kavri_statistics]}{the coefficients and edge weights, their
#'     intervals and p-values (conditional on the selection), the criteria
#'     and why their defaults are what they are, small samples, the backward
#'     pass and exactly collinear columns.}
#'   \item{[kavri_inputs]}{non-Gaussian data (`transform`), missing values
#'     (`na`), sparse matrices, covariates (`adjust`) and candidate
#'     regulators (`candidates`).}
#'   \item{[kavri_computation]}{the Gram product (`gram`), the memory budget
#'     and block mode, interrupts and progress.}
#'   \item{[kavri_workers]}{running on several processes or machines.}
#' }
#'
#' @section Reproducibility:
#' Nothing in a call is random: the result depends on `x` and the settings
#' only. The number of threads does not change it; nor does block mode,
#' which gives the selections and traces of the whole Gram matrix, nor a
#' future plan whose workers run the same build of the native Gram product.
#' The native and the BLAS Gram products (`gram`) agree to about 1e-15
#' relative, so they can break an exact tie between two candidates
#' differently.
#'
#' @template resource-defaults
#'
#' @section Errors:
#' kavri's errors are conditions of class `"kavri_error"` and one of
#' `"kavri_data_error"` (the data cannot be used), `"kavri_settings_error"`
#' (an invalid argument, named in the condition's field `setting`),
#' `"kavri_memory_error"` (the call cannot fit its memory budget) and
#' `"kavri_worker_error"` (a worker of a future plan failed), so that
#' `tryCatch(kavri(x), kavri_data_error = function(e) ...)` can handle each
#' kind. Every invalid value of every argument is a `"kavri_settings_error"`,
#' raised before any work on the data.
#'
#' @section Warnings:
#' kavri's warnings are conditions of class `"kavri_warning"` and one of
#' `"kavri_small_n_warning"` (too few observations for the BIC rule to
#' control false edges), `"kavri_unused_setting_warning"` (a setting of the
#' criterion not in use), `"kavri_runaway_warning"` (settings under which
#' nodes may grow towards `n - 1` selections, raised before the call
#' starts), `"kavri_collinear_warning"` (exactly collinear columns; see
#' [kavri_statistics] for these four), `"kavri_pairwise_warning"` (with
#' `na = "pairwise"`, pairs of variables observed together in fewer than 3
#' rows; see [kavri_inputs]) and `"kavri_candidates_warning"` (a candidate
#' named more than once), so that `withCallingHandlers()` or
#' `suppressWarnings(classes = ...)` can single out each kind.
#' [kavri_stability()] raises the same ones.
#'
#' @param x A numeric or logical matrix, a data frame of numeric columns or
#'   a sparse matrix of the Matrix package (see [kavri_inputs]),
#'   observations in rows and variables in columns. At least 3 rows and 2
#'   columns; no infinite values, no constant columns (a standard deviation
#'   of at most `64 * .Machine$double.eps` times the mean's magnitude), and
#'   no missing values unless `na = "pairwise"`. Column names name the variables (`V1`, `V2`,
#'   ... for columns without one, `V1.1` where another column is called
#'   `V1`) and must be unique.
#' @param criterion `"bic"` (default) or `"pvalue"`: the rule that stops the
#'   selection of each node. This and the other arguments that take one of
#'   several strings (`rule`, `gram`, `transform`, `na`) accept exactly one of
#'   them: an abbreviation such as `"b"` or a value in other case is an error
#'   (the default, the vector of all of them, takes the first).
#' @param gamma `NULL` (default) or a non-negative number: the weight of the
#'   `log(p)` term of the extended BIC penalty. `NULL` chooses it from the
#'   number of variables: 0.5 up to `p = 50`, 1 from `p = 200` on, and linear
#'   in `log(p)` between (0.75 at `p = 100`); see [kavri_statistics] for
#'   why. `1` gives the stricter rule of large networks at every `p`
#'   (the previous default), `0` the classical BIC. Ignored when
#'   `penalty` is given.
#' @param penalty `NULL` (default) or a non-negative number: the BIC penalty
#'   per model parameter, overriding `log(n) + 2 * gamma * log(p)`.
#' @param tol Non-negative number: a BIC step is taken only when the BIC value
#'   drops by more than `tol`. Default `0`, any decrease.
#' @param alpha Significance level of the partial F-tests, in (0, 1). Default
#'   `0.05`.
#' @param bonferroni `TRUE` (default) to test each step at level
#'   `alpha / (p - 1)`, correcting for the `p - 1` candidates of a node;
#'   `"graph"` to test at level `alpha / (p (p - 1) / 2)`, sharing `alpha`
#'   among all pairs of variables; `FALSE` to test at level `alpha` (see
#'   [kavri_statistics]).
#' @param rule How the neighbour sets of the nodes make undirected edges:
#'   `"or"` (default), an edge when either variable selected the other;
#'   `"and"`, an edge only when both selected each other.
#' @param backward `TRUE` to run a backward pass after each node's forward
#'   selection (see [kavri_statistics]); default `FALSE`.
#' @param threads Number of threads, a whole number from 1 to 1024; under a
#'   future plan, of each worker. `NULL` (default) for the default under
#'   "Default threads and memory".
#' @param progress `TRUE` to show a progress bar (with the cli package) for
#'   stages that last more than a few seconds; default in interactive
#'   sessions.
#' @param gram How the Gram matrix is computed: `"auto"` (default, or the
#'   option `kavri.gram`), `"native"` (the package's own product) or `"blas"`
#'   (R's BLAS); see [kavri_computation]. Block mode always uses the native
#'   product.
#' @param memory The memory budget for the Gram matrix and the working
#'   storage of the threads: a number of bytes or a size such as `"8 GB"` or
#'   `"500 MiB"`; under a future plan, of each worker. `NULL` (default, or the
#'   option `kavri.memory`) for the default under "Default threads and
#'   memory".
#' @param transform How the data are made fit for the Gaussian criteria (see
#'   [kavri_inputs]): `"none"` (default), `"normal_scores"` (each
#'   column's normal scores, for skewed or otherwise monotonically distorted
#'   data), `"row_scaled_scores"` (the normal scores with each row divided by
#'   its root mean square, for heavy tails such as a multivariate t) or
#'   `"kendall"` (correlations from Kendall's tau, for elliptical data with
#'   few variables), all three rank-based; or `"log_counts"` (counts such as
#'   single-cell ones: each row scaled to the median of the rows' totals,
#'   then `log1p()`; a sparse `x` stays sparse).
#' @param candidates `NULL` (default) for every variable, or the variables
#'   each node may select, by name, by column index or as a logical vector
#'   with one entry per column (see [kavri_inputs]). A variable named twice
#'   counts once, with a warning of class `"kavri_candidates_warning"`.
#' @param na What to do with missing values (see [kavri_inputs]): `"fail"`
#'   (default), an error naming the columns that hold them; `"pairwise"`,
#'   correlations over the pairwise complete observations.
#' @param adjust `NULL` (default), or covariates to adjust for (see
#'   [kavri_inputs]): a numeric matrix or vector, or a data frame of numbers,
#'   logical values, factors or character strings (expanded by
#'   [stats::model.matrix()]), with one row per observation and no missing
#'   values.
#'
#' @returns An object of class `"kavri"`, a list with
#' \describe{
#'   \item{`edges`}{data frame of the undirected edges, columns `from` and `to`
#'     holding variable names, the variable of the lower column index in
#'     `from`, `weight`, the edge's estimated partial correlation, and
#'     `lower`, `upper` and `p_value`, its 95% interval and p-value, which
#'     are conditional on the selection (see [kavri_statistics]); see
#'     [edge_list()].}
#'   \item{`selected`}{named list with one character vector per variable: the
#'     neighbours that variable selected, in order of selection (the directed
#'     selections), without those the backward pass dropped.}
#'   \item{`trace`}{named list with one named numeric vector per variable: the
#'     criterion value of the empty model (named `"(empty)"`) and after each
#'     forward step (named by the variable it took). BIC values as in
#'     [kavri_statistics]; for `"pvalue"`, natural logarithms of the p-values (0
#'     for the empty model). With the backward pass it stays the trace of the
#'     forward steps, and may name variables dropped afterwards.}
#'   \item{`dropped`}{`NULL` without the backward pass; with it, a named list
#'     with one named numeric vector per variable: the selections the pass
#'     dropped, in the order dropped, each valued for `"bic"` by the BIC value
#'     of the set left after its drop, for `"pvalue"` by the natural log of
#'     its partial F-test's p-value in the set it was dropped from.}
#'   \item{`coefficients`}{named list with one named numeric vector per
#'     variable: the coefficients of its final fit (after the backward pass,
#'     when it ran) on the scale of the data, one per selected neighbour, in
#'     the order of `selected` and named by it; see [coef()][coef.kavri].}
#'   \item{`names`, `n`, `p`}{variable names, observations, variables.}
#'   \item{`criterion`, `rule`}{as given.}
#'   \item{`settings`}{list of the settings in effect: `penalty`, `gamma`
#'     (`NA` when `penalty` was given) and `tol` for `"bic"`; `alpha`,
#'     `bonferroni` and `log_threshold` (the natural log of the level used per
#'     test) for `"pvalue"`; `backward`; `gram`, the Gram product used (`"native"` or
#'     `"blas"`); `mode`, `"full"` (the whole Gram matrix), `"blocks"`
#'     (block mode) or `"candidates"` (the candidates' Gram columns);
#'     `candidates`, the names of the candidates (`NULL` for all); `memory`, the budget given in bytes (`NA` for the
#'     default); `transform` and `na` as given; `missing`, the number of
#'     missing cells (0 when `na = "fail"`); `route`, `"data"` when the
#'     engine ran on the (transformed) data, `"sparse"` when it ran on the
#'     Gram matrix of a sparse `x`, or `"correlation"` when it ran on
#'     a correlation matrix (Kendall's, or pairwise complete);
#'     `observations`, the number of observations the criteria counted (`n`,
#'     or fewer with missing values or covariates); `covariates`, the
#'     number `k` of covariate columns of `adjust`; and `projected`, whether the
#'     correlation matrix was made positive definite (`NA` on the data
#'     route).}
#'   \item{`blocks`}{`NULL` for the whole Gram matrix; in block mode a list of
#'     `cache_columns` (the most columns the cache may hold), `columns_held`
#'     (the most it held at once), `block_nodes` (nodes per
#'     block), `columns_computed` (by the workers' first pass too, see
#'     [kavri_workers]), `columns_read` (from the workers' column store),
#'     `columns_needed` (the distinct Gram columns
#'     each node read, summed over the nodes) and `hit_rate` (the share of
#'     those reads the cache served without computing or reading).}
#'   \item{`call`}{the call, for [update()].}
#' }
#' Use [as.matrix()][as.matrix.kavri] for the adjacency matrix, [edge_list()]
#' for the edges, [coef()][coef.kavri] for the coefficients, `summary()` and
#' `plot()`, and [as_igraph()] for an igraph graph.
#'
#' @seealso `vignette("kavri", package = "kavri")` learns the stock network
#'   from data to picture; `vignette("settings", package = "kavri")` weighs
#'   the criteria, gamma, threads, memory and workers with the measured
#'   figures. [kavri_statistics], [kavri_inputs], [kavri_computation],
#'   [kavri_workers], [kavri_stability()], [edge_list()], [coef.kavri()],
#'   [plot.kavri()].
#' @examples
#' # A chain x1 - x2 - ... - x6
#' set.seed(1)
#' n <- 300
#' x <- matrix(0, n, 6, dimnames = list(NULL, paste0("x", 1:6)))
#' x[, 1] <- rnorm(n)
#' for (j in 2:6) x[, j] <- 0.6 * x[, j - 1] + rnorm(n)
#' fit <- kavri(x)
#' fit
#' edge_list(fit)      # from, to, weight, its 95% interval and p-value
#' coef(fit)            # each variable's coefficients on its neighbours
#' kavri(x, criterion = "pvalue", alpha = 0.01)$edges
#'
#' # Skewed data and missing values
#' skewed <- exp(x)
#' skewed[c(3, 50, 170)] <- NA
#' kavri(skewed, transform = "normal_scores", na = "pairwise")$edges
#'
#' # Sparse data, and a covariate regressed out of every variable
#' kavri(Matrix::Matrix(x * (abs(x) > 1), sparse = TRUE))$edges
#' kavri(x, adjust = rowMeans(x))$edges
#'
#' # Counts of 6 chained genes among 50 in cells of varied depth: the raw
#' # counts link almost every pair through the depth, which log_counts
#' # scales out (the matrix stays sparse)
#' genes <- cbind(x, matrix(rnorm(n * 44), n))
#' counts <- matrix(rpois(n * 50, exp(rnorm(n, 0, 0.5) + genes / 2)), n)
#' counts <- Matrix::Matrix(counts, sparse = TRUE)
#' nrow(kavri(counts)$edges)
#' kavri(counts, transform = "log_counts")$edges
#'
#' # Stock returns, coloured by sector
#' fit <- kavri(sp500$returns)
#' summary(fit)
#' @export
kavri <- function(x, criterion = c("bic", "pvalue"), gamma = NULL, penalty = NULL,
                  tol = 0, alpha = 0.05, bonferroni = TRUE,
                  rule = c("or", "and"), backward = FALSE, threads = NULL,
                  progress = interactive(),
                  gram = getOption("kavri.gram", "auto"),
                  memory = getOption("kavri.memory"),
                  transform = c("none", "normal_scores",
                                "row_scaled_scores", "kendall",
                                "log_counts"),
                  na = c("fail", "pairwise"), adjust = NULL,
                  candidates = NULL) {
  call <- match.call()
  settings <- settings_of_call(call, environment())
  resources <- kavri_resources(threads, progress, gram, memory)
  x <- as_kavri_data(x)
  check_data_shape(x)
  n <- nrow(x)
  p <- ncol(x)
  names <- variable_names(x)
  candidates <- candidate_columns(settings$candidates, names)
  input <- engine_input(x, settings$transform, settings$na, names, adjust,
                        plan_for = function(route, stored = 0) {
                          plan_engine_call(route, n, p, resources, candidates,
                                           stored = stored)
                        })
  plan <- input$plan
  observations <- plan$observations
  selection <- selection_settings(settings, observations, p, names)
  warn_of_loose_rule(settings$criterion, selection, observations, p)
  if (spreads_over_workers(plan)) {
    nodes <- run_on_workers(input, settings$criterion, selection, names,
                            resources)
    plan <- nodes$plan
  } else {
    nodes <- run_engine(input$data, plan, settings$criterion, selection,
                        names, counts = input$counts, data = x,
                        sparse = input$sparse)
  }
  nodes$scales <- input$scales %||% nodes$scales
  # The budget as given: the default one moves with the memory available.
  recorded <- c(selection, input$record,
                list(gram = plan$kernel, mode = plan$mode,
                     memory = resources$memory %||% NA_real_,
                     workers = nodes$workers %||% 1L))
  recorded$candidates <- candidate_names(selection, names)
  warn_of_collinear_columns(nodes, names, n)
  # The network and the final fits are those of the selections left after
  # the backward pass; the traces stay those of the forward steps.
  final <- nodes
  final$selected <- nodes$final
  structure(list(
    edges = weighted_edges(final, names, settings$rule, observations),
    selected = selected_names(final$selected, names),
    trace = named_traces(nodes, names),
    coefficients = data_scale_coefficients(final, names),
    dropped = named_drops(nodes, names, settings$backward),
    names = names, n = n, p = p,
    criterion = settings$criterion, rule = settings$rule, settings = recorded,
    blocks = block_statistics(plan, nodes), call = call
  ), class = "kavri")
}

# What block mode's cache did, or NULL for the full Gram matrix: its size in
# columns, the nodes per block, the Gram columns computed and read from the
# workers' column store, the columns the nodes read, and the share of those
# reads the cache served.
block_statistics <- function(layout, nodes) {
  if (layout$mode != "blocks") return(NULL)
  list(cache_columns = layout$cache_columns,
       columns_held = nodes$columns_held %||% NA_real_,
       block_nodes = layout$block_nodes,
       columns_computed = nodes$columns_computed,
       columns_read = nodes$columns_read %||% 0,
       columns_needed = nodes$columns_needed,
       hit_rate = 1 - (nodes$columns_missed %||% nodes$columns_computed) /
         nodes$columns_needed)
}

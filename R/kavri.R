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
#' Settings under which many variables of pure noise would pass the rule at
#' every step (a small `penalty`, or `alpha` without the Bonferroni correction
#' when `p` is large) draw a warning of class `"kavri_runaway_warning"`
#' before the call starts: nodes then grow towards `n - 1` selections, which
#' makes a dense network and a slow call.
#'
#' @section Coefficients and edge weights:
#' Each variable's final fit is the least-squares fit (with intercept) of the
#' variable on exactly the neighbours it reports; its coefficients, on the
#' scale of the data, are in `coefficients` and, as a sparse matrix, in
#' [coef()][coef.kavri]. They equal the slopes of `lm(x[, i] ~ x[, S])` for
#' variable `i` and its selections `S`.
#'
#' Every edge gets a weight, an estimate of the partial correlation of its two
#' variables from the two nodewise fits. When both variables selected each
#' other with coefficients `b_ij` (of `i` on `j`) and `b_ji` of the same sign,
#' the weight is `sign(b_ij) * sqrt(b_ij * b_ji)` (at most 1 in absolute
#' value); it does not depend on the scale of the data and, when both
#' variables hold their whole neighbourhoods, estimates the partial
#' correlation given all other variables. When only one variable selected the
#' other, the weight is the partial correlation of the two within that
#' variable's fit, `t / sqrt(t^2 + df)` for the t statistic of the coefficient
#' and `df = n - 1 - |S|`. When both selected each other but their
#' coefficients disagree in sign (or one is 0), the two ends contradict each
#' other and the weight is the mean of the two partial correlations within
#' their fits, which then nearly cancel. The weight is in `edges`
#' ([edge_list()]), in `as.matrix(fit, weighted = TRUE)` and in the igraph
#' graph of [as_igraph()].
#'
#' @section Intervals and p-values of the weights:
#' Every edge comes with a 95% interval for its weight (`lower`, `upper`) and
#' a p-value for the hypothesis that the partial correlation is 0
#' (`p_value`), in [edge_list()] and as edge attributes of [as_igraph()].
#' For an edge that one variable selected, the interval is Fisher's:
#' `tanh(atanh(r) +- 1.96 / sqrt(df - 1))` for the partial correlation `r`
#' within that variable's fit and its `df = n - 1 - |S|`, and the p-value is
#' the t-test's of the coefficient, that of `summary(lm(x[, i] ~ x[, S]))`.
#' For an edge both variables selected, the two fits give two estimates from
#' the same data; the interval is centred on the weight with the mean of the
#' two standard errors (which holds however correlated the estimates are),
#' and the p-value is that of the same z-test, so that it is below 0.05
#' exactly when the interval leaves out 0. A fit with `df <= 1` gives the
#' interval \[-1, 1\]. `n` is the number of observations the criteria
#' count (fewer with `na = "pairwise"`); with `transform = "kendall"` the
#' intervals are those of Pearson correlations, narrower than Kendall's
#' route warrants.
#'
#' The intervals and p-values are conditional on the selection: they treat
#' each fit's variables as chosen in advance, which they were not. An edge
#' is listed because its statistic passed the rule, so on a false edge the
#' p-value is small by construction: on the sparse Gaussian graphs of
#' `bench/weights.R` (p = 100 and 500) every false edge listed had a p-value
#' below 0.05 and an interval that left out 0, where a test chosen in advance
#' would do so 5% of the time. On true edges the selection shifts the
#' intervals little once the edges are strong against the penalty, and much
#' where they are not: at `n = 2000` the 95% intervals held the true partial
#' correlation (given all other variables) 97% of the time, the weights
#' unbiased; at `n = 200`, where a weak true edge passes only when its
#' estimate came out large, 87% (`p = 100`) and 70% (`p = 500`) of the time,
#' the weights on average 0.06 to 0.08 further from 0 than the truth. The
#' shift is largest on edges one end selected (coverage 64% and 36% there,
#' 95% and 85% on edges both ends selected). Read a p-value as a measure of
#' strength among the listed edges, not as a test of whether an edge is
#' real: that is what the selection rule, or [kavri_stability()], decides.
#'
#' @section Exactly collinear columns:
#' A column that repeats or negates another, or that is an exact linear
#' combination of others (say `v5 = v1 + v2`), lets a node be fitted without
#' residual: its criterion value reaches `-Inf` (or the residual left is
#' rounding noise, which the node may go on selecting from), and its edges
#' and weights mean nothing. `kavri()` then warns (a warning of class
#' `"kavri_collinear_warning"`), naming the columns, the node fitted exactly
#' and the variables of its fit; a trace never shows `-Inf` without that
#' warning. It warns too of a refit whose system is singular within rounding
#' (a candidate that is a combination of the node's selections); that refit
#' ends the node's selection. A fit counts as exact when its residual sum of
#' squares on the standardised data is zero within rounding: at most `n - 1`
#' (the variable's total sum of squares) times the machine epsilon, that is
#' residuals of at most about `1.5e-8` standard deviations. The selections are
#' not changed: drop or combine the redundant columns. A node that reaches `n - 1`
#' selections (possible only when the rule lets nodes grow, see above) is
#' fitted exactly too, as any variable is with so few observations; the
#' warning names such nodes apart.
#'
#' @section Criteria and their defaults:
#' With `criterion = "bic"` a node takes the next variable while its BIC value
#' \deqn{n \log(RSS / n) + (s + 2) \cdot penalty}{n * log(RSS / n) + (s + 2) * penalty}
#' (`s` selected variables) drops by more than `tol`. The default penalty is
#' that of the extended BIC, `log(n) + 2 * gamma * log(p)`. The term in
#' `log(p)` pays for the search over `p - 1` candidates at every step: the
#' classical BIC (`gamma = 0`, penalty `log(n)`) admits many false edges
#' when `p` is large.
#'
#' By default (`gamma = NULL`) `gamma` depends on the number of variables
#' (`default_gamma()`): 1 from `p = 200` on, 0.5 up to `p = 50`, and linear
#' in `log(p)` between (0.75 at `p = 100`). `gamma = 1` keeps the chance that
#' a variable of pure noise takes a partner at its first step small at every
#' `p`, and that chance is known exactly at any `n` (see "Small samples").
#' In a small network that rule is strict for little gain: its few
#' candidates make few false edges in absolute terms, while true edges
#' weaker than the penalty go missing; the extended BIC with `gamma = 0.5`
#' is the usual choice for graphical models of that size. The smaller
#' `gamma` of small networks finds more true edges and admits more noise
#' edges; `gamma = 1` gives the previous default at every `p`. The
#' measurements behind these choices, by graph, `n` and `p`, and what the
#' default costs on pure noise, are in `bench/results.md` ("Criteria and
#' their defaults", "Small networks") and `vignette("settings", package =
#' "kavri")`.
#'
#' With `criterion = "pvalue"` a node takes the next variable while its partial
#' F-test is significant at level `alpha`. With `bonferroni = TRUE` (the
#' default) the level is divided by the `p - 1` candidate neighbours of a
#' node, so that a node of pure noise takes a partner with probability at
#' most `alpha` at any `n`, and a graph of pure noise holds up to about
#' `alpha * p` false selections. Without the correction (`bonferroni =
#' FALSE`) each of the `p - 1` candidates passes with probability `alpha`.
#' `bonferroni = "graph"` shares `alpha` among all `p (p - 1) / 2` pairs of
#' variables instead: each pair is tested from both ends, so a graph of pure
#' noise holds on average at most about `2 * alpha` false selections at the
#' nodes' first steps. It costs true edges, so the per-node level stays the
#' default; use `"graph"` when `n` is large and a false edge costs more than
#' a missed one.
#'
#' Settings of the criterion not in use (`alpha` or `bonferroni` with
#' `"bic"`; `gamma`, `penalty` or `tol` with `"pvalue"`) have no effect and
#' draw a warning of class `"kavri_unused_setting_warning"`; their values
#' are checked all the same.
#'
#' @section Small samples:
#' The BIC rule's control of noise rests on large-sample theory. For Gaussian
#' noise the chance that a node takes a partner from `p - 1` independent
#' noise variables at its first step is known exactly at any `n` (the squared
#' correlation of two of them is Beta(1/2, (n - 2)/2)): with `gamma = 1` it
#' is 0.005 at `n = p = 1000` but 0.07 at `n = 30, p = 1000` and 0.30 at
#' `n = 10, p = 200`.
#' With the penalty of `gamma = 1` (the default from `p = 200` on) or a
#' stricter one, `kavri()` warns when that
#' chance exceeds 5%, the most the p-value rule's default allows at any `n`,
#' and a graph of pure noise would hold at least one such selection on
#' average (a warning of class `"kavri_small_n_warning"`). More observations, a larger `gamma`, or `criterion = "pvalue"`
#' (whose F-tests are exact at any `n`) control the false edges then. A
#' smaller penalty, the default's below `p = 200` among them, admits more
#' edges by choice and draws no such warning.
#'
#' @section Backward pass:
#' Forward selection never takes a variable back. A variable that stands in
#' for several true neighbours at once (a proxy of them, such as their sum
#' measured with noise) can be the most correlated with a node and be taken
#' first; when the node then takes those neighbours too, the proxy is
#' redundant but stays, a false edge. With `backward = TRUE`, after each
#' node's forward selection the selection whose removal lowers the criterion
#' most is dropped, while that lowers it: for `"bic"` while the BIC value
#' falls by more than `tol`, for `"pvalue"` while the largest partial F-test
#' p-value among the selections is not below the level. The residual sums of
#' squares come from the Gram matrix (`G[S, S]`, `G[S, i]` and `G[i, i]`),
#' so the pass costs a small share of the call, in block mode and on workers
#' alike.
#'
#' The pass is off by default: it removes such proxies, but where `n` is
#' small it may drop true neighbours whose share of the fit no longer pays
#' the penalty once the others have joined. Use it when proxies or sums of
#' variables may be among the columns and `n` is in the hundreds or more;
#' `bench/results.md` ("Backward pass") gives its measured effect.
#'
#' @section Time, threads and memory:
#' The whole call runs in compiled code: standardisation, the Gram matrix and
#' the selections are spread over `threads` threads, and the result does not
#' depend on their number. Most of the time goes into the Gram matrix. By
#' default (`gram = "auto"`) it is computed by R's BLAS when R is linked to an
#' optimised one (OpenBLAS, MKL, BLIS, ATLAS, Accelerate, ...), and otherwise
#' by the package's own blocked product, which is built twice, portably and
#' for processors with AVX2 and FMA, and picks the build the processor can
#' run; with R's reference BLAS it is faster than `crossprod()` (see
#' `bench/results.md`, "The Gram product").
#' `gram = "native"` or `"blas"`, or `options(kavri.gram = ...)`, forces
#' either. The two products agree to about 1e-15 relative, so they can break
#' an exact tie between two candidates differently.
#'
#' A call holds the data, its standardised copy (`n` by `p` doubles) and the
#' Gram matrix within a memory budget, `memory` (by default half the memory
#' available beside the standardised copy, so that the rest of the session
#' and other programs keep room). When the whole `p` by `p` matrix
#' fits the budget (about 200 MB for `p = 5000`, 7.2 GB for `p = 30000`) it
#' is computed once. Otherwise the call runs in block mode: nodes are taken in
#' blocks, and the Gram columns a block reads (its own nodes', then those of
#' the variables they select, round by round) are computed together and kept
#' in a cache of at most as many columns as the budget holds. The cache takes
#' memory only as its working set needs it: the columns read by the current
#' block of nodes (at most 512 of them) and by the one before, and columns
#' read longer ago are given up before it grows, so it mostly stays well
#' under the budget (`blocks$columns_held` tells how far it grew). Block mode gives the same selections and traces as the
#' full matrix (it always computes with the native product, whose columns are
#' bit for bit those of its full matrix), and needs no `p` by `p` matrix, but
#' computes a column again when it is read after leaving the cache: it costs
#' up to about twice the selections per node times the full matrix's time.
#' It needs room for `min(n, p)` columns; a smaller budget is an error that
#' says the least that works. `settings$mode` of the result tells which mode
#' ran, and `blocks` what the cache did; `print()` shows both. To spread the
#' nodes over several processes or machines, see [kavri_workers]: there the
#' workers compute each Gram column once and share it through a column store
#' on disk (in `tempdir()`, or the directory of
#' `options(kavri.worker_store = ...)`, one every worker sees on a cluster;
#' `FALSE` for none).
#'
#' The result itself is small: edges and selections by name.
#' [as.matrix()][as.matrix.kavri] makes a dense `p` by `p` matrix (and
#' refuses one beyond the memory it may take); for large `p` prefer
#' [edge_list()] or `as.matrix(fit, sparse = TRUE)`.
#'
#' Ctrl-C stops a call within a fraction of a second at any stage. With
#' `progress = TRUE` a progress bar shows each stage that lasts more than a
#' few seconds.
#'
#' @section Non-Gaussian data:
#' The criteria take the data for Gaussian. `transform` makes other data fit
#' them:
#' \describe{
#'   \item{`"normal_scores"`}{every column is replaced by its normal scores
#'     `qnorm(rank / (n + 1))`, ties given their average rank, before it is
#'     standardised: the nonparanormal transform of Liu, Lafferty and
#'     Wasserman (2009), without truncation. For data whose columns are
#'     monotone transforms of Gaussian ones (skewed data such as `exp()` of
#'     Gaussians, or any other monotone distortion), the network is that of
#'     the Gaussian data; on Gaussian data it costs next to nothing.}
#'   \item{`"row_scaled_scores"`}{the normal scores, then every row divided by
#'     the root mean square of its scores. For heavy tails that come with a
#'     common random scale per observation, as in a multivariate t (a scale
#'     mixture of normals): the scale is no monotone transform of a column,
#'     so the normal scores alone keep its dependence, and the division by
#'     the row's own size takes it out. Needs many variables, over which the
#'     row's size is estimated: with few (tens or fewer) it biases the
#'     partial correlations, and there `"kendall"` is the choice.}
#'   \item{`"kendall"`}{the correlations are estimated by Kendall's tau through
#'     Greiner's sine transform, `sin(pi / 2 * tau)`, which is consistent for
#'     every elliptical distribution (a multivariate t among them) and its
#'     monotone transforms (the transelliptical family), at any number of
#'     variables. It is noisier than the scores: on Gaussian data and on
#'     multivariate t data it finds fewer true edges than
#'     `"row_scaled_scores"` when there are many variables. Kendall's tau
#'     takes `O(p^2 n log n)` time.}
#' }
#' All three depend on the data only through the ranks within each column, so
#' the network does not change under increasing transforms of the columns.
#'
#' `bench/results.md` ("Non-Gaussian data and missing values") compares
#' the transforms on Gaussian, skewed and heavy-tailed data.
#'
#' The Kendall route, and missing values below, give the engine a `p` by `p`
#' correlation matrix `R` instead of data: it learns from `(n - 1) R`, the
#' Gram matrix of standardised data with those correlations, read whole
#' (never in block mode; a `memory` budget too small for it is an error),
#' and counts `n` observations in its criteria (but see missing values). A rank or
#' pairwise correlation matrix need not be positive definite: when its
#' Cholesky factorisation fails or has a pivot below 1e-4, its eigenvalues
#' are raised to at least 1e-4 and it is rescaled to a unit diagonal
#' (`settings$projected` tells); this always happens when `p` is near `n` or
#' above. The route holds two `p` by `p` matrices and takes `O(p^3)`
#' time for the factorisation or the eigendecomposition, so it suits `p` up
#' to a few thousand.
#'
#' @section Candidate regulators:
#' With `candidates` (names, column indices or a logical vector over the
#' columns) every variable selects its neighbours among the candidates only,
#' never itself, as a gene regulatory network restricts the regulators of
#' each gene to a list of transcription factors: its first partner is the
#' candidate of largest absolute correlation, and every later step chooses
#' among the candidates left. Every variable is still a node. The criteria
#' count the `m` candidates in place of `p`: the extended BIC's penalty is
#' `log(n) + 2 * gamma * log(m)`, the Bonferroni level `alpha / min(m, p - 1)`
#' (a node outside the candidates has `m`, one of them `m - 1`; the larger
#' count holds the level for every node), and `bonferroni = "graph"` shares
#' `alpha` among the `m (m - 1) / 2 + m (p - m)` pairs that can be edges.
#' With every variable a candidate the fit is the one without candidates.
#'
#' Only the Gram columns of the candidates are computed, a `p` by `m` matrix
#' instead of `p` by `p`, so time and memory grow with `m`; they are
#' computed by the native product (`gram = "blas"` is an error), never in
#' blocks, and a `memory` budget too small for them is an error. On the
#' correlation route they are read from the correlation matrix. A selection
#' points from the candidate (the regulator) to the variable that selected
#' it (the target): `edge_list(fit, directed = TRUE)` lists them. Of the
#' undirected rules, `"or"` makes an edge of every selection, so every edge
#' has a candidate at one end at least; `"and"` needs both ends to select
#' each other, so both must be candidates.
#'
#' @section Missing values:
#' By default (`na = "fail"`) missing values (`NA`, `NaN`) are an error that
#' names the columns with their counts of missing cells. With
#' `na = "pairwise"` each correlation is estimated from the observations
#' where both of its variables are present (after the transform, which ranks
#' each column's observed values), and each test of a node counts the rows
#' its model rests on: the fewest complete observations of any pair among the
#' node, its selections and the candidate (the degrees of freedom of an
#' F-test, the `n` of a BIC step's `n log(RSS ratio)`). A candidate is chosen
#' by its residual correlation weighted by the square root of those degrees
#' of freedom, so that a correlation resting on few rows must be the
#' stronger to be taken. `settings$observations` is the median count over
#' the pairs: the `n` of the BIC penalty and of the warnings. The matrix is
#' made positive definite as above, except that columns observed in fewer
#' than half the rows of the best observed column do not take part in the
#' projection: their correlations are scaled down, as far as needed, so
#' that the better observed ones stay as estimated. A column needs at least
#' 10 observed values (else a `"kavri_data_error"` names it). Pairs observed
#' together in fewer than 3 rows are named in a warning of class
#' `"kavri_pairwise_warning"`: nothing is known of their correlation, so
#' the two never enter one model and get no edge. Pairwise deletion is
#' unbiased when values are missing completely at random; values missing
#' for reasons tied to their own size bias it. Infinite values stay an
#' error. Data with no missing
#' value give the same fit as with `na = "fail"`.
#'
#' @section Sparse data:
#' `x` may be a sparse matrix of the Matrix package: a `dgCMatrix`, or any
#' other class of it, coerced to one (`dgTMatrix`, `lgCMatrix`, a
#' symmetric or dense Matrix, ...). It is never made dense: the engine is
#' given the Gram matrix of the standardised columns, computed from the
#' sparse columns as `X'X - n m m'` (`m` the column means) scaled to unit
#' variances, and reads it whole as on the correlation route below. `X'X`
#' is computed on `threads` threads from the stored values alone: for a
#' share `d` of stored values it takes about `n (p d)^2 / 2` products,
#' against `n p^2 / 2` for the dense matrix. The
#' selections, traces and coefficients (on the data's scale) are those of
#' the dense matrix up to rounding (`settings$route` is `"sparse"`). The
#' call holds `x` and two `p` by `p` matrices, not the `n` by `p` dense
#' data and their standardised copy, so it suits data with many more rows
#' than columns, such as cells by genes. The centring subtracts
#' `n m m'` from `X'X`, which loses the digits the means hold beyond the
#' spread: a column whose standard deviation is below about `1e-7` of its
#' root mean square is an error (give such data as a dense matrix), and so
#' are values whose squares underflow or overflow. A transform, or missing
#' values with `na = "pairwise"`, reads every cell, and makes `x` dense
#' first.
#'
#' @section Covariates:
#' With `adjust`, every variable is first regressed (by least squares, with
#' an intercept) on the covariates, and the network is learned from the
#' residuals: the selections, coefficients and edge weights are then partial
#' on the covariates too, as in `lm(x[, i] ~ adjust + x[, S])`. The
#' residuals of `k` covariate columns keep `n - 1 - k` degrees of freedom,
#' so the criteria count `n - k` observations (`settings$observations`, and
#' the default penalty `log(n - k) + 2 * gamma * log(p)`); the F-tests of
#' `"pvalue"` are those of `anova()` between the nested `lm()` fits with
#' the covariates. A data frame is expanded by [stats::model.matrix()]
#' as [stats::lm()] expands it (factors, character strings and logical
#' values into contrasts, levels absent from the data dropped), its
#' intercept dropped since the centring implies one. Covariates aliased
#' with the others and the intercept (a constant column, a factor of one
#' level, a repeated column) are an error naming them rather than dropped,
#' so that `k` stays what was given. A matrix or data frame of no columns
#' adjusts for nothing. On the sparse route the
#' covariates' part is taken out of the Gram matrix,
#' `G - X'C (C'C)^-1 C'X` for the centred covariates `C`; on the
#' correlation route the covariates join the correlation matrix and the
#' engine learns from the partial correlations given them.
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
#' control false edges, see "Small samples"), `"kavri_unused_setting_warning"`
#' (a setting of the criterion not in use), `"kavri_runaway_warning"`
#' (settings under which nodes may grow towards `n - 1` selections),
#' `"kavri_collinear_warning"` (exactly collinear columns),
#' `"kavri_pairwise_warning"` (pairs of variables observed together in fewer
#' than 3 rows, see "Missing values") and `"kavri_candidates_warning"` (a
#' candidate named more than once), so that
#' `withCallingHandlers()` or `suppressWarnings(classes = ...)` can single
#' out each kind. [kavri_stability()] raises the same ones.
#'
#' @param x A numeric or logical matrix, a data frame of numeric columns or
#'   a sparse matrix of the Matrix package (see "Sparse data"),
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
#'   in `log(p)` between (0.75 at `p = 100`); see "Criteria and their
#'   defaults". `1` gives the stricter rule of large networks at every `p`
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
#'   among all pairs of variables; `FALSE` to test at level `alpha`.
#' @param rule How the neighbour sets of the nodes make undirected edges:
#'   `"or"` (default), an edge when either variable selected the other;
#'   `"and"`, an edge only when both selected each other.
#' @param backward `TRUE` to run a backward pass after each node's forward
#'   selection (see "Backward pass"); default `FALSE`.
#' @param threads Number of threads; `NULL` (default) for
#'   `getOption("kavri.threads")` when set, else the cores of the machine, at
#'   most the environment variable `OMP_THREAD_LIMIT`. Under a future plan,
#'   the threads of each worker, by default the cores the plan gives it (see
#'   [kavri_workers]).
#' @param progress `TRUE` to show a progress bar (with the cli package) for
#'   stages that last more than a few seconds; default in interactive
#'   sessions.
#' @param gram How the Gram matrix is computed: `"auto"` (default, or the
#'   option `kavri.gram`), `"native"` (the package's own product) or `"blas"`
#'   (R's BLAS); see "Time, threads and memory". Block mode always uses the
#'   native product.
#' @param memory The memory budget for the Gram matrix and the working
#'   storage of the threads: a number of bytes or a size such as `"8 GB"` or
#'   `"500 MiB"`. `NULL` (default, or the option `kavri.memory`) takes half
#'   the memory available beside the standardised data. Under a future plan,
#'   the budget of each worker.
#' @param transform How the data are made fit for the Gaussian criteria (see
#'   "Non-Gaussian data"): `"none"` (default), `"normal_scores"` (each
#'   column's normal scores, for skewed or otherwise monotonically distorted
#'   data), `"row_scaled_scores"` (the normal scores with each row divided by
#'   its root mean square, for heavy tails such as a multivariate t) or
#'   `"kendall"` (correlations from Kendall's tau, for elliptical data with
#'   few variables).
#' @param candidates `NULL` (default) for every variable, or the variables
#'   each node may select, by name, by column index or as a logical vector
#'   with one entry per column (see "Candidate regulators"). A variable
#'   named twice counts once, with a warning of class
#'   `"kavri_candidates_warning"`.
#' @param na What to do with missing values (see "Missing values"): `"fail"`
#'   (default), an error naming the columns that hold them; `"pairwise"`,
#'   correlations over the pairwise complete observations.
#' @param adjust `NULL` (default), or covariates to adjust for (see
#'   "Covariates"): a numeric matrix or vector, or a data frame of numbers,
#'   logical values, factors or character strings (expanded by
#'   [stats::model.matrix()]), with one row per observation and no missing
#'   values.
#'
#' @returns An object of class `"kavri"`, a list with
#' \describe{
#'   \item{`edges`}{data frame of the undirected edges, columns `from` and `to`
#'     holding variable names, the variable of the lower column index in
#'     `from`, `weight`, the edge's estimated partial correlation (see
#'     "Coefficients and edge weights"), and `lower`, `upper` and `p_value`,
#'     its 95% interval and p-value (see "Intervals and p-values of the
#'     weights"); see [edge_list()].}
#'   \item{`selected`}{named list with one character vector per variable: the
#'     neighbours that variable selected, in order of selection (the directed
#'     selections), without those the backward pass dropped.}
#'   \item{`trace`}{named list with one named numeric vector per variable: the
#'     criterion value of the empty model (named `"(empty)"`) and after each
#'     forward step (named by the variable it took). BIC values as in the
#'     formula above; for `"pvalue"`, natural logarithms of the p-values (0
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
#'   figures. [kavri_stability()], [edge_list()], [coef.kavri()],
#'   [plot.kavri()], [kavri_workers].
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
                                "row_scaled_scores", "kendall"),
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
                        plan_for = function(route) {
                          plan_engine_call(route, n, p, resources, candidates)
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
                        names, counts = input$counts, data = x)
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

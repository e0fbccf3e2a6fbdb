#' What a kavri network estimates, and how its criteria decide
#'
#' The statistics behind a [kavri()] fit: how its coefficients and edge
#' weights are estimated, what the intervals and p-values of the weights
#' mean, how the two stopping criteria and their defaults control false
#' edges, what changes with few observations, what the backward pass does,
#' and what exactly collinear columns do to a fit. The measured figures
#' behind these choices are in `vignette("settings", package = "kavri")` and
#' in `bench/results.md` of the package's sources.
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
#' p-value is small by construction: on simulated sparse Gaussian graphs
#' every false edge listed had a p-value below 0.05 and an interval that
#' left out 0, where a test chosen in advance would do so 5% of the time.
#' On true edges the selection shifts the intervals little once the edges
#' are strong against the penalty, and much where they are not: with many
#' observations the 95% intervals held the true partial correlation (given
#' all other variables) about as often as they claim, the weights unbiased;
#' with few, where a weak true edge passes only when its estimate came out
#' large, they held it less often and the weights lay further from 0 than
#' the truth, most of all on edges only one end selected. `bench/results.md`
#' of the package's sources ("Intervals of the edge weights", measured by
#' `bench/weights.R`) gives the coverage and the shift by `n`, `p` and the
#' ends that selected the edge. Read a p-value as a measure of
#' strength among the listed edges, not as a test of whether an edge is
#' real: that is what the selection rule, or [kavri_stability()], decides.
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
#' By default (`gamma = NULL`) `gamma` grows with the number of variables,
#' by the rule given under the argument `gamma` of [kavri()], up to the
#' `gamma = 1` of large networks. `gamma = 1` keeps the chance that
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
#' Settings under which many variables of pure noise would pass the rule at
#' every step (a small `penalty`, or `alpha` without the Bonferroni correction
#' when `p` is large) draw a warning of class `"kavri_runaway_warning"`
#' before the call starts: nodes then grow towards `n - 1` selections, which
#' makes a dense network and a slow call.
#'
#' @section Small samples:
#' The BIC rule's control of noise rests on large-sample theory. For Gaussian
#' noise the chance that a node takes a partner from `p - 1` independent
#' noise variables at its first step is known exactly at any `n` (the squared
#' correlation of two of them is Beta(1/2, (n - 2)/2)): with `gamma = 1` it
#' is 0.005 at `n = p = 1000` but 0.07 at `n = 30, p = 1000` and 0.30 at
#' `n = 10, p = 200`.
#' With the penalty of `gamma = 1` (the default of large networks) or a
#' stricter one, `kavri()` warns when that
#' chance exceeds 5%, the most the p-value rule's default allows at any `n`,
#' and a graph of pure noise would hold at least one such selection on
#' average (a warning of class `"kavri_small_n_warning"`). More observations, a larger `gamma`, or `criterion = "pvalue"`
#' (whose F-tests are exact at any `n`) control the false edges then. A
#' smaller penalty, the default's in smaller networks among them, admits more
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
#' @seealso [kavri()] for the arguments and the result; [kavri_inputs] for
#'   data that are not Gaussian, missing values, sparse data, covariates and
#'   candidate regulators; [kavri_stability()] for how sure an edge is.
#' @name kavri_statistics
NULL

#' The data kavri() takes: non-Gaussian, missing, sparse, adjusted, restricted
#'
#' How [kavri()] learns from data that are not Gaussian or are counts
#' (`transform`), hold
#' missing values (`na`), come as a sparse matrix, need adjusting for
#' covariates (`adjust`), or whose variables may select only some of the
#' others (`candidates`); and what each of these costs in time and memory.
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
#' @section Counts:
#' `transform = "log_counts"` is the normalisation of count data such as
#' single-cell expression (cells in rows, genes in columns): each row is
#' divided by its total and multiplied by the median of the rows' totals,
#' then `log1p()` is taken, that is
#' `log1p(x / rowSums(x) * median(rowSums(x)))`. The scaling takes out the
#' depth of each cell (its number of counts), which would otherwise
#' correlate every pair of genes; the logarithm tames the large counts. The
#' common total is the median rather than a fixed number (10,000 is
#' usual) because the offset 1 of `log1p()` must stay in proportion to the
#' counts: scaled far above their own totals (as the counts of a few
#' hundred selected genes are to 10,000), every count becomes large, the
#' logarithm all but separates zeros from the rest, and the zeros, commoner
#' in shallow cells, bring back the depth the scaling took out.
#' `bench/results.md` ("Counts") measures both on simulated counts, beside
#' the raw counts and their normal scores.
#'
#' On a sparse `x` only the stored values change (`log1p(0)` is 0), so the
#' matrix keeps its zeros and goes by the sparse route below, whole or in
#' block mode, on workers too; dense data give the same values. The values
#' must be finite and non-negative, and every row must hold some (a row
#' whose counts total 0 is an error naming how many such rows there are;
#' drop them first). They need not be whole numbers: counts corrected for
#' background signal, or estimated counts, are taken as they are. Missing
#' values stay missing, a row's total being that of its observed values.
#' The totals should run over many genes (hundreds or more): over a few,
#' each gene's count moves its cell's total, and the scaling correlates the
#' genes negatively whatever their network (the closure of compositional
#' data).
#' [kavri_stability()] transforms the whole data once, so that each
#' subsample holds its rows of the data [kavri()] would fit (a subsample's
#' own median total differs a little). For a fixed total, scale the rows
#' yourself and keep the default `transform = "none"`; on a sparse matrix,
#' without making it dense:
#' ```
#' y <- Matrix::Diagonal(x = 1e4 / Matrix::rowSums(x)) %*% x
#' y@x <- log1p(y@x)
#' kavri(y)
#' ```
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
#' variances, and reads it whole as on the correlation route above. `X'X`
#' is computed on `threads` threads from the stored values alone: for a
#' share `d` of stored values it takes about `n (p d)^2 / 2` products,
#' against `n p^2 / 2` for the dense matrix. The
#' selections, traces and coefficients (on the data's scale) are those of
#' the dense matrix up to rounding (`settings$route` is `"sparse"`). The
#' call holds `x` and two `p` by `p` matrices, not the `n` by `p` dense
#' data and their standardised copy, so it suits data with many more rows
#' than columns, such as cells by genes. When the memory budget (the
#' default one too) cannot hold those matrices, the call runs in block mode
#' on the sparse columns (`settings$mode` is `"blocks"`): the engine keeps
#' a copy of `x` by rows (12 bytes per stored value, beside the budget) and
#' computes each Gram column a node reads from the stored values, at about
#' `n p d^2` products per column, within a cache of at least
#' `min(n, p)` columns; with `candidates` it computes the candidates'
#' columns alone. The selections, traces and coefficients are those of the
#' whole matrix up to rounding; covariates in `adjust` are taken off each
#' column as on the whole matrix. On a future plan each worker gets `x` and
#' computes the columns of its share (see [kavri_workers]; no column store
#' for sparse data). The centring subtracts
#' `n m m'` from `X'X`, which loses the digits the means hold beyond the
#' spread: a column whose standard deviation is below about `1e-7` of its
#' root mean square is an error (give such data as a dense matrix), and so
#' are values whose squares underflow or overflow. A transform other than
#' `"log_counts"`, or missing values with `na = "pairwise"`, reads every
#' cell, and makes `x` dense first.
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
#' @seealso [kavri()] for the arguments; [kavri_statistics] for the criteria
#'   and the edge weights these routes feed; `vignette("settings", package =
#'   "kavri")` for the transforms and missing values measured.
#' @name kavri_inputs
NULL

#' Time, threads and memory of a kavri() call
#'
#' Where the time of a [kavri()] call goes, how the Gram product is chosen,
#' and how the call holds its Gram matrix within the memory budget, whole or
#' in block mode. The measured times are in `vignette("settings", package =
#' "kavri")` and in `bench/results.md` of the package's sources.
#'
#' @section The Gram product:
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
#' @section Memory and block mode:
#' A call holds the data, its standardised copy (`n` by `p` doubles) and the
#' Gram matrix within a memory budget, `memory` (its default is under
#' "Default threads and memory" below). When the whole `p` by `p` matrix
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
#' on disk (see "The column store" there).
#'
#' The result itself is small: edges and selections by name.
#' [as.matrix()][as.matrix.kavri] makes a dense `p` by `p` matrix (and
#' refuses one beyond the memory it may take); for large `p` prefer
#' [edge_list()] or `as.matrix(fit, sparse = TRUE)`.
#'
#' @section Interrupts and progress:
#' Ctrl-C stops a call within a fraction of a second at any stage. With
#' `progress = TRUE` a progress bar shows each stage that lasts more than a
#' few seconds.
#'
#' @template resource-defaults
#' @seealso [kavri()] for the arguments `threads`, `gram` and `memory`;
#'   [kavri_workers] for several processes or machines; [kavri_inputs] for
#'   the routes that hold a `p` by `p` correlation matrix whole.
#' @name kavri_computation
NULL

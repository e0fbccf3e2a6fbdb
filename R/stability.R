# Stability selection: kavri() refitted on subsamples of the rows, and how
# often each pair of variables was an edge.

#' How sure is an edge? Stability selection for a kavri network
#'
#' Fits [kavri()] on `B` subsamples of half the rows (`floor(n / 2)` each)
#' and reports, for every pair of variables, the share of the subsamples in
#' which it was an edge: its selection frequency. The pairs selected in at
#' least `threshold` of the subsamples are the stable edges, with a bound on
#' the expected number of false ones (Meinshausen and Buehlmann 2010).
#'
#' @section Subsamples:
#' By default (`complementary = TRUE`) the subsamples come in `B / 2`
#' complementary pairs, as Shah and Samworth (2013) propose: each pair splits
#' a random permutation of the rows into two disjoint halves of `floor(n / 2)`
#' rows (one row is left out of each pair when `n` is odd). With
#' `complementary = FALSE` the `B` subsamples are drawn independently, each
#' `floor(n / 2)` rows without replacement, as Meinshausen and Buehlmann
#' (2010) do. The subsamples are drawn up front with the seed `seed` (under
#' the session's [RNGkind()]) and the caller's random number state is left as
#' it was; with `seed = NULL` they are drawn from the session's random number
#' stream, which they advance. The row indices are kept in the result, so a
#' subsample's fit can be repeated. Nothing else is random: the result
#' depends on `x`, the settings and `seed` only, not on the threads or the
#' future plan it ran on.
#'
#' @section The base procedure:
#' A fit with `kavri()`'s own stopping rule on half the rows finds a true
#' edge much less often than the fit on all rows, so that few true edges
#' reach a high frequency. As the literature runs stability selection, the
#' halves are therefore fitted with a looser rule by default
#' (`base = "loose"`): a rule under which, at each step of a node, about
#' `base_noise` candidates of pure noise pass on average. For `"bic"` this
#' is the penalty per parameter at which a noise candidate passes the first
#' step with probability `base_noise / (p - 1)` on Gaussian data of
#' `floor(n / 2)` rows, computed exactly from the Beta law of its squared
#' correlation (`gamma`, `penalty` and `tol` are not used); for `"pvalue"`
#' the level `base_noise / (p - 1)` of each step's p-value (`alpha` and
#' `bonferroni` are not used; given, they draw a warning of class
#' `"kavri_unused_setting_warning"`). Such a rule lets a noise candidate
#' pass at every step with the same chance, and on few rows the residual
#' degrees of freedom shrink with each step, so that the best of many
#' candidates passes ever more easily: left alone, a node of a half could
#' select until its rows run out. Each node of a loose fit therefore stops
#' at a fixed number of selections, as Meinshausen and Buehlmann (2010)
#' fix the number of selections of their base procedure:
#' \deqn{\min(\lceil \sqrt{0.8 m} \rceil, \lfloor h / 10 \rfloor),}{min(ceiling(sqrt(0.8 m)), floor(h / 10)),}
#' at least 1, with `m` the candidates of a node (`p - 1`, or fewer with
#' `candidates`) and `h` the rows of a half (`floor(n / 2)`; with
#' `na = "pairwise"`, the rows each half's fit counts). The first term is
#' their choice for a regression on `m` variables, under which a node's
#' expected number of false selections that reach a threshold of 0.9 is at
#' most 1 (their Theorem 1: at most `s^2 / ((2 * 0.9 - 1) m)` for `s`
#' selections); the second keeps ten rows
#' per selection, so that on few rows a node's tests keep the degrees of
#' freedom they need. With `p = 1000` and `n = 100` that is 5 selections per
#' node, with `n = 500` 25. A node stops earlier when the rule rejects a
#' step, as it mostly does on many rows; the bound, recorded as
#' `settings$base_selections`, applies to the forward selection (the
#' backward pass may then drop some). The noise these fits let in is
#' selected in few halves and falls below the threshold, whose default is
#' then 0.6, the
#' lower end of the range 0.6 to 0.9 that Meinshausen and Buehlmann
#' recommend. With `base = "kavri"` each half is fitted with the call's
#' settings exactly as `kavri()` would fit it, and the default threshold is
#' 0.9: the stable edges are then almost all true but fewer.
#' `bench/results.md` ("Stability selection") compares the two against
#' `kavri()` on simulated graphs, and ("Stability selection's bounded base")
#' gives the bounded loose base's cost against `base = "kavri"` and the
#' accuracy of its stable edges.
#'
#' @section The fits:
#' Each subsample's fit is [kavri()] on those rows of `x` with the same
#' settings, the stopping rule of the base procedure apart: every option of `kavri()` (`transform`, `na`, `backward`,
#' `bonferroni = "graph"`, ...) is taken, checked once before any work, with
#' the same errors and warnings, and takes effect as it would on data of
#' `floor(n / 2)` rows: the default penalty of the extended BIC is
#' `log(floor(n / 2)) + 2 * gamma * log(p)`. A transform (normal scores, or
#' Kendall's tau) is computed within each subsample, except
#' `"log_counts"`, which scales each row by its own total and is applied
#' once to the whole data; with
#' `na = "pairwise"` each subsample's correlations count the observations of
#' its own rows. Covariates in `adjust` are regressed out within each
#' subsample, on its rows (a factor level absent from a half is an error).
#' A sparse `x` stays sparse: each subsample's Gram matrix comes from its
#' rows. Untransformed data without missing values are standardised
#' once: each subsample is then its rows of the standardised data,
#' standardised again within the subsample, which is `kavri()` on those rows
#' up to rounding (an exact tie between two candidates may break
#' differently). Such data are fitted by one call of the compiled engine
#' for all the subsamples (for each worker's share under a future plan),
#' which holds one subsample's Gram matrix at a time and keeps only the
#' selections. With complementary pairs, when the memory budget holds three
#' `p` by `p` matrices, the Gram matrix of a pair's second half is the whole
#' data's minus the first half's, rescaled to the half's own means and
#' standard deviations: one product of half the rows per pair instead of
#' two, equal to the direct product up to a few units of rounding (a pair
#' in which some column varies much less within the second half than in all
#' the rows has its second half computed directly). A pair is an edge of a
#' fit as in `kavri()`: with the backward pass, among the selections it
#' left.
#'
#' With no future plan (or `plan(sequential)`) the fits run one after another
#' in this R process, each on `threads` threads, with a progress bar from
#' cli when `progress = TRUE`. When a
#' future plan with more than one worker is set (see [kavri_workers]), the
#' fits are spread over its workers: the data (standardised, when they are
#' read in place) travel to each worker once, each worker fits its share of
#' the subsamples whole (the full Gram matrix of a subsample when it fits the
#' worker's `memory`), on each worker's `threads` (see "Default threads and
#' memory"), and progress is reported through progressr
#' (wrap the call in `progressr::with_progress()`). The subsamples are
#' shared out in one run of consecutive subsamples per worker (pairs kept
#' whole; one run per 20 subsamples for a plan of unbounded workers), and
#' progress moves as each run ends.
#'
#' A fit on half the rows costs less than one on all of them, but not half:
#' its Gram matrix takes half the time (a quarter with the difference of
#' complementary pairs), while the selections do not shrink with the rows
#' and the loose base selects more than `kavri()`'s rule. `bench/results.md`
#' in the package's sources ("Stability selection") gives measured times.
#'
#' @section Frequencies and the error bound:
#' A pair is an edge of a subsample under the fit's `rule`: under `"or"`
#' when either variable selected the other, under `"and"` when both did. Its
#' `frequency` is the share of the `B` subsamples in which it was one; the
#' directed frequencies `from_to` and `to_from` are the shares in which the
#' first variable selected the second, and the second the first.
#'
#' Of the `P = p (p - 1) / 2` pairs, let `q` be the average number of edges of
#' a subsample's fit. If the fits select no worse than at random and the
#' false pairs are exchangeable, Meinshausen and Buehlmann (2010, Theorem 1)
#' bound the expected number `V` of false stable edges at a threshold
#' \eqn{\pi_{thr}} in (0.5, 1] by
#' \deqn{E(V) \le q^2 / ((2 \pi_{thr} - 1) P).}{E(V) <= q^2 / ((2 pi_thr - 1) P).}
#' Shah and Samworth (2013) show that this bound holds for complementary
#' pairs as well, and, when the distribution of the frequencies of the false
#' pairs' simultaneous frequencies (the share of the `b = B / 2` pairs of
#' halves that both selected it) is moreover unimodal, give the tighter bound
#' \eqn{E(V) \le C(\tau, b) q^2 / P}{E(V) <= C(tau, b) q^2 / P}
#' with \eqn{C(\tau, b) = 4 (1 - \tau + 1/(2b)) / (1 + 1/b)} for
#' \eqn{\tau > 3/4} and \eqn{C(\tau, b) = 1 / (2 (2\tau - 1 - 1/(2b)))} for
#' \eqn{\tau \le 3/4}, where \eqn{\tau}{tau} is the threshold rounded up to a
#' multiple of \eqn{1/(2b)}{1/(2b)} (a frequency is one). It is `NA` where the
#' theorem says nothing: for \eqn{\tau < 1/2 + 1/b}{tau < 1/2 + 1/b}, for
#' \eqn{\tau \le 3/4} at or below \eqn{\min(1/2 + \theta^2, 1/2 + 1/(2b) +
#' 3\theta^2/4)}{min(1/2 + theta^2, 1/2 + 1/(2b) + 3 theta^2 / 4)} with
#' \eqn{\theta = q / P}{theta = q / P}, and for independent subsamples. Both are reported; they are bounds under these
#' assumptions, which real data need not meet, not estimates.
#'
#' The bounds count the pairs a looser base procedure selects in `q`: they
#' grow with it, and with the loose base they are far above the number of
#' false stable edges measured on simulated graphs (bench/results.md). The
#' frequencies do not depend on it: [edge_list()] and [summary()] take
#' other thresholds, and `summary()` gives the bounds at several.
#'
#' @template resource-defaults
#' @inheritParams kavri
#' @param B Number of subsamples, at least 2; even when `complementary` is
#'   `TRUE`. Default 100 (50 complementary pairs).
#' @param complementary `TRUE` (default) for complementary pairs of disjoint
#'   halves (Shah and Samworth 2013), `FALSE` for independent subsamples.
#' @param threshold The frequency, in (0.5, 1], at which a pair is a stable
#'   edge. `NULL` (default) for 0.6 with `base = "loose"` and 0.9 with
#'   `base = "kavri"`.
#' @param base The stopping rule of the fits on the halves: `"loose"`
#'   (default), a rule that lets about `base_noise` noise candidates pass at
#'   each step of a node, or `"kavri"`, the call's settings as in [kavri()]
#'   (see "The base procedure").
#' @param base_noise Positive number: the average number of candidates of
#'   pure noise that pass each step of a node under `base = "loose"`.
#'   Default 2. It must be below the number of candidates of a node (`p - 1`,
#'   or fewer with `candidates`), else every candidate would pass: a larger
#'   value is a `"kavri_settings_error"`.
#' @param seed Seed of the subsamples: a number (default 1) or `NULL` for the
#'   session's random number stream.
#' @param threads Threads of each fit; `NULL` (default) for the default under
#'   "Default threads and memory".
#' @param memory The memory budget of each fit, as in [kavri()]: under a
#'   future plan, that of each worker; `NULL` (default, or the option
#'   `kavri.memory`) for the default under "Default threads and memory".
#' @returns An object of class `"kavri_stability"`, a list with
#' \describe{
#'   \item{`pairs`}{data frame of the pairs selected in at least one
#'     subsample (by either variable): `from` and `to` (variable names, the
#'     lower column index first, sorted by `from` then `to`), `frequency`
#'     under the rule, and the directed frequencies `from_to` and `to_from`.
#'     Pairs that are not listed have frequency 0.}
#'   \item{`stable`}{the rows of `pairs` with `frequency >= threshold`,
#'     columns `from`, `to` and `frequency`.}
#'   \item{`threshold`}{as given.}
#'   \item{`bound`}{named vector of the bounds on the expected number of false
#'     stable edges at `threshold`: `meinshausen_buehlmann` and
#'     `shah_samworth_unimodal` (`NA` when it does not apply).}
#'   \item{`q`, `pair_count`}{the average number of edges per subsample and
#'     the number of pairs `p (p - 1) / 2`.}
#'   \item{`edges_per_subsample`}{the number of edges of each subsample's
#'     fit.}
#'   \item{`subsamples`}{integer matrix of the rows of each subsample, one
#'     column per subsample (the two of a complementary pair side by side).}
#'   \item{`B`, `subsample_size`, `complementary`, `seed`}{as used.}
#'   \item{`names`, `n`, `p`, `criterion`, `rule`}{as in [kavri()].}
#'   \item{`settings`}{the settings of the fits as in [kavri()] (for
#'     `floor(n / 2)` rows; with missing values and `na = "pairwise"`, for
#'     `observations`, the fewest over the subsamples of the mean number of
#'     rows in which a pair of variables is observed together, which the
#'     warnings of the settings take, while each subsample's fit counts its
#'     own rows as [kavri()] does), with `transform`, `na`, `gram`, `mode`
#'     (of the first fit), `memory`, `threads` (of each fit) and `workers`
#'     (1 in this process), and `base_selections`, the most selections of a
#'     node under the loose base (`NA` with `base = "kavri"`).}
#'   \item{`call`}{the call.}
#' }
#' `print()` and `summary()` report it, [edge_list()] and `as.data.frame()`
#' give the stable edges with their frequencies, [as_igraph()] the graph of
#' the stable edges, and `plot()` draws the frequencies.
#' @references
#' Meinshausen, N. and Buehlmann, P. (2010). Stability selection. *Journal of
#' the Royal Statistical Society, Series B* 72(4), 417-473.
#'
#' Shah, R. D. and Samworth, R. J. (2013). Variable selection with error
#' control: another look at stability selection. *Journal of the Royal
#' Statistical Society, Series B* 75(1), 55-80.
#' @seealso `vignette("kavri", package = "kavri")` (its section on stability
#'   selection) and `vignette("settings", package = "kavri")` for the measured
#'   cost and accuracy; [kavri()] for the settings.
#' @examples
#' # A chain x1 - x2 - ... - x8
#' set.seed(1)
#' n <- 200
#' x <- matrix(0, n, 8, dimnames = list(NULL, paste0("x", 1:8)))
#' x[, 1] <- rnorm(n)
#' for (j in 2:8) x[, j] <- 0.6 * x[, j - 1] + rnorm(n)
#' stab <- kavri_stability(x, B = 20)
#' stab
#' edge_list(stab)
#' summary(stab)
#' plot(stab)
#'
#' \donttest{
#' # On the workers of a future plan, one thread each: the same result
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   future::plan(future::multisession, workers = 2)
#'   spread <- kavri_stability(x, B = 20)
#'   future::plan(future::sequential)
#'   identical(spread$pairs, stab$pairs)
#' }
#' }
#' @export
kavri_stability <- function(x, B = 100, complementary = TRUE, threshold = NULL,
                            base = c("loose", "kavri"), base_noise = 2,
                            seed = 1, criterion = c("bic", "pvalue"),
                            gamma = NULL, penalty = NULL, tol = 0, alpha = 0.05,
                            bonferroni = TRUE, rule = c("or", "and"),
                            backward = FALSE, threads = NULL,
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
  check_flag(complementary, "complementary")
  B <- check_subsample_count(B, complementary)
  base <- check_choice(base, c("loose", "kavri"), "base")
  check_base_noise(base_noise)
  threshold <- threshold %||% default_threshold(base)
  check_threshold(threshold, "threshold", lower_open = 0.5)
  check_seed(seed)
  x <- as_kavri_data(x)
  check_data_shape(x)
  n <- nrow(x)
  p <- ncol(x)
  names <- variable_names(x)
  size <- n %/% 2
  if (size < 3) {
    data_error("stability selection fits halves of the rows, of at least 3 ",
               "rows each: x needs at least 6 observations, it has ", n)
  }
  rows <- draw_subsamples(n, size, B, complementary, seed)
  # A transform of the rows by their totals ("log_counts") is applied once
  # to the whole data, its errors too: each subsample then holds its rows of
  # the data kavri() would fit, read in place or subsample by subsample.
  x <- row_transformed(x, settings$transform, names)
  fitting <- settings
  fitting$transform <- column_transform(settings$transform)
  # Covariates are regressed out within each subsample, on its rows.
  covariates <- covariate_matrix(adjust, n)$columns
  in_place <- is.null(covariates) && !is_sparse_data(x) &&
    reads_rows_in_place(x, fitting)
  observations <- fewest_observations(x, rows, in_place, fitting) -
    (ncol(covariates) %||% 0L)
  base_rule <- list(base = base, noise = base_noise)
  if (base == "loose") warn_of_settings_the_base_ignores(settings, names(call))
  selection <- base_selection(settings, base_rule, observations, p, names)
  warn_of_loose_rule(settings$criterion, selection, observations, p)

  on_plan <- future_plan_in_force()
  # Every fit has this plan (on a worker, with the worker's threads): a
  # budget that cannot hold it is an error before any work.
  plan_engine_call(subsample_route(x, fitting, covariates, in_place), size,
                   p, resources, selection$candidates, on_worker = on_plan,
                   stored = stored_values(x))
  shared <- list(
    data = if (in_place) {
      standardised_data(x, names, plan_threads(resources), resources$progress)$z
    } else {
      x
    },
    in_place = in_place, covariates = covariates, names = names,
    candidates = selection$candidates, settings = fitting,
    base_rule = base_rule, resources = resources, on_plan = on_plan, count = B
  )
  fits <- fit_subsamples(rows, shared, complementary)
  rm(shared)
  warn_of_collinear_subsample(fits, names, size)

  frequencies <- selection_frequencies(fits, p, settings$rule)
  pairs <- pair_table(frequencies, names)
  edges_per_subsample <- frequencies$edges_per_subsample
  q <- mean(edges_per_subsample)
  pair_count <- possible_pairs(p, length(selection$candidates %||% names))
  recorded <- c(selection[names(selection) != "max_selections"], list(
    base = base, base_noise = if (base == "loose") base_noise else NA_real_,
    base_selections = selection$max_selections %||% NA_integer_,
    transform = settings$transform, na = settings$na,
    observations = observations, gram = fits[[1]]$gram,
    mode = fits[[1]]$mode, memory = resources$memory %||% NA_real_,
    threads = fits[[1]]$threads,
    workers = if (on_plan) as.integer(min(B, future::nbrOfWorkers())) else 1L
  ))
  recorded$candidates <- candidate_names(selection, names)
  structure(list(
    pairs = pairs,
    stable = stable_edges(pairs, threshold),
    threshold = threshold,
    bound = stability_bounds(threshold, q, pair_count, B, complementary),
    q = q, pair_count = pair_count,
    edges_per_subsample = edges_per_subsample,
    subsamples = rows,
    B = B, subsample_size = size, complementary = complementary,
    seed = seed, names = names, n = n, p = p,
    criterion = settings$criterion, rule = settings$rule,
    settings = recorded, call = call
  ), class = "kavri_stability")
}

# ---- Settings ---------------------------------------------------------------

# base_noise as a positive number, and, once the data are known, below the
# `per_node` candidates of a node: the loose rule lets a noise candidate pass
# with the chance base_noise / per_node, which at 1 or more would take every
# candidate and mark every pair stable.
check_base_noise <- function(base_noise, per_node = Inf) {
  if (!is.numeric(base_noise) || length(base_noise) != 1 ||
      !is.finite(base_noise) || base_noise <= 0) {
    settings_error("base_noise", "base_noise must be a positive number of ",
                   "noise candidates")
  }
  if (base_noise >= per_node) {
    settings_error("base_noise", "base_noise must be below ", per_node,
                   ", the number of candidates of a node, not ", base_noise,
                   ": at ", per_node, " or more every candidate passes; give ",
                   "a smaller base_noise, or base = \"kavri\"")
  }
}

# The loose base sets its own stopping rule from base_noise: the settings of
# the criterion's rule given to the call (`given`) have no effect.
warn_of_settings_the_base_ignores <- function(settings, given) {
  warn_of_settings_without_effect(
    intersect(given, rule_settings[[settings$criterion]]),
    "with base = \"loose\", whose rule base_noise sets")
}

# The loose base procedure's frequencies are spread lower than kavri()'s,
# so its stable edges start lower (bench/results.md, "Stability selection").
default_threshold <- function(base) if (base == "loose") 0.6 else 0.9

# What the engine reads for a subsample's fit of n observations: kavri()'s
# settings (base "kavri"), or the loose rule in which each step of a node
# lets `noise` candidates of pure noise pass on average (base "loose"). The
# backward pass is the call's either way.
base_selection <- function(settings, base_rule, n, p, names) {
  if (base_rule$base == "kavri") {
    return(selection_settings(settings, n, p, names))
  }
  candidates <- candidate_columns(settings$candidates, names)
  # A node has at most p - 1 candidates, fewer when they are restricted.
  per_node <- min(length(candidates %||% names), p - 1)
  check_base_noise(base_rule$noise, per_node)
  chance <- base_rule$noise / per_node
  selection <- if (settings$criterion == "bic") {
    list(penalty = loose_penalty(n, chance), gamma = NA_real_, tol = 0)
  } else {
    list(alpha = NA_real_, bonferroni = NA, log_threshold = log(chance))
  }
  selection$backward <- settings$backward
  selection$candidates <- candidates
  selection$max_selections <- loose_selection_bound(n, per_node)
  selection
}

# The most selections a node may make under the loose rule, from its
# `per_node` candidates and the n observations of a subsample: Meinshausen
# and Buehlmann's sqrt(0.8 m) for a regression on m candidates (at most one
# false selection per node expected above a threshold of 0.9), and no more
# than one per ten observations, where on few rows the rule would otherwise
# select until the rows run out (see "The base procedure").
loose_selection_bound <- function(n, per_node) {
  as.integer(max(1, min(ceiling(sqrt(0.8 * per_node)), floor(n / 10))))
}

# The BIC penalty per parameter at which a candidate of pure noise passes a
# node's first step with probability `chance`, for Gaussian data of n
# observations: the step is taken when -n log(1 - r^2) exceeds the penalty,
# and a noise candidate's r^2 is Beta(1/2, (n - 2) / 2) (see
# noise_partner_chance()), exactly at any n.
loose_penalty <- function(n, chance) {
  r2 <- stats::qbeta(chance, 0.5, (n - 2) / 2, lower.tail = FALSE)
  -n * log1p(-r2)
}
check_subsample_count <- function(B, complementary) {
  if (!is.numeric(B) || length(B) != 1 || !is.finite(B) || B != round(B) ||
      B < 2 || B > 1e6) {
    settings_error("B", "B must be a whole number of subsamples from 2 to 1e6")
  }
  if (complementary && B %% 2 != 0) {
    settings_error("B", "B must be even with complementary = TRUE, which ",
                   "draws B / 2 pairs of subsamples, not ", B)
  }
  as.integer(B)
}

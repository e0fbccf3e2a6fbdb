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
#' `"kavri_unused_setting_warning"`). The noise these fits let in is selected in
#' few halves and falls below the threshold, whose default is then 0.6, the
#' lower end of the range 0.6 to 0.9 that Meinshausen and Buehlmann
#' recommend. With `base = "kavri"` each half is fitted with the call's
#' settings exactly as `kavri()` would fit it, and the default threshold is
#' 0.9: the stable edges are then almost all true but fewer.
#' `bench/results.md` ("Stability selection") compares the two against
#' `kavri()` on simulated graphs.
#'
#' @section The fits:
#' Each subsample's fit is [kavri()] on those rows of `x` with the same
#' settings, the stopping rule of the base procedure apart: every option of `kavri()` (`transform`, `na`, `backward`,
#' `bonferroni = "graph"`, ...) is taken, checked once before any work, with
#' the same errors and warnings, and takes effect as it would on data of
#' `floor(n / 2)` rows: the default penalty of the extended BIC is
#' `log(floor(n / 2)) + 2 * gamma * log(p)`. A transform (normal scores, or
#' Kendall's tau) is computed within each subsample, and with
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
#'   Default 2.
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
#'     the fewest observations any subsample's criteria count, which
#'     `observations` gives), with `transform`, `na`, `gram`, `mode` (of the
#'     first fit), `memory`, `threads` (of each fit) and `workers` (1 in
#'     this process).}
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
                                          "row_scaled_scores", "kendall"),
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
  # Covariates are regressed out within each subsample, on its rows.
  covariates <- covariate_matrix(adjust, n)$columns
  in_place <- is.null(covariates) && !is_sparse_data(x) &&
    reads_rows_in_place(x, settings)
  observations <- fewest_observations(x, rows, in_place, settings) -
    (ncol(covariates) %||% 0L)
  base_rule <- list(base = base, noise = base_noise)
  if (base == "loose") warn_of_settings_the_base_ignores(settings, names(call))
  selection <- base_selection(settings, base_rule, observations, p, names)
  warn_of_loose_rule(settings$criterion, selection, observations, p)

  on_plan <- future_plan_in_force()
  # Every fit has this plan (on a worker, with the worker's threads): a
  # budget that cannot hold it is an error before any work.
  plan_engine_call(subsample_route(x, settings, covariates, in_place), size,
                   p, resources, selection$candidates, on_worker = on_plan)
  shared <- list(
    data = if (in_place) {
      standardised_data(x, names, plan_threads(resources), resources$progress)$z
    } else {
      x
    },
    in_place = in_place, covariates = covariates, names = names,
    candidates = selection$candidates, settings = settings,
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
  recorded <- c(selection, list(
    base = base, base_noise = if (base == "loose") base_noise else NA_real_,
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

check_base_noise <- function(base_noise) {
  if (!is.numeric(base_noise) || length(base_noise) != 1 ||
      !is.finite(base_noise) || base_noise <= 0) {
    settings_error("base_noise", "base_noise must be a positive number of ",
                   "noise candidates")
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
  chance <- min(1, base_rule$noise / per_node)
  selection <- if (settings$criterion == "bic") {
    list(penalty = loose_penalty(n, chance), gamma = NA_real_, tol = 0)
  } else {
    list(alpha = NA_real_, bonferroni = NA, log_threshold = log(chance))
  }
  selection$backward <- settings$backward
  selection$candidates <- candidates
  selection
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

# ---- Subsamples and their fits ----------------------------------------------

# The rows of each subsample as the columns of a size x B integer matrix:
# B / 2 complementary pairs, the two halves of one permutation of the rows
# side by side, or B independent draws without replacement. Drawn with
# `seed` when it is not NULL, leaving the caller's random numbers as they
# were.
draw_subsamples <- function(n, size, B, complementary, seed) {
  draw <- function() {
    if (complementary) {
      halves <- lapply(seq_len(B / 2), function(k) {
        order <- sample.int(n)
        cbind(order[seq_len(size)], order[size + seq_len(size)])
      })
      do.call(cbind, halves)
    } else {
      vapply(seq_len(B), function(k) sample.int(n, size), integer(size))
    }
  }
  rows <- if (is.null(seed)) draw() else with_seed(seed, draw())
  storage.mode(rows) <- "integer"
  rows
}

# The fits of the subsamples (the columns of `rows`), each as
# subsample_fit() gives it, in their order. The subsamples go in runs of
# consecutive ones (subsample_groups()): one run in this process, or one per
# worker of a future plan, each fitted by fit_subsample_run().
fit_subsamples <- function(rows, shared, complementary) {
  workers <- if (shared$on_plan) future::nbrOfWorkers() else 1
  tasks <- lapply(subsample_groups(ncol(rows), complementary, workers),
                  function(g) {
                    list(indices = g, rows = rows[, g, drop = FALSE],
                         complementary = complementary)
                  })
  progress <- shared$resources$progress
  runs <- if (shared$on_plan) {
    spread_tasks(tasks, fit_subsample_run, shared, progress)
  } else {
    list(fit_subsample_run(tasks[[1]], shared, progress))
  }
  unlist(runs, recursive = FALSE)
}

# The subsamples 1 .. B in runs of consecutive ones, a complementary pair
# never split: one run per worker of the plan, or for a plan whose workers
# are unbounded (a scheduler's) one per 20 subsamples. A run of data read in
# place is one engine call, which with complementary pairs first computes
# the whole data's Gram matrix: fewer, longer runs pay it less often.
subsample_groups <- function(B, complementary, workers) {
  unit <- if (complementary) 2L else 1L
  units <- B %/% unit
  count <- if (is.finite(workers)) workers else ceiling(B / 20)
  count <- max(1L, min(units, count))
  edges <- round(seq(0, units, length.out = count + 1)) * unit
  lapply(seq_len(count), function(k) seq.int(edges[[k]] + 1L, edges[[k + 1]]))
}

# A run of subsamples (task$indices, their rows task$rows): data read in
# place in one engine call when the planner finds the budget holds a
# subsample's whole Gram matrix (fit_in_one_call()), else one engine call per
# subsample (fit_subsample()), with a progress bar over them.
fit_subsample_run <- function(task, shared, progress = FALSE) {
  plan <- if (shared$in_place) {
    plan_subsample_calls(nrow(task$rows), length(shared$names),
                         shared$resources, task$complementary,
                         shared$candidates, on_worker = shared$on_plan)
  }
  if (!is.null(plan)) return(fit_in_one_call(task, shared, plan, progress))
  signal <- progress_signal(progress, "Fitting subsamples",
                            length(task$indices))
  lapply(seq_along(task$indices), function(k) {
    fit <- fit_subsample(task$indices[[k]], task$rows[, k], shared)
    signal()
    fit
  })
}

# A function that advances a cli progress bar of `total` steps when
# `progress` is TRUE, and does nothing otherwise.
progress_signal <- function(progress, label, total) {
  if (!progress) return(function() NULL)
  bar <- cli::cli_progress_bar(label, total = total, .envir = parent.frame())
  function() cli::cli_progress_update(id = bar)
}

# The subsamples of a run fitted in one engine call on the standardised
# data (_kavri_stability_cpp), which shows its own progress bar over them.
fit_in_one_call <- function(task, shared, plan, progress) {
  z <- shared$data
  p <- ncol(z)
  selection <- base_selection(shared$settings, shared$base_rule,
                              plan$observations, p, shared$names)
  plan$progress <- progress
  check_engine_size(nrow(z), p)
  outcome <- tryCatch(
    .Call(`_kavri_stability_cpp`, z, task$rows,
          engine_settings_list(plan, shared$settings$criterion, selection)),
    error = function(e) stop_if_out_of_memory(e, nrow(z), p)
  )
  if (!is.null(outcome$faults)) {
    in_subsample(task$indices[[outcome$subsample]], shared$count,
                 report_column_faults(outcome$faults, shared$names, z))
  }
  lapply(outcome$fits, function(fit) {
    subsample_fit(fit$count, fit$selected, fit$collinear, plan)
  })
}

# One subsample's fit, as the frequencies read it, whichever way it was
# fitted: the number of final selections of each variable and their
# indices in a row, what the nodes showed of collinear columns (NULL when
# nothing), and the plan's product, mode and threads.
subsample_fit <- function(count, selected, collinear, plan) {
  list(count = count, selected = as.integer(selected), collinear = collinear,
       gram = plan$kernel, mode = plan$mode, threads = plan$threads)
}

# The value of `expr`, a subsample's fit, with a column that cannot be
# standardised within the subsample reported as such.
in_subsample <- function(index, count, expr) {
  tryCatch(expr, kavri_data_error = function(e) {
    data_error("in subsample ", index, " of ", count, ", ",
               conditionMessage(e), ": stability selection needs every ",
               "column to vary within each half of the rows")
  })
}

# Whether the engine can read each subsample's rows of the standardised data
# in place: untransformed data without missing values, which kavri() too
# standardises as they are.
reads_rows_in_place <- function(x, settings) {
  settings$transform == "none" && (settings$na == "fail" || !anyNA(x))
}

# The route of every subsample's fit (see R/plan.R): the rows of the data
# read in place, or the route kavri() would take on the subsample's rows.
subsample_route <- function(x, settings, covariates, in_place) {
  if (in_place) return("data")
  any_missing <- settings$na == "pairwise" &&
    if (is_sparse_data(x)) anyNA(x@x) else anyNA(x)
  if (is_sparse_data(x) && settings$transform == "none" && !any_missing) {
    return("sparse")
  }
  input_route(settings$transform, any_missing, covariates)
}

# The n the fits' criteria count: the subsample size, or with missing values
# handled pairwise the fewest that any subsample's correlations count (see
# effective_observations()), which the warnings of the settings take.
fewest_observations <- function(x, rows, in_place, settings) {
  if (in_place || settings$na == "fail" || !anyNA(x)) return(nrow(rows))
  min(apply(rows, 2, function(r) {
    part <- x[r, , drop = FALSE]
    effective_observations(part, missing_counts(part))
  }))
}

# One subsample's fit, as kavri() fits those rows of x: the engine's input
# on the rows as the planner plans it (for data read in place, the rows of
# the standardised data, which the engine standardises again).
fit_subsample <- function(index, rows, shared) {
  p <- length(shared$names)
  in_subsample(index, shared$count, {
    input <- subsample_input(rows, shared)
    selection <- base_selection(shared$settings, shared$base_rule,
                                input$plan$observations, p, shared$names)
    nodes <- run_engine(input$data, input$plan, shared$settings$criterion,
                        selection, shared$names, rows = input$rows,
                        counts = input$counts)
    collinear <- if (any(nodes$collinear != "none")) {
      nodes[c("collinear", "collinear_with")]
    }
    subsample_fit(lengths(nodes$final), unlist(nodes$final, use.names = FALSE),
                  collinear, input$plan)
  })
}

# The engine's input for a subsample's rows, as engine_input() gives it,
# with the plan of its call.
subsample_input <- function(rows, shared) {
  plan_for <- function(route) {
    plan_engine_call(route, length(rows), length(shared$names),
                     shared$resources, shared$candidates,
                     on_worker = shared$on_plan)
  }
  if (shared$in_place) {
    return(planned_input(list(data = shared$data, rows = rows),
                         length(rows), plan_for("data")))
  }
  settings <- shared$settings
  engine_input(shared$data[rows, , drop = FALSE], settings$transform,
               settings$na, shared$names,
               adjust = shared$covariates[rows, , drop = FALSE],
               plan_for = plan_for)
}

# kavri()'s warning of exactly collinear columns, for the first subsample
# (of `size` rows) whose nodes met them.
warn_of_collinear_subsample <- function(fits, names, size) {
  for (fit in fits) {
    if (!is.null(fit$collinear)) {
      return(warn_of_collinear_columns(fit$collinear, names, size))
    }
  }
}

# ---- Frequencies and bounds -------------------------------------------------

# From the fits' directed selections: for every pair selected at least once
# (low < high, by column index, in order), the share of the fits in which it
# was an edge under `rule`, and in which low selected high and high selected
# low; and the number of edges of each fit.
selection_frequencies <- function(fits, p, rule) {
  B <- length(fits)
  directed <- lapply(fits, function(fit) {
    from <- rep.int(seq_len(p), fit$count)
    (from - 1) * p + fit$selected
  })
  # Per fit, a pair selected by both ends appears twice.
  undirected <- lapply(directed, function(keys) {
    from <- (keys - 1) %/% p + 1
    to <- keys - (from - 1) * p
    pair <- (pmin(from, to) - 1) * p + pmax(from, to)
    if (rule == "or") unique(pair) else pair[duplicated(pair)]
  })
  all_directed <- unlist(directed)
  from <- (all_directed - 1) %/% p + 1
  to <- all_directed - (from - 1) * p
  all_pairs <- (pmin(from, to) - 1) * p + pmax(from, to)
  keys <- sort(unique(all_pairs))
  share <- function(found) tabulate(match(found, keys), length(keys)) / B
  low <- (keys - 1) %/% p + 1
  high <- keys - (low - 1) * p
  list(
    low = as.integer(low), high = as.integer(high),
    frequency = share(unlist(undirected)),
    from_to = share(all_pairs[from < to]),
    to_from = share(all_pairs[from > to]),
    edges_per_subsample = lengths(undirected)
  )
}

pair_table <- function(frequencies, names) {
  data.frame(
    from = names[frequencies$low], to = names[frequencies$high],
    frequency = frequencies$frequency, from_to = frequencies$from_to,
    to_from = frequencies$to_from, stringsAsFactors = FALSE
  )
}

stable_edges <- function(pairs, threshold) {
  stable <- pairs[pairs$frequency >= threshold,
                  c("from", "to", "frequency"), drop = FALSE]
  rownames(stable) <- NULL
  stable
}

# Bounds on the expected number of false stable edges at `threshold`, from q
# edges per subsample on average among `pair_count` pairs: Meinshausen and
# Buehlmann's q^2 / ((2 threshold - 1) pair_count), and for B / 2
# complementary pairs Shah and Samworth's bound under unimodality (NA where
# it does not apply).
stability_bounds <- function(threshold, q, pair_count, B, complementary) {
  c(meinshausen_buehlmann = q^2 / ((2 * threshold - 1) * pair_count),
    shah_samworth_unimodal = if (complementary) {
      unimodal_bound(threshold, q, pair_count, B / 2)
    } else {
      NA_real_
    })
}

# Shah and Samworth (2013), the bound under unimodality for `b`
# complementary pairs: when the simultaneous selection frequency of each
# false pair (the share of the pairs of halves that both selected it) has a
# unimodal distribution, the expected number of false stable edges is at most
# C(tau, b) theta q with theta = q / pair_count, for tau on the grid
# {1/2 + 1/b, 1/2 + 3/(2b), ..., 1}, where
#   C = 4 (1 - tau + 1/(2b)) / (1 + 1/b)        for tau in (3/4, 1],
#   C = 1 / (2 (2 tau - 1 - 1/(2b)))            for tau in (t_min, 3/4],
#   t_min = min(1/2 + theta^2, 1/2 + 1/(2b) + 3/4 theta^2).
# The conditions on the low branch hold theta^2, the bound on the expected
# simultaneous frequency of a false pair (both halves select it with chance
# at most theta each, independently). A frequency is a multiple of 1/(2b), so
# a threshold between two grid points selects what the grid point above it
# selects, and takes that point's (smaller) constant. NA below the grid's
# first point or t_min, where the theorem says nothing.
unimodal_bound <- function(tau, q, pair_count, b) {
  theta <- q / pair_count
  tau <- ceiling(round(2 * b * tau, 9)) / (2 * b)
  if (tau < 1 / 2 + 1 / b) return(NA_real_)
  if (tau > 3 / 4) {
    constant <- 4 * (1 - tau + 1 / (2 * b)) / (1 + 1 / b)
  } else {
    lowest <- 1 / 2 + min(theta^2, 1 / (2 * b) + 3 / 4 * theta^2)
    if (tau <= lowest) return(NA_real_)
    constant <- 1 / (2 * (2 * tau - 1 - 1 / (2 * b)))
  }
  constant * theta * q
}

check_stability <- function(x) {
  if (!inherits(x, "kavri_stability")) {
    settings_error("x", "x must be a result of kavri_stability(), not ",
                   class(x)[1])
  }
}

# ---- Methods ----------------------------------------------------------------

#' @export
print.kavri_stability <- function(x, ...) {
  chkDots(...)
  cat(sprintf("kavri stability selection: %d variables, %d observations\n",
              x$p, x$n))
  cat("subsamples: ", describe_subsamples(x), "\n", sep = "")
  cat("criterion:  ", describe_base(x), ", rule \"", x$rule, "\"\n",
      sep = "")
  cat(sprintf(paste0("selected:   %.1f edges per subsample on average; ",
                     "%d pairs selected at least once\n"),
              x$q, nrow(x$pairs)))
  cat(sprintf("stable:     %d edges with frequency >= %g\n", nrow(x$stable),
              x$threshold))
  cat("            expected false among them ", describe_bound(x$bound), "\n",
      sep = "")
  invisible(x)
}

describe_subsamples <- function(x) {
  how <- if (x$complementary) {
    sprintf("%d complementary pairs", x$B / 2)
  } else {
    "drawn independently"
  }
  seed <- if (is.null(x$seed)) "the session's random numbers" else
    paste("seed", format(x$seed))
  sprintf("%d of %d rows, %s, %s", x$B, x$subsample_size, how, seed)
}

describe_base <- function(x) {
  s <- x$settings
  if (!identical(s$base, "loose")) return(describe_criterion(x))
  rule <- if (x$criterion == "bic") {
    sprintf("BIC penalty %.4g per parameter", s$penalty)
  } else {
    sprintf("partial F-test p-values at level %.3g", exp(s$log_threshold))
  }
  sprintf("loose base, %s (about %g noise candidates pass each step)%s",
          rule, s$base_noise, if (isTRUE(s$backward)) ", backward pass" else "")
}

describe_bound <- function(bound) {
  text <- sprintf("<= %.3g (Meinshausen-Buehlmann)",
                  bound[["meinshausen_buehlmann"]])
  unimodal <- bound[["shah_samworth_unimodal"]]
  if (!is.na(unimodal)) {
    text <- sprintf("%s, <= %.3g under unimodality (Shah-Samworth)", text,
                    unimodal)
  }
  text
}

#' Summarise a stability selection
#'
#' @param object A `"kavri_stability"` object from [kavri_stability()].
#' @param thresholds Frequency thresholds in (0.5, 1] at which to count the
#'   stable edges and bound the false ones.
#' @param ... Unused; any argument given here draws a warning.
#' @returns An object of class `"summary.kavri_stability"`: a list with
#'   `thresholds` (a data frame of each threshold, the number of stable edges
#'   there and the two bounds of [kavri_stability()] on the expected number of
#'   false ones), `distribution` (a table of the pairs selected at least once
#'   by their frequency, in bins of 0.1), and the object's `q`, `threshold`,
#'   `n`, `p` and a description of its subsamples. It prints as a short report.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), 200)
#' x[, 2] <- x[, 2] + x[, 1]
#' summary(kavri_stability(x, B = 10))
#' @export
summary.kavri_stability <- function(object,
                                    thresholds = c(0.6, 0.7, 0.8, 0.9, 1),
                                    ...) {
  chkDots(...)
  if (!is.numeric(thresholds) || length(thresholds) == 0 ||
      anyNA(thresholds) || any(thresholds <= 0.5 | thresholds > 1)) {
    settings_error("thresholds", "thresholds must be frequencies in (0.5, 1]")
  }
  bounds <- vapply(thresholds, function(t) {
    stability_bounds(t, object$q, object$pair_count, object$B,
                     object$complementary)
  }, numeric(2))
  table <- data.frame(
    threshold = thresholds,
    stable_edges = vapply(thresholds,
                          function(t) sum(object$pairs$frequency >= t),
                          integer(1)),
    meinshausen_buehlmann = bounds[1, ],
    shah_samworth_unimodal = bounds[2, ]
  )
  bins <- cut(object$pairs$frequency, seq(0, 1, by = 0.1),
              include.lowest = TRUE)
  structure(list(
    thresholds = table, distribution = table(frequency = bins),
    q = object$q, threshold = object$threshold, n = object$n, p = object$p,
    subsamples = describe_subsamples(object), rule = object$rule
  ), class = "summary.kavri_stability")
}

#' @export
print.summary.kavri_stability <- function(x, ...) {
  chkDots(...)
  cat(sprintf("kavri stability selection: %d variables, %d observations\n",
              x$p, x$n))
  cat("subsamples: ", x$subsamples, "\n", sep = "")
  cat(sprintf("%.1f edges per subsample on average under rule \"%s\"\n",
              x$q, x$rule))
  cat("\nPairs selected at least once, by frequency:\n")
  print(x$distribution)
  cat("\nStable edges and bounds on the expected number of false ones:\n")
  shown <- x$thresholds
  shown$meinshausen_buehlmann <- signif(shown$meinshausen_buehlmann, 3)
  shown$shah_samworth_unimodal <- signif(shown$shah_samworth_unimodal, 3)
  print(shown, row.names = FALSE)
  invisible(x)
}

#' Draw the selection frequencies of a stability selection
#'
#' Draws the frequencies of the pairs selected at least once, sorted from the
#' highest, against their rank (on a logarithmic axis), with the threshold as
#' a horizontal line: the stable edges lie to its left, above it.
#'
#' @param x A `"kavri_stability"` object from [kavri_stability()].
#' @param threshold The threshold to draw; by default the object's.
#' @param main Title; by default the number of stable edges.
#' @param ... Further arguments to [plot.default()].
#' @returns The sorted frequencies, invisibly.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), 200)
#' x[, 2] <- x[, 2] + x[, 1]
#' plot(kavri_stability(x, B = 10))
#' @export
plot.kavri_stability <- function(x, threshold = x$threshold, main = NULL,
                                 ...) {
  check_threshold(threshold, "threshold")
  frequency <- sort(x$pairs$frequency, decreasing = TRUE)
  if (is.null(main)) {
    main <- sprintf("%d stable edges (frequency >= %g) of %d pairs selected",
                    sum(frequency >= threshold), threshold, length(frequency))
  }
  rank <- seq_along(frequency)
  graphics::plot(rank, frequency, type = "s",
                 log = if (length(rank) > 1) "x" else "",
                 xlim = c(1, max(2, length(rank))), ylim = c(0, 1),
                 xlab = "pairs by frequency (rank)",
                 ylab = "selection frequency", main = main, cex.main = 0.9,
                 ...)
  graphics::abline(h = threshold, lty = 2, col = "firebrick")
  invisible(frequency)
}

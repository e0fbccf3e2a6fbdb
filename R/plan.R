# The planner: every call of the engine is decided here, once, from the
# route of the data, their shape, the settings and the resources. Each entry
# point (kavri(), kavri_stability() in this process and on workers, the
# shares of a future plan's workers, the command line through kavri()) asks
# plan_engine_call() and reads its answer; none works out a layout, a
# kernel, a thread count, the n of the criteria or the memory check itself.
#
# A plan is a list:
#   route         how the engine's input is made (see engine_routes)
#   input         what the engine is handed: "data" (it standardises them),
#                 "standardised" (read in place), "gram" (a p x p Gram
#                 matrix, read in place) or "sparse" (a dgCMatrix, whose
#                 Gram columns it computes from the stored values)
#   mode          "full" (the whole Gram matrix), "blocks" (block mode's
#                 cache) or "candidates" (the candidates' Gram columns)
#   budget, cache_columns, block_nodes   the memory budget in bytes (NA when
#                 unknown) and block mode's cache
#   kernel        the Gram product, "native" or "blas"
#   threads, progress
#   observations  the n the criteria count, once the input is made
#   p             the variables

# The routes into the engine, by the input they hand it:
#   data          the (transformed) data, standardised by the engine into a
#                 copy of n x p doubles
#   standardised  data standardised already (residuals on covariates, or the
#                 standardised copy a worker or a subsample fit is sent)
#   sparse        the Gram matrix of a sparse x, built in R from its columns
#   sparse_columns  a sparse x itself, in block mode (or the candidates'
#                 columns): the engine computes the Gram columns the nodes
#                 read from the stored values; the sparse route's plan when
#                 the budget cannot hold the matrix R would build
#   kendall       the Gram matrix of Kendall's correlations
#   pairwise      the Gram matrix of correlations over pairwise complete
#                 observations
engine_routes <- c(data = "data", standardised = "standardised",
                   sparse = "gram", sparse_columns = "sparse",
                   kendall = "gram", pairwise = "gram")

# The memory R holds at once while it builds the Gram matrix of a Gram
# route, as p x p double matrices and copies of the n x p data (the
# products, their scaling and, for correlations, the ranks, the centred
# values and indicators, their cross-products, the projection to a positive
# definite matrix): measured at the peak of R's memory at n = 300, p = 1500
# and n = 6000, p = 300 (the sparse route's copies are of its stored values,
# not counted). The engine then reads the last matrix in place.
route_footprint <- list(sparse = c(p_by_p = 3.5, n_by_p = 0),
                        kendall = c(p_by_p = 7, n_by_p = 4),
                        pairwise = c(p_by_p = 14, n_by_p = 8))

# What a user knows each Gram route by, for its memory error.
route_description <- c(
  sparse = "the sparse route (x a sparse Matrix), which builds the Gram matrix of its columns",
  kendall = "the correlation route (transform = \"kendall\"), which builds the correlation matrix",
  pairwise = "the correlation route (na = \"pairwise\" with missing values), which builds the correlation matrix"
)

# The plan of one engine call on `route` for n x p data. `candidates`: the
# candidates' column indices (NULL for every variable). `on_worker`: the
# call runs on a worker of a future plan (threads default to the cores the
# plan gives it); `share`: it selects for a share of the nodes, in block mode
# on data (its nodes read only some columns) or on a Gram matrix it was sent
# whole, which exists already. A plan the budget cannot hold is a
# kavri_memory_error naming the route and the least budget that works.
# `stored`: the stored values of a sparse x, whose copy by rows block mode
# on the sparse columns holds beside its budget.
# Candidates always make the mode "candidates", on the Gram routes too (their
# columns are then read from the matrix): the engine takes them in no other.
plan_engine_call <- function(route, n, p, resources, candidates = NULL,
                             on_worker = FALSE, share = FALSE,
                             available = available_memory(), stored = 0) {
  if (route == "pairwise" && !is.null(candidates)) {
    stop_candidates_with_counts()
  }
  threads <- plan_threads(resources, on_worker)
  if (route == "sparse" && !share &&
      !route_matrix_fits(route, n, p, resources$memory, threads, available)) {
    route <- "sparse_columns"
  }
  given_gram <- engine_routes[[route]] == "gram"
  layout <- if (given_gram) {
    gram_route_layout(route, n, p, resources$memory, threads, available,
                      built = share, candidates = candidates)
  } else if (route == "sparse_columns") {
    sparse_columns_layout(n, p, resources$memory, threads, available, stored,
                          candidates)
  } else {
    gram_layout(n, p, resources$memory, threads, available,
                blocks_only = share,
                copy_bytes = if (route == "data") 8 * n * p else 0,
                candidates = candidates)
  }
  c(layout, list(
    route = route, input = engine_routes[[route]],
    kernel = plan_kernel(resources$gram, layout, share, computed = !given_gram),
    threads = threads, progress = resources$progress, observations = NULL,
    p = p
  ))
}

# The pairwise route's counts number the pairs of the whole matrix, which a
# candidate problem does not read: the engine refuses the two together.
stop_candidates_with_counts <- function() {
  settings_error("candidates", "candidates cannot restrict a network learned ",
                 "from pairwise complete observations (na = \"pairwise\" ",
                 "with missing values): give complete rows, or no candidates")
}

# The product of a plan with `layout`, from the one asked for (`requested`):
# "auto" takes R's BLAS when it is an optimised library, known by the name of
# the library R is linked to, and the native product otherwise. Block mode
# and the candidates' columns are computed by the native product, whose
# columns have the bits of the whole matrix's: the BLAS gives no such
# promise. A Gram matrix given (`computed` FALSE) is read, not computed:
# nothing is refused. `share`: the plan of a worker's share of the nodes.
plan_kernel <- function(requested, layout, share = FALSE, computed = TRUE) {
  if (layout$mode == "full") {
    if (requested != "auto") return(requested)
    return(if (blas_is_optimised()) "blas" else "native")
  }
  if (!computed) return("native")
  if (identical(requested, "blas")) {
    if (layout$mode == "candidates") {
      settings_error("gram", "gram = \"blas\" computes the whole Gram ",
                     "matrix; with candidates their columns are computed by ",
                     "the native product: use gram = \"auto\" or \"native\"")
    }
    why <- if (share) {
      "which the workers of a future plan do not compute"
    } else {
      paste0("which does not fit the memory budget (",
             format_bytes(layout$budget), ")")
    }
    settings_error("gram", "gram = \"blas\" needs the whole Gram matrix, ", why,
                   "; use gram = \"auto\" or \"native\" for block mode")
  }
  "native"
}

# The n the criteria count: the rows of the data (or, with missing values
# handled pairwise, the median count of rows of the pairs, see
# typical_pair_count()), less the k degrees of freedom of the covariates.
criteria_observations <- function(rows, k = 0L, counts = NULL) {
  observed <- if (is.null(counts)) rows else typical_pair_count(counts)
  as.integer(observed - k)
}

# The threads of a call: those asked for, else the cores of the worker the
# call runs on (a future plan's) or of this machine.
plan_threads <- function(resources, on_worker = FALSE) {
  resources$threads %||% if (on_worker) worker_threads() else default_threads()
}

# A Gram route holds its p x p matrix whole (block mode computes columns
# from data, which this route does not keep): the budget must hold what R
# builds at once (route_footprint; only the matrix when it exists already,
# `built`) and the threads' working storage. Checked before any of it is
# allocated, with the default budget as on every route. With `candidates`,
# the nodes read the candidates' columns of that matrix.
gram_route_layout <- function(route, n, p, memory, threads, available,
                              built = FALSE, candidates = NULL) {
  check_engine_size(p, p)
  budget <- route_budget(memory, available)
  need <- route_matrix_need(route, n, p, threads, built)
  if (!is.na(budget) && budget < need) {
    stop_route_too_large(route, n, p, memory, need, available)
  }
  layout <- full_layout(budget)
  if (!is.null(candidates)) layout$mode <- "candidates"
  layout
}

# The budget of a Gram route: the memory given, else the default share of
# the memory available (NA when unknown).
route_budget <- function(memory, available) {
  if (is.null(memory)) default_budget_share * available else memory
}

# Bytes a Gram route holds at once: what R builds (route_footprint; only
# the matrix when it exists already, `built`) and the threads' working
# storage.
route_matrix_need <- function(route, n, p, threads, built = FALSE) {
  footprint <- if (built) c(p_by_p = 1, n_by_p = 0) else route_footprint[[route]]
  8 * (footprint[["p_by_p"]] * p^2 + footprint[["n_by_p"]] * n * p) +
    working_memory(p, threads)
}

# Whether the budget holds the p x p matrix that `route` builds in R (the
# engine's index words count its elements, too).
route_matrix_fits <- function(route, n, p, memory, threads, available) {
  budget <- route_budget(memory, available)
  as.numeric(p) * p < 2^32 &&
    (is.na(budget) || budget >= route_matrix_need(route, n, p, threads))
}

# Block mode on the columns of a sparse x (or the candidates' columns), as
# on dense data: the budget holds the cache (at least min(n, p) columns)
# and the threads' working storage; the copy of x by rows that the engine
# computes the columns from (12 bytes per stored value and 4 per row) comes
# on top, as dense data's standardised copy does. A budget too small is a
# kavri_memory_error naming the sparse route.
sparse_columns_layout <- function(n, p, memory, threads, available, stored,
                                  candidates = NULL) {
  gram_layout(n, p, memory, threads, available, blocks_only = TRUE,
              copy_bytes = 12 * stored + 4 * (n + 1), candidates = candidates,
              route = "the sparse route (x a sparse Matrix) in block mode")
}

stop_route_too_large <- function(route, n, p, memory, need, available) {
  footprint <- route_footprint[[route]]
  held <- sprintf("about %g matrices of %d x %d", footprint[["p_by_p"]], p, p)
  if (footprint[["n_by_p"]] > 0) {
    held <- sprintf("%s and %g copies of the %d x %d data", held,
                    footprint[["n_by_p"]], n, p)
  }
  what <- sprintf("%s in R (%s at once, %s in all with the threads' working storage)",
                  route_description[[route]], held, format_bytes(need, up = TRUE))
  instead <- if (route == "sparse") {
    "fit fewer variables"
  } else {
    "fit fewer variables, or the data without it (another transform, and complete rows for missing values)"
  }
  if (!is.null(memory)) {
    memory_error("memory = ", format_bytes(memory), " is too small for ", what,
                 ": give memory of at least ", format_bytes(need, up = TRUE),
                 ", or ", instead)
  }
  memory_error("not enough memory for ", what, ", and half the ",
               format_bytes(available), " available is the default budget: ",
               "free memory or give `memory` of at least ",
               format_bytes(need, up = TRUE), ", or ", instead)
}

# The plan of one engine call that fits many subsamples of `size` rows of
# the p standardised variables (stability selection's data read in place),
# or NULL when the budget holds no subsample's whole Gram matrix (each
# subsample is then fitted by a call of its own, in block mode). `difference`:
# whether the budget holds the three p x p matrices and two subsamples'
# standardised rows with which a complementary pair's second half comes from
# the whole data's Gram matrix minus the first half's, rather than one
# matrix and one subsample's rows.
plan_subsample_calls <- function(size, p, resources, complementary,
                                 candidates = NULL, on_worker = FALSE,
                                 available = available_memory()) {
  plan <- plan_engine_call("data", size, p, resources, candidates,
                           on_worker = on_worker, available = available)
  if (plan$mode == "blocks" || p > 65535) return(NULL)
  holds <- function(matrices, halves) {
    bytes <- 8 * (matrices * p^2 + halves * size * p) +
      working_memory(p, plan$threads)
    is.na(plan$budget) || bytes <= plan$budget
  }
  plan$difference <- complementary && holds(3, 2)
  if (!plan$difference && !holds(1, 1)) return(NULL)
  # Pairs are fitted side by side only to take the difference.
  plan$complementary <- plan$difference
  plan$observations <- size
  plan
}

# Whether kavri() spreads its nodes over the workers of a future plan: only
# when one is in force and this process cannot hold the whole Gram matrix
# (`plan`, this process's plan, is in block mode). A problem that fits one
# process runs there on its threads, which share one Gram matrix, where
# workers would each compute the columns their nodes read: on one machine
# that is slower (bench/results.md). options(kavri.workers = "always")
# spreads every call, for a cluster whose machines together outrun one.
spreads_over_workers <- function(plan) {
  if (!future_plan_in_force()) return(FALSE)
  always <- getOption("kavri.workers")
  if (!is.null(always) && !identical(always, "always")) {
    settings_error("kavri.workers", "the option kavri.workers must be ",
                   "\"always\" or unset")
  }
  !is.null(always) || plan$mode == "blocks"
}

# A plan fixed by its caller rather than planned: the engine's `input`
# ("data", "standardise_only", "standardised" or "gram") counting
# `observations`, on p variables, with the given threads, product, layout
# (full_layout() or a block mode's) and progress. For the standardisation
# alone (standardised_data()) and for tests that drive the engine directly.
fixed_plan <- function(input, observations, p, threads, kernel = "native",
                       layout = full_layout(), progress = FALSE) {
  c(layout, list(route = NA_character_, input = input, kernel = kernel,
                 threads = as.integer(threads), progress = progress,
                 observations = as.integer(observations), p = p))
}

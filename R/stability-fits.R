# Stability selection's subsamples and their fits: the rows drawn, the runs
# of subsamples each fitted as the planner plans it (one engine call for a
# run of data read in place, else one per subsample), in this process or on
# the workers of a future plan, each fit in one shape.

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
    error = function(e) stop_as_engine_error(e, nrow(z), p)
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
  sparse <- is_sparse_data(x)
  any_missing <- settings$na == "pairwise" &&
    if (sparse) anyNA(x@x) else anyNA(x)
  input_route(settings$transform, any_missing, covariates, sparse)
}

# The n of the settings' warnings and of the recorded settings: the
# subsample size, or with missing values handled pairwise the fewest over
# the subsamples of the mean count of rows per pair (effective_observations(),
# which needs no p x p counts). Each subsample's fit counts its own rows
# (engine_input(): the median pair count and each model's fewest).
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
                        counts = input$counts, sparse = input$sparse)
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
  plan_for <- function(route, stored = 0) {
    plan_engine_call(route, length(rows), length(shared$names),
                     shared$resources, shared$candidates,
                     on_worker = shared$on_plan, stored = stored)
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

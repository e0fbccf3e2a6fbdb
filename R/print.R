# Printing and summarising a fit.

#' @export
print.kavri <- function(x, ...) {
  chkDots(...)
  degree <- node_degrees(x)
  cat(sprintf("kavri network: %d variables, %d observations\n", x$p, x$n))
  cat("criterion: ", describe_criterion(x), "\n", sep = "")
  cat(sprintf("edges:     %d under rule \"%s\" (%d selected by both ends), density %.4g\n",
              nrow(x$edges), x$rule, count_mutual(x), edge_density(x)))
  cat(sprintf("degree:    mean %.2f, max %d%s, %d isolated\n",
              mean(degree), max(degree), most_connected_note(degree),
              sum(degree == 0)))
  cat("gram:      ", describe_gram(x), "\n", sep = "")
  data <- describe_data_route(x)
  if (!is.null(data)) cat("data:      ", data, "\n", sep = "")
  invisible(x)
}

# The transform and the handling of missing values, or NULL for untransformed
# complete data (and for fits made before either existed).
describe_data_route <- function(x) {
  s <- x$settings
  transform <- s$transform %||% "none"
  missing <- s$missing %||% 0
  covariates <- s$covariates %||% 0
  sparse <- identical(s$route, "sparse")
  if (transform == "none" && missing == 0 && covariates == 0 && !sparse) {
    return(NULL)
  }
  parts <- c(
    if (sparse) "sparse matrix, by the Gram matrix of its columns",
    switch(transform,
           normal_scores = "normal scores of each column",
           row_scaled_scores = "normal scores, rows scaled to unit root mean square",
           kendall = "correlations from Kendall's tau (sine transform)",
           log_counts = "counts scaled to the median row total, then log1p",
           NULL),
    if (missing > 0) {
      sprintf("%s missing cells (%.2g%%), pairwise complete correlations",
              format(missing, big.mark = ","), 100 * missing / (x$n * x$p))
    },
    if (covariates > 0) {
      sprintf("adjusted for %d covariate column%s", covariates,
              if (covariates > 1) "s" else "")
    },
    if (identical(s$route, "correlation") || covariates > 0) {
      sprintf("criteria count %d observations%s", s$observations,
              if (isTRUE(s$projected)) "; correlation matrix made positive definite" else "")
    }
  )
  paste(parts, collapse = "; ")
}

# How the fit held its Gram matrix: the whole matrix and its product, or
# block mode and what its cache did.
describe_gram <- function(x) {
  blocks <- x$blocks
  if (identical(x$settings$mode, "candidates")) {
    m <- length(x$settings$candidates)
    return(sprintf("the %d x %d Gram columns of the candidates, native product",
                   x$p, m))
  }
  if (is.null(blocks)) {
    return(sprintf("whole %d x %d matrix, %s product", x$p, x$p,
                   x$settings$gram))
  }
  workers <- x$settings$workers %||% 1L
  where <- if (workers > 1) sprintf(" on %d workers", workers) else ""
  read <- blocks$columns_read %||% 0
  sprintf(paste0("block mode%s, cache of %d columns (%s)%s, %.0f columns ",
                 "computed%s, %.0f%% of %.0f column reads served from the cache"),
          where, blocks$cache_columns,
          format_bytes(8 * x$p * blocks$cache_columns),
          if (workers > 1) " each" else "",
          blocks$columns_computed,
          if (read > 0) sprintf(" and %.0f read from the column store", read) else "",
          100 * blocks$hit_rate, blocks$columns_needed)
}

#' The number of observations a kavri network was learned from
#'
#' @param object A `"kavri"` object from [kavri()].
#' @param ... Unused; any argument given here draws a warning.
#' @returns The number of rows of the data, `n`.
#' @examples
#' nobs(kavri(sp500$returns[, 1:20]))
#' @rawNamespace S3method(stats::nobs, kavri)
nobs.kavri <- function(object, ...) {
  chkDots(...)
  object$n
}

#' Summarise a kavri network
#'
#' @param object A `"kavri"` object from [kavri()].
#' @param top Number of most connected variables to list: a whole number
#'   from 0, `Inf` for all; any other value is an error of class
#'   `"kavri_settings_error"`.
#' @param ... Unused; any argument given here draws a warning.
#' @returns An object of class `"summary.kavri"`: a list with `degree` (named
#'   integer vector, the number of edges at every variable), `distribution`
#'   (table of the degrees), `most_connected` (data frame of the `top`
#'   variables of highest degree with their degree and number of own
#'   selections), `edges`, `density`, `isolated` (count), and the fit's `n`,
#'   `p`, `criterion`, `rule` and criterion description. It prints as a short
#'   report.
#' @examples
#' fit <- kavri(sp500$returns[, 1:50])
#' summary(fit, top = 5)
#' @export
summary.kavri <- function(object, top = 10, ...) {
  chkDots(...)
  check_count(top, "top")
  degree <- node_degrees(object)
  by_degree <- utils::head(order(-degree, seq_along(degree)), top)
  structure(list(
    degree = degree,
    distribution = table(degree = degree),
    most_connected = data.frame(
      variable = object$names[by_degree],
      degree = unname(degree[by_degree]),
      selected = unname(lengths(object$selected)[by_degree]),
      stringsAsFactors = FALSE
    ),
    edges = nrow(object$edges),
    density = edge_density(object),
    isolated = sum(degree == 0),
    n = object$n, p = object$p, criterion = object$criterion,
    rule = object$rule, description = describe_criterion(object)
  ), class = "summary.kavri")
}

#' @export
print.summary.kavri <- function(x, ...) {
  chkDots(...)
  cat(sprintf("kavri network: %d variables, %d observations\n", x$p, x$n))
  cat("criterion: ", x$description, "\n", sep = "")
  cat(sprintf("%d edges under rule \"%s\", density %.4g, %d isolated variables\n",
              x$edges, x$rule, x$density, x$isolated))
  cat("\nDegree distribution (number of variables per degree):\n")
  print(x$distribution)
  cat("\nMost connected variables:\n")
  print(x$most_connected, row.names = FALSE)
  invisible(x)
}

most_connected_note <- function(degree) {
  if (max(degree) == 0) return("")
  sprintf(" (%s)", names(which.max(degree)))
}

edge_density <- function(x) nrow(x$edges) / (x$p * (x$p - 1) / 2)

# Number of edges that both of their variables selected. The names are
# matched in one pass over all selections: a match per variable would build
# a table of all p names each time, p^2 in all.
count_mutual <- function(x) {
  indices <- match(unlist(x$selected, use.names = FALSE), x$names)
  selected <- per_node(indices, lengths(x$selected))
  length(edge_pairs(selected, x$p, "and")$low)
}

describe_criterion <- function(x) {
  s <- x$settings
  rule <- if (x$criterion == "bic") {
    kind <- if (is.na(s$gamma)) {
      "BIC with a given penalty"
    } else if (s$gamma == 0) {
      "classical BIC (gamma = 0)"
    } else {
      sprintf("extended BIC (gamma = %g)", s$gamma)
    }
    sprintf("%s, penalty %.4g per parameter, tol %g", kind, s$penalty, s$tol)
  } else {
    m <- length(s$candidates %||% x$names)
    level <- if (identical(s$bonferroni, "graph")) {
      sprintf("alpha = %g / %.0f pairs = %.3g", s$alpha, possible_pairs(x$p, m),
              exp(s$log_threshold))
    } else if (s$bonferroni) {
      sprintf("alpha = %g / %d candidates = %.3g", s$alpha, min(m, x$p - 1),
              exp(s$log_threshold))
    } else {
      sprintf("alpha = %g, no Bonferroni correction", s$alpha)
    }
    sprintf("partial F-test p-values, %s", level)
  }
  if (isTRUE(s$backward)) {
    # A stability selection keeps no drops of its fits.
    rule <- if (is.null(x$dropped)) {
      paste0(rule, "; backward pass")
    } else {
      sprintf("%s; backward pass, %d selections dropped", rule,
              sum(lengths(x$dropped)))
    }
  }
  rule
}

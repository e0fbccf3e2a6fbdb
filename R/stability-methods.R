# Methods of stability selection's results: print, summary and plot.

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
#'   by their frequency, in bins of 0.1 closed on the left, `[0.6,0.7)`, so
#'   that a pair at a threshold counts with those at or above it), and the
#'   object's `q`, `threshold`, `n`, `p` and a description of its
#'   subsamples. It prints as a short report.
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
  # Bins closed on the left, so that a pair at a threshold is counted with
  # the pairs at or above it, as the column stable_edges counts it. The breaks k / 10
  # are the doubles a frequency of exactly k / 10 is stored as (seq() by 0.1
  # would put 0.6000000000000001 among them).
  bins <- cut(object$pairs$frequency, (0:10) / 10, right = FALSE,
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

# Stability selection's frequencies and error bounds: how often each pair
# was an edge of a subsample's fit, the stable edges, and the bounds of
# Meinshausen and Buehlmann (2010) and Shah and Samworth (2013) on the
# expected number of false ones.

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

# Fixtures and a plain-R reference for the two native routines.
#
# The reference selects by residual cross-products computed from the data and
# refits every model with lm() without intercept, so it shares no arithmetic
# with the compiled code: only the selection rules are the same.

# n x p data with centred columns of unit sample variance (standardise() of
# helper-shared.R), so that the empty model's residual sum of squares is
# n - 1. `link` adds a little dependence between neighbouring columns so that
# selections do happen.
make_data <- function(n, p, seed, link = 0.6) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (k in seq_len(p)[-1]) x[, k] <- x[, k] + link * x[, k - 1]
  standardise(x)
}

# Chains of dependent variables with their columns in a random order, named
# g1, g2, ...: nodes select several neighbours and share them, and a node's
# neighbours lie anywhere among the columns.
shuffled_chain <- function(n, p, seed, link = 0.7) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("g", seq_len(p))))
  for (k in seq_len(p)[-1]) x[, k] <- x[, k] + link * x[, k - 1]
  x[, sample(p)]
}

# A Gaussian chain x1 - x2 - ... - xp: each variable depends on its
# predecessor only, so the graph of conditional dependence is the path
# (path_edges()).
chain_data <- function(n, p, seed, link = 0.5) {
  set.seed(seed)
  x <- matrix(0, n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  x[, 1] <- rnorm(n)
  for (k in seq_len(p)[-1]) x[, k] <- link * x[, k - 1] + rnorm(n)
  x
}

path_edges <- function(p) {
  data.frame(from = paste0("x", seq_len(p - 1)), to = paste0("x", seq_len(p)[-1]))
}

# Calls one routine (call_routine() of helper-shared.R) on the prepared
# `args` with fresh outputs (unless given) and returns them.
run_bic <- function(args, penalty, tol = 0, offset = 0, use_gram = TRUE,
                    adj = matrix(0, ncol(args$x), ncol(args$x)),
                    res_list = vector("list", ncol(args$x))) {
  run_routine("bic", args, list(tol = tol, offset = offset, penalty = penalty,
                                use_gram = use_gram), adj, res_list)
}

run_pvalue <- function(args, alpha, use_gram = TRUE,
                       adj = matrix(0, ncol(args$x), ncol(args$x)),
                       res_list = vector("list", ncol(args$x))) {
  run_routine("pvalue", args, list(alpha = alpha, use_gram = use_gram), adj,
              res_list)
}

run_routine <- function(routine, args, scalars, adj, res_list) {
  inputs <- c(args[c("x", "coef_mat", "gram", "ini_sel")],
              list(adj = adj, res_list = res_list), scalars)
  list(value = call_routine(routine, inputs), adj = adj, res_list = res_list)
}

# Residual sum of squares of y on the columns S of x, no intercept.
lm_rss <- function(x, y, S) {
  sum(residuals(lm(y ~ x[, S, drop = FALSE] - 1))^2)
}

lm_residuals <- function(x, y, S) {
  residuals(lm(y ~ x[, S, drop = FALSE] - 1))
}

# Next candidate: the largest |x_k' e| among the remaining ones.
next_candidate <- function(x, e, remaining) {
  if (!length(remaining)) return(NA_integer_)
  score <- abs(drop(crossprod(x[, remaining, drop = FALSE], e)))
  remaining[which.max(score)]
}

# What a node reports: the first m values of the trace, named "0" and by the
# selections, all but the last selection.
node_report <- function(S, trace, shift = 0) {
  m <- length(S)
  stats::setNames(trace[seq_len(m)] + shift, c("0", S[seq_len(m - 1)]))
}

reference_bic <- function(x, ini_sel, penalty, tol = 0, offset = 0) {
  n <- nrow(x); p <- ncol(x)
  bic <- function(rss, s) n * log(rss / n) + (s + 2) * penalty
  nodes <- lapply(seq_len(p), function(i) {
    y <- x[, i]
    S <- ini_sel[i]
    trace <- c(bic(n - 1, 0), bic(lm_rss(x, y, S), 1))
    while (trace[length(trace) - 1] - trace[length(trace)] > tol &&
           length(S) < min(n - 1, p)) {
      k <- next_candidate(x, lm_residuals(x, y, S), setdiff(seq_len(p), c(i, S)))
      if (is.na(k)) break
      S <- c(S, k)
      trace <- c(trace, bic(lm_rss(x, y, S), length(S)))
    }
    list(S = S, report = node_report(S, trace, offset))
  })
  reference_outputs(nodes, p)
}

# With `gram` given, every refit after the pair takes its coefficients from
# gram[S, S] beta = gram[S, i] while the residual is evaluated on the data, as
# the routine does with use_gram = FALSE.
reference_pvalue <- function(x, ini_sel, alpha, gram = NULL) {
  n <- nrow(x); p <- ncol(x)
  residual <- function(y, S, i) {
    if (is.null(gram) || length(S) == 1) return(lm_residuals(x, y, S))
    beta <- solve(gram[S, S, drop = FALSE], gram[S, i])
    drop(y - x[, S, drop = FALSE] %*% beta)
  }
  nodes <- lapply(seq_len(p), function(i) {
    y <- x[, i]
    S <- ini_sel[i]
    previous <- n - 1
    trace <- 0
    repeat {
      e <- residual(y, S, i)
      rss <- sum(e^2)
      df2 <- n - length(S) - 1
      f <- (previous - rss) / rss * df2
      # df2 = 0 in the last permitted step: pf() gives NaN, which stops.
      trace <- c(trace, suppressWarnings(pf(f, 1, df2, lower.tail = FALSE, log.p = TRUE)))
      previous <- rss
      if (!(isTRUE(alpha > trace[length(trace)]) && length(S) + 1 < n)) break
      k <- next_candidate(x, e, setdiff(seq_len(p), c(i, S)))
      if (is.na(k)) break
      S <- c(S, k)
    }
    list(S = S, report = node_report(S, trace))
  })
  reference_outputs(nodes, p)
}

reference_outputs <- function(nodes, p) {
  adj <- matrix(0, p, p)
  for (i in seq_len(p)) {
    S <- nodes[[i]]$S
    adj[i, S[-length(S)]] <- 1
  }
  list(adj = adj, res_list = lapply(nodes, `[[`, "report"))
}

# Seven variables from a linear structural model in which w stands in for
# x1 and x2 at once: y = x1 + x2 + 0.5 x3 + e (sd 0.5), w = x1 + x2 + u
# (sd 0.7), x4 = 0.6 x3 + e, x5 = 0.6 y + e. y takes w first and then x1,
# x2 and x3 as well, which leave w redundant; the true graph (the pattern of
# the precision matrix) joins y to x1, x2, x3 and x5, w to x1 and x2, x3 to
# x4, and x1, x2 and x3 to one another (parents of one child). Returns the
# data, with `truth` (edge list) as an attribute.
proxy_network <- function(n = 300, seed = 1) {
  v <- c("y", "x1", "x2", "x3", "w", "x4", "x5")
  B <- matrix(0, 7, 7, dimnames = list(v, v))  # B[child, parent]
  B["y", c("x1", "x2", "x3")] <- c(1, 1, 0.5)
  B["w", c("x1", "x2")] <- 1
  B["x4", "x3"] <- 0.6
  B["x5", "y"] <- 0.6
  sd <- c(y = 0.5, x1 = 1, x2 = 1, x3 = 1, w = 0.7, x4 = 1, x5 = 1)
  set.seed(seed)
  e <- matrix(rnorm(n * 7), n) %*% diag(sd)
  x <- e %*% t(solve(diag(7) - B))
  colnames(x) <- v
  precision <- t(diag(7) - B) %*% diag(1 / sd^2) %*% (diag(7) - B)
  cells <- which(abs(precision) > 1e-12 & upper.tri(precision), arr.ind = TRUE)
  truth <- data.frame(from = v[cells[, 1]], to = v[cells[, 2]], stringsAsFactors = FALSE)
  truth <- truth[order(cells[, 1], cells[, 2]), ]
  rownames(truth) <- NULL
  attr(x, "truth") <- truth
  x
}

# `blocks` independent copies of the proxy network side by side, columns in
# a random order: many nodes drop a proxy.
proxy_blocks <- function(n, blocks, seed) {
  x <- do.call(cbind, lapply(seq_len(blocks), function(b) {
    block <- proxy_network(n, seed + b)
    attr(block, "truth") <- NULL
    colnames(block) <- paste0(colnames(block), "_", b)
    block
  }))
  set.seed(seed)
  x[, sample(ncol(x))]
}

# Sparse Gaussian graphs with their truth, for the studies of the criteria
# (bench/criteria.R) and of the backward pass (bench/backward.R); made in the
# process that measures, from fixed seeds, in seconds even at p = 5000.
#
# As huge::huge.generator does, a graph's precision matrix is
# v * A + (d + 0.1 + u) * I with A its 0/1 adjacency, v = 0.3 and u = 0.1,
# so every edge has the same partial correlation at nodes of equal degree.
# huge takes d = |smallest eigenvalue of v * A|, which needs a p x p
# eigendecomposition; here d = v times the spectral radius of A (by power
# iteration on the sparse A + I), the same for the bipartite graphs (chain,
# hub, the trees of scale_free) and a little larger for random graphs. The
# data are drawn through the sparse Cholesky factor of the precision matrix.
#
# Graphs (p nodes): chain, x_k - x_(k+1); random, each pair an edge with
# probability 3 / p (huge's default); hub, groups of 20 nodes, the first of
# each joined to the other 19 (huge's default group count, ceiling(p / 20));
# scale_free, each new node joined to one earlier node chosen with
# probability proportional to its degree + 1 (a preferential-attachment tree,
# as huge's "scale-free").

graph_types <- c("chain", "random", "hub", "scale_free")

# Edges as a two-column matrix of node indices, the lower first.
graph_edges <- function(type, p) {
  edges <- switch(type,
    chain = cbind(seq_len(p - 1), seq_len(p)[-1]),
    random = {
      pairs <- stats::rbinom(1, p * (p - 1) / 2, min(1, 3 / p))
      i <- sample.int(p, 2 * pairs + 10, replace = TRUE)
      j <- sample.int(p, 2 * pairs + 10, replace = TRUE)
      e <- unique(cbind(pmin(i, j), pmax(i, j))[i != j, , drop = FALSE])
      e[seq_len(min(pairs, nrow(e))), , drop = FALSE]
    },
    hub = {
      group <- rep(seq_len(ceiling(p / 20)), each = 20)[seq_len(p)]
      hub <- match(group, group)
      cbind(hub, seq_len(p))[hub != seq_len(p), , drop = FALSE]
    },
    scale_free = {
      parent <- integer(p)
      degree <- integer(p)
      for (k in 2:p) {
        parent[k] <- sample.int(k - 1, 1, prob = degree[seq_len(k - 1)] + 1)
        degree[c(k, parent[k])] <- degree[c(k, parent[k])] + 1L
      }
      cbind(parent[-1], 2:p)
    },
    stop("unknown graph ", type))
  storage.mode(edges) <- "integer"
  edges
}

spectral_radius <- function(A) {
  p <- nrow(A)
  v <- rep(1, p) / sqrt(p)
  shifted <- A + Matrix::Diagonal(p)
  value <- 0
  for (it in seq_len(2000)) {
    w <- as.numeric(shifted %*% v)
    next_value <- sqrt(sum(w^2))
    v <- w / next_value
    if (abs(next_value - value) < 1e-9 * next_value) break
    value <- next_value
  }
  next_value - 1
}

precision_of <- function(edges, p, v = 0.3, u = 0.1) {
  A <- Matrix::sparseMatrix(i = edges[, 1], j = edges[, 2], x = 1,
                            dims = c(p, p), symmetric = TRUE)
  d <- v * spectral_radius(A)
  v * A + (d + 0.1 + u) * Matrix::Diagonal(p)
}

# n draws of N(0, solve(omega)): with P omega P' = L L', x = P' L^{-T} z.
draw_gaussian <- function(omega, n) {
  factor <- Matrix::Cholesky(methods::as(omega, "CsparseMatrix"), perm = TRUE,
                             LDL = FALSE, super = FALSE)
  z <- matrix(stats::rnorm(nrow(omega) * n), nrow(omega), n)
  x <- Matrix::solve(factor, Matrix::solve(factor, z, system = "Lt"),
                     system = "Pt")
  t(as.matrix(x))
}

# Edge keys of an edge matrix (bench/common.R's edge_keys).
keys_of <- function(edges, p) {
  (pmin(edges[, 1], edges[, 2]) - 1) * p + pmax(edges[, 1], edges[, 2])
}

# One data set: list(x, truth (edge keys), p, graph). The seed fixes the
# graph and the draws.
graph_data <- function(type, p, n, seed) {
  set.seed(seed)
  edges <- graph_edges(type, p)
  omega <- precision_of(edges, p)
  x <- draw_gaussian(omega, n)
  list(x = x, truth = keys_of(edges, p), p = p, graph = type, edges = edges)
}

# Proxies: for a share of the nodes with two or more neighbours, one more
# variable w = s_k z_k + s_m z_m + sd * e, with k and m two neighbours of the
# node, z_k and z_m their standardised columns, s_k and s_m the signs of
# their sample correlations with the node, and e independent noise: w stands
# in for both neighbours at once, so the node's forward selection tends to
# take it first. In the joint precision of (x, w), w is joined to k and m,
# and k to m (the moral edge of two parents of w); the truth gains those
# edges. The proxies are appended as columns p + 1, ...
add_proxies <- function(data, share = 0.1, sd = 0.5) {
  x <- data$x
  p <- ncol(x)
  degree <- tabulate(c(data$edges), nbins = p)
  candidates <- which(degree >= 2)
  chosen <- candidates[sample.int(length(candidates),
                                  min(length(candidates), round(share * p)))]
  neighbours <- function(i) {
    e <- data$edges
    c(e[e[, 1] == i, 2], e[e[, 2] == i, 1])
  }
  z <- scale(x)
  proxies <- matrix(0, nrow(x), length(chosen))
  extra <- matrix(0L, 0, 2)
  for (a in seq_along(chosen)) {
    i <- chosen[a]
    km <- sample(neighbours(i), 2)
    signs <- sign(stats::cor(x[, i], x[, km]))
    proxies[, a] <- z[, km] %*% t(signs) + sd * stats::rnorm(nrow(x))
    w <- p + a
    extra <- rbind(extra, c(km[1], w), c(km[2], w), sort(km))
  }
  q <- p + length(chosen)
  list(x = cbind(x, proxies), p = q, graph = data$graph,
       truth = unique(c((data$edges[, 1] - 1) * q + data$edges[, 2],
                        keys_of(extra, q))),
       proxies = length(chosen))
}

# Edges, false edges, precision, recall and F1 of a fit against the truth.
score_fit <- function(fit, truth) {
  est <- keys_of(cbind(match(fit$edges$from, fit$names),
                       match(fit$edges$to, fit$names)), fit$p)
  hits <- sum(est %in% truth)
  precision <- if (length(est)) hits / length(est) else NA
  recall <- hits / length(truth)
  f1 <- if (hits > 0) 2 * precision * recall / (precision + recall) else 0
  c(edges = length(est), false_edges = length(est) - hits,
    precision = precision, recall = recall, f1 = f1)
}

# A random linear structural model (a DAG) with proxies, the kind of network
# where a variable stands in for two true neighbours at once and the forward
# selection takes it first and then the neighbours too. Node k draws 1 to 3
# parents among the nodes before it, x_k = sum_j b_kj z_j + e_k with z_j the
# standardised parents, |b_kj| uniform on (0.4, 0.9) of random sign and e_k
# standard normal. For a share of the nodes with two or more parents, a proxy
# w = sign(b_kj) z_j + sign(b_km) z_m + sd * e of two of them is appended.
# The truth is the moral graph (the precision matrix's pattern): child and
# parent, and two parents of one child, proxies counted as children.
dag_data <- function(p, n, seed, share = 0.1, sd = 0.5) {
  set.seed(seed)
  x <- matrix(0, n, p)
  z <- matrix(0, n, p)
  parents <- vector("list", p)
  signs <- vector("list", p)
  for (k in seq_len(p)) {
    count <- min(k - 1, sample.int(3, 1))
    pa <- if (count > 0) sort(sample.int(k - 1, count)) else integer(0)
    b <- stats::runif(length(pa), 0.4, 0.9) * sample(c(-1, 1), length(pa), TRUE)
    x[, k] <- z[, pa, drop = FALSE] %*% b + stats::rnorm(n)
    z[, k] <- (x[, k] - mean(x[, k])) / stats::sd(x[, k])
    parents[[k]] <- pa
    signs[[k]] <- sign(b)
  }
  several <- which(lengths(parents) >= 2)
  chosen <- several[sample.int(length(several),
                               min(length(several), round(share * p)))]
  proxies <- matrix(0, n, length(chosen))
  for (a in seq_along(chosen)) {
    k <- chosen[a]
    two <- sample.int(length(parents[[k]]), 2)
    parents[[p + a]] <- parents[[k]][two]
    proxies[, a] <- z[, parents[[k]][two]] %*% signs[[k]][two] +
      sd * stats::rnorm(n)
  }
  q <- p + length(chosen)
  pairs <- do.call(rbind, lapply(seq_len(q), function(k) {
    pa <- parents[[k]]
    if (!length(pa)) return(NULL)
    rbind(cbind(pa, k), if (length(pa) >= 2) t(utils::combn(pa, 2)))
  }))
  list(x = cbind(x, proxies), p = q, graph = "dag",
       truth = unique(keys_of(pairs, q)), proxies = length(chosen))
}

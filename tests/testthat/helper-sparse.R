# Sparse data for the tests of the sparse route (test-sparse.R) and of its
# block mode (test-sparse-blocks.R).

# Chained columns of density about `density`: rows are active all together
# (so that neighbouring columns share rows and the network has edges even
# when the data are very sparse), and cells of active rows are dropped at
# random.
sparse_chain <- function(n, p, density, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) x[, j] <- x[, j] + 0.8 * x[, j - 1]
  x[runif(n) > density / 0.8, ] <- 0
  x[runif(n * p) > 0.8] <- 0
  colnames(x) <- paste0("g", seq_len(p))
  x
}

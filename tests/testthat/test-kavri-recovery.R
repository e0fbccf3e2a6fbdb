# Networks of known structure are recovered.

# A Gaussian chain x1 - x2 - ... - xp: each variable depends on its
# predecessor only, so the graph of conditional dependence is the path.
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

test_that("a chain of 10 variables with n = 500 is recovered by both criteria and both rules", {
  x <- chain_data(500, 10, seed = 31)
  for (criterion in c("bic", "pvalue")) {
    for (rule in c("or", "and")) {
      fit <- kavri(x, criterion = criterion, rule = rule)
      expect_equal(edge_list(fit)[c("from", "to")], path_edges(10),
                   info = paste(criterion, rule))
    }
  }
})

test_that("two independent chains stay apart and leave no edge between them", {
  x <- cbind(chain_data(400, 6, seed = 32), chain_data(400, 6, seed = 33))
  colnames(x) <- c(paste0("x", 1:6), paste0("y", 1:6))
  fit <- kavri(x)
  expected <- rbind(path_edges(6),
                    data.frame(from = paste0("y", 1:5), to = paste0("y", 2:6)))
  expect_equal(edge_list(fit)[c("from", "to")], expected)
})

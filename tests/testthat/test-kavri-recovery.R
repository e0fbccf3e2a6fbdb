# Networks of known structure are recovered.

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

# The output step: node result vectors, adjacency marks and outputs that are
# too small.

test_that("marks are never written as 0: pre-filled cells are kept and calls accumulate", {
  args <- prepare(make_data(60, 8, 51))
  few <- reference_bic(args$x, args$ini_sel, penalty = log(60))$adj
  many <- reference_pvalue(args$x, args$ini_sel, alpha = 1)$adj

  adj <- matrix(5, 8, 8)
  run_bic(args, penalty = log(60), adj = adj)
  expect_identical(adj, ifelse(few == 1, 1, 5))

  adj <- matrix(0, 8, 8)
  res_list <- vector("list", 8)
  run_bic(args, penalty = log(60), adj = adj, res_list = res_list)
  run_pvalue(args, alpha = 1, adj = adj, res_list = res_list)
  expect_identical(adj, pmax(few, many))
  # res_list elements are replaced by the later call.
  expect_identical(res_list, run_pvalue(args, alpha = 1)$res_list)
})

test_that("BIC results carry the offset in every element and p-value results are the trace itself", {
  args <- prepare(make_data(50, 6, 52))
  plain <- run_bic(args, penalty = 1)$res_list
  shifted <- run_bic(args, penalty = 1, offset = 1000)$res_list
  expect_identical(lapply(shifted, names), lapply(plain, names))
  expect_equal(lapply(shifted, function(v) v - 1000), plain, tolerance = 1e-12)
  # The p-value routine reports the empty model as exactly 0.
  expect_true(all(vapply(run_pvalue(args, log(0.05))$res_list, `[[`, 0, 1) == 0))
})

# The messages of all warnings that evaluating `expr` draws.
collect_warnings <- function(expr) {
  messages <- character()
  withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  messages
}

test_that("a res_list too short draws a warning per missing node and keeps the rest", {
  args <- prepare(make_data(40, 4, 53))
  full <- run_pvalue(args, alpha = 1)
  adj <- matrix(0, 4, 4)
  res_list <- vector("list", 2)
  warnings <- collect_warnings(run_pvalue(args, alpha = 1, adj = adj, res_list = res_list))
  expect_identical(warnings, c("subscript out of bounds (index 2 >= vector size 2)",
                               "subscript out of bounds (index 3 >= vector size 2)"))
  expect_identical(res_list, full$res_list[1:2])
  expect_identical(adj, full$adj)
})

test_that("marks outside a too-small adj are skipped with a warning, never written elsewhere", {
  args <- prepare(make_data(40, 5, 54))
  full <- run_pvalue(args, alpha = 1)$adj
  expect_true(all(rowSums(full[3:5, ]) > 0))

  # Rows 3 to 5 do not exist: one warning per mark of those nodes, by row.
  few_rows <- matrix(0, 2, 5)
  warnings <- collect_warnings(run_pvalue(args, alpha = 1, adj = few_rows))
  expect_identical(warnings, sprintf("subscript out of bounds (index %d >= vector size 2)",
                                     rep(2:4, rowSums(full[3:5, ]))))
  expect_identical(few_rows, full[1:2, ])

  # Columns 4 and 5 do not exist: one warning per mark in them, by column.
  few_cols <- matrix(0, 5, 3)
  warnings <- collect_warnings(run_pvalue(args, alpha = 1, adj = few_cols))
  expect_setequal(warnings, sprintf("subscript out of bounds (index %d >= vector size 3)",
                                    which(colSums(full[, 4:5, drop = FALSE]) > 0) + 2))
  expect_length(warnings, sum(full[, 4:5]))
  expect_identical(few_cols, full[, 1:3])
})

test_that("an out-of-bounds warning turned into an error ends the call cleanly", {
  args <- prepare(make_data(40, 4, 55))
  res_list <- vector("list", 3)
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(run_pvalue(args, alpha = 1, res_list = res_list),
               "subscript out of bounds (index 3 >= vector size 3)", fixed = TRUE)
  options(old)
  expect_false(any(vapply(res_list, is.null, TRUE)))
})

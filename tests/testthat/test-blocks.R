# Block mode: the Gram columns in a bounded cache instead of a p x p matrix,
# with the selections and traces of the full matrix.

expect_same_fit <- function(blocks, full, label) {
  expect_identical(blocks$selected, full$selected, label = label)
  expect_identical(blocks$trace, full$trace, label = label)
  expect_identical(blocks$edges, full$edges, label = label)
  expect_identical(blocks$coefficients, full$coefficients, label = label)
}

test_that("block mode gives the full matrix's selections and traces, under cache evictions", {
  cases <- list(
    list(n = 60, p = 150, seed = 1, columns = 60, args = list()),
    list(n = 60, p = 150, seed = 1, columns = 90, args = list(criterion = "pvalue")),
    list(n = 45, p = 120, seed = 2, columns = 45, args = list(rule = "and")),
    list(n = 35, p = 300, seed = 3, columns = 35, args = list(gamma = 0.5)),
    # Without a penalty nodes grow to their bound of n - 1 selections: each
    # reads n columns, all the cache holds.
    list(n = 25, p = 60, seed = 4, columns = 25, args = list(penalty = 0)),
    list(n = 25, p = 60, seed = 4, columns = 25,
         args = list(criterion = "pvalue", alpha = 0.5, bonferroni = FALSE))
  )
  for (case in cases) {
    x <- shuffled_chain(case$n, case$p, case$seed)
    label <- sprintf("n = %d, p = %d, %d columns, %s", case$n, case$p, case$columns,
                     paste(names(case$args), case$args, collapse = ", "))
    full <- suppressWarnings(do.call(kavri, c(list(x, gram = "native"), case$args)))
    expect_identical(full$settings$mode, "full")
    expect_null(full$blocks)
    for (threads in 1:2) {
      blocks <- suppressWarnings(do.call(kavri, c(
        list(x, threads = threads, memory = budget_for(case$columns, case$p, threads)),
        case$args)))
      expect_identical(blocks$settings$mode, "blocks", label = label)
      expect_identical(blocks$settings$gram, "native", label = label)
      expect_identical(blocks$blocks$cache_columns, as.integer(case$columns), label = label)
      expect_same_fit(blocks, full, label)
      # Columns were given up and computed again.
      expect_gt(blocks$blocks$columns_computed, case$p)
    }
  }
})

test_that("the cache's figures add up", {
  x <- shuffled_chain(60, 150, 5)
  fit <- kavri(x, memory = budget_for(80, 150))
  stats <- fit$blocks
  # Every node reads its own column and one per variable it took, the one
  # its rule rejected included.
  expect_gte(stats$columns_needed, sum(1 + lengths(fit$selected)))
  expect_lte(stats$columns_needed, sum(2 + lengths(fit$selected)))
  expect_gte(stats$columns_computed, 150)
  expect_equal(stats$hit_rate, 1 - stats$columns_computed / stats$columns_needed)
  expect_output(print(fit), "block mode, cache of 80 columns")
  expect_output(print(kavri(x)), "whole 150 x 150 matrix")
})

test_that("the cache takes memory as its working set needs, not the whole budget", {
  # A budget of nearly every column: the cache grows only to what a block of
  # 512 nodes and the one before it read, and the fit is the full matrix's.
  x <- shuffled_chain(40, 3000, 9)
  blocks <- suppressWarnings(kavri(x, memory = budget_for(2990, 3000)))
  stats <- blocks$blocks
  expect_identical(stats$cache_columns, 2990L)
  expect_identical(stats$block_nodes, 512L)
  expect_lt(stats$columns_held, 2990 / 2)
  expect_gte(stats$columns_held, 40)
  full <- suppressWarnings(kavri(x, gram = "native"))
  expect_same_fit(blocks, full, "a cache that grows")
  # A tight budget holds the cache to it.
  tight <- suppressWarnings(kavri(x, memory = budget_for(60, 3000)))
  expect_lte(tight$blocks$columns_held, 60)
  expect_same_fit(tight, full, "a tight cache")
})

test_that("the memory budget decides between the whole matrix and block mode", {
  layout <- kavri:::gram_layout
  expect_identical(layout(100, 1000, memory = 1e9, threads = 2)$mode, "full")
  expect_identical(layout(100, 1000, memory = 5e6, threads = 2)$mode, "blocks")
  # The default budget: half of what is available beside the standardised data.
  expect_identical(layout(100, 1000, NULL, 2, available = 20e6)$mode, "full")
  expect_identical(layout(100, 1000, NULL, 2, available = 5e6)$mode, "blocks")
  # 80% of 15 MB would hold the whole 8.8 MB; half of it does not.
  expect_identical(layout(100, 1000, NULL, 2, available = 15e6)$mode, "blocks")
  expect_identical(layout(100, 1000, NULL, 2, available = NA)$mode, "full")
  # Beyond 65535 variables only block mode works.
  expect_identical(layout(100, 70000, memory = 1e12, threads = 2)$mode, "blocks")
  expect_error(layout(100, 70000, NULL, 2, available = NA), "give the budget as `memory`")
})

test_that("a budget too small for block mode names the least that works", {
  x <- shuffled_chain(40, 100, 6)
  smallest <- budget_for(40, 100)
  expect_error(kavri(x, memory = smallest - 1),
               "memory = .* is too small: kavri\\(\\) needs at least .* for 40 x 100 data")
  expect_error(kavri:::gram_layout(40, 100, NULL, 2, available = 8 * 40 * 100 + 1e5),
               "not enough memory: kavri() needs at least", fixed = TRUE)
  expect_s3_class(kavri(x, memory = smallest), "kavri")
  expect_error(kavri(x, memory = smallest, gram = "blas"),
               "gram = \"blas\" needs the whole Gram matrix", fixed = TRUE)
})

test_that("the least budget that a memory error names works when given back", {
  for (case in list(c(40, 100), c(30, 250), c(200, 1000))) {
    n <- case[[1]]
    p <- case[[2]]
    x <- shuffled_chain(n, p, 8)
    error <- expect_error(kavri(x, criterion = "pvalue", memory = 1e4),
                          class = "kavri_memory_error")
    least <- sub(".*needs at least ([0-9.]+ [kMG]?B).*", "\\1", conditionMessage(error))
    expect_gte(kavri:::parse_memory(least), budget_for(n, p))
    fit <- kavri(x, criterion = "pvalue", memory = least)
    expect_identical(fit$settings$mode, "blocks", info = least)
  }
  # The figures round up: 6.01 MB is named as 6.1 MB.
  expect_identical(kavri:::format_bytes(6.01e6, up = TRUE), "6.1 MB")
  expect_identical(kavri:::format_bytes(6.01e6), "6.0 MB")
})

test_that("memory is given in bytes or as a size with its unit", {
  parse <- kavri:::parse_memory
  sizes <- list(list("8 GB", 8e9), list("500MB", 5e8), list("2 GiB", 2^31),
                list("1.5 kib", 1536), list(" 3 tb ", 3e12), list(1e6, 1e6))
  for (size in sizes) expect_identical(parse(size[[1]]), size[[2]])
  expect_null(parse(NULL))
  for (bad in list("8", "GB", "8 GX", -1, 0, NA, c(1, 2), Inf, TRUE)) {
    expect_error(parse(bad), "memory must be a number of bytes or a size", fixed = TRUE)
  }
  withr::local_options(kavri.memory = "1 kB")
  expect_error(kavri(shuffled_chain(40, 10, 7)), "memory = 1.0 kB is too small", fixed = TRUE)
})

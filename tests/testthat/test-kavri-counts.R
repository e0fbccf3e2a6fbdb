# transform = "log_counts": each row of counts scaled to the median of the
# rows' totals, then log1p(), on the stored values of a sparse matrix.

# Counts of `cells` cells (rows) and `genes` genes (columns): Poisson draws
# around exp() of a Gaussian chain, scaled by a depth per cell that varies
# tenfold, about 60% zeros; every cell holds some counts.
chain_counts <- function(cells = 400, genes = 8, seed = 3) {
  set.seed(seed)
  latent <- matrix(rnorm(cells * genes), cells)
  for (g in 2:genes) latent[, g] <- 0.8 * latent[, g - 1] + latent[, g]
  depth <- exp(runif(cells, log(0.2), log(2)))
  counts <- matrix(rpois(cells * genes, depth * exp(latent - 1)), cells,
                   dimnames = list(paste0("cell", seq_len(cells)),
                                   paste0("g", seq_len(genes))))
  counts[rowSums(counts) == 0, 1] <- 1
  counts
}

# The transform written out independently of the package.
reference_log_counts <- function(x) {
  totals <- rowSums(x)
  log1p(sweep(x, 1, totals, "/") * median(totals))
}

test_that("the values are log1p of the rows scaled to the median total, and sparse data keep their pattern", {
  x <- chain_counts()
  reference <- reference_log_counts(x)
  expect_equal(kavri:::log_counts(x, colnames(x)), reference, tolerance = 1e-12)
  expect_equal(kavri:::log_counts(as.data.frame(x), colnames(x)), unname(reference),
               tolerance = 1e-12)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  transformed <- kavri:::log_counts(sparse, colnames(x))
  expect_s4_class(transformed, "dgCMatrix")
  expect_identical(transformed@i, sparse@i)
  expect_identical(transformed@p, sparse@p)
  expect_equal(as.matrix(transformed), reference, tolerance = 1e-12)
  # Non-integer counts are taken as they are, without a word; a missing
  # value stays missing and its row's total is that of the others.
  row <- which(x[, 1] > 0 & rowSums(x[, -1]) > 0)[1]
  x[row, 1] <- NA
  x[2, ] <- x[2, ] + 0.25
  observed <- x
  observed[row, 1] <- 0
  expected <- reference_log_counts(observed)
  expected[row, 1] <- NA
  expect_no_warning(dense <- kavri:::log_counts(x, colnames(x)))
  expect_equal(dense, expected, tolerance = 1e-12)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  expect_equal(as.matrix(kavri:::log_counts(sparse, colnames(x))), expected, tolerance = 1e-12)
})

test_that("kavri() fits the transformed counts, dense or sparse, whole or in block mode", {
  x <- chain_counts()
  expected <- kavri(reference_log_counts(x), progress = FALSE)
  expect_gt(nrow(expected$edges), 0)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  # A budget that holds the cache of the least columns, not the whole matrix.
  p <- ncol(x)
  blocks <- 8 * p * p + kavri:::working_memory(p, 1L) + 1
  cases <- list(
    list(name = "dense", x = x, route = "data", mode = "full"),
    list(name = "data frame", x = as.data.frame(x), route = "data", mode = "full"),
    list(name = "sparse", x = sparse, route = "sparse", mode = "full"),
    list(name = "sparse, block mode", x = sparse, memory = blocks, route = "sparse",
         mode = "blocks")
  )
  for (case in cases) {
    fit <- kavri(case$x, transform = "log_counts", memory = case$memory, threads = 1,
                 progress = FALSE)
    expect_identical(fit$settings[c("transform", "route", "mode")],
                     list(transform = "log_counts", route = case$route, mode = case$mode),
                     info = case$name)
    expect_identical(fit$selected, expected$selected, info = case$name)
    expect_identical(fit$edges[c("from", "to")], expected$edges[c("from", "to")],
                     info = case$name)
    expect_equal(fit$edges$weight, expected$edges$weight, tolerance = 1e-10, info = case$name)
    # Coefficients on the scale of the transformed values.
    expect_equal(fit$coefficients, expected$coefficients, tolerance = 1e-10, info = case$name)
  }
  expect_match(paste(utils::capture.output(print(fit)), collapse = "\n"),
               "counts scaled to the median row total, then log1p", fixed = TRUE)
})

test_that("workers of a future plan fit the transformed sparse counts as this process does", {
  skip_if_not_installed("future")
  skip_if_children_lack_tsan()
  sparse <- Matrix::Matrix(chain_counts(), sparse = TRUE)
  alone <- kavri(sparse, transform = "log_counts", threads = 1, progress = FALSE)
  withr::local_options(kavri.workers = "always")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  spread <- kavri(sparse, transform = "log_counts", threads = 1, progress = FALSE)
  future::plan(future::sequential)
  expect_identical(spread$settings[c("transform", "route", "workers")],
                   list(transform = "log_counts", route = "sparse", workers = 2L))
  expect_identical(spread$selected, alone$selected)
  expect_equal(spread$edges, alone$edges, tolerance = 1e-10)
})

test_that("stability selection applies the transform once, on its fast and per-subsample paths", {
  x <- chain_counts(cells = 200, genes = 6)
  reference <- reference_log_counts(x)
  covariate <- rowSums(x)
  stable <- function(x, ...) {
    kavri_stability(x, B = 6, seed = 5, threads = 1, progress = FALSE, ...)
  }
  cases <- list(
    # Dense data are read in place by one engine call for all subsamples.
    list(name = "in place", fit = stable(x, transform = "log_counts"),
         expected = stable(reference)),
    # Sparse data and covariates are fitted subsample by subsample.
    list(name = "sparse", fit = stable(Matrix::Matrix(x, sparse = TRUE), transform = "log_counts"),
         expected = stable(reference)),
    list(name = "covariate", fit = stable(x, transform = "log_counts", adjust = covariate),
         expected = stable(reference, adjust = covariate))
  )
  for (case in cases) {
    expect_identical(case$fit$settings$transform, "log_counts", info = case$name)
    expect_gt(sum(case$expected$pairs$frequency > 0), 0)
    expect_equal(case$fit$pairs, case$expected$pairs, info = case$name)
  }
})

test_that("negative values, rows without counts and infinite values are data errors", {
  x <- chain_counts(cells = 50, genes = 4)
  negative <- x
  negative[3, c(2, 4)] <- -1
  empty <- x
  empty[c(4, 9), ] <- 0
  one_empty <- x
  one_empty[7, ] <- 0
  infinite <- x
  infinite[5, 3] <- Inf
  cases <- list(
    list(x = negative, message = "x has negative values in columns 'g2', 'g4': transform = \"log_counts\" takes counts, which are never negative"),
    list(x = empty, message = "x has 2 rows ('cell4', 'cell9') whose counts total 0: transform = \"log_counts\" scales each row by its total; drop them, as in x[rowSums(x) > 0, ]"),
    list(x = unname(one_empty), message = "x has 1 row ('7') whose counts total 0: transform = \"log_counts\" scales each row by its total; drop it, as in x[rowSums(x) > 0, ]"),
    list(x = infinite, message = "x has infinite values in column 'g3'")
  )
  for (case in cases) {
    sparse <- Matrix::Matrix(case$x, sparse = TRUE)
    for (data in list(case$x, sparse)) {
      expect_error(kavri(data, transform = "log_counts", progress = FALSE), case$message,
                   fixed = TRUE, class = "kavri_data_error")
    }
    # Stability selection refuses the whole data before any subsample.
    expect_error(kavri_stability(sparse, B = 4, transform = "log_counts", progress = FALSE),
                 case$message, fixed = TRUE, class = "kavri_data_error")
  }
})

test_that("the command line takes --transform log_counts and lists it in --help", {
  dir <- withr::local_tempdir()
  x <- chain_counts()
  counts <- file.path(dir, "counts")
  dir.create(counts)
  Matrix::writeMM(Matrix::Matrix(t(x), sparse = TRUE), file.path(counts, "matrix.mtx"))
  writeLines(paste(sprintf("ID%d", seq_len(ncol(x))), colnames(x), sep = "\t"),
             file.path(counts, "features.tsv"))
  edges <- file.path(dir, "edges.csv")
  expect_identical(kavri_main(c("-q", "-i", counts, "-o", edges, "--transform", "log_counts")),
                   0L)
  expected <- edge_list(kavri(x, transform = "log_counts", progress = FALSE))
  expect_gt(nrow(expected), 0)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE), expected, tolerance = 1e-8)
  help <- gsub("[[:space:]]+", " ", paste(utils::capture.output(kavri_main("--help")),
                                          collapse = " "))
  expect_match(help, "log_counts: each row (cell) of counts scaled to the median of the rows' totals, then log(1 + x)",
               fixed = TRUE)
})

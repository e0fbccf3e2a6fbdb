# The package's own Gram product, z'z by tiles of the lower triangle mirrored
# into the upper one, against R's crossprod().

# n x p data whose columns differ in scale by up to six orders of magnitude,
# so that a tile read from or written to the wrong columns shows.
scaled_data <- function(n, p, seed) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n, p)
  sweep(z, 2, 10^runif(p, -3, 3), `*`)
}

# |G - crossprod(z)| elementwise within 1e-12 of sqrt(G_ii G_jj), the bound
# of |z_i'z_j|.
expect_gram_of <- function(G, z) {
  reference <- crossprod(z)
  scale <- sqrt(outer(diag(reference), diag(reference)))
  expect_identical(dim(G), c(ncol(z), ncol(z)))
  expect_true(all(abs(G - reference) <= 1e-12 * scale))
}

# The native tiles are at most 128 columns wide; the BLAS tiles hold about
# 2^31 multiply-adds, n w^2, and are at least 256 wide. The shapes cover one
# tile, tiles of unequal width and several block columns of tiles for the
# native kernel, and two block columns of the BLAS (n = 2200, p = 1000).
shapes <- list(c(3, 1), c(7, 300), c(50, 257), c(200, 600), c(1, 1000),
               c(3, 1700), c(2, 8), c(2200, 1000))

test_that("both kernels give crossprod(z), exactly symmetric, for every shape", {
  for (shape in shapes) {
    z <- scaled_data(shape[[1]], shape[[2]], seed = shape[[2]])
    for (kernel in c("native", "blas")) {
      G <- kavri:::gram_matrix(z, kernel)
      label <- sprintf("%s kernel, n = %d, p = %d", kernel, shape[[1]], shape[[2]])
      expect_true(identical(G, t(G)), label = label)
      expect_gram_of(G, z)
      if (kernel == "native") {
        expect_identical(kavri:::gram_matrix(z, kernel, threads = 2), G, label = label)
      }
    }
  }
})

test_that("data without rows give the zero matrix, and data without columns an empty one", {
  for (kernel in c("native", "blas")) {
    expect_identical(kavri:::gram_matrix(matrix(0, 0, 5), kernel), matrix(0, 5, 5))
    expect_identical(kavri:::gram_matrix(matrix(0, 0, 300), kernel), matrix(0, 300, 300))
    expect_identical(kavri:::gram_matrix(matrix(0, 4, 0), kernel), matrix(0, 0, 0))
  }
})

test_that("the entry point takes a double matrix and a kernel name only", {
  gram <- kavri:::`_kavri_gram_cpp`
  cases <- list(
    list(z = matrix(1L, 2, 2), kernel = "native", error = "Not compatible with requested type"),
    list(z = c(1, 2, 3), kernel = "native", error = "z must be a double matrix"),
    list(z = matrix(1, 2, 2), kernel = "fast", error = "kernel must be \"native\" or \"blas\""),
    list(z = matrix(1, 2, 2), kernel = c("native", "blas"), error = "Expecting a single string value")
  )
  for (case in cases) {
    expect_error(.Call(gram, case$z, case$kernel, 1L), case$error, fixed = TRUE)
  }
})

test_that("the portable build of the native kernel agrees with the build this process runs", {
  expect_true(kavri:::native_gram_kernel() %in% c("AVX2 + FMA", "portable"))
  # A child R forced onto the portable build computes the same product.
  z <- scaled_data(90, 450, seed = 7)
  data_file <- tempfile(fileext = ".rds")
  result_file <- tempfile(fileext = ".rds")
  on.exit(unlink(c(data_file, result_file)))
  saveRDS(z, data_file)
  code <- sprintf(paste0(
    "z <- readRDS('%s'); ",
    "saveRDS(list(name = kavri:::native_gram_kernel(), ",
    "G = kavri:::gram_matrix(z, 'native')), '%s')"), data_file, result_file)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                    env = c(paste0("R_LIBS=", shQuote(libs)), "KAVRI_PORTABLE_GRAM=1"))
  expect_identical(status, 0L)
  portable <- readRDS(result_file)
  expect_identical(portable$name, "portable")
  expect_true(identical(portable$G, t(portable$G)))
  here <- kavri:::gram_matrix(z, "native")
  scale <- sqrt(outer(diag(here), diag(here)))
  expect_true(all(abs(portable$G - here) <= 1e-12 * scale))
  # Each entry of the portable build is one running sum of products in the
  # order of the samples, rounded at every step: the bits of the same loop
  # in R. On x86-64 only, where R's flags leave no fused multiply-add.
  skip_if_not(R.version$arch == "x86_64", "fused multiply-adds may differ")
  running_sum <- function(a, b) {
    total <- 0
    for (t in seq_len(nrow(z))) total <- total + z[t, a] * z[t, b]
    total
  }
  for (pair in list(c(1, 1), c(2, 1), c(450, 3), c(200, 449), c(97, 96))) {
    expect_identical(portable$G[pair[1], pair[2]], running_sum(pair[1], pair[2]),
                     info = paste(pair, collapse = ", "))
  }
})

# The Gram matrix crossprod(z) of the double matrix z by kavri's own tiled
# product: "native" runs the package's kernel, "blas" the same tiles through
# R's BLAS; the native kernel on `threads` threads. The result is exactly
# symmetric. Internal: for the tests and the benchmarks.
gram_matrix <- function(z, kernel = c("native", "blas"), threads = 1L) {
  kernel <- match.arg(kernel)
  .Call(`_kavri_gram_cpp`, z, kernel, as.integer(threads))
}

# The build of the native kernel this process runs: "AVX2 + FMA" or
# "portable".
native_gram_kernel <- function() {
  .Call(`_kavri_gram_kernel_name_cpp`)
}

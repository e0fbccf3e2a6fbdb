# The Gram matrix crossprod(z) of the double matrix z by kavri's own tiled
# product: "native" runs the package's kernel, "blas" the same tiles through
# R's BLAS. The result is exactly symmetric. Internal: for the tests and
# bench/gram.R.
gram_matrix <- function(z, kernel = c("native", "blas")) {
  kernel <- match.arg(kernel)
  .Call(`_kavri_gram_cpp`, z, kernel)
}

# The build of the native kernel this process runs: "AVX2 + FMA" or
# "portable".
native_gram_kernel <- function() {
  .Call(`_kavri_gram_kernel_name_cpp`)
}

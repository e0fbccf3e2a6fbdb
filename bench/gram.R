# The package's Gram kernel against R's crossprod(z).
#
# Usage: Rscript bench/gram.R [--lib DIR] [--quick] [--reps K]
#   --lib DIR   library with the installed kavri (default: lib)
#   --quick     n = p = 500 and n = 200, p = 2000 instead of n = p = 1000 and
#               n = 500, p = 5000
#   --reps K    timed runs per figure, of which the median is reported
#               (default: 5)
#
# For each size it times, on standardised normal data:
#   crossprod      crossprod(z), R's BLAS (the reference BLAS unless R was
#                  built or configured otherwise)
#   native         kavri's native kernel, all tasks run in order on one thread
#   blas tiles     the same tile plan through R's BLAS (dsyrk and dgemm)
#   allocate G     matrix(0, p, p) alone: every method above writes a new
#                  p x p matrix, and the first touch of its pages is part of
#                  its time (a large share where page faults are slow)
# and prints the median seconds, the ratio to crossprod (below 1 is faster)
# and GFLOP/s counted as n p^2 floating-point operations: the p (p + 1) / 2
# distinct dot products of length n, a multiply and an add per term.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
options <- parse_options(commandArgs(TRUE),
                         list(lib = "lib", quick = FALSE, reps = 5))
reps <- as.integer(options$reps)
quick <- options$quick
.libPaths(c(normalizePath(options$lib), .libPaths()))
suppressPackageStartupMessages(library(kavri))

sizes <- if (quick) {
  list(c(n = 500, p = 500), c(n = 200, p = 2000))
} else {
  list(c(n = 1000, p = 1000), c(n = 500, p = 5000))
}

methods <- list(
  crossprod = function(z) crossprod(z),
  native = function(z) kavri:::gram_matrix(z, "native"),
  "blas tiles" = function(z) kavri:::gram_matrix(z, "blas"),
  "allocate G" = function(z) matrix(0, ncol(z), ncol(z))
)

median_seconds <- function(f, z) {
  f(z)  # warm-up: first touches of the result's pages, the kernel's choice
  times <- vapply(seq_len(reps), function(i) {
    gc(verbose = FALSE)
    system.time(f(z))[["elapsed"]]
  }, numeric(1))
  stats::median(times)
}

cat(sprintf("native kernel build: %s; median of %d runs\n\n",
            kavri:::native_gram_kernel(), reps))
cat(sprintf("%-16s %-11s %9s %9s %9s\n", "n x p", "method", "seconds",
            "ratio", "GFLOP/s"))
for (size in sizes) {
  n <- size[["n"]]
  p <- size[["p"]]
  set.seed(1)
  z <- standardise(matrix(rnorm(n * p), n, p))
  reference <- NA_real_
  for (name in names(methods)) {
    seconds <- median_seconds(methods[[name]], z)
    if (name == "crossprod") reference <- seconds
    gflops <- if (name == "allocate G") NA else n * p^2 / seconds / 1e9
    cat(sprintf("%-16s %-11s %9.3f %9.3f %9.2f\n", sprintf("%d x %d", n, p),
                name, seconds, seconds / reference, gflops))
  }
}

# Shared by the tests, the fuzzing script (tools/fuzz.R) and the benchmarks
# (bench/common.R), which source this file: standardisation in plain R, the
# inputs of the two registered selection routines and their call. Base R and
# stats only.

# Columns centred and scaled to unit sample variance, so that the empty model
# of a node has the residual sum of squares n - 1. The package standardises in
# compiled code; fixtures and references do it here, sharing no arithmetic
# with it. Data of fewer than two rows are returned as they are and a constant
# column is only centred, so that whatever the fuzzing script draws passes.
standardise <- function(x) {
  if (nrow(x) < 2) return(x)
  x <- sweep(x, 2, colMeans(x))
  scale <- sqrt(colSums(x^2) / (nrow(x) - 1))
  scale[scale == 0] <- 1
  sweep(x, 2, scale, "/")
}

# What a caller of the routines prepares from standardised data x: the Gram
# matrix, the slopes (correlations) and the initial partners (the most
# correlated other variable, the first one on a tie).
prepare <- function(x) {
  gram <- crossprod(x)
  coef_mat <- gram / (nrow(x) - 1)
  score <- abs(coef_mat)
  diag(score) <- -Inf
  list(x = x, gram = gram, coef_mat = coef_mat,
       ini_sel = as.numeric(max.col(score, ties.method = "first")))
}

# The arguments of the registered routines, in their order.
routine_arguments <- list(
  pvalue = c("x", "coef_mat", "gram", "ini_sel", "adj", "res_list", "alpha",
             "use_gram"),
  bic = c("x", "coef_mat", "gram", "ini_sel", "adj", "res_list", "tol",
          "offset", "penalty", "use_gram")
)

routine_symbol <- function(routine) {
  get(paste0("_kavri_forward_loop_", routine, "_cpp"),
      envir = asNamespace("kavri"))
}

# Calls the routine "bic" or "pvalue" with the elements of the named list
# `args` that it takes, in its order (an absent one is passed as NULL, any
# value as it is: a symbol is not evaluated). The routine writes adj and
# res_list in place, so `args` and every variable bound to those objects see
# the results. Returns what the routine returns (NULL).
call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine_symbol(routine)),
                   unname(args[routine_arguments[[routine]]])), quote = TRUE)
}

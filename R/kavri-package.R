#' kavri: sparse dependence networks by greedy forward selection
#'
#' For every variable of a numeric data matrix, kavri selects a small set of
#' neighbour variables by greedy forward selection on the Gram matrix of the
#' standardised data, stopped by partial F-test p-values or by a BIC rule.
#'
#' @keywords internal
#' @aliases NULL kavri-package
#' @useDynLib kavri, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom cli cli_progress_bar
"_PACKAGE"

// Kendall's rank correlation of the caller's columns (rank_correlation.cpp).
#ifndef KAVRI_RANK_CORRELATION_H
#define KAVRI_RANK_CORRELATION_H

#include <RcppArmadillo.h>

// kendall_cpp(x, threads, progress): the p x p matrix of Kendall's tau-b of
// the columns of x over their pairwise complete rows.
RcppExport SEXP _kavri_kendall_cpp(SEXP x, SEXP threads, SEXP progress);

#endif

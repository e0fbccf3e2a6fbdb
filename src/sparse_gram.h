// The centred cross-products of the columns of a sparse matrix in
// compressed-column form, as a dense matrix (sparse_gram.cpp).
#ifndef KAVRI_SPARSE_GRAM_H
#define KAVRI_SPARSE_GRAM_H

#include <RcppArmadillo.h>

// sparse_gram_cpp(i, p, x, n, threads, progress): for the n-row matrix
// whose columns are stored as a dgCMatrix stores them (0-based rows `i` in
// increasing order within each column, column offsets `p`, values `x`),
// list(products, squares): the p x p matrix of centred sums of squares and
// products X'X - n m m' (m the column means), exactly symmetric, and the raw
// sums of squares diag(X'X). Runs on `threads` threads, polls for
// interrupts, and shows a progress bar when `progress` is TRUE.
RcppExport SEXP _kavri_sparse_gram_cpp(SEXP i, SEXP p, SEXP x, SEXP n,
                                       SEXP threads, SEXP progress);

#endif

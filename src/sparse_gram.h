// The centred cross-products of the columns of a sparse matrix in
// compressed-column form, as a dense matrix (sparse_gram.cpp).
#ifndef KAVRI_SPARSE_GRAM_H
#define KAVRI_SPARSE_GRAM_H

#include <RcppArmadillo.h>

// The caller's columns in compressed-column form (a dgCMatrix's slots, read
// in place), located on the R thread.
struct sparse_columns {
    int n;               // rows
    int p;               // columns
    const int* start;    // p + 1 offsets: column j's values are
                         // start[j] .. start[j + 1] - 1
    const int* row;      // 0-based row of every stored value
    const double* value;
};

// The slots i, p and x of a dgCMatrix as sparse columns of n rows, checked
// for what every read trusts (types, lengths, offsets from 0 up to the
// stored values, rows increasing within 0 .. n - 1): std::invalid_argument
// otherwise.
sparse_columns located_columns(SEXP i, SEXP p, SEXP x, int n);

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

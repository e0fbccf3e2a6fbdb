// Block mode on sparse data (sparse_columns.cpp): the Gram columns of the
// standardised columns of a dgCMatrix, computed on demand from its stored
// values, for block mode's cache and the candidates' stage (blocks.h's
// gram_column_source), without the p x p matrix and without the dense data.
//
// Column j of the Gram matrix of the standardised columns (residuals on
// covariates when given) is
//   G[, j] = (X'x_j - s s_j / n - E E[j, ]') / (d d_j)
// with s the column sums, d the columns' standard deviations (as R's
// sparse route scales them: sqrt of the centred, or residual, sum of
// squares over n - 1 of the observations the criteria count) and E = X'B
// (p x k) the products of the columns with the orthonormal basis B of the
// centred covariates (R/adjust.R); without covariates E is empty. X'x_j is
// the sum over the rows t that column j stores of x_tj times row t of X,
// which a copy of X by rows (compressed rows, O(nnz)) gives: for density
// delta about n p delta^2 multiply-adds per column, against n p for dense
// data.
#ifndef KAVRI_SPARSE_COLUMNS_H
#define KAVRI_SPARSE_COLUMNS_H

#include "blocks.h"
#include "sparse_gram.h"

#include <RcppArmadillo.h>

#include <vector>

// What the engine reads of sparse data: the dgCMatrix x's columns and,
// from the settings' field `sparse` = list(sums, scales, explained), the
// column sums, the standard deviations and E (a p x k double matrix, or
// NULL), each read in place.
struct sparse_input {
    sparse_columns columns;
    const double* sums = nullptr;
    const double* scales = nullptr;
    const double* explained = nullptr;  // p x k, column-major
    int covariates = 0;                 // k
};

// Reads and checks x (an S4 object with the slots i, p, x and Dim of a
// dgCMatrix describing sparse columns) and the settings' field `sparse`
// (sums and scales of p finite numbers, the scales positive, explained
// NULL or a finite p x k double matrix). A refusal is a
// kavri_settings_error naming "x" or the field.
sparse_input read_sparse_input(SEXP x, SEXP sparse);

// The Gram columns of the standardised sparse columns (see the top of this
// file). Holds the compressed-row copy of x (12 bytes per stored value and
// 4 per row); every entry (k, j) is a sum over the rows both columns store,
// in increasing order, so that (k, j) and (j, k) hold the same bits
// whatever the threads and the columns computed together.
class sparse_gram_columns : public gram_column_source {
public:
    explicit sparse_gram_columns(const sparse_input& input);
    int rows() const override { return x_.columns.n; }
    void diagonal(double* out) override;
    void compute(const std::vector<int>& cols, const std::vector<double*>& out,
                 int threads) override;

private:
    // The entry (k, j) from the raw product x_k'x_j: centred, the
    // covariates' part taken off, scaled.
    double entry(int k, int j, double raw) const;

    const sparse_input x_;
    std::vector<int> row_start_;  // n + 1 offsets into row_column_
    std::vector<int> row_column_;  // per stored value by rows, its column
    std::vector<double> row_value_;
};

// sparse_moments_cpp(i, p, x, n): list(sums, squares) of the sparse columns
// of the slots of a dgCMatrix of n rows: the column sums and the raw sums of
// squares diag(X'X), summed over the stored values in their order (the
// bits of the engine's diagonal and of the sparse product's), in O(nnz).
RcppExport SEXP _kavri_sparse_moments_cpp(SEXP i, SEXP p, SEXP x, SEXP n);

#endif

// Locating the caller's columns and standardising them (standardise.cpp).
#ifndef KAVRI_STANDARDISE_H
#define KAVRI_STANDARDISE_H

#include <RcppArmadillo.h>

#include <vector>

// Where the values of each column of the caller's data live: a double,
// integer or logical matrix, or the columns of a data frame. With `rows`
// set, the data are those rows of the caller's (0-based, n of them), read in
// place.
struct column_sources {
    int n = 0;
    int p = 0;
    std::vector<const void*> data;  // one pointer per column
    std::vector<int> type;          // REALSXP, INTSXP or LGLSXP per column
    std::vector<int> rows;          // empty: every row, in order
};

// Locates the columns of x on the R thread (materialising ALTREP vectors).
column_sources locate_columns(SEXP x);

// Restricts the columns to the given rows of x (0-based, each below the
// rows of x).
void restrict_to_rows(column_sources& columns, const std::vector<int>& rows);

// What standardisation found wrong with a column.
enum class column_fault : unsigned char {
    none,
    not_finite,  // holds a missing, NaN or infinite value
    too_large,   // finite, but its squares overflow
    constant     // no spread beyond rounding noise
};

// z[, j] = (x[, j] - mean) / sd for the columns first .. last - 1, with the
// sample standard deviation, which goes into scales[j]; records each
// column's fault (its z column and scale are then not to be used). Runs on
// worker threads: plain loops over memory located beforehand.
void standardise_columns(const column_sources& x, int first, int last,
                         arma::mat& z, std::vector<column_fault>& faults,
                         std::vector<double>& scales);

#endif

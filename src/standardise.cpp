// Centring and scaling of the caller's columns, read in place from a double,
// integer or logical matrix or from the columns of a data frame.
//
// The arithmetic follows R's colMeans() and colSums() (sums in long double,
// values and squares in double), so that z equals the standardisation
// (x - colMeans(x)) / sqrt(colSums(centred^2) / (n - 1)) done in R.
#include "standardise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

// Column j of x as doubles in out (n values, those of x.rows when given),
// NA of an integer or logical column as NA_real_.
void copy_column(const column_sources& x, int j, double* out) {
    const int* rows = x.rows.empty() ? nullptr : x.rows.data();
    if (x.type[j] == REALSXP) {
        const double* values = static_cast<const double*>(x.data[j]);
        if (rows == nullptr) {
            std::copy(values, values + x.n, out);
        } else {
            for (int t = 0; t < x.n; ++t) out[t] = values[rows[t]];
        }
        return;
    }
    // INTSXP and LGLSXP hold int, with NA as INT_MIN.
    const int* values = static_cast<const int*>(x.data[j]);
    for (int t = 0; t < x.n; ++t) {
        const int value = values[rows == nullptr ? t : rows[t]];
        out[t] = value == NA_INTEGER ? NA_REAL : value;
    }
}

bool has_non_finite_value(const double* values, int n) {
    for (int t = 0; t < n; ++t) {
        if (!std::isfinite(values[t])) return true;
    }
    return false;
}

bool is_data_frame(SEXP x) {
    return TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame");
}

bool is_numeric_storage(int type) {
    return type == REALSXP || type == INTSXP || type == LGLSXP;
}

// The values of a numeric or logical vector in memory (an ALTREP vector,
// such as a compact sequence, is expanded here, on the R thread).
const void* vector_data(SEXP v) {
    switch (TYPEOF(v)) {
    case REALSXP:
        return REAL(v);
    case INTSXP:
        return INTEGER(v);
    default:
        return LOGICAL(v);
    }
}

// The constant-column rule, stated with its reason at constant_tolerance in
// R/checks.R, which the routes computed in R apply too: a column is
// constant when its standard deviation is at most 64 epsilon of its mean's
// magnitude, the rounding left of one value computed in floating point.
const double constant_tolerance = 64 * DBL_EPSILON;

// Below this standard deviation the squares of the deviations may have
// underflowed (the square of 1e-160 is below the smallest normal double), so
// that tiny but varying data would look constant.
const double tiny_spread = 1e-140;

// The sample standard deviation of the n values v about their mean,
// computed on the deviations divided by their largest magnitude so that no
// square underflows.
double scaled_deviation(const double* v, double mean, int n) {
    double largest = 0.0;
    for (int t = 0; t < n; ++t) {
        largest = std::max(largest, std::fabs(v[t] - mean));
    }
    if (largest == 0.0) return 0.0;
    long double squares = 0.0L;
    for (int t = 0; t < n; ++t) {
        const double scaled = (v[t] - mean) / largest;
        squares += scaled * scaled;
    }
    return largest * std::sqrt(static_cast<double>(squares) /
                               static_cast<double>(n - 1));
}

// The n values of column j as doubles: the caller's own memory for a double
// column read whole, else a copy converted into out.
const double* column_values(const column_sources& x, int j, double* out) {
    if (x.type[j] == REALSXP && x.rows.empty()) {
        return static_cast<const double*>(x.data[j]);
    }
    copy_column(x, j, out);
    return out;
}

// Column j of x as doubles in out (n values), centred and divided by its
// sample standard deviation, which goes into *scale; the fault found, if any.
// Two passes read the values (their sum, then the squares of their
// deviations) and one writes out: the centred value is recomputed there
// rather than stored, which gives the same bits.
column_fault standardise_column(const column_sources& x, int j, double* out,
                                double* scale) {
    const int n = x.n;
    const double* values = column_values(x, j, out);
    long double sum = 0.0L;
    for (int t = 0; t < n; ++t) sum += values[t];
    const double mean = static_cast<double>(sum / n);
    long double squares = 0.0L;
    for (int t = 0; t < n; ++t) {
        const double deviation = values[t] - mean;
        squares += deviation * deviation;
    }
    double sd =
        std::sqrt(static_cast<double>(squares) / static_cast<double>(n - 1));
    if (sd < tiny_spread) sd = scaled_deviation(values, mean, n);
    *scale = sd;
    if (!std::isfinite(sd)) {
        // A missing or infinite value, or finite values whose squares
        // overflow: the column's own values tell which.
        return has_non_finite_value(values, n) ? column_fault::not_finite
                                               : column_fault::too_large;
    }
    if (sd <= constant_tolerance * std::fabs(mean)) return column_fault::constant;
    for (int t = 0; t < n; ++t) out[t] = (values[t] - mean) / sd;
    return column_fault::none;
}

}  // namespace

column_sources locate_columns(SEXP x) {
    column_sources columns;
    if (is_data_frame(x)) {
        columns.p = Rf_length(x);
        columns.n = columns.p > 0 ? Rf_length(VECTOR_ELT(x, 0)) : 0;
        for (int j = 0; j < columns.p; ++j) {
            SEXP column = VECTOR_ELT(x, j);
            if (!is_numeric_storage(TYPEOF(column)) ||
                Rf_length(column) != columns.n) {
                throw std::invalid_argument(
                    "every column of x must be numeric or logical");
            }
            columns.type.push_back(TYPEOF(column));
            columns.data.push_back(vector_data(column));
        }
        return columns;
    }
    if (!Rf_isMatrix(x) || !is_numeric_storage(TYPEOF(x))) {
        throw std::invalid_argument(
            "x must be a numeric or logical matrix or a data frame");
    }
    columns.n = Rf_nrows(x);
    columns.p = Rf_ncols(x);
    const char* base = static_cast<const char*>(vector_data(x));
    const std::size_t width =
        TYPEOF(x) == REALSXP ? sizeof(double) : sizeof(int);
    for (int j = 0; j < columns.p; ++j) {
        columns.type.push_back(TYPEOF(x));
        columns.data.push_back(base + width * static_cast<std::size_t>(j) *
                                          static_cast<std::size_t>(columns.n));
    }
    return columns;
}

void restrict_to_rows(column_sources& columns, const std::vector<int>& rows) {
    columns.rows = rows;
    columns.n = static_cast<int>(rows.size());
}

void standardise_columns(const column_sources& x, int first, int last,
                         arma::mat& z, std::vector<column_fault>& faults,
                         std::vector<double>& scales) {
    // Column j from the base pointer: Armadillo's colptr() binds a reference
    // to the first element, which data of no rows do not have.
    const std::size_t rows = z.n_rows;
    for (int j = first; j < last; ++j) {
        faults[j] = standardise_column(x, j, z.memptr() + rows * j, &scales[j]);
    }
}

// Block mode on sparse data: Gram columns from the stored values (see
// sparse_columns.h).
#include "sparse_columns.h"

#include "settings_fields.h"
#include "sizes.h"
#include "tasks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The fewest output rows per task when a column's rows are split among
// threads: each task searches every stored row of the column for its range.
const int least_rows_per_task = 1024;

// The slot is looked for first because R_do_slot raises an R error of its own when it is absent,
// which would not be a kavri_settings_error.
SEXP slot_of(SEXP x, const char* name) {
    const SEXP symbol = Rf_install(name);
    if (!R_has_slot(x, symbol)) {
        refuse_setting("x", std::string("must be a dgCMatrix (it has no slot ") +
                                name + ")");
    }
    return R_do_slot(x, symbol);
}

// The columns of the dgCMatrix x, checked.
sparse_columns read_columns(SEXP x) {
    if (!Rf_isS4(x)) refuse_setting("x", "must be a dgCMatrix for input \"sparse\"");
    const SEXP dim = slot_of(x, "Dim");
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[0] < 0 ||
        INTEGER(dim)[1] < 0) {
        refuse_setting("x", "must be a dgCMatrix (its Dim must be two counts)");
    }
    const SEXP start = slot_of(x, "p");
    sparse_columns columns{};
    // An invalid_argument from located_columns() is rethrown as a settings error that names x and
    // keeps the original reason.
    try {
        columns = located_columns(slot_of(x, "i"), start, slot_of(x, "x"),
                                  INTEGER(dim)[0]);
    } catch (const std::invalid_argument& e) {
        refuse_setting("x", std::string("must be a dgCMatrix: ") + e.what());
    }
    // The sums, scales and explained rows are later checked against columns.p, so it has to agree
    // with the matrix's own column count.
    if (columns.p != INTEGER(dim)[1]) {
        refuse_setting("x", "must be a dgCMatrix (its slot p must have one "
                            "offset per column and one more)");
    }
    return columns;
}

// The field `name` of `fields`: p numbers, finite (and positive with
// `positive`), read in place.
const double* read_per_column(const settings_fields& fields, const char* name,
                              int p, bool positive) {
    const SEXP value = fields.field(name);
    if (TYPEOF(value) != REALSXP || Rf_xlength(value) != p) {
        fields.refuse(name, "must be a double vector of one number per "
                            "variable, " + std::to_string(p));
    }
    const double* read = REAL(value);
    for (int k = 0; k < p; ++k) {
        if (!std::isfinite(read[k]) || (positive && !(read[k] > 0))) {
            fields.refuse(name, positive ? "must be positive finite numbers"
                                         : "must be finite numbers");
        }
    }
    return read;
}

}  // namespace

// The columns are read first because their p sets the length that every other field must have. The
// result keeps pointers into the vectors of `sparse`, which must therefore outlive it.
sparse_input read_sparse_input(SEXP x, SEXP sparse) {
    sparse_input input;
    input.columns = read_columns(x);
    const int p = input.columns.p;
    const settings_fields fields(sparse, "sparse");
    input.sums = read_per_column(fields, "sums", p, false);
    input.scales = read_per_column(fields, "scales", p, true);
    const SEXP explained = fields.field("explained");
    // NULL means there is no covariate part to subtract, and entry() leaves it out when
    // `covariates` is 0.
    if (Rf_isNull(explained)) return input;
    if (TYPEOF(explained) != REALSXP || !Rf_isMatrix(explained) ||
        Rf_nrows(explained) != p) {
        fields.refuse("explained", "must be NULL or a double matrix of one "
                                   "row per variable, " + std::to_string(p));
    }
    input.explained = REAL(explained);
    input.covariates = Rf_ncols(explained);
    const R_xlen_t count = Rf_xlength(explained);
    for (R_xlen_t e = 0; e < count; ++e) {
        if (!std::isfinite(input.explained[e])) {
            fields.refuse("explained", "must be finite numbers");
        }
    }
    return input;
}

sparse_gram_columns::sparse_gram_columns(const sparse_input& input)
    : x_(input) {
    const sparse_columns& c = x_.columns;
    const std::size_t stored = static_cast<std::size_t>(c.start[c.p]);
    // Compressed rows: count each row's values, then place them column by
    // column, so that each row's columns increase.
    row_start_.assign(static_cast<std::size_t>(c.n) + 1, 0);
    // Each count goes one place to the right, so that the running sum turns counts into offsets.
    // Rows with 2, 0 and 1 values give 0, 2, 2, 3: row t occupies the slots from row_start_[t] up
    // to, not including, row_start_[t + 1].
    for (std::size_t e = 0; e < stored; ++e) ++row_start_[c.row[e] + 1];
    for (int t = 0; t < c.n; ++t) row_start_[t + 1] += row_start_[t];
    row_column_.resize(stored);
    row_value_.resize(stored);
    // The next free slot of each row, a copy because placing a value advances it while row_start_
    // must stay as it is.
    std::vector<int> next(row_start_.begin(), row_start_.end() - 1);
    for (int j = 0; j < c.p; ++j) {
        for (int e = c.start[j]; e < c.start[j + 1]; ++e) {
            const int slot = next[c.row[e]]++;
            row_column_[slot] = j;
            row_value_[slot] = c.value[e];
        }
    }
}

// Turns a raw sum of products into the entry for centred and scaled columns, so zeros never have
// to be filled in. With raw 5, sums 6 and 4, n 8 and no covariates, the centred value is 5 - 24 /
// 8 = 2, which is then divided by both scales. Swapping k and j gives the same entry.
double sparse_gram_columns::entry(int k, int j, double raw) const {
    double centred = raw - x_.sums[k] * x_.sums[j] / x_.columns.n;
    if (x_.covariates > 0) {
        const std::size_t p = static_cast<std::size_t>(x_.columns.p);
        double part = 0;
        for (int l = 0; l < x_.covariates; ++l) {
            // `explained` is stored by column, so variable k's value for covariate l is at l * p +
            // k. As p is a size_t, the index is not computed in int.
            part += x_.explained[l * p + k] * x_.explained[l * p + j];
        }
        centred -= part;
    }
    return centred / (x_.scales[k] * x_.scales[j]);
}

// Needs only each column's own stored values, so it does not touch the row-wise copy. `out` must
// have room for p numbers.
void sparse_gram_columns::diagonal(double* out) {
    const sparse_columns& c = x_.columns;
    for (int k = 0; k < c.p; ++k) {
        double raw = 0;
        for (int e = c.start[k]; e < c.start[k + 1]; ++e) {
            raw += c.value[e] * c.value[e];
        }
        out[k] = entry(k, k, raw);
    }
}

// Fills out[c] with the p entries of Gram column cols[c]. For each stored value of column j, it
// walks that row's stored values and adds the products to their columns' sums, so only rows where
// both columns have a stored value contribute.
void sparse_gram_columns::compute(const std::vector<int>& cols,
                                  const std::vector<double*>& out,
                                  int threads) {
    const sparse_columns& c = x_.columns;
    const int count = static_cast<int>(cols.size());
    if (count == 0) return;
    // Few columns at once (the later rounds of a block): each column's
    // rows are split among the threads. The split changes no sum.
    const int wanted = (2 * threads + count - 1) / count;
    const int ranges =
        std::max(1, std::min(wanted, c.p / least_rows_per_task));
    progress_bar quiet(false);
    run_tasks(
        static_cast<std::size_t>(count) * ranges, threads,
        [&](int, std::size_t task, const std::atomic<bool>& stop) {
            const int col = static_cast<int>(task / ranges);
            const int range = static_cast<int>(task % ranges);
            // Multiplying in long long before dividing avoids int overflow. Each k1 equals the
            // next range's k0, so the ranges cover 0 to p without gap or overlap, and tasks
            // sharing a column write to separate parts of it without a lock.
            const int k0 = static_cast<int>(
                static_cast<long long>(c.p) * range / ranges);
            const int k1 = static_cast<int>(
                static_cast<long long>(c.p) * (range + 1) / ranges);
            const int j = cols[col];
            double* target = out[col];
            std::fill(target + k0, target + k1, 0.0);
            for (int e = c.start[j]; e < c.start[j + 1]; ++e) {
                // A stopped task leaves its range with partial raw sums that entry() has not
                // adjusted, so the output is not usable after a stop.
                if (stop.load(std::memory_order_relaxed)) return;
                const int t = c.row[e];
                const double v = c.value[e];
                const int* first = row_column_.data() + row_start_[t];
                const int* last = row_column_.data() + row_start_[t + 1];
                if (ranges > 1) {
                    // The binary search relies on the increasing column order within each row that
                    // the constructor sets up.
                    first = std::lower_bound(first, last, k0);
                    last = std::lower_bound(first, last, k1);
                }
                // row_column_ and row_value_ run in parallel, so the offset of `first` also finds
                // its value.
                const double* values = row_value_.data() +
                                        (first - row_column_.data());
                for (const int* f = first; f < last; ++f, ++values) {
                    target[*f] += v * *values;
                }
            }
            // Centring and scaling wait until the raw sums are complete. They run for every k in
            // the range, as an entry with a raw sum of 0 can still be nonzero once centred.
            for (int k = k0; k < k1; ++k) target[k] = entry(k, j, target[k]);
        },
        quiet);
}

RcppExport SEXP _kavri_sparse_moments_cpp(SEXP iSEXP, SEXP pSEXP, SEXP xSEXP,
                                          SEXP nSEXP) {
    BEGIN_RCPP
    const sparse_columns x =
        located_columns(iSEXP, pSEXP, xSEXP, Rcpp::as<int>(nSEXP));
    // Rcpp fills both vectors with zeros, so a column without stored values reports 0 for both.
    // The squares are raw sums, neither centred nor scaled.
    Rcpp::NumericVector sums(x.p), squares(x.p);
    for (int j = 0; j < x.p; ++j) {
        for (int e = x.start[j]; e < x.start[j + 1]; ++e) {
            sums[j] += x.value[e];
            squares[j] += x.value[e] * x.value[e];
        }
    }
    return Rcpp::List::create(Rcpp::Named("sums") = sums,
                              Rcpp::Named("squares") = squares);
    END_RCPP
}

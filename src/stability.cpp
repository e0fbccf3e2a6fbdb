// Stability selection in one engine call (see stability.h).
//
// Each subsample is fitted as the engine fits its rows of the standardised
// data z when given them one call at a time: the rows standardised again
// within the subsample (standardise_stage), the whole Gram matrix of those
// standardised rows, and every node's pipeline on it (selection_stage, or
// candidate_selection_stage reading that matrix). What a call per subsample
// allocated, first-touched and threw away each time -- the standardised
// rows, the p x p matrix, the node reports as R objects -- is allocated once
// here and reused; R gets only the final selections and the collinearity
// notes. Coefficients and partial correlations are still computed within
// process_node, whose final fit also finds the collinear columns; they cost
// a small dense solve per node and are not returned.
//
// Complementary pairs. Both halves of a pair are standardised directly, and
// the first half's Gram matrix G1 is computed directly. The second's comes
// from the whole data's cross-products W = z'z, computed once per call: with
// C_h the raw cross-products sum over t in h of z_t z_t' of half h, m_h its
// column means and s_h its standard deviations (n_h rows),
//   G_h(a, b) = (C_h(a, b) - n_h m_ha m_hb) / (s_ha s_hb),
// so that C1 = (s1 s1') .* G1 + n1 m1 m1' and, with the rows L in neither
// half (one row when n is odd),
//   C2 = W - C1 - sum over t in L of z_t z_t'.
// A pair then costs one half-size Gram product instead of two, plus O(p^2)
// arithmetic.
//
// The rounding this costs: W and C1 are sums over about n and n / 2 rows of
// terms the size of the whole data's, so an entry C2(a, b) carries an
// absolute error of a few units in the last place of sqrt(W(a, a) W(b, b))
// (by Cauchy-Schwarz), where the direct product errs by a few units of its
// own size. On G2's scale the difference thus multiplies the rounding by
// about kappa = W(a, a) / ((n2 - 1) s2_a^2) for column a, which is about 2
// for a column that varies as much within the half as in the whole data. A
// column whose variance in the second half is small beside its whole
// variance (an outlier in the first half, a rare value) makes kappa large
// and the difference imprecise: a pair with any kappa above
// largest_amplification has its second half computed directly. G2's
// diagonal is always the direct one. Either way G2's other entries differ
// from the direct product's in their last bits, so a node whose best
// candidates are tied within that rounding may take another of them than a
// fit of the half alone; on data without such near-ties the selections are
// the same.
#include "stability.h"

#include "candidates.h"
#include "engine.h"
#include "settings_fields.h"
#include "sizes.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The most a pair's difference may multiply the rounding of its second
// half's Gram matrix, against about 2 for a column that varies alike in
// both halves: at most three bits more than usual are given up.
const double largest_amplification = 16.0;

// Columns of the second half's Gram matrix per task of the difference.
const int difference_columns_per_task = 32;

struct stability_settings {
    engine_settings engine;
    bool pairs = false;       // columns 2k - 1 and 2k of rows are a pair
    bool difference = false;  // the second half from W minus the first
};

// The rules of a call on subsamples beside the engine's (read_settings):
// each subsample's rows of the data are standardised again (input "data")
// and its whole Gram matrix computed (no block mode), the rows are the
// argument of their own, and only pairs have a second half to difference.
void require_subsample_settings(const stability_settings& s) {
    const engine_settings& e = s.engine;
    if (e.input != input_kind::data) {
        refuse_setting("input", "must be \"data\": each subsample's rows are "
                                "standardised again");
    }
    if (e.mode == gram_mode::blocks) {
        refuse_setting("mode", "must be \"full\" or \"candidates\": each "
                               "subsample's whole Gram matrix is computed");
    }
    if (!e.rows.empty()) {
        refuse_setting("rows", "must be NULL: the subsamples' rows are an "
                               "argument of their own");
    }
    if (s.difference && !s.pairs) {
        refuse_setting("difference", "needs complementary pairs");
    }
}

stability_settings read_stability_settings(SEXP list) {
    stability_settings s;
    s.engine = read_settings(list);
    const settings_fields f(list);
    s.pairs = f.flag("complementary");
    s.difference = f.flag("difference");
    require_subsample_settings(s);
    return s;
}

// The caller's size x count matrix of 1-based rows, read in place.
struct subsample_rows {
    const int* values = nullptr;
    int size = 0;
    int count = 0;

    const int* column(int b) const {
        return values + static_cast<std::size_t>(b) * size;
    }
};

subsample_rows read_subsample_rows(SEXP rows, int n, bool pairs) {
    if (TYPEOF(rows) != INTSXP || !Rf_isMatrix(rows)) {
        throw std::invalid_argument("rows must be an integer matrix");
    }
    subsample_rows read{INTEGER(rows), Rf_nrows(rows), Rf_ncols(rows)};
    if (read.size < 2) {
        throw std::invalid_argument("a subsample needs at least 2 rows");
    }
    if (pairs && read.count % 2 != 0) {
        throw std::invalid_argument("complementary pairs need an even number "
                                    "of subsamples");
    }
    const std::size_t total = static_cast<std::size_t>(read.size) * read.count;
    for (std::size_t k = 0; k < total; ++k) {
        if (read.values[k] == NA_INTEGER || read.values[k] < 1 ||
            read.values[k] > n) {
            throw std::invalid_argument("rows must lie between 1 and nrow(x)");
        }
    }
    return read;
}

// One subsample's rows of z standardised again, their means and standard
// deviations before that, and their Gram matrix; storage reused from
// subsample to subsample.
struct subsample {
    subsample(int size, int p)
        : z(size, p, arma::fill::none), G(p, p, arma::fill::none),
          means(p) {}

    arma::mat z;
    arma::mat G;
    std::vector<double> means;
    std::vector<double> scales;
};

// Standardises the rows (1-based) of the data into h.z as the engine
// standardises rows it is given; the faults found.
std::vector<column_fault> standardise_subsample(column_sources& columns,
                                                const int* rows, int size,
                                                const engine_settings& s,
                                                subsample& h,
                                                progress_bar& quiet) {
    columns.rows.resize(size);
    for (int t = 0; t < size; ++t) columns.rows[t] = rows[t] - 1;
    columns.n = size;
    return standardise_stage(columns, h.z, h.scales, s, quiet);
}

// The means of the rows (1-based) of z into h.means. Only the difference
// uses them, where any mean accurate to rounding does (the error d of a
// mean changes a centred cross-product by n d^2), so a plain double sum.
void compute_means(const arma::mat& z, const int* rows, int size,
                   subsample& h) {
    for (arma::uword j = 0; j < z.n_cols; ++j) {
        const double* column = z.colptr(j);
        double sum = 0.0;
        for (int t = 0; t < size; ++t) sum += column[rows[t] - 1];
        h.means[j] = sum / size;
    }
}

void compute_direct_gram(subsample& h, const engine_settings& s,
                         progress_bar& quiet) {
    compute_gram_tiles(h.z, s.kernel, s.nodes.threads, h.G, quiet);
}

// The rows (0-based) of z in neither half of a pair, into `left`; false when
// the halves share a row or repeat one, so that W is not the sum of the
// halves' and the rows left.
bool rows_left_by_pair(const int* first, const int* second, int size, int n,
                       std::vector<int>& left) {
    std::vector<unsigned char> taken(n, 0);
    for (const int* half : {first, second}) {
        for (int t = 0; t < size; ++t) {
            if (taken[half[t] - 1]) return false;
            taken[half[t] - 1] = 1;
        }
    }
    left.clear();
    for (int t = 0; t < n; ++t) {
        if (!taken[t]) left.push_back(t);
    }
    return true;
}

// Whether the difference keeps the second half's Gram matrix precise: every
// column's kappa (see the top of the file) at most largest_amplification,
// and few rows left out (each costs p^2 operations).
bool difference_is_precise(const arma::mat& W, const subsample& second,
                           const std::vector<int>& left) {
    const double n2 = static_cast<double>(second.z.n_rows);
    if (8 * left.size() > second.z.n_rows) return false;
    for (arma::uword a = 0; a < W.n_cols; ++a) {
        const double spread = (n2 - 1.0) * second.scales[a] * second.scales[a];
        if (!(W(a, a) <= largest_amplification * spread)) return false;
    }
    return true;
}

// The second half's Gram matrix from W and the first half (see the top of
// the file), with its direct diagonal. Each product is formed
// symmetrically in a and b, so that the matrix is exactly symmetric.
void compute_complement_gram(const arma::mat& W, const arma::mat& z,
                             const subsample& first,
                             const std::vector<int>& left, subsample& second,
                             const engine_settings& s, progress_bar& quiet) {
    const int p = static_cast<int>(W.n_cols);
    const double n1 = static_cast<double>(first.z.n_rows);
    const double n2 = static_cast<double>(second.z.n_rows);
    // The rows left out, one column each, for reads along a row of z.
    arma::mat left_rows(p, left.size());
    for (std::size_t t = 0; t < left.size(); ++t) {
        for (int a = 0; a < p; ++a) left_rows(a, t) = z(left[t], a);
    }
    // Each entry's terms are taken in the same order whatever the pass, so
    // that the passes over a column can run as vector loops.
    run_tasks(
        tasks_for(p, difference_columns_per_task), s.nodes.threads,
        [&](int, std::size_t task, const std::atomic<bool>&) {
            const int begin = static_cast<int>(task) * difference_columns_per_task;
            const int end = std::min(p, begin + difference_columns_per_task);
            const double* s1 = first.scales.data();
            const double* m1 = first.means.data();
            const double* s2 = second.scales.data();
            const double* m2 = second.means.data();
            for (int b = begin; b < end; ++b) {
                const double* w = W.colptr(b);
                const double* g1 = first.G.colptr(b);
                double* g2 = second.G.colptr(b);
                for (int a = 0; a < p; ++a) {
                    g2[a] = w[a] - ((s1[a] * s1[b]) * g1[a] +
                                    n1 * (m1[a] * m1[b]));
                }
                for (arma::uword t = 0; t < left_rows.n_cols; ++t) {
                    const double* row = left_rows.colptr(t);
                    for (int a = 0; a < p; ++a) g2[a] -= row[a] * row[b];
                }
                for (int a = 0; a < p; ++a) {
                    g2[a] = (g2[a] - n2 * (m2[a] * m2[b])) / (s2[a] * s2[b]);
                }
            }
        },
        quiet);
    gram_scratch scratch;
    std::vector<double> diagonal(p);
    compute_gram_diagonal(second.z.memptr(), static_cast<int>(second.z.n_rows),
                          p, diagonal.data(), scratch);
    for (int a = 0; a < p; ++a) second.G(a, a) = diagonal[a];
}

// Every node's pipeline on the subsample's Gram matrix.
std::vector<node_report> select_subsample(const subsample& h,
                                          const engine_settings& s,
                                          progress_bar& quiet) {
    node_data d;
    d.z = &h.z;
    d.n = static_cast<int>(h.z.n_rows);
    d.p = static_cast<int>(h.z.n_cols);
    if (!s.candidates.empty()) {
        return candidate_selection_stage(d, &h.G, s.candidates, s.rule,
                                         s.nodes, quiet)
            .reports;
    }
    return selection_stage(d, h.G, s, quiet);
}

// list(count, selected, collinear) of one subsample (see stability.h): the
// selections the backward pass left, when it ran.
SEXP fit_as_list(const std::vector<node_report>& reports) {
    const std::size_t p = reports.size();
    Rcpp::IntegerVector count(p);
    std::vector<int> selected;
    bool collinear = false;
    for (std::size_t i = 0; i < p; ++i) {
        const std::vector<int> kept = final_selection(reports[i]);
        for (int k : kept) selected.push_back(k + 1);
        count[i] = static_cast<int>(kept.size());
        collinear = collinear || reports[i].collinear != collinearity::none;
    }
    SEXP notes = R_NilValue;
    if (collinear) {
        Rcpp::CharacterVector kinds(p);
        Rcpp::List with(p);
        for (std::size_t i = 0; i < p; ++i) {
            kinds[i] = collinearity_name(reports[i].collinear);
            with[i] = one_based(reports[i].collinear_with);
        }
        notes = Rcpp::List::create(Rcpp::Named("collinear") = kinds,
                                   Rcpp::Named("collinear_with") = with);
    }
    return Rcpp::List::create(
        Rcpp::Named("count") = count,
        Rcpp::Named("selected") =
            Rcpp::IntegerVector(selected.begin(), selected.end()),
        Rcpp::Named("collinear") = notes);
}

// The outcome of a call stopped by subsample `subsample` (1-based), whose
// columns have `faults`: the same names as a whole outcome's, with no fits.
SEXP faults_as_list(const std::vector<column_fault>& faults, int subsample,
                    int direct_pairs) {
    Rcpp::IntegerVector codes(faults.size());
    for (std::size_t j = 0; j < faults.size(); ++j) {
        codes[j] = static_cast<int>(faults[j]);
    }
    return Rcpp::List::create(Rcpp::Named("fits") = R_NilValue,
                              Rcpp::Named("faults") = codes,
                              Rcpp::Named("subsample") = subsample,
                              Rcpp::Named("direct_pairs") = direct_pairs);
}

// The values of the standardised data x, a double matrix whose p x p Gram
// matrix Armadillo's index words can hold.
double* standardised_values(SEXP x) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
        throw std::invalid_argument("standardised data must be a double matrix");
    }
    require_indexable(Rf_nrows(x), Rf_ncols(x));
    require_indexable(Rf_ncols(x), Rf_ncols(x));
    return REAL(x);
}

// The fits of every subsample, a pair at a time when they come in pairs.
// The R thread looks for an interrupt between subsamples, and the stages
// within one do as every stage of the engine does.
class subsample_fitter {
public:
    subsample_fitter(SEXP x, SEXP rows, const stability_settings& s)
        : s_(s),
          z_(standardised_values(x), Rf_nrows(x), Rf_ncols(x), false, true),
          columns_(locate_columns(x)),
          rows_(read_subsample_rows(rows, Rf_nrows(x), s.pairs)),
          quiet_(false),
          shown_(s.engine.progress) {
        const int p = Rf_ncols(x);
        require_settings_fit(s_.engine, rows_.size, p);
        if (s_.engine.nodes.first_node != 0 || s_.engine.nodes.last_node != p) {
            refuse_setting("first_node", "and last_node must cover every "
                                         "variable, 1 to " + std::to_string(p));
        }
    }

    SEXP run() {
        const int p = static_cast<int>(z_.n_cols);
        require_indexable(rows_.size, p);
        subsample first(rows_.size, p);
        subsample second(s_.pairs ? rows_.size : 0, s_.pairs ? p : 0);
        if (s_.difference) {
            W_.set_size(p, p);
            compute_gram_tiles(z_, s_.engine.kernel, s_.engine.nodes.threads,
                               W_, quiet_);
        }
        Rcpp::List fits(rows_.count);
        shown_.start("kavri: fitting subsamples", rows_.count);
        for (int b = 0; b < rows_.count; b += s_.pairs ? 2 : 1) {
            Rcpp::checkUserInterrupt();
            SEXP faults = s_.pairs ? fit_pair(b, first, second, fits)
                                   : fit_alone(b, first, fits);
            if (faults != R_NilValue) return faults;
            shown_.set(b + (s_.pairs ? 2 : 1));
        }
        shown_.finish();
        return Rcpp::List::create(Rcpp::Named("fits") = fits,
                                  Rcpp::Named("faults") = R_NilValue,
                                  Rcpp::Named("subsample") = NA_INTEGER,
                                  Rcpp::Named("direct_pairs") = direct_pairs_);
    }

private:
    // Standardises subsample b into h; the faults as R's list, or R's NULL.
    SEXP standardise(int b, subsample& h) {
        const std::vector<column_fault> faults = standardise_subsample(
            columns_, rows_.column(b), rows_.size, s_.engine, h, quiet_);
        return any_fault(faults) ? faults_as_list(faults, b + 1, direct_pairs_)
                                 : R_NilValue;
    }

    SEXP fit_alone(int b, subsample& h, Rcpp::List& fits) {
        SEXP faults = standardise(b, h);
        if (faults != R_NilValue) return faults;
        compute_direct_gram(h, s_.engine, quiet_);
        fits[b] = fit_as_list(select_subsample(h, s_.engine, quiet_));
        return R_NilValue;
    }

    SEXP fit_pair(int b, subsample& first, subsample& second,
                  Rcpp::List& fits) {
        SEXP faults = standardise(b, first);
        if (faults != R_NilValue) return faults;
        faults = standardise(b + 1, second);
        if (faults != R_NilValue) return faults;
        compute_direct_gram(first, s_.engine, quiet_);
        if (s_.difference &&
            rows_left_by_pair(rows_.column(b), rows_.column(b + 1),
                              rows_.size, static_cast<int>(z_.n_rows),
                              left_) &&
            difference_is_precise(W_, second, left_)) {
            compute_means(z_, rows_.column(b), rows_.size, first);
            compute_means(z_, rows_.column(b + 1), rows_.size, second);
            compute_complement_gram(W_, z_, first, left_, second, s_.engine,
                                    quiet_);
        } else {
            direct_pairs_ += s_.difference ? 1 : 0;
            compute_direct_gram(second, s_.engine, quiet_);
        }
        fits[b] = fit_as_list(select_subsample(first, s_.engine, quiet_));
        fits[b + 1] = fit_as_list(select_subsample(second, s_.engine, quiet_));
        return R_NilValue;
    }

    stability_settings s_;
    const arma::mat z_;  // the caller's, read in place
    column_sources columns_;
    subsample_rows rows_;
    arma::mat W_;           // z'z, with the difference
    std::vector<int> left_;  // the rows in neither half of the pair
    int direct_pairs_ = 0;
    progress_bar quiet_;  // for the stages within a subsample
    progress_bar shown_;  // over the subsamples
};

}  // namespace

RcppExport SEXP _kavri_stability_cpp(SEXP z, SEXP rows, SEXP settings) {
    BEGIN_RCPP
    subsample_fitter fitter(z, rows, read_stability_settings(settings));
    return fitter.run();
    END_RCPP
}

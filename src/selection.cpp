// The output step and the numeric operations shared by both selection routines.
#include "selection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// R's warning for an output object too small for what a node reports. It is
// raised under unwind protection so that a warning turned into an error
// (options(warn = 2)) leaves through the C++ frames and releases them.
void warn_out_of_bounds(R_xlen_t index, R_xlen_t size) {
    const std::string message = tfm::format(
        "subscript out of bounds (index %s >= vector size %s)", index, size);
    Rcpp::unwindProtect([&message]() {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

// The node result vector: T[0..m-1] (each plus *shift when a shift is given),
// named "0" for the empty model and by the 1-based index of each reported
// selection. It is built with R's allocator under unwind protection, holding
// no C++ object across an allocation, so that should R run out of memory
// here its error leaves through the C++ frames and releases the call's
// working storage.
SEXP node_result_vector(const selected_list& S, const criterion_trace& T,
                        const double* shift) {
    return Rcpp::unwindProtect([&]() {
        const R_xlen_t m = static_cast<R_xlen_t>(S.size());
        SEXP values = PROTECT(Rf_allocVector(REALSXP, m));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, m));
        double* value = REAL(values);
        for (R_xlen_t k = 0; k < m; ++k) {
            value[k] = shift ? T[k] + *shift : T[k];
        }
        SET_STRING_ELT(names, 0, Rf_mkChar("0"));
        char index[16];
        for (R_xlen_t k = 1; k < m; ++k) {
            std::snprintf(index, sizeof index, "%d", S[k - 1] + 1);
            SET_STRING_ELT(names, k, Rf_mkChar(index));
        }
        Rf_setAttrib(values, R_NamesSymbol, names);
        UNPROTECT(2);
        return values;
    });
}

// Marks adj(i, col) with 1.0. A cell outside the matrix is never written: its
// row or column draws the out-of-bounds warning instead.
void mark_cell(Rcpp::NumericMatrix& adj, int i, int col) {
    const R_xlen_t nrow = adj.nrow();
    const R_xlen_t ncol = adj.ncol();
    if (i >= nrow) {
        warn_out_of_bounds(i, nrow);
    } else if (col >= ncol) {
        warn_out_of_bounds(col, ncol);
    } else {
        adj[nrow * static_cast<R_xlen_t>(col) + i] = 1.0;
    }
}

void store(Rcpp::List& res_list, Rcpp::NumericMatrix& adj, int i,
           const selected_list& S, const criterion_trace& T,
           const double* shift) {
    Rcpp::Shield<SEXP> values(node_result_vector(S, T, shift));
    if (i < res_list.size()) {
        SET_VECTOR_ELT(res_list, i, values);
    } else {
        warn_out_of_bounds(i, res_list.size());
    }
    // The selection made last is never reported, so it gets no mark either.
    for (std::size_t k = 0; k + 1 < S.size(); ++k) {
        mark_cell(adj, i, S[k]);
    }
}

}  // namespace

void store_node_result(Rcpp::List& res_list, Rcpp::NumericMatrix& adj, int i,
                       const selected_list& S, const criterion_trace& T,
                       double shift) {
    store(res_list, adj, i, S, T, &shift);
}

void store_node_result(Rcpp::List& res_list, Rcpp::NumericMatrix& adj, int i,
                       const selected_list& S, const criterion_trace& T) {
    store(res_list, adj, i, S, T, nullptr);
}

namespace {

double routine_log_f_tail(double f, double df) {
    return ::Rf_pf(f, 1.0, df, 0, 1);
}

bool routine_refit(const gram_source& M, const selected_list& S, int i,
                   node_workspace& w) {
    return solve_selected_set(M, S, i, w.A, w.b, w.beta);
}

double routine_dot(const arma::vec& a, const arma::vec& b) {
    return arma::dot(a, b);
}

}  // namespace

const selection_numerics routine_numerics = {routine_log_f_tail,
                                             routine_refit, routine_dot};

node_workspace::node_workspace(int n, int p)
    : mask(p), r(p, arma::fill::zeros), e(n), fitted(p) {
    S.reserve(p);
    T.reserve(p + 1);
}

const arma::mat& gram_in_use(const arma::mat& x, const arma::mat& gram,
                             bool use_gram, arma::mat& computed) {
    if (use_gram) {
        return gram;
    }
    computed = compute_gram(x);
    return computed;
}

void start_node(int i, int j, candidate_mask& mask, selected_list& S) {
    std::fill(mask.begin(), mask.end(), 1);
    mask[i] = 0;
    mask[j] = 0;
    S.assign(1, j);
}

void take_candidate(int k, candidate_mask& mask, selected_list& S) {
    S.push_back(k);
    mask[k] = 0;
}

int initial_partner(const arma::vec& ini_sel, int i) {
    const double named = std::trunc(ini_sel(i));
    // Entries below 1, NaN and values beyond any 32-bit index name nothing.
    return (named >= 1.0 && named <= 2147483647.0)
               ? static_cast<int>(named) - 1
               : -1;
}

double first_residual_rss(const arma::mat& x, int i, int j, double c,
                          arma::vec& e) {
    e = x.col(i) - c * x.col(j);
    return arma::dot(e, e);
}

const double* gram_source::matrix_column(int k, int rows) const {
    if (k < 0 || static_cast<arma::uword>(k) >= matrix_->n_cols ||
        static_cast<arma::uword>(rows) > matrix_->n_rows) {
        out_of_bounds();
    }
    return matrix_->colptr(k);
}

void gram_source::out_of_bounds() {
    throw std::out_of_range("Mat::operator(): index out of bounds");
}

void initial_residual_correlations(const gram_source& M, int i, int j,
                                   double c, arma::vec& r) {
    const int p = static_cast<int>(r.n_elem);
    const double* m_i = M.column(i, p);
    const double* m_j = M.column(j, p);
    for (int k = 0; k < p; ++k) {
        r[k] = m_i[k] - m_j[k] * c;
    }
}

int choose_candidate(const arma::vec& r, const candidate_mask& mask) {
    double best = -1.0;
    int chosen = -1;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        // A NaN |r[k]| fails the ordered comparison and is never taken.
        if (mask[k] && std::fabs(r[k]) > best) {
            best = std::fabs(r[k]);
            chosen = static_cast<int>(k);
        }
    }
    return chosen;
}

int pair_counts::fewest(int i, const selected_list& S) const {
    int fewest = (*this)(i, i);
    for (std::size_t u = 0; u < S.size(); ++u) {
        fewest = std::min(fewest, (*this)(S[u], i));
        for (std::size_t v = 0; v < u; ++v) {
            fewest = std::min(fewest, (*this)(S[u], S[v]));
        }
    }
    return fewest;
}

int pair_counts::with_candidate(int base, int i, const selected_list& S,
                                int k) const {
    int fewest = std::min(base, (*this)(k, i));
    for (int u : S) fewest = std::min(fewest, (*this)(k, u));
    return fewest;
}

int choose_counted_candidate(const arma::vec& r, const candidate_mask& mask,
                             const pair_counts& counts, int i,
                             const selected_list& S, int& count) {
    const int base = counts.fewest(i, S);
    const int size = static_cast<int>(S.size()) + 1;
    double best = -1.0;
    int chosen = -1;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        if (!mask[k]) continue;
        const int m = counts.with_candidate(base, i, S, static_cast<int>(k));
        if (m < size + 2) continue;
        const double score =
            std::fabs(r[k]) * std::sqrt(static_cast<double>(m - size - 1));
        // A NaN score fails the ordered comparison and is never taken.
        if (score > best) {
            best = score;
            chosen = static_cast<int>(k);
            count = m;
        }
    }
    return chosen;
}

void subtract_selected_columns(const gram_source& M, int i,
                               const selected_list& S, const arma::vec& beta,
                               arma::vec& r) {
    const int p = static_cast<int>(r.n_elem);
    const double* m_i = M.column(i, p);
    std::copy(m_i, m_i + p, r.memptr());
    for (std::size_t u = 0; u < S.size(); ++u) {
        const double* m_u = M.column(S[u], p);
        const double beta_u = beta[u];
        for (int l = 0; l < p; ++l) {
            r[l] -= m_u[l] * beta_u;
        }
    }
}

arma::mat compute_gram(const arma::mat& x) {
    // trans(x) * x with both operands the same object is evaluated by one
    // symmetric rank-k update, which also fills the other triangle.
    return x.t() * x;
}

void build_selected_system(const gram_source& M, const selected_list& S, int i,
                           arma::mat& A, arma::vec& b) {
    const arma::uword s = S.size();
    A.set_size(s, s);
    b.set_size(s);
    for (arma::uword l = 0; l < s; ++l) {
        b[l] = M(S[l], i);
        for (arma::uword m = 0; m < s; ++m) {
            A(l, m) = M(S[l], S[m]);
        }
    }
}

bool solve_selected_set(const gram_source& M, const selected_list& S, int i,
                        arma::mat& A, arma::vec& b, arma::vec& beta) {
    build_selected_system(M, S, i, A, b);
    // no_approx: a singular or ill-conditioned system is a failure, never a
    // least-squares fallback, and no notice is printed.
    return arma::solve(beta, A, b, arma::solve_opts::no_approx);
}

bool solution_is_finite(const arma::vec& beta) {
    return beta.is_finite();
}

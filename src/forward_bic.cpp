// Forward selection stopped by a BIC rule.
//
// A model of node i with s predictors and residual sum of squares R scores
//   n * ln(R / n) + (s + 2) * penalty,
// and selection goes on while each step lowers that value by more than tol.
#include "selection.h"

#include <algorithm>
#include <cmath>

namespace {

double bic_value(int n, double rss, int s, double penalty) {
    const double nn = static_cast<double>(n);
    return nn * std::log(rss / nn) + (s + 2) * penalty;
}

// A refit's residual sum of squares G(i, i) - beta'b. Cancellation can leave
// a tiny negative number for an exact fit: that is taken as 0, while a clearly
// negative one is kept, so that its NaN logarithm stops the node.
double clamped_rss(double g_ii, const arma::vec& beta, const arma::vec& b) {
    double rss = g_ii - arma::dot(beta, b);
    if (rss < 0.0 && g_ii * (-1e-10) < rss) {
        rss = 0.0;
    }
    return rss;
}

// True while the newest value of T lies more than tol below the one before
// (a NaN difference stops).
bool bic_dropped(const criterion_trace& T, double tol) {
    return T[T.size() - 2] - T.back() > tol;
}

}  // namespace

void forward_loop_bic_cpp(const arma::mat& x, const arma::mat& coef_mat,
                          const arma::mat& gram, const arma::vec& ini_sel,
                          Rcpp::NumericMatrix adj, Rcpp::List res_list,
                          double tol, double offset, double penalty,
                          bool use_gram) {
    const int n = static_cast<int>(x.n_rows);
    const int p = static_cast<int>(x.n_cols);
    // Selection stops once S holds this many predictors.
    const int max_selected = std::min(n - 1, p);

    // The Gram matrix every step reads: the caller's, or x'x computed once.
    arma::mat computed_gram;
    const arma::mat& G = gram_in_use(x, gram, use_gram, computed_gram);

    // Working storage, sized once for the largest node.
    candidate_mask mask(p);
    selected_list S;
    S.reserve(p);
    criterion_trace T;
    T.reserve(p + 1);
    arma::vec r(p, arma::fill::zeros);  // residual correlations
    arma::vec e(n);                     // first residual
    arma::mat A;                        // selected-set system A beta = b
    arma::vec b, beta;

    const double empty_model_bic =
        bic_value(n, static_cast<double>(n - 1), 0, penalty);

    for (int i = 0; i < p; ++i) {
        // Initial pair: node i and the partner the caller named.
        const int j = initial_partner(ini_sel, i);
        if (j < 0 || j >= p || j == i) {
            Rcpp::stop("Invalid initial predictor in ini_sel.");
        }
        start_node(i, j, mask, S);
        T.assign(1, empty_model_bic);

        const double c = coef_mat(j, i);
        const double rss1 = first_residual_rss(x, i, j, c, e);
        T.push_back(bic_value(n, rss1, 1, penalty));

        // Forward steps, each refitted on the Gram matrix alone.
        initial_residual_correlations(G, i, j, c, r);
        bool go_on = bic_dropped(T, tol);
        while (go_on) {
            const int s = static_cast<int>(S.size());
            if (s >= max_selected) break;
            const int k = choose_candidate(r, mask);
            if (k < 0) break;
            take_candidate(k, mask, S);

            if (solve_selected_set(G, S, i, A, b, beta) &&
                solution_is_finite(beta)) {
                const double rss = clamped_rss(G(i, i), beta, b);
                subtract_selected_columns(G, i, S, beta, r);
                T.push_back(bic_value(n, rss, s + 1, penalty));
            } else {
                // A failed refit keeps the last score: no drop, so the node
                // stops unless tol is negative.
                beta.reset();
                T.push_back(T.back());
            }
            go_on = bic_dropped(T, tol);
        }

        store_node_result(res_list, adj, i, S, T, offset);
    }
}

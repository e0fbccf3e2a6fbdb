// Forward selection stopped by a BIC rule.
//
// A model of node i with s predictors and residual sum of squares R scores
//   n * ln(R / n) + (s + 2) * penalty,
// and selection goes on while each step lowers that value by more than tol.
#include "selection.h"

#include <algorithm>
#include <cmath>

namespace {

// True while the newest value of T lies more than tol below the one before
// (a NaN difference stops).
bool bic_dropped(const criterion_trace& T, double tol) {
    return T[T.size() - 2] - T.back() > tol;
}

// The score after a step that takes the residual sum of squares from
// `before` to `after`, on m observations: the score before plus
// m ln(after / before) + penalty, which is the difference of the two
// models' n ln(RSS / n) + (s + 2) penalty at n = m. Steps of different
// counts thus each compare their two models on the rows both rest on.
double counted_step(double score, int m, double before, double after,
                    double penalty) {
    return score + static_cast<double>(m) * std::log(after / before) + penalty;
}

}  // namespace

node_ending select_node_bic(const gram_source& G, int i, int j, double c,
                            double rss1, double penalty, double tol,
                            node_workspace& w, int n,
                            const selection_numerics& numerics,
                            const pair_counts* counts, int max_selections) {
    const int p = static_cast<int>(w.mask.size());
    // Selection stops once S holds this many predictors (with counts, once
    // no model of one more predictor keeps a residual degree of freedom),
    // and at the caller's bound when it gives one.
    const int bound = max_selections > 0 ? max_selections : p;
    const int max_selected = std::min({n - 1, p, bound});
    candidate_mask& mask = w.mask;
    selected_list& S = w.S;
    criterion_trace& T = w.T;

    // Empty model and initial pair: node i and its partner j.
    start_node(i, j, mask, S);
    T.assign(1, empty_model_bic(n, penalty));
    T.push_back(counts ? counted_step(T.back(), (*counts)(j, i), n - 1.0,
                                      rss1, penalty)
                       : bic_value(n, rss1, 1, penalty));
    double previous_rss = rss1;

    // Forward steps, each refitted on the Gram matrix alone.
    initial_residual_correlations(G, i, j, c, w.r);
    if (!bic_dropped(T, tol)) return node_ending::rejected;
    for (;;) {
        if (w.abandoned()) return node_ending::abandoned;
        const int s = static_cast<int>(S.size());
        const int limit =
            counts ? std::min({counts->fewest(i, S) - 2, p, bound})
                   : max_selected;
        if (s >= limit) return node_ending::bound;
        int m = n;  // the observations of the step's score
        const int k = counts ? choose_counted_candidate(w.r, mask, *counts, i,
                                                        S, m)
                             : choose_candidate(w.r, mask);
        if (k < 0) return node_ending::no_candidate;
        take_candidate(k, mask, S);

        const bool refitted =
            numerics.refit(G, S, i, w) && solution_is_finite(w.beta);
        if (refitted) {
            const double g_ii = G(i, i);
            const double rss =
                clamped_rss(g_ii, g_ii - numerics.dot(w.beta, w.b));
            T.push_back(counts ? counted_step(T.back(), m, previous_rss, rss,
                                              penalty)
                               : bic_value(n, rss, s + 1, penalty));
            previous_rss = rss;
        } else {
            // A failed refit keeps the last score: no drop, so the node
            // stops unless tol is negative.
            w.beta.reset();
            T.push_back(T.back());
        }
        if (!bic_dropped(T, tol)) return node_ending::rejected;
        // The residual correlations for the next step, only once the step
        // is kept: a rejected candidate's Gram column is never read whole.
        if (refitted) subtract_selected_columns(G, i, S, w.beta, w.r);
    }
}

void forward_loop_bic_cpp(const arma::mat& x, const arma::mat& coef_mat,
                          const arma::mat& gram, const arma::vec& ini_sel,
                          Rcpp::NumericMatrix adj, Rcpp::List res_list,
                          double tol, double offset, double penalty,
                          bool use_gram) {
    const int n = static_cast<int>(x.n_rows);
    const int p = static_cast<int>(x.n_cols);

    // The Gram matrix every step reads: the caller's, or x'x computed once.
    arma::mat computed_gram;
    const arma::mat& G = gram_in_use(x, gram, use_gram, computed_gram);
    node_workspace w(n, p);

    for (int i = 0; i < p; ++i) {
        const int j = initial_partner(ini_sel, i);
        if (j < 0 || j >= p || j == i) {
            Rcpp::stop(invalid_initial_predictor);
        }
        const double c = coef_mat(j, i);
        const double rss1 = first_residual_rss(x, i, j, c, w.e);
        select_node_bic(G, i, j, c, rss1, penalty, tol, w, n,
                        routine_numerics);
        store_node_result(res_list, adj, i, w.S, w.T, offset);
    }
}

// Forward selection stopped by partial F-tests.
//
// Every p-value is kept as its natural logarithm: T[0] = 0 for the empty
// model, T[1] for the pair of node and initial partner, and one entry per
// further step. A step is taken while alpha (a log significance level) is
// greater than the newest entry and the residual degrees of freedom allow
// one more predictor.
//
// The refit's coefficients always solve the system built from the caller's
// gram. With use_gram false the residual sum of squares and the residual
// correlations are evaluated on G = x'x for those coefficients, so they stay
// those of the data even where gram differs from x'x.
#include "selection.h"


namespace {

// ln p of the pair test on m observations, whose reduced model is the empty
// one with residual sum of squares n - 1 (a centred column of unit sample
// variance; m = n but for counts per pair).
double pair_test_log_pvalue(int n, int m, double rss1,
                            const selection_numerics& numerics) {
    const double nn = static_cast<double>(n);
    const double mm = static_cast<double>(m);
    const double f = ((nn - 1.0) - rss1) / rss1 * (mm - 2.0);
    return numerics.log_f_tail(f, mm - 2.0);
}

// |x_i - X_S beta|^2 from the Gram matrix alone, in the three-term form
// G(i, i) - 2 beta'g + beta' G[S, S] beta with g = G[S, i]. It holds for any
// beta, and is used as computed (no clamp at zero).
double data_rss(const gram_source& G, int i, const selected_list& S,
                const arma::vec& beta) {
    const std::size_t s = S.size();
    double beta_g = 0.0;
    double quadratic = 0.0;
    for (std::size_t m = 0; m < s; ++m) {
        double row_m = 0.0;  // (beta' G[S, S])[m]
        for (std::size_t l = 0; l < s; ++l) {
            row_m += beta[l] * G(S[l], S[m]);
        }
        quadratic += row_m * beta[m];
    }
    for (std::size_t l = 0; l < s; ++l) {
        beta_g += beta[l] * G(S[l], i);
    }
    return G(i, i) - 2.0 * beta_g + quadratic;
}

// r = G(:, i) - G[:, S] beta, the product formed first, column by column.
void data_residual_correlations(const gram_source& G, int i,
                                const selected_list& S, const arma::vec& beta,
                                arma::vec& fitted, arma::vec& r) {
    const int p = static_cast<int>(r.n_elem);
    fitted.zeros();
    for (std::size_t u = 0; u < S.size(); ++u) {
        const double* g_u = G.column(S[u], p);
        const double beta_u = beta[u];
        for (int l = 0; l < p; ++l) {
            fitted[l] += g_u[l] * beta_u;
        }
    }
    const double* g_i = G.column(i, p);
    for (int l = 0; l < p; ++l) {
        r[l] = g_i[l] - fitted[l];
    }
}

}  // namespace

node_ending select_node_pvalue(const gram_source& gram, const gram_source& M,
                               bool use_gram, int i, int j, double c,
                               double rss1, double alpha, node_workspace& w,
                               int n, const selection_numerics& numerics,
                               const pair_counts* counts, int max_selections) {
    candidate_mask& mask = w.mask;
    selected_list& S = w.S;
    criterion_trace& T = w.T;

    // Empty model and pair test.
    double previous_rss = rss1;
    start_node(i, j, mask, S);
    T.assign(1, 0.0);
    T.push_back(pair_test_log_pvalue(n, counts ? (*counts)(j, i) : n,
                                     previous_rss, numerics));

    // Forward steps, each tested by a partial F-test.
    initial_residual_correlations(M, i, j, c, w.r);
    // True once a refit has succeeded and r still waits for its update,
    // which is made only when the step is kept and another one follows: a
    // rejected candidate's Gram column is never read whole.
    bool update_pending = false;
    for (;;) {
        if (!(alpha > T.back())) return node_ending::rejected;
        // With counts the next model needs fewest >= its size + 2.
        const int limit = counts ? counts->fewest(i, S) - 1 : n;
        if (static_cast<int>(S.size()) + 1 >= limit) return node_ending::bound;
        // The caller's bound, on the selections the rule has accepted.
        if (max_selections > 0 &&
            static_cast<int>(S.size()) >= max_selections) {
            return node_ending::bound;
        }
        if (w.abandoned()) return node_ending::abandoned;
        if (update_pending) {
            if (use_gram) {
                subtract_selected_columns(gram, i, S, w.beta, w.r);
            } else {
                data_residual_correlations(M, i, S, w.beta, w.fitted, w.r);
            }
            update_pending = false;
        }
        int m = n;  // the observations of the step's test
        const int k = counts ? choose_counted_candidate(w.r, mask, *counts, i,
                                                        S, m)
                             : choose_candidate(w.r, mask);
        if (k < 0) return node_ending::no_candidate;
        take_candidate(k, mask, S);
        const int s = static_cast<int>(S.size());

        if (!numerics.refit(gram, S, i, w) ||
            !solution_is_finite(w.beta)) {
            // A failed refit scores 0 (p = 1); r and the previous RSS stay.
            w.beta.reset();
            T.push_back(0.0);
            continue;
        }
        const double rss = use_gram ? gram(i, i) - numerics.dot(w.beta, w.b)
                                    : data_rss(M, i, S, w.beta);
        update_pending = true;
        const double df2 = static_cast<double>(m - s) - 1.0;
        const double f = (previous_rss - rss) / rss * df2;
        T.push_back(numerics.log_f_tail(f, df2));
        previous_rss = rss;
    }
}

void forward_loop_pvalue_cpp(const arma::mat& x, const arma::mat& coef_mat,
                             const arma::mat& gram, const arma::vec& ini_sel,
                             Rcpp::NumericMatrix adj, Rcpp::List res_list,
                             double alpha, bool use_gram) {
    const int n = static_cast<int>(x.n_rows);
    const int p = static_cast<int>(x.n_cols);

    // Cross-products of the forward phase: the caller's gram, or x'x
    // computed once. Refit systems are built from gram in both modes.
    arma::mat computed_gram;
    const arma::mat& M = gram_in_use(x, gram, use_gram, computed_gram);
    node_workspace w(n, p);

    for (int i = 0; i < p; ++i) {
        // A partner outside 0..p-1 fails at the first read it reaches
        // (coef_mat, then x), before the mask is touched.
        const int j = initial_partner(ini_sel, i);
        if (j == i) {
            Rcpp::stop(invalid_initial_predictor);
        }
        const double c = coef_mat(j, i);
        const double rss1 = first_residual_rss(x, i, j, c, w.e);
        select_node_pvalue(gram, M, use_gram, i, j, c, rss1, alpha, w, n,
                           routine_numerics);
        store_node_result(res_list, adj, i, w.S, w.T);
    }
}

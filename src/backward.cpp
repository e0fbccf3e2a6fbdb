// The backward pass after a node's forward selection.
//
// Forward selection never takes a variable back. A variable taken early
// because it stands in for several true neighbours at once (a proxy of
// them) stays after those neighbours have joined and made it redundant, and
// makes a false edge. The pass starts from the selections the node reports
// and drops, one at a time, the selection whose removal lowers the criterion
// most, while that lowers it:
//   BIC      the score n ln(RSS / n) + (s + 2) penalty of the set without it
//            lies more than tol below the score of the set with it (the
//            forward rule's test, run the other way);
//   p-value  its partial F-test in the current set has the largest p-value
//            of the set, and that p-value is not below the level (the
//            forward rule would not take it into the set without it).
// Both take the selection whose removal raises the residual sum of squares
// least; a node may end with no selection at all.
//
// Everything comes from the Gram matrix G of the standardised data. With
// A = G[S, S], b = G[S, i] and beta = A^{-1} b, the set S leaves
//   RSS(S) = G(i, i) - b'beta,
// and S without its u-th selection leaves
//   RSS(S - u) = RSS(S) + beta_u^2 / (A^{-1})_uu
// (the partitioned inverse: removing a coefficient costs its square over its
// diagonal entry of the inverse). One inverse of A, from its Cholesky
// factor (cholesky.h), scores every drop of a round; it is formed again
// after each drop. The F tail is the package's own (f_tail.h): the pass runs
// on worker threads. A node
// reads only G(i, i) and the entries of G[S, S] and G[S, i] for its reported
// S, all of which its forward selection read; in block mode they come from
// the columns the node already holds.
//
// The report keeps the forward selection's `selected` and `trace`; the
// drops go to `dropped` and `dropped_values`: per drop the BIC score of the
// set left, or the log p-value of the dropped selection's test. After a drop
// the coefficients and partial correlations are those of the set left.
#include "node_pipeline.h"

#include "cholesky.h"
#include "f_tail.h"


#include <cmath>
#include <limits>

namespace {

struct drop_choice {
    int position = -1;  // in S; -1 when nothing is to be dropped
    double value = 0.0;
};

// The drop the criterion would make from S, given RSS(S), beta and the
// inverse of G[S, S].
drop_choice choose_drop(const criterion_settings& s, int n, double rss,
                        const arma::vec& beta, const arma::mat& inverse) {
    const std::size_t m = beta.n_elem;
    drop_choice best;
    if (s.rule == criterion::bic) {
        const double before = bic_value(n, rss, m, s.penalty);
        double lowest = std::numeric_limits<double>::infinity();
        for (std::size_t u = 0; u < m; ++u) {
            const double after = bic_value(
                n, rss + beta[u] * beta[u] / inverse(u, u), m - 1, s.penalty);
            // A NaN score is never chosen.
            if (after < lowest) {
                lowest = after;
                best.position = static_cast<int>(u);
            }
        }
        if (best.position >= 0 && before - lowest > s.tol) {
            best.value = lowest;
        } else {
            best.position = -1;
        }
    } else {
        const double df2 = static_cast<double>(n) - static_cast<double>(m) - 1.0;
        double largest = -std::numeric_limits<double>::infinity();
        for (std::size_t u = 0; u < m; ++u) {
            const double f = beta[u] * beta[u] / inverse(u, u) / rss * df2;
            const double log_p = log_f1_upper_tail(f, df2);
            if (log_p > largest) {
                largest = log_p;
                best.position = static_cast<int>(u);
            }
        }
        if (best.position >= 0 && largest >= s.log_threshold) {
            best.value = largest;
        } else {
            best.position = -1;
        }
    }
    return best;
}

}  // namespace

void backward_pass(const node_data& d, const gram_source& G, int i,
                   const criterion_settings& s, node_report& report) {
    report.dropped.clear();
    report.dropped_values.clear();
    if (!s.backward) return;
    std::vector<int> S(report.selected);
    arma::mat A, factor, inverse;
    arma::vec b, beta;
    while (!S.empty()) {
        build_selected_system(G, S, i, A, b);
        // The inverse and beta from A's Cholesky factor; a singular or
        // ill-conditioned set (as for a failed refit) ends the pass.
        if (!solve_positive_definite(A, b, factor, inverse, beta)) break;
        const double g_ii = G(i, i);
        const double rss = clamped_rss(
            g_ii, g_ii - plain_dot(beta.memptr(), b.memptr(), b.n_elem));
        // With counts per pair, the rows the set S rests on.
        const int n = d.counts ? d.counts->fewest(i, S) : d.n;
        const drop_choice drop = choose_drop(s, n, rss, beta, inverse);
        if (drop.position < 0) break;
        report.dropped.push_back(S[drop.position]);
        report.dropped_values.push_back(drop.value);
        S.erase(S.begin() + drop.position);
    }
    // The node's final fit is that of the selections left.
    if (!report.dropped.empty()) refit_coefficients(G, i, S, report);
}

SEXP backward_as_list(const std::vector<node_report>& reports) {
    bool any = false;
    for (const node_report& report : reports) any = any || !report.dropped.empty();
    if (!any) return R_NilValue;
    const R_xlen_t p = static_cast<R_xlen_t>(reports.size());
    Rcpp::List dropped(p), values(p);
    for (R_xlen_t k = 0; k < p; ++k) {
        const node_report& report = reports[k];
        Rcpp::IntegerVector indices(report.dropped.size());
        for (std::size_t d = 0; d < report.dropped.size(); ++d) {
            indices[d] = report.dropped[d] + 1;
        }
        dropped[k] = indices;
        values[k] = Rcpp::NumericVector(report.dropped_values.begin(),
                                        report.dropped_values.end());
    }
    return Rcpp::List::create(Rcpp::Named("dropped") = dropped,
                              Rcpp::Named("values") = values);
}

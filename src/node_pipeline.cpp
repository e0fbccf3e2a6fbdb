// A node's pipeline (see node_pipeline.h): its first residual and partner,
// the node procedure with the engine's numerics, and the steps after it.
#include "node_pipeline.h"

#include "cholesky.h"
#include "f_tail.h"

#include <algorithm>
#include <cmath>

namespace {

bool engine_refit(const gram_source& M, const selected_list& S, int i,
                  node_workspace& w) {
    build_selected_system(M, S, i, w.A, w.b);
    return solve_positive_definite(w.A, w.b, w.factor, w.inverse, w.beta);
}

double engine_dot(const arma::vec& a, const arma::vec& b) {
    return plain_dot(a.memptr(), b.memptr(), a.n_elem);
}

// The variable most correlated with node i in absolute value, from column i
// of the Gram matrix of standardised data (ties to the lowest index). With
// counts per pair, the largest |r| sqrt(m - 2) among the pairs of m >= 3
// rows, as choose_counted_candidate weighs candidates; -1 when none has.
int strongest_partner(const gram_source& G, int i, int p, double n_minus_1,
                      const pair_counts* counts) {
    const double* g_i = G.column(i, p);
    double best = -1.0;
    int partner = -1;
    for (int k = 0; k < p; ++k) {
        double strength = std::fabs(g_i[k] / n_minus_1);
        if (counts != nullptr) {
            const int m = (*counts)(k, i);
            if (m < 3) continue;
            strength *= std::sqrt(static_cast<double>(m - 2));
        }
        if (k != i && strength > best) {
            best = strength;
            partner = k;
        }
    }
    return partner;
}

// The residual sum of squares of node i after removing its partner j with
// slope c: |z_i - c z_j|^2 on the data, or from the Gram matrix alone,
// G(i, i) - c (2 G(j, i) - c G(j, j)).
double first_rss(const node_data& d, const gram_source& G, int i, int j,
                 double c) {
    if (d.z == nullptr) return G(i, i) - c * (2.0 * G(j, i) - c * G(j, j));
    const double* z_i = data_column(d, i);
    const double* z_j = data_column(d, j);
    double rss = 0.0;
    for (arma::uword t = 0; t < d.z->n_rows; ++t) {
        const double e = z_i[t] - c * z_j[t];
        rss += e * e;
    }
    return rss;
}

}  // namespace

const selection_numerics engine_numerics = {log_f1_upper_tail, engine_refit,
                                            engine_dot};

std::vector<std::unique_ptr<node_workspace>> thread_workspaces(int threads,
                                                               int p) {
    std::vector<std::unique_ptr<node_workspace>> workspaces;
    for (int k = 0; k < threads; ++k) {
        // The first residual is never formed as a vector here (first_rss).
        workspaces.emplace_back(new node_workspace(0, p));
    }
    return workspaces;
}

node_ending run_node(const node_data& d, const gram_source& G, int i,
                     const criterion_settings& s, node_workspace& w) {
    const double n_minus_1 = static_cast<double>(d.n) - 1.0;
    const int j = strongest_partner(G, i, d.p, n_minus_1, d.counts);
    if (j < 0 && d.counts != nullptr) {
        // No variable shares rows with node i: the empty model alone. (On
        // data, no partner means NaN correlations: the read of j fails.)
        w.S.clear();
        w.T.assign(1, empty_model_value(d.n, s));
        return node_ending::no_candidate;
    }
    const double c = G(j, i) / n_minus_1;
    const double rss1 = first_rss(d, G, i, j, c);
    return s.rule == criterion::bic
               ? select_node_bic(G, i, j, c, rss1, s.penalty, s.tol, w, d.n,
                                 engine_numerics, d.counts, s.max_selections)
               : select_node_pvalue(G, G, true, i, j, c, rss1,
                                    s.log_threshold, w, d.n, engine_numerics,
                                    d.counts, s.max_selections);
}

void report_node(const node_workspace& w, node_ending ending,
                 node_report& report) {
    const std::size_t kept =
        ending == node_ending::rejected ? w.S.size() - 1 : w.S.size();
    report.selected.assign(w.S.begin(), w.S.begin() + kept);
    report.trace.assign(w.T.begin(), w.T.begin() + kept + 1);
    report.ending = ending;
}

bool process_node(const node_data& d, const gram_source& G, int i,
                  const criterion_settings& s, node_workspace& w,
                  node_report& report) {
    const node_ending ending = run_node(d, G, i, s, w);
    if (ending == node_ending::abandoned) return false;
    report_node(w, ending, report);
    // The final fit and the backward pass read columns the node read.
    node_coefficients(d, G, i, w, report);
    backward_pass(d, G, i, s, report);
    return true;
}

std::vector<int> final_selection(const node_report& report) {
    std::vector<int> kept;
    kept.reserve(report.selected.size());
    for (int k : report.selected) {
        if (std::find(report.dropped.begin(), report.dropped.end(), k) ==
            report.dropped.end()) {
            kept.push_back(k);
        }
    }
    return kept;
}

const char* collinearity_name(collinearity kind) {
    switch (kind) {
    case collinearity::exact_fit:
        return "exact_fit";
    case collinearity::singular_refit:
        return "singular_refit";
    default:
        return "none";
    }
}

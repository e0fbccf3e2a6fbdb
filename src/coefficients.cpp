// A node's final fit: the least-squares coefficients of the node on exactly
// the variables it reports, the partial correlation of the node and each of
// them within that fit, and whether the fit showed exactly collinear
// columns.
//
// The fit comes from the Gram matrix of the standardised data by the
// Cholesky prefix solve of cholesky.h, which gives the residual sum of
// squares of every prefix of S and the coefficients. The partial correlation of the node and S[j] given the rest of S is, with
// V = A^-1,
//   r_j = beta_j / sqrt(beta_j^2 + rss V_jj) = t_j / sqrt(t_j^2 + df)
// for the t statistic t_j of beta_j on any residual degrees of freedom df.
//
// A fit is exact when its residual sum of squares is zero within rounding
// relative to the node's total, n - 1: at most n - 1 times the machine
// epsilon (residuals of at most about 1.5e-8 standard deviations). The Gram
// form above carries rounding errors far larger than that when the selected
// variables are strongly correlated, so it only screens: a fit it finds
// within 1e-6 (n - 1) of zero is measured again on the data, as the squared
// length of z_i - Z_S beta. When the caller gave the Gram matrix itself
// (a correlation matrix, node_data::z null) the Gram form is all there is,
// and a fit is exact when it leaves at most (n - 1) epsilon there, n the
// observations the criteria count.
//
// The Gram entries read are G(i, i), the diagonal, G[S, i] and G[S, S]:
// those a node's selection read already (block mode's cache holds them while
// the node's round lasts), so the computation never lacks a column.
#include "node_pipeline.h"

#include "cholesky.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// Fits whose residual sum of squares by the Gram matrix is at most this
// share of n - 1 are measured on the data.
const double screen_share = 1e-6;

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The Cholesky prefix solve of node i on its selections S: the factor L of
// G[S, S], l = L^-1 G[S, i], and rss[k] the residual sum of squares of the
// first k + 1 selections. `factored` is false when G[S, S] is singular
// within rounding (the rest is then not to be read).
struct prefix_fit {
    arma::mat L;
    arma::vec l;
    std::vector<double> rss;
    bool factored = false;
};

prefix_fit fit_prefixes(const gram_source& G, int i,
                        const std::vector<int>& S) {
    const arma::uword s = S.size();
    prefix_fit fit;
    fit.L.set_size(s, s);
    fit.l.set_size(s);
    for (arma::uword a = 0; a < s; ++a) {
        fit.l[a] = G(S[a], i);
        for (arma::uword m = 0; m <= a; ++m) fit.L(a, m) = G(S[a], S[m]);
    }
    fit.factored = cholesky_lower(fit.L);
    if (!fit.factored) return fit;
    forward_substitute(fit.L, fit.l);
    fit.rss.resize(s);
    double rss = G(i, i);
    for (arma::uword a = 0; a < s; ++a) {
        rss -= fit.l[a] * fit.l[a];
        fit.rss[a] = rss;
    }
    return fit;
}

// The diagonal of A^-1 from its lower Cholesky factor L: V_jj is the squared
// length of L^-1 e_j, whose entries above j are zero.
void inverse_diagonal(const arma::mat& L, arma::vec& y, arma::vec& V) {
    const arma::uword s = L.n_rows;
    V.set_size(s);
    y.set_size(s);
    for (arma::uword j = 0; j < s; ++j) {
        double squares = 0.0;
        for (arma::uword r = j; r < s; ++r) {
            double entry = r == j ? 1.0 : 0.0;
            for (arma::uword m = j; m < r; ++m) entry -= L(r, m) * y[m];
            y[r] = entry / L(r, r);
            squares += y[r] * y[r];
        }
        V[j] = squares;
    }
}

// True when the fit of node i on its first k selections S with
// coefficients beta and residual sum of squares gram_rss (by the Gram
// matrix) leaves no residual beyond rounding: at most (n - 1) epsilon,
// measured as |z_i - Z_S beta|^2 on the data when the engine has them.
bool fits_exactly(const node_data& d, int i, const std::vector<int>& S,
                  arma::uword k, const arma::vec& beta, double gram_rss) {
    const double limit = DBL_EPSILON * (static_cast<double>(d.n) - 1.0);
    if (d.z == nullptr) return gram_rss <= limit;
    const arma::mat& z = *d.z;
    const arma::uword n = z.n_rows;
    arma::vec e(data_column(d, i), n);
    for (arma::uword m = 0; m < k; ++m) {
        const double* z_m = data_column(d, S[m]);
        const double beta_m = beta[m];
        for (arma::uword t = 0; t < n; ++t) e[t] -= z_m[t] * beta_m;
    }
    return plain_dot(e.memptr(), e.memptr(), n) <= limit;
}

// The coefficients beta of a fit with Cholesky factor L of its system and
// residual sum of squares rss, and the partial correlation of the node and
// each selection within it, into the report.
void store_fit(const arma::mat& L, const arma::vec& beta, double rss,
               node_report& report) {
    arma::vec y, V;
    inverse_diagonal(L, y, V);
    const double residual = rss > 0.0 ? rss : 0.0;
    const arma::uword s = beta.n_elem;
    report.coefficients.assign(s, not_a_number);
    report.partial.assign(s, not_a_number);
    for (arma::uword a = 0; a < s; ++a) {
        report.coefficients[a] = beta[a];
        report.partial[a] =
            beta[a] == 0.0
                ? 0.0
                : beta[a] / std::sqrt(beta[a] * beta[a] + residual * V[a]);
    }
}

void mark_collinear(node_report& report, collinearity kind,
                    const std::vector<int>& variables, std::size_t count) {
    report.collinear = kind;
    report.collinear_with.assign(variables.begin(), variables.begin() + count);
}

}  // namespace

void node_coefficients(const node_data& d, const gram_source& G, int i,
                       const node_workspace& w, node_report& report) {
    const std::vector<int>& S = report.selected;
    const arma::uword s = S.size();
    const double screen = screen_share * (static_cast<double>(d.n) - 1.0);
    report.coefficients.assign(s, not_a_number);
    report.partial.assign(s, not_a_number);
    report.collinear = collinearity::none;
    report.collinear_with.clear();

    // The first reported model whose criterion value is -Inf: the selection
    // found its residual sum of squares 0 (T[0], the empty model's, is
    // finite).
    std::size_t exact = s + 1;
    for (std::size_t k = 1; k < report.trace.size() && k <= s; ++k) {
        if (report.trace[k] == -std::numeric_limits<double>::infinity()) {
            exact = k;
            break;
        }
    }

    if (s > 0) {
        const prefix_fit fit = fit_prefixes(G, i, S);
        if (fit.factored) {
            arma::vec beta;
            back_substitute(fit.L, fit.l, s, beta);
            // The first prefix that passes the screen.
            arma::uword screened = s + 1;
            for (arma::uword a = 0; a < s && screened > s; ++a) {
                if (fit.rss[a] <= screen) screened = a + 1;
            }
            // An exact fit stays exact as selections are added: when the
            // whole fit is exact, the first exact prefix is found by
            // bisection among those that passed the screen.
            if (screened <= s && screened < exact &&
                fits_exactly(d, i, S, s, beta, fit.rss[s - 1])) {
                arma::uword low = screened, high = s;
                arma::vec prefix;
                while (low < high) {
                    const arma::uword middle = low + (high - low) / 2;
                    back_substitute(fit.L, fit.l, middle, prefix);
                    if (fits_exactly(d, i, S, middle, prefix,
                                     fit.rss[middle - 1])) {
                        high = middle;
                    } else {
                        low = middle + 1;
                    }
                }
                if (low < exact) exact = low;
            }
            store_fit(fit.L, beta, fit.rss[s - 1], report);
        } else {
            // Reported selections whose own system is singular within
            // rounding: no coefficients.
            mark_collinear(report, collinearity::singular_refit, S, s);
        }
    }

    if (exact <= s) {
        mark_collinear(report, collinearity::exact_fit, S, exact);
        return;
    }
    if (report.collinear != collinearity::none) return;
    // The refit of the candidate that the rule rejected, as the workspace
    // holds it: every selection after the first is refitted, so with two
    // or more in w.S its system (w.b, w.beta) is this node's. A failed
    // refit leaves its coefficients cleared: its system is singular. A
    // refit that fits the node exactly may be rejected too (a partial
    // F-test is, when rounding leaves its residual sum of squares
    // negative).
    if (report.ending != node_ending::rejected || w.S.size() < 2) return;
    if (w.beta.n_elem == 0) {
        mark_collinear(report, collinearity::singular_refit, w.S, w.S.size());
        return;
    }
    if (w.beta.n_elem != w.S.size() || w.b.n_elem != w.S.size()) return;
    const double rejected_rss =
        G(i, i) - plain_dot(w.beta.memptr(), w.b.memptr(), w.b.n_elem);
    if (rejected_rss <= screen &&
        fits_exactly(d, i, w.S, w.S.size(), w.beta, rejected_rss)) {
        mark_collinear(report, collinearity::exact_fit, w.S, w.S.size());
    }
}

void refit_coefficients(const gram_source& G, int i,
                        const std::vector<int>& S, node_report& report) {
    const arma::uword s = S.size();
    report.coefficients.assign(s, not_a_number);
    report.partial.assign(s, not_a_number);
    if (s == 0) return;
    const prefix_fit fit = fit_prefixes(G, i, S);
    if (!fit.factored) return;
    arma::vec beta;
    back_substitute(fit.L, fit.l, s, beta);
    store_fit(fit.L, beta, fit.rss[s - 1], report);
}

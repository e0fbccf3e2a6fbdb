// Cholesky factor, substitutions, inverse and condition number of small
// symmetric positive definite systems (see cholesky.h).
#include "cholesky.h"

#include <cfloat>
#include <cmath>

bool cholesky_lower(arma::mat& A) {
    const arma::uword s = A.n_rows;
    for (arma::uword k = 0; k < s; ++k) {
        double pivot = A(k, k);
        // Columns before k already hold L, so subtracting the squares of row k leaves the pivot.
        // For A = [4 2; 2 3], k = 0 gives root 2 and L(1, 0) = 1, then k = 1 gives pivot 3 - 1 =
        // 2.
        for (arma::uword m = 0; m < k; ++m) pivot -= A(k, m) * A(k, m);
        // The negated test also catches NaN. On false, A is left partly overwritten, with only the
        // columns before k factored.
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        const double root = std::sqrt(pivot);
        A(k, k) = root;
        for (arma::uword r = k + 1; r < s; ++r) {
            double entry = A(r, k);
            for (arma::uword m = 0; m < k; ++m) entry -= A(r, m) * A(k, m);
            A(r, k) = entry / root;
        }
    }
    return true;
}

void forward_substitute(const arma::mat& L, arma::vec& l) {
    // Ascending order matters, as each step reads the entries of l already solved.
    for (arma::uword a = 0; a < l.n_elem; ++a) {
        for (arma::uword m = 0; m < a; ++m) l[a] -= L(a, m) * l[m];
        l[a] /= L(a, a);
    }
}

void back_substitute(const arma::mat& L, const arma::vec& l, arma::uword k,
                     arma::vec& beta) {
    beta.set_size(k);
    // The index is unsigned, so it is tested before it is decremented; k = 0 leaves beta empty.
    for (arma::uword a = k; a-- > 0;) {
        double entry = l[a];
        for (arma::uword m = a + 1; m < k; ++m) entry -= L(m, a) * beta[m];
        beta[a] = entry / L(a, a);
    }
}

void inverse_from_cholesky(const arma::mat& L, arma::mat& inverse) {
    const arma::uword s = L.n_rows;
    // Column j of A^-1 solves L L' v = e_j: forward, then back substitution;
    // the forward solution is zero above j.
    inverse.set_size(s, s);
    for (arma::uword j = 0; j < s; ++j) {
        double* v = inverse.colptr(j);
        // The back substitution below reads these entries, and set_size does not clear them.
        for (arma::uword r = 0; r < j; ++r) v[r] = 0.0;
        for (arma::uword r = j; r < s; ++r) {
            double entry = r == j ? 1.0 : 0.0;
            for (arma::uword m = j; m < r; ++m) entry -= L(r, m) * v[m];
            v[r] = entry / L(r, r);
        }
        // Going upwards in place, entries below r are already the solution while r still holds its
        // forward value.
        for (arma::uword r = s; r-- > 0;) {
            double entry = v[r];
            for (arma::uword m = r + 1; m < s; ++m) entry -= L(m, r) * v[m];
            v[r] = entry / L(r, r);
        }
    }
}

double reciprocal_condition(const arma::mat& A, const arma::mat& inverse) {
    const arma::uword s = A.n_rows;
    double norm = 0.0;
    double inverse_norm = 0.0;
    for (arma::uword j = 0; j < s; ++j) {
        double column = 0.0;
        double inverse_column = 0.0;
        for (arma::uword r = 0; r < s; ++r) {
            // The lower triangle of the symmetric A.
            column += std::fabs(r >= j ? A(r, j) : A(j, r));
            inverse_column += std::fabs(inverse(r, j));
        }
        if (column > norm) norm = column;
        if (inverse_column > inverse_norm) inverse_norm = inverse_column;
    }
    // For A = [4 2; 2 3] the norms are 6 and 0.75, giving 1 / 4.5, about 0.22.
    return 1.0 / (norm * inverse_norm);
}

bool solve_positive_definite(const arma::mat& A, const arma::vec& b,
                             arma::mat& factor, arma::mat& inverse,
                             arma::vec& beta) {
    // Factoring a copy keeps A intact for the condition number below.
    factor = A;
    if (!cholesky_lower(factor)) return false;
    inverse_from_cholesky(factor, inverse);
    const double rcond = reciprocal_condition(A, inverse);
    // Written negated so that NaN fails too; beta is still untouched on either false return.
    if (!(rcond >= DBL_EPSILON)) return false;
    arma::vec l(b);
    forward_substitute(factor, l);
    back_substitute(factor, l, l.n_elem, beta);
    return true;
}

// With n = 0 neither pointer is read and the result is 0.
double plain_dot(const double* a, const double* b, arma::uword n) {
    double sum = 0.0;
    for (arma::uword t = 0; t < n; ++t) sum += a[t] * b[t];
    return sum;
}

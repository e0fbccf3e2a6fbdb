// The package's own Cholesky solves of small symmetric positive definite
// systems (cholesky.cpp): the refits of the engine's node pipeline. Plain
// loops over Armadillo storage, no BLAS or LAPACK, no R: safe on worker
// threads (see tasks.h).
//
// With A = G[S, S], b = G[S, i] and A = L L', the forward solution
// l = L^-1 b gives the residual sum of squares of every prefix of S,
//   rss_k = G(i, i) - (l_1^2 + ... + l_k^2),
// and beta = L'^-1 l the coefficients; the leading k x k block of L and the
// first k entries of l give those of the prefix of k selections.
#ifndef KAVRI_CHOLESKY_H
#define KAVRI_CHOLESKY_H

#include <RcppArmadillo.h>

// The lower Cholesky factor of A in place of A's lower triangle (the upper
// triangle is not read); false when a pivot is not positive and finite.
bool cholesky_lower(arma::mat& A);

// l = L^-1 l in place (forward substitution) for the lower factor L.
void forward_substitute(const arma::mat& L, arma::vec& l);

// beta[0 .. k - 1] = L[0:k, 0:k]'^-1 l[0 .. k - 1]: the coefficients of the
// prefix of k selections.
void back_substitute(const arma::mat& L, const arma::vec& l, arma::uword k,
                     arma::vec& beta);

// A^-1 from the lower factor L of A (all of it, both triangles).
void inverse_from_cholesky(const arma::mat& L, arma::mat& inverse);

// The reciprocal condition number of A in the 1-norm,
// 1 / (||A||_1 ||A^-1||_1), from A's lower triangle and its inverse.
double reciprocal_condition(const arma::mat& A, const arma::mat& inverse);

// Solves A beta = b for the symmetric A whose lower triangle `A` holds, by
// its Cholesky factor (left in `factor`; `inverse` is working storage):
// false when A is not positive definite within rounding or its reciprocal
// condition number in the 1-norm is NaN or below the machine epsilon -- the
// test of a failed refit that Armadillo's solve() with no_approx makes.
bool solve_positive_definite(const arma::mat& A, const arma::vec& b,
                             arma::mat& factor, arma::mat& inverse,
                             arma::vec& beta);

// The dot product of the first n entries of a and b, summed in order.
double plain_dot(const double* a, const double* b, arma::uword n);

#endif

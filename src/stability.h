// Stability selection in one engine call (stability.cpp): the fits of many
// subsamples of the rows of standardised data, each as the engine fits those
// rows (standardised again within the subsample, the whole Gram matrix, the
// node pipeline of node_pipeline.h), with the working storage allocated once
// for them all. R/stability.R's fit_subsample_group() calls it for the data
// that kavri_stability() reads in place (no transform, no missing values, no
// covariates, dense, the whole Gram matrix within the memory budget); the
// other routes fit one subsample per engine call.
#ifndef KAVRI_STABILITY_H
#define KAVRI_STABILITY_H

#include <RcppArmadillo.h>

// The subsamples' fits. z is the n x p double matrix of standardised data,
// read in place; rows the size x B integer matrix of the subsamples' rows
// (1-based), one column each; settings the engine's named list (see
// R/engine.R's run_engine()) with two more entries: `complementary`, TRUE when the
// columns come in complementary pairs (columns 2k - 1 and 2k disjoint), and
// `difference`, TRUE to take the second half's Gram matrix of each pair from
// the whole data's minus the first half's (memory for three p x p matrices).
// Returns list(fits, faults, subsample, direct_pairs): per subsample
// list(count, selected, collinear), the number of final selections of each
// node (after the backward pass when it runs) and their 1-based indices node
// after node, and the nodes' collinearity codes (0 none, 1 exact fit, 2
// singular refit) with the 1-based variables concerned, or NULL when no node
// met collinear columns; when a column cannot be standardised within a
// subsample, the fault codes of the columns (as the engine's) and that
// subsample's 1-based index instead of the fits; and the number of pairs
// whose second half was computed directly although `difference` was asked
// (see stability.cpp).
RcppExport SEXP _kavri_stability_cpp(SEXP z, SEXP rows, SEXP settings);

#endif

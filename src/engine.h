// The engine behind kavri() (engine.cpp): R/engine.R's run_engine() calls
// _kavri_engine_cpp, which standardises the caller's data, computes the Gram
// matrix and runs every node's pipeline (node_pipeline.h), each stage spread
// over worker threads (tasks.h) while the R thread watches for interrupts
// and shows progress. src/README.md shows the path of one call.
//
// The engine is not the specified contract: that is the two registered
// routines _kavri_forward_loop_pvalue_cpp and _kavri_forward_loop_bic_cpp
// (registration.cpp, selection.h), which tests, tools/fuzz.R and the
// benchmarks call.
#ifndef KAVRI_ENGINE_H
#define KAVRI_ENGINE_H

#include "gram.h"
#include "tasks.h"

#include <RcppArmadillo.h>

// G = z'z (G allocated by the caller, p x p) by the tiles of `kernel`: on
// `threads` worker threads for the native product, on the calling thread for
// the BLAS, which threads itself.
void compute_gram_tiles(const arma::mat& z, gram_kernel kernel, int threads,
                        arma::mat& G, progress_bar& progress);

// Runs the engine on x with the named list of settings that R/engine.R
// builds. settings$standardise says what x is: "yes" the caller's data (a
// double, integer or logical matrix or a data frame) to standardise,
// "only" the same but standardise and return list(z, scales) alone, "no" a
// double matrix of standardised data, "gram" a double p x p Gram matrix
// (n - 1) R of a correlation matrix R, n being settings$observations.
// Returns the outcome (selections, traces, fits; see outcome_as_list), or
// list(faults) when some columns cannot be standardised.
RcppExport SEXP _kavri_engine_cpp(SEXP x, SEXP settings);

#endif

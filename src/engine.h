// The engine behind kavri() (engine.cpp): R/engine.R's run_engine() calls
// _kavri_engine_cpp, which standardises the caller's data, computes the Gram
// matrix and runs every node's pipeline (node_pipeline.h), each stage spread
// over worker threads (tasks.h) while the R thread watches for interrupts
// and shows progress. src/README.md shows the path of one call.
//
// The engine is not the fixed contract: that is the two registered
// routines _kavri_forward_loop_pvalue_cpp and _kavri_forward_loop_bic_cpp
// (registration.cpp, selection.h), which tests, tools/fuzz.R and the
// benchmarks call.
#ifndef KAVRI_ENGINE_H
#define KAVRI_ENGINE_H

#include "blocks.h"
#include "gram.h"
#include "node_pipeline.h"
#include "standardise.h"
#include "tasks.h"

#include <RcppArmadillo.h>

#include <vector>

// What x is (see _kavri_engine_cpp).
enum class input_kind { data, only_standardise, standardised, gram, sparse };

// Where the nodes read their Gram entries: the whole p x p matrix, block
// mode's cache, or the candidates' Gram columns.
enum class gram_mode { full, blocks, candidates };

// The settings of one call, as read from R's list.
struct engine_settings {
    input_kind input = input_kind::data;
    criterion_settings rule;
    block_settings nodes;  // the nodes, threads and (block mode) the cache
    gram_kernel kernel = gram_kernel::native;  // full mode's product
    bool progress = false;
    gram_mode mode = gram_mode::full;
    std::vector<int> rows;  // 0-based rows of x to standardise; empty: all
    // The n the criteria count: the rows of data the engine standardises,
    // at most those of data given as standardised (residuals on covariates
    // keep fewer degrees of freedom), any n of a given Gram matrix.
    int observations = 0;
    SEXP counts = R_NilValue;  // R_NilValue, or a given Gram matrix's rows per pair
    std::vector<int> candidates;  // 0-based; empty: every variable
    // R_NilValue, or for input "sparse" list(sums, scales, explained) of the
    // sparse columns (sparse_columns.h), checked against x when it is read.
    SEXP sparse = R_NilValue;
};

// The settings from the named list that R/engine.R's engine_settings_list()
// builds (stability selection's entry, stability.h, reads the same list),
// each field and each rule between fields checked (see read_settings in
// engine.cpp); a malformed list is a kavri_settings_error
// (settings_fields.h). What needs x's shape is checked by
// require_settings_fit.
engine_settings read_settings(SEXP list);

// The settings fit n x p data (n: the rows used; x holds at least 2
// variables): the nodes and the candidates lie within the p variables, the
// observations are those rows
// (at most them, and at least 3, for data given as standardised), block
// mode's cache holds the min(n, p) columns one node may read and the column
// store's files lie within the variables.
void require_settings_fit(const engine_settings& s, int n, int p);

// Standardises every column into z and its standard deviation into scales,
// on s.nodes.threads threads; the faults found, one per column.
std::vector<column_fault> standardise_stage(const column_sources& columns,
                                            arma::mat& z,
                                            std::vector<double>& scales,
                                            const engine_settings& s,
                                            progress_bar& progress);

// Full mode: the pipelines of the nodes s.nodes.first_node ..
// s.nodes.last_node - 1 on the whole Gram matrix G, on s.nodes.threads
// threads.
std::vector<node_report> selection_stage(const node_data& d,
                                         const arma::mat& G,
                                         const engine_settings& s,
                                         progress_bar& progress);

// TRUE when any column has a fault.
bool any_fault(const std::vector<column_fault>& faults);

// 0-based indices as R's 1-based ones.
Rcpp::IntegerVector one_based(const std::vector<int>& indices);

// G = z'z (G allocated by the caller, p x p) by the tiles of `kernel`: on
// `threads` worker threads for the native product, on the calling thread for
// the BLAS, which threads itself.
void compute_gram_tiles(const arma::mat& z, gram_kernel kernel, int threads,
                        arma::mat& G, progress_bar& progress);

// Runs the engine on x with the named list of settings that R/engine.R
// builds. settings$input says what x is: "data" the caller's data (a
// double, integer or logical matrix or a data frame) to standardise,
// "standardise_only" the same but standardise and return list(z, scales)
// alone, "standardised" a double matrix of standardised data, "gram" a
// double p x p Gram matrix (n - 1) R of a correlation matrix R, n being
// settings$observations, "sparse" a dgCMatrix whose standardised columns'
// Gram columns block mode (or the candidates' stage) computes from its
// stored values with settings$sparse (sparse_columns.h).
// Returns the outcome (selections, traces, fits; see outcome_as_list), or
// list(faults) when some columns cannot be standardised.
RcppExport SEXP _kavri_engine_cpp(SEXP x, SEXP settings);

#endif

// The engine's per-node pipeline, one for every Gram source: a node's
// forward selection (run_node), its reported part (report_node), the
// coefficients of its final fit (node_coefficients, coefficients.cpp) and
// the backward pass (backward_pass, backward.cpp). process_node runs the
// four in order; the whole-matrix stage (engine.cpp) and block mode
// (blocks.cpp) both call it on worker threads.
//
// What the pipeline calls, against the promise of tasks.h: the node
// procedures of selection.h with engine_numerics (the package's F tail,
// f_tail.h; Cholesky refits and plain dot products, cholesky.h), the
// gram_source reads (plain memory; block mode's source throws
// missing_gram_column, a C++ exception), std::vector and Armadillo storage
// and element access. Nothing here calls R, BLAS or LAPACK.
#ifndef KAVRI_NODE_PIPELINE_H
#define KAVRI_NODE_PIPELINE_H

#include "selection.h"

#include <memory>
#include <vector>

enum class criterion { bic, pvalue };

// The rule a node's selection and backward pass apply.
struct criterion_settings {
    criterion rule = criterion::bic;
    double penalty = 0;        // BIC penalty per parameter
    double tol = 0;            // BIC decrease required per step
    double log_threshold = 0;  // log significance level of each F-test
    bool backward = false;     // a backward pass after the forward selection
    // The most selections a node may hold (its partner counted); 0 for no
    // bound beyond the data's own. Stability selection's loose base sets it
    // so that no fit on few rows can select without end.
    int max_selections = 0;
};

// What a node reads beside its Gram source G: the standardised data when the
// engine has them (n rows, G = z'z), and the number of observations n its
// criteria count, decided once per call. When the caller gave the Gram
// matrix itself ((n - 1) times a correlation matrix), `z` is null and
// everything the data would give comes from G. When that Gram matrix holds
// correlations each over its own rows (pairwise complete observations),
// `counts` gives those rows per pair: n is then only the scale of G, and the
// node's criteria count the rows of each model (pair_counts, selection.h).
// A node may run on a problem of its own (its candidates, candidates.h),
// whose index k stands for the variable variables[k]: p then counts the
// problem's variables, and `variables` says which column of z each is.
struct node_data {
    const arma::mat* z = nullptr;
    int n = 0;
    int p = 0;
    const pair_counts* counts = nullptr;
    const int* variables = nullptr;  // null: index k is variable k
};

// The column of z of index k of the node's problem (z must be set).
inline const double* data_column(const node_data& d, int k) {
    return d.z->colptr(d.variables == nullptr ? k : d.variables[k]);
}

// What a node's fit showed of exactly collinear columns.
enum class collinearity : unsigned char {
    none,
    exact_fit,      // a reported model fits the node without residual
    singular_refit  // a refit's system was singular within rounding
};

// What a node reports: its selections in order and the criterion value of
// the empty model and after each of them; its final fit (see
// node_coefficients).
struct node_report {
    std::vector<int> selected;
    std::vector<double> trace;
    node_ending ending = node_ending::rejected;
    int columns_read = 0;  // block mode: distinct Gram columns read
    // One per selection, in its order: the coefficient on the standardised
    // scale and the partial correlation within the fit.
    std::vector<double> coefficients;
    std::vector<double> partial;
    // The variables of the fit found collinear: for an exact fit the
    // selections up to the first model without residual; for a singular
    // refit the selections of that system.
    collinearity collinear = collinearity::none;
    std::vector<int> collinear_with;
    // The backward pass (backward.cpp): the selections it dropped, in the
    // order dropped, and the criterion value of each drop. `selected` and
    // `trace` stay those of the forward selection.
    std::vector<int> dropped;
    std::vector<double> dropped_values;
};

// The criterion value of a node's empty model: its BIC score, or the log
// p-value 0 that the p-value rule records for it.
inline double empty_model_value(int n, const criterion_settings& s) {
    return s.rule == criterion::bic ? empty_model_bic(n, s.penalty) : 0.0;
}

// The node's selections after the backward pass: its forward selections,
// in their order, without those the pass dropped.
std::vector<int> final_selection(const node_report& report);

// What a node's final fit showed of collinear columns, as R names it:
// "none", "exact_fit" or "singular_refit".
const char* collinearity_name(collinearity kind);

// The engine's numerics for the node procedures: the package's own F tail,
// Cholesky refits and plain dot products. Safe on worker threads.
extern const selection_numerics engine_numerics;

// Nodes per task of a selection stage: small enough to balance the threads
// and move the progress bar, large enough to make hand-out cheap.
const int nodes_per_task = 8;

// One node workspace for each of `threads` threads, for p variables.
std::vector<std::unique_ptr<node_workspace>> thread_workspaces(int threads,
                                                               int p);

// Node i's whole pipeline into `report`: run_node, report_node,
// node_coefficients and backward_pass. False when the node was abandoned
// (the report is then not to be used). May throw missing_gram_column.
bool process_node(const node_data& d, const gram_source& G, int i,
                  const criterion_settings& s, node_workspace& w,
                  node_report& report);

// Node i's selection on the Gram source G: its partner is the other
// variable of largest absolute correlation G(k, i) / (n - 1), ties to the
// lowest index, and the slope that correlation.
node_ending run_node(const node_data& d, const gram_source& G, int i,
                     const criterion_settings& s, node_workspace& w);

// The reported part of a finished selection: a selection that the criterion
// rejected is left out; one that was accepted is kept also when the node
// then stopped at its bound or for want of candidates.
void report_node(const node_workspace& w, node_ending ending,
                 node_report& report);

// Node i's final fit (coefficients.cpp), the least-squares fit of the node
// on exactly its reported selections S: report.coefficients =
// G[S, S]^-1 G[S, i], and report.partial the partial correlation of the
// node and each of S given the others (beta_j / sqrt(beta_j^2 + rss
// (G[S, S]^-1)_jj), which is t_j / sqrt(t_j^2 + df) for the t statistic of
// beta_j). Flags an exact fit: a reported model whose criterion value is
// -Inf, or a reported model or the refit that the rule rejected whose
// residual sum of squares is at most (n - 1) times the machine epsilon
// (measured on the data when the engine has them); and a singular refit:
// the system of the reported selections, or the node's last refit. It reads
// the rejected refit from the workspace as the selection left it, and only
// Gram entries that the node's selection read: call it after report_node,
// before the workspace serves another node.
void node_coefficients(const node_data& d, const gram_source& G, int i,
                       const node_workspace& w, node_report& report);

// report.coefficients and report.partial (as node_coefficients sets them)
// for the fit of node i on the selections S instead of the reported ones;
// NaN when G[S, S] is singular within rounding.
void refit_coefficients(const gram_source& G, int i,
                        const std::vector<int>& S, node_report& report);

// The backward pass (backward.cpp), when s.backward is set: from node i's
// reported selections, drops the one whose removal lowers the criterion
// most, while that lowers it, and records the drops in the report. It reads
// the Gram matrix in the rows and columns of i and of the reported
// selections only, entries the forward selection read before it.
void backward_pass(const node_data& d, const gram_source& G, int i,
                   const criterion_settings& s, node_report& report);

// What the backward pass dropped, for R (R thread only): list(dropped,
// values) with per node the 1-based indices dropped and their criterion
// values, or NULL when no node dropped anything (or no pass ran).
SEXP backward_as_list(const std::vector<node_report>& reports);

#endif

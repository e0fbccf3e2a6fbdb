// The engine behind kavri(): standardisation, the Gram matrix and the node
// selections of one call, spread over worker threads while the R thread
// watches for interrupts and shows progress.
//
// Worker threads never touch R: they read raw memory that the R thread
// located beforehand and write to disjoint slots of storage owned by the
// call. Everything that talks to R (progress, interrupts, the results) runs
// on the R thread.
#ifndef KAVRI_ENGINE_H
#define KAVRI_ENGINE_H

#include "gram.h"
#include "selection.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// ---- Tasks on threads ---------------------------------------------------

// A progress bar on R's console for one stage of a call, shown only when
// the stage lasts a few seconds. Used on the R thread only.
class progress_bar {
public:
    explicit progress_bar(bool enabled) : enabled_(enabled) {}
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // Starts a bar of `total` units named `stage`, ending the previous one.
    void start(const char* stage, double total);
    void set(double done);
    void finish();

private:
    bool enabled_;
    SEXP bar_ = R_NilValue;  // preserved while active
};

// task(worker, t, stop) for one task t; worker is the index of the thread
// (0 .. threads - 1) that runs it, for per-thread working storage. A long
// task may watch `stop` and return early: the call is then abandoned.
typedef std::function<void(int worker, std::size_t task,
                           const std::atomic<bool>& stop)>
    task_body;

// Runs tasks 0 .. count - 1 on `threads` worker threads, handed out in
// increasing order; with threads = 0 they run on the calling thread itself
// (for a BLAS that threads itself). The calling (R) thread polls for a user
// interrupt about ten times a second and moves the progress bar. After an
// interrupt, or an exception in any task, no further task starts; the
// workers are joined before the interrupt or the first exception leaves.
void run_tasks(std::size_t count, int threads, const task_body& task,
               progress_bar& progress);

// ---- Standardisation ----------------------------------------------------

// Where the values of each column of the caller's data live: a double,
// integer or logical matrix, or the columns of a data frame. With `rows`
// set, the data are those rows of the caller's (0-based, n of them), read in
// place.
struct column_sources {
    int n = 0;
    int p = 0;
    std::vector<const void*> data;  // one pointer per column
    std::vector<int> type;          // REALSXP, INTSXP or LGLSXP per column
    std::vector<int> rows;          // empty: every row, in order
};

// Locates the columns of x on the R thread (materialising ALTREP vectors).
column_sources locate_columns(SEXP x);

// Restricts the columns to the given rows of x (1-based, from R), each
// between 1 and the rows of x.
void restrict_to_rows(column_sources& columns, SEXP rows);

// What standardisation found wrong with a column.
enum class column_fault : unsigned char {
    none,
    not_finite,  // holds a missing, NaN or infinite value
    too_large,   // finite, but its squares overflow
    constant     // no spread beyond rounding noise
};

// z[, j] = (x[, j] - mean) / sd for the columns first .. last - 1, with the
// sample standard deviation, which goes into scales[j]; records each
// column's fault (its z column and scale are then not to be used).
void standardise_columns(const column_sources& x, int first, int last,
                         arma::mat& z, std::vector<column_fault>& faults,
                         std::vector<double>& scales);

// ---- Gram matrix ----------------------------------------------------------

// G = z'z (G allocated by the caller, p x p) by the tiles of `kernel`: on
// `threads` worker threads for the native product, on the calling thread for
// the BLAS, which threads itself.
void compute_gram_tiles(const arma::mat& z, gram_kernel kernel, int threads,
                        arma::mat& G, progress_bar& progress);

// ---- Node selections ------------------------------------------------------

enum class criterion { bic, pvalue };

struct engine_settings {
    criterion rule;
    double penalty;        // BIC penalty per parameter
    double tol;            // BIC decrease required per step
    double log_threshold;  // log significance level of each F-test
    int threads;
    gram_kernel kernel;    // full mode's product (block mode: native)
    bool progress;
    bool standardise;  // false: x is used as the standardised data as it is
    bool only_standardise;  // return the standardised data, select nothing
    bool blocks;       // block mode instead of the full Gram matrix
    int cache_columns;  // block mode: Gram columns the cache holds
    int block_nodes;    // block mode: nodes per block
    int first_node;     // the nodes first_node .. last_node - 1 (0-based)
    int last_node;
    SEXP rows;          // R_NilValue, or the rows of x to standardise
    // The number of observations the criterion counts; 0 for the rows of
    // the standardised data. Set when the data are pseudo-data made from a
    // correlation matrix (z'z = (n - 1) R), whose rows are not observations.
    int observations = 0;
    bool backward;      // a backward pass after each node's forward selection
};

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

// The node reports of a call and, in block mode, what its cache did: the
// Gram columns computed, the columns the nodes read (each node's distinct
// columns, summed over the nodes) and the rounds run.
struct block_outcome {
    std::vector<node_report> reports;
    double columns_computed = 0;
    double columns_needed = 0;
    double rounds = 0;
};

// Nodes per task of a selection stage: small enough to balance the threads
// and move the progress bar, large enough to make hand-out cheap.
const int nodes_per_task = 8;

// Tasks of at most per_task items that cover `items` items.
std::size_t tasks_for(int items, int per_task);

// One node workspace for each of `threads` threads.
std::vector<std::unique_ptr<node_workspace>> thread_workspaces(int threads,
                                                               int n, int p);

// Node i's selection on the Gram source G of the standardised data z: its
// partner is the other variable of largest absolute correlation
// G(k, i) / (n - 1), ties to the lowest index, and the slope that
// correlation; n is s.observations when set, else the rows of z. May throw
// missing_gram_column (see gram_source).
node_ending run_node(const arma::mat& z, const gram_source& G, int i,
                     const engine_settings& s, node_workspace& w);

// The reported part of a finished selection: a selection that the criterion
// rejected is left out; one that was accepted is kept also when the node
// then stopped at its bound or for want of candidates.
void report_node(const node_workspace& w, node_ending ending,
                 node_report& report);

// Node i's final fit (coefficients.cpp), the least-squares fit of the node
// on exactly its reported selections S, on the standardised data z and their
// Gram source G: report.coefficients = G[S, S]^-1 G[S, i], and
// report.partial the partial correlation of the node and each of S given the
// others (beta_j / sqrt(beta_j^2 + rss (G[S, S]^-1)_jj), which is
// t_j / sqrt(t_j^2 + df) for the t statistic of beta_j). Flags an exact fit:
// a reported model whose criterion value is -Inf, or a reported model or the
// refit that the rule rejected whose residual sum of squares on the data is
// at most (n - 1) times the machine epsilon; and a singular refit: the
// system of the reported selections, or the node's last refit. It reads the
// rejected refit from the workspace as the selection left it, and only Gram
// entries that the node's selection read: call it after report_node, before
// the workspace serves another node.
void node_coefficients(const arma::mat& z, const gram_source& G, int i,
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
void backward_pass(const arma::mat& z, const gram_source& G, int i,
                   const engine_settings& s, node_report& report);

// What the backward pass dropped, for R: list(dropped, values) with per node
// the 1-based indices dropped and their criterion values, or NULL when no
// node dropped anything (or no pass ran).
SEXP backward_as_list(const std::vector<node_report>& reports);

// Block mode (blocks.cpp): the selections of the settings' nodes with the
// Gram columns held in a cache of s.cache_columns columns, at least
// min(n, p) of them.
block_outcome block_selection_stage(const arma::mat& z,
                                    const engine_settings& s,
                                    progress_bar& progress);

// ---- Entry point --------------------------------------------------------

// Runs the engine on the caller's data x with the named list of settings
// that R/engine.R builds; returns the outcome (see outcome_as_list), or
// list(z) with the standardised data alone when asked for, or list(faults)
// when some columns cannot be standardised.
RcppExport SEXP _kavri_engine_cpp(SEXP x, SEXP settings);

#endif

// Shared types and operations of the two forward-selection routines, and the
// node procedures they share with the engine (node_pipeline.h).
//
// Both routines learn, for every variable of x (the node), a set of predictor
// variables by greedy forward selection on the Gram matrix of the data. They
// share the first residual of a node, the choice of the next candidate, the
// refit on the selected set and the output step; they differ in how a model
// is scored and when a node stops (forward_pvalue.cpp, forward_bic.cpp).
//
// Indices are 0-based here and 1-based wherever they meet R data (ini_sel and
// the names of a node result vector).
#ifndef KAVRI_SELECTION_H
#define KAVRI_SELECTION_H

#include <RcppArmadillo.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

// The selected list S of a node: variable indices in order of selection, the
// initial partner first.
typedef std::vector<int> selected_list;
// The criterion trace T of a node: the value of the empty model, then one
// value per entry of S.
typedef std::vector<double> criterion_trace;
// One flag per variable: 1 while it may still be selected for the current node.
typedef std::vector<unsigned char> candidate_mask;

// Thrown by a gram_source asked for a column it does not hold: the node's
// selection cannot go on until the column is at hand.
struct missing_gram_column {
    int column;
};

// The Gram matrix as the node procedures read it: either a whole matrix, or
// a table of p columns (each p doubles) some of which may be absent, as a
// cache of columns holds them, with the diagonal beside it. An entry (a, b)
// of the table is read from column b, or from column a when b is absent
// (the entries of such a Gram matrix are exactly symmetric). Reads are
// bounds-checked as Armadillo's element access is; a read that finds
// neither column throws missing_gram_column.
// The distinct columns of a table-backed gram_source that a node read.
struct column_log {
    explicit column_log(int p) : read(p, 0) {}
    void note(int k) {
        if (!read[k]) {
            read[k] = 1;
            columns.push_back(k);
        }
    }
    // Forgets the columns noted; returns how many there were.
    int clear() {
        for (int k : columns) read[k] = 0;
        const int count = static_cast<int>(columns.size());
        columns.clear();
        return count;
    }
    std::vector<unsigned char> read;
    std::vector<int> columns;
};

// Builds, on demand, a column that a table-backed gram_source lacks: the
// engine's candidate problems (candidates.h) assemble a node's columns from
// the candidates' Gram columns as the node reads them. assemble(k) lists
// column k (p doubles) in the source's table, where it stays for the node.
class column_assembler {
public:
    virtual void assemble(int k) = 0;

protected:
    ~column_assembler() = default;
};

class gram_source {
public:
    // Implicit, so that a whole matrix can be passed where a source is read.
    gram_source(const arma::mat& G) : matrix_(&G) {}
    // The columns read are noted in *log. A column absent from the table
    // is built by `assembler` when one is given, else it is missing.
    gram_source(const double* const* columns, const double* diagonal, int p,
                column_log* log, column_assembler* assembler = nullptr)
        : columns_(columns), diagonal_(diagonal), p_(p), log_(log),
          assembler_(assembler) {}

    // Pointer to the first `rows` entries of column k.
    const double* column(int k, int rows) const {
        if (matrix_ != nullptr) return matrix_column(k, rows);
        if (k < 0 || k >= p_ || rows > p_) out_of_bounds();
        if (columns_[k] == nullptr) {
            if (assembler_ == nullptr) throw missing_gram_column{k};
            assembler_->assemble(k);
        }
        log_->note(k);
        return columns_[k];
    }

    // Entry (a, b).
    double operator()(int a, int b) const {
        if (matrix_ != nullptr) return (*matrix_)(a, b);
        if (a < 0 || a >= p_ || b < 0 || b >= p_) out_of_bounds();
        if (a == b) return diagonal_[a];
        if (columns_[b] == nullptr && columns_[a] != nullptr) {
            log_->note(a);
            return columns_[a][b];
        }
        return column(b, p_)[a];
    }

private:
    const double* matrix_column(int k, int rows) const;
    [[noreturn]] static void out_of_bounds();

    const arma::mat* matrix_ = nullptr;
    const double* const* columns_ = nullptr;
    const double* diagonal_ = nullptr;
    int p_ = 0;
    column_log* log_ = nullptr;
    column_assembler* assembler_ = nullptr;
};

// How the forward selection of a node ended.
enum class node_ending {
    rejected,      // the criterion rejected the newest selection
    bound,         // the node reached its bound on the number of selections
    no_candidate,  // no variable was left to select
    abandoned      // the caller asked the node to stop (see node_workspace)
};

// Working storage of one node's selection, sized once for the largest node
// and reused by every node that one thread processes.
struct node_workspace {
    node_workspace(int n, int p);

    candidate_mask mask;
    selected_list S;
    criterion_trace T;
    arma::vec r;       // residual correlations
    arma::vec e;       // first residual
    arma::vec fitted;  // G[:, S] beta, for the p-value rule on x'x
    arma::mat A;       // refit system A beta = b
    arma::vec b, beta;
    arma::mat factor, inverse;  // the engine's Cholesky refit (cholesky.h)
    // When set, a node whose flag turns true stops before its next step;
    // lets a caller on another thread cut a long selection short.
    const std::atomic<bool>* stop_requested = nullptr;

    bool abandoned() const {
        return stop_requested != nullptr &&
               stop_requested->load(std::memory_order_relaxed);
    }
};

// ---- What differs between the routines and the engine ------------------
// The registered routines run on R's thread with R's pf() and Armadillo's
// solve() and dot(), as their contract says; the engine runs the same node
// procedures on worker threads with code of its own that calls neither R
// nor BLAS nor LAPACK (node_pipeline.h). A node procedure reaches those
// three operations only through this table.
struct selection_numerics {
    // ln P(F(1, df) > f).
    double (*log_f_tail)(double f, double df);
    // Builds w.A = M[S, S] and w.b = M[S, i] and solves w.A w.beta = w.b;
    // false when the system is singular or its reciprocal condition number
    // is NaN or below the machine epsilon (w.beta is then not to be read).
    bool (*refit)(const gram_source& M, const selected_list& S, int i,
                  node_workspace& w);
    // a'b for two vectors of the same length.
    double (*dot)(const arma::vec& a, const arma::vec& b);
};

// The routines' table: Rf_pf, arma::solve, arma::dot. R's thread only.
extern const selection_numerics routine_numerics;

// ---- Criterion formulas ---------------------------------------------------

// The BIC score n ln(rss / n) + (s + 2) penalty of a model of s predictors.
inline double bic_value(int n, double rss, std::size_t s, double penalty) {
    const double nn = static_cast<double>(n);
    return nn * std::log(rss / nn) + (static_cast<double>(s) + 2.0) * penalty;
}

// The BIC score of a node's empty model, whose residual sum of squares is
// n - 1, that of a standardised column.
inline double empty_model_bic(int n, double penalty) {
    return bic_value(n, static_cast<double>(n - 1), 0, penalty);
}

// A refit's residual sum of squares rss = G(i, i) - beta'b. Cancellation can
// leave a tiny negative number for an exact fit: that is taken as 0, while a
// clearly negative one is kept, so that its NaN logarithm stops the node.
inline double clamped_rss(double g_ii, double rss) {
    if (rss < 0.0 && g_ii * (-1e-10) < rss) return 0.0;
    return rss;
}

// ---- Counts of observations per pair --------------------------------------
// A Gram matrix made from correlations that each rest on their own rows
// (the pairwise complete observations of data with missing values) comes
// with the count of rows behind every entry: a p x p integer matrix,
// column-major, read in place. A model of node i on the selections S rests
// on the fewest rows of any pair among i and S, and its tests count that
// many observations.
class pair_counts {
public:
    pair_counts(const int* counts, int p) : counts_(counts), p_(p) {}

    int operator()(int a, int b) const {
        return counts_[static_cast<std::size_t>(b) * p_ + a];
    }

    // The fewest count of the pairs among i and S.
    int fewest(int i, const selected_list& S) const;

    // fewest(i, S + [k]) given base = fewest(i, S).
    int with_candidate(int base, int i, const selected_list& S, int k) const;

private:
    const int* counts_;
    int p_;
};

// The candidate with the largest |r[k]| sqrt(m_k - s - 1) among those still
// in the mask, m_k the count of the model of node i on S and k and s its
// size, taking only candidates with m_k >= s + 2 (a residual degree of
// freedom left); its count goes to `count`. With equal counts the choice of
// choose_candidate; a correlation that rests on few rows must be the
// stronger to be taken, and one that rests on none (count < 3) never is.
// -1 when there is none.
int choose_counted_candidate(const arma::vec& r, const candidate_mask& mask,
                             const pair_counts& counts, int i,
                             const selected_list& S, int& count);

// ---- Node procedures ----------------------------------------------------
// Both start node i from its partner j removed with slope c, which leaves
// the residual sum of squares rss1, score the empty model and the pair, run
// the forward steps and leave S and T in the workspace (T holds one value
// more than S). They count n observations. They touch no R object and reach
// R, BLAS and LAPACK only through `numerics`, so with a table that does not
// (the engine's) several threads may run them at once on distinct
// workspaces. With `counts` (a Gram matrix of pairwise correlations) n is
// only the scale of G (G(i, i) = n - 1); each test counts the observations
// of its model (pair_counts), and candidates are chosen by
// choose_counted_candidate. They read the Gram matrix in column i, in the diagonal, and in
// the columns of the variables in S except the newest (whose entries in the
// rows of S and i they read through symmetry), unless that one is kept and
// another step follows: a node whose source lacks one of those stops with
// missing_gram_column and may be run again from the start once it is there.
// With max_selections above 0 a node stops (ending "bound") once S holds that
// many selections, each accepted by the rule; 0, the routines' value, leaves
// only the bound of the data (n - 1 predictors, or the counts').

// BIC rule: a model with s predictors and residual sum of squares R scores
// n ln(R / n) + (s + 2) penalty; a step is kept while it lowers the score by
// more than tol. G is the Gram matrix of the data.
node_ending select_node_bic(const gram_source& G, int i, int j, double c,
                            double rss1, double penalty, double tol,
                            node_workspace& w, int n,
                            const selection_numerics& numerics,
                            const pair_counts* counts = nullptr,
                            int max_selections = 0);

// Partial F-test rule with alpha a log significance level. Refit systems are
// built from `gram`; with use_gram false the residual sums of squares and
// correlations are evaluated on M = x'x instead of `gram` (M is `gram` when
// use_gram is true).
node_ending select_node_pvalue(const gram_source& gram, const gram_source& M,
                               bool use_gram, int i, int j, double c,
                               double rss1, double alpha, node_workspace& w,
                               int n, const selection_numerics& numerics,
                               const pair_counts* counts = nullptr,
                               int max_selections = 0);

// ---- The two routines ---------------------------------------------------
// Each learns the neighbours of every node of x in turn and writes them into
// the caller's res_list and adj (see store_node_result).

// Stops a node by partial F-tests: alpha is a log significance level.
void forward_loop_pvalue_cpp(const arma::mat& x, const arma::mat& coef_mat,
                             const arma::mat& gram, const arma::vec& ini_sel,
                             Rcpp::NumericMatrix adj, Rcpp::List res_list,
                             double alpha, bool use_gram);

// Stops a node by a BIC rule with the given penalty per parameter; offset is
// added to every reported value.
void forward_loop_bic_cpp(const arma::mat& x, const arma::mat& coef_mat,
                          const arma::mat& gram, const arma::vec& ini_sel,
                          Rcpp::NumericMatrix adj, Rcpp::List res_list,
                          double tol, double offset, double penalty,
                          bool use_gram);

// ---- Output step --------------------------------------------------------

// Writes node i's result vector into res_list[i] and marks adj(i, S[k]) with
// 1.0 for every selection but the last one. The reported values are T[0..m-1]
// (m = number of entries of S), each plus `shift`.
void store_node_result(Rcpp::List& res_list, Rcpp::NumericMatrix& adj, int i,
                       const selected_list& S, const criterion_trace& T,
                       double shift);
// The same with the values reported exactly as they stand in T.
void store_node_result(Rcpp::List& res_list, Rcpp::NumericMatrix& adj, int i,
                       const selected_list& S, const criterion_trace& T);

// ---- Steps every node takes ---------------------------------------------

// The Gram matrix the forward steps read: the caller's `gram` when use_gram
// is true, else x'x computed once into `computed`.
const arma::mat& gram_in_use(const arma::mat& x, const arma::mat& gram,
                             bool use_gram, arma::mat& computed);

// Starts node i from its partner j: S = [j], and every variable but i and j
// a candidate.
void start_node(int i, int j, candidate_mask& mask, selected_list& S);

// Moves candidate k from the mask to the end of S.
void take_candidate(int k, candidate_mask& mask, selected_list& S);

// The error of a routine whose ini_sel names no valid partner for a node
// (itself, or no column of x); the tests and tools/fuzz.R match it exactly.
constexpr char invalid_initial_predictor[] =
    "Invalid initial predictor in ini_sel.";

// The 0-based index named by ini_sel[i] (1-based, truncated toward zero), or
// -1 when the entry names no 32-bit index at all (below 1, NaN, too large).
// The caller checks it against p. Reading past the end of ini_sel raises
// Armadillo's index error.
int initial_partner(const arma::vec& ini_sel, int i);

// Residual sum of squares of node i after removing its partner j with slope
// c: the squared length of e = x_i - c x_j, formed in `e` (n doubles, reused).
double first_residual_rss(const arma::mat& x, int i, int j, double c,
                          arma::vec& e);

// r[k] = M(k, i) - M(k, j) * c for every variable k = 0..p-1.
void initial_residual_correlations(const gram_source& M, int i, int j,
                                   double c,
                                   arma::vec& r);

// The candidate with the largest |r[k]| among those still in the mask (ties
// to the lowest index, NaN never chosen), or -1 when there is none.
int choose_candidate(const arma::vec& r, const candidate_mask& mask);

// r = M(:, i) minus M(:, S[u]) * beta[u], subtracted one column at a time in
// the order of S.
void subtract_selected_columns(const gram_source& M, int i,
                               const selected_list& S, const arma::vec& beta,
                               arma::vec& r);

// ---- Numeric operations -------------------------------------------------

// G = x'x by a symmetric rank-k product: exactly symmetric, p by p, and the
// zero matrix when x has no rows.
arma::mat compute_gram(const arma::mat& x);

// A = M[S, S] and b = M[S, i], both triangles of A read.
void build_selected_system(const gram_source& M, const selected_list& S, int i,
                           arma::mat& A, arma::vec& b);

// Builds A = M[S, S] and b = M[S, i] and solves A beta = b by Armadillo's
// direct solve only (the routines' refit; it may call LAPACK). False when the system is singular or its estimated reciprocal
// condition number is NaN or below machine epsilon; beta is then not to be
// read.
bool solve_selected_set(const gram_source& M, const selected_list& S, int i,
                        arma::mat& A, arma::vec& b, arma::vec& beta);

// True when every element of beta is finite (no NaN, no infinity).
bool solution_is_finite(const arma::vec& beta);

#endif

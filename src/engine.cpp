// The engine behind kavri(): one call standardises the data, computes the
// Gram matrix of the standardised columns and runs every node's selection,
// each stage spread over worker threads, and hands back per node the
// reported selections and criterion values, the coefficients of its final
// fit and what that fit showed of exactly collinear columns.
//
// A call holds the standardised copy of the data, one p x p matrix (the Gram
// matrix) and per thread one node workspace (O(p)). The initial partner and
// its slope come from the Gram matrix on the fly: the partner is the other
// variable of largest absolute correlation G(k, i) / (n - 1), ties to the
// lowest index, and the slope is that correlation.
#include "engine.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Columns per task of the standardisation.
const int columns_per_task = 64;

// The optional setting `observations`: the n of the criterion when the data
// are pseudo-data from a correlation matrix; 0 (absent) for the rows.
int read_observations(const Rcpp::List& settings) {
    if (!settings.containsElementNamed("observations")) return 0;
    const int observations = Rcpp::as<int>(settings["observations"]);
    if (observations != 0 && observations < 3) {
        throw std::invalid_argument("observations must be 0 or at least 3");
    }
    return observations;
}

engine_settings read_settings(SEXP list) {
    // A missing name raises Rcpp's index error.
    const Rcpp::List settings(list);
    engine_settings s;
    const std::string rule = Rcpp::as<std::string>(settings["criterion"]);
    s.rule = rule == "bic" ? criterion::bic : criterion::pvalue;
    s.penalty = Rcpp::as<double>(settings["penalty"]);
    s.tol = Rcpp::as<double>(settings["tol"]);
    s.log_threshold = Rcpp::as<double>(settings["log_threshold"]);
    s.threads = std::max(1, Rcpp::as<int>(settings["threads"]));
    const std::string kernel = Rcpp::as<std::string>(settings["gram"]);
    s.kernel = kernel == "blas" ? gram_kernel::blas : gram_kernel::native;
    s.progress = Rcpp::as<bool>(settings["progress"]);
    const std::string standardise = Rcpp::as<std::string>(settings["standardise"]);
    s.standardise = standardise != "no";
    s.only_standardise = standardise == "only";
    const std::string mode = Rcpp::as<std::string>(settings["mode"]);
    s.blocks = mode == "blocks";
    s.cache_columns = Rcpp::as<int>(settings["cache_columns"]);
    s.block_nodes = std::max(1, Rcpp::as<int>(settings["block_nodes"]));
    // 1-based, inclusive in R; 0-based, last exclusive here.
    s.first_node = Rcpp::as<int>(settings["first_node"]) - 1;
    s.last_node = Rcpp::as<int>(settings["last_node"]);
    // Optional: every row when absent or NULL.
    s.rows = settings.containsElementNamed("rows") ? SEXP(settings["rows"])
                                                   : R_NilValue;
    s.observations = read_observations(settings);
    s.backward = Rcpp::as<bool>(settings["backward"]);
    return s;
}


// Standardises every column into z and its standard deviation into scales;
// the faults found, one per column.
std::vector<column_fault> standardise_stage(const column_sources& columns,
                                            arma::mat& z,
                                            std::vector<double>& scales,
                                            const engine_settings& s,
                                            progress_bar& progress) {
    std::vector<column_fault> faults(columns.p, column_fault::none);
    scales.assign(columns.p, 1.0);
    const std::size_t tasks = tasks_for(columns.p, columns_per_task);
    progress.start("kavri: standardising", static_cast<double>(tasks));
    run_tasks(
        tasks, s.threads,
        [&](int, std::size_t t, const std::atomic<bool>&) {
            const int first = static_cast<int>(t) * columns_per_task;
            const int last = std::min(columns.p, first + columns_per_task);
            standardise_columns(columns, first, last, z, faults, scales);
        },
        progress);
    progress.finish();
    return faults;
}

// The variable most correlated with node i in absolute value, from column i
// of the Gram matrix of standardised data (ties to the lowest index).
int strongest_partner(const gram_source& G, int i, int p, double n_minus_1) {
    const double* g_i = G.column(i, p);
    double best = -1.0;
    int partner = -1;
    for (int k = 0; k < p; ++k) {
        const double strength = std::fabs(g_i[k] / n_minus_1);
        if (k != i && strength > best) {
            best = strength;
            partner = k;
        }
    }
    return partner;
}

// Full mode: the nodes' selections on the whole Gram matrix.
std::vector<node_report> selection_stage(const arma::mat& z,
                                         const arma::mat& G,
                                         const engine_settings& s,
                                         progress_bar& progress) {
    const int n = static_cast<int>(z.n_rows);
    const int p = static_cast<int>(z.n_cols);
    const int nodes = s.last_node - s.first_node;
    std::vector<node_report> reports(nodes);
    const auto workspaces = thread_workspaces(s.threads, n, p);
    const gram_source source(G);
    const std::size_t tasks = tasks_for(nodes, nodes_per_task);
    progress.start("kavri: selecting", static_cast<double>(tasks));
    run_tasks(
        tasks, s.threads,
        [&](int worker, std::size_t t, const std::atomic<bool>& stop) {
            node_workspace& w = *workspaces[worker];
            w.stop_requested = &stop;
            const int first = s.first_node + static_cast<int>(t) * nodes_per_task;
            const int last = std::min(s.last_node, first + nodes_per_task);
            for (int i = first; i < last; ++i) {
                const node_ending ending = run_node(z, source, i, s, w);
                if (ending == node_ending::abandoned) return;
                node_report& report = reports[i - s.first_node];
                report_node(w, ending, report);
                node_coefficients(z, source, i, w, report);
                backward_pass(z, source, i, s, report);
            }
        },
        progress);
    progress.finish();
    return reports;
}

const char* ending_name(node_ending ending) {
    switch (ending) {
    case node_ending::bound:
        return "bound";
    case node_ending::no_candidate:
        return "no_candidate";
    default:
        return "rejected";
    }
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

Rcpp::IntegerVector one_based(const std::vector<int>& indices) {
    Rcpp::IntegerVector out(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) out[k] = indices[k] + 1;
    return out;
}

// list(selected, trace, ending, coefficients, partial, collinear,
// collinear_with, scales, columns_computed, columns_needed, rounds): per
// node the 1-based indices of the reported selections, the criterion values
// (empty model first), how its selection ended, its final fit's
// coefficients (standardised scale) and partial correlations, and what the
// fit showed of collinear columns ("none", "exact_fit" or
// "singular_refit", and the 1-based indices of the variables involved);
// the standard deviations of the columns of x (1 for data given as
// standardised); then what block mode computed (zero in full mode);
// then backward (see backward_as_list).
SEXP outcome_as_list(const block_outcome& outcome,
                     const std::vector<double>& scales) {
    const std::vector<node_report>& reports = outcome.reports;
    const R_xlen_t p = static_cast<R_xlen_t>(reports.size());
    Rcpp::List selected(p), trace(p), coefficients(p), partial(p),
        collinear_with(p);
    Rcpp::CharacterVector ending(p), collinear(p);
    for (R_xlen_t i = 0; i < p; ++i) {
        const node_report& report = reports[i];
        selected[i] = one_based(report.selected);
        trace[i] = Rcpp::NumericVector(report.trace.begin(),
                                       report.trace.end());
        ending[i] = ending_name(report.ending);
        coefficients[i] = Rcpp::NumericVector(report.coefficients.begin(),
                                              report.coefficients.end());
        partial[i] = Rcpp::NumericVector(report.partial.begin(),
                                         report.partial.end());
        collinear[i] = collinearity_name(report.collinear);
        collinear_with[i] = one_based(report.collinear_with);
    }
    return Rcpp::List::create(
        Rcpp::Named("selected") = selected, Rcpp::Named("trace") = trace,
        Rcpp::Named("ending") = ending,
        Rcpp::Named("coefficients") = coefficients,
        Rcpp::Named("partial") = partial,
        Rcpp::Named("collinear") = collinear,
        Rcpp::Named("collinear_with") = collinear_with,
        Rcpp::Named("scales") =
            Rcpp::NumericVector(scales.begin(), scales.end()),
        Rcpp::Named("columns_computed") = outcome.columns_computed,
        Rcpp::Named("columns_needed") = outcome.columns_needed,
        Rcpp::Named("rounds") = outcome.rounds,
        Rcpp::Named("backward") = backward_as_list(reports));
}

SEXP faults_as_list(const std::vector<column_fault>& faults) {
    Rcpp::IntegerVector codes(faults.size());
    for (std::size_t j = 0; j < faults.size(); ++j) {
        codes[j] = static_cast<int>(faults[j]);
    }
    return Rcpp::List::create(Rcpp::Named("faults") = codes);
}

bool any_fault(const std::vector<column_fault>& faults) {
    for (column_fault f : faults) {
        if (f != column_fault::none) return true;
    }
    return false;
}

SEXP run_engine(SEXP x, const engine_settings& s) {
    column_sources columns = locate_columns(x);
    if (s.rows != R_NilValue) {
        if (!s.standardise) {
            throw std::invalid_argument(
                "rows can be chosen only for data to standardise");
        }
        restrict_to_rows(columns, s.rows);
    }
    progress_bar progress(s.progress);

    arma::mat z;
    // The columns' standard deviations; 1 for data given as standardised.
    std::vector<double> scales(columns.p, 1.0);
    if (s.only_standardise) {
        // Into an R matrix, for the caller to hand to other processes.
        Rcpp::NumericMatrix standardised(Rcpp::no_init(columns.n, columns.p));
        arma::mat view(standardised.begin(), columns.n, columns.p, false, true);
        const std::vector<column_fault> faults =
            standardise_stage(columns, view, scales, s, progress);
        if (any_fault(faults)) return faults_as_list(faults);
        return Rcpp::List::create(
            Rcpp::Named("z") = standardised,
            Rcpp::Named("scales") =
                Rcpp::NumericVector(scales.begin(), scales.end()));
    }
    if (s.standardise) {
        z.set_size(columns.n, columns.p);
        const std::vector<column_fault> faults =
            standardise_stage(columns, z, scales, s, progress);
        if (any_fault(faults)) return faults_as_list(faults);
    } else {
        if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
            throw std::invalid_argument(
                "data given as standardised must be a double matrix");
        }
        // A read-only view on the caller's matrix, not a copy.
        z = arma::mat(REAL(x), columns.n, columns.p, false, true);
    }

    if (s.last_node > columns.p || s.first_node < 0 ||
        s.first_node > s.last_node) {
        throw std::invalid_argument("the nodes to select for lie outside x");
    }
    if (s.blocks) {
        return outcome_as_list(block_selection_stage(z, s, progress), scales);
    }
    arma::mat G(columns.p, columns.p, arma::fill::none);
    compute_gram_tiles(z, s.kernel, s.threads, G, progress);
    block_outcome outcome;
    outcome.reports = selection_stage(z, G, s, progress);
    return outcome_as_list(outcome, scales);
}

}  // namespace

std::size_t tasks_for(int items, int per_task) {
    return (static_cast<std::size_t>(items) + per_task - 1) / per_task;
}

std::vector<std::unique_ptr<node_workspace>> thread_workspaces(int threads,
                                                               int n, int p) {
    std::vector<std::unique_ptr<node_workspace>> workspaces;
    for (int k = 0; k < threads; ++k) {
        workspaces.emplace_back(new node_workspace(n, p));
    }
    return workspaces;
}

node_ending run_node(const arma::mat& z, const gram_source& G, int i,
                     const engine_settings& s, node_workspace& w) {
    const int p = static_cast<int>(z.n_cols);
    const int n = s.observations > 0 ? s.observations
                                     : static_cast<int>(z.n_rows);
    const double n_minus_1 = static_cast<double>(n) - 1.0;
    const int j = strongest_partner(G, i, p, n_minus_1);
    const double c = G(j, i) / n_minus_1;
    return s.rule == criterion::bic
               ? select_node_bic(z, G, i, j, c, s.penalty, s.tol, w, n)
               : select_node_pvalue(z, G, G, true, i, j, c, s.log_threshold,
                                    w, n);
}

void report_node(const node_workspace& w, node_ending ending,
                 node_report& report) {
    const std::size_t kept =
        ending == node_ending::rejected ? w.S.size() - 1 : w.S.size();
    report.selected.assign(w.S.begin(), w.S.begin() + kept);
    report.trace.assign(w.T.begin(), w.T.begin() + kept + 1);
    report.ending = ending;
}

void compute_gram_tiles(const arma::mat& z, gram_kernel kernel, int threads,
                        arma::mat& G, progress_bar& progress) {
    const gram_tiling plan =
        plan_gram_tiles(static_cast<int>(z.n_cols), kernel);
    const int workers = kernel == gram_kernel::blas ? 0 : threads;
    std::vector<gram_scratch> scratch(std::max(workers, 1));
    progress.start("kavri: Gram matrix", static_cast<double>(plan.tasks));
    run_tasks(
        plan.tasks, workers,
        [&](int worker, std::size_t t, const std::atomic<bool>&) {
            compute_gram_tile(plan, kernel, z.memptr(),
                              static_cast<int>(z.n_rows), G.memptr(), t,
                              scratch[worker]);
        },
        progress);
    progress.finish();
}

// The engine's entry point: x is the caller's data (double, integer or
// logical matrix, or data frame), settings a named list (see read_settings).
RcppExport SEXP _kavri_engine_cpp(SEXP x, SEXP settings) {
    BEGIN_RCPP
    return run_engine(x, read_settings(settings));
    END_RCPP
}

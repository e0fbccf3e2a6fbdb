// The engine behind kavri(): one call standardises the data (or takes the
// Gram matrix it is given), computes the Gram matrix of the standardised
// columns and runs every node's pipeline, each stage spread over worker
// threads, and hands back per node the reported selections and criterion
// values, the coefficients of its final fit and what that fit showed of
// exactly collinear columns.
//
// Three Gram sources feed the one node pipeline (node_pipeline.h): the
// whole p x p matrix computed here from the standardised data, block mode's
// cache of columns (blocks.h), and a Gram matrix the caller gives (from a
// correlation matrix, read in place). The number of observations n that the
// criteria count is decided here, once per call: the rows of the
// standardised data, or the caller's count for a given Gram matrix or for
// data given as standardised (residuals on covariates, whose columns then
// have the sum of squares n - 1 of that count).
//
// A call on data holds the standardised copy, one p x p matrix (the Gram
// matrix) and per thread one node workspace (O(p)); on a given Gram matrix
// only the workspaces.
#include "engine.h"

#include "blocks.h"
#include "candidates.h"
#include "node_pipeline.h"
#include "settings_fields.h"
#include "sizes.h"
#include "sparse_columns.h"
#include "standardise.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The wall time of each stage of a call, kept only when the environment
// variable KAVRI_STAGE_TIMES is set (bench/small.R reads them): the
// outcome then carries them as its attribute "stage_seconds". Used on the
// R thread only.
class stage_clock {
public:
    stage_clock() {
        const char* value = std::getenv("KAVRI_STAGE_TIMES");
        enabled_ = value != nullptr && *value != '\0';
        last_ = std::chrono::steady_clock::now();
    }

    // Ends the stage `name`, begun where the previous one ended.
    void lap(const char* name) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        laps_.emplace_back(name,
                           std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

    SEXP attach(SEXP outcome) const {
        if (!enabled_) return outcome;
        Rcpp::RObject result(outcome);
        Rcpp::NumericVector seconds(laps_.size());
        Rcpp::CharacterVector names(laps_.size());
        for (std::size_t k = 0; k < laps_.size(); ++k) {
            names[k] = laps_[k].first;
            seconds[k] = laps_[k].second;
        }
        seconds.names() = names;
        result.attr("stage_seconds") = seconds;
        return result;
    }

private:
    bool enabled_ = false;
    std::chrono::steady_clock::time_point last_;
    std::vector<std::pair<const char*, double>> laps_;
};

// Columns per task of the standardisation.
const int columns_per_task = 64;

input_kind read_input_kind(const settings_fields& f) {
    const std::string name = f.choice(
        "input", {"data", "standardise_only", "standardised", "gram", "sparse"});
    if (name == "data") return input_kind::data;
    if (name == "standardise_only") return input_kind::only_standardise;
    if (name == "standardised") return input_kind::standardised;
    if (name == "sparse") return input_kind::sparse;
    return input_kind::gram;
}

gram_mode read_mode(const settings_fields& f) {
    const std::string name = f.choice("mode", {"full", "blocks", "candidates"});
    if (name == "blocks") return gram_mode::blocks;
    if (name == "candidates") return gram_mode::candidates;
    return gram_mode::full;
}

void require_finite_non_negative(const char* name, double value) {
    if (!(std::isfinite(value) && value >= 0)) {
        refuse_setting(name, "must be a finite number of at least 0 for the "
                             "criterion \"bic\"");
    }
}

// The criterion and its settings. R gives NA for the settings of the rule
// not in use, so only those of the rule in use are checked for their range,
// and none when no selection runs (the standardisation alone).
criterion_settings read_criterion(const settings_fields& f, bool selects) {
    criterion_settings r;
    r.rule = f.choice("criterion", {"bic", "pvalue"}) == "bic"
                 ? criterion::bic
                 : criterion::pvalue;
    r.penalty = f.number("penalty");
    r.tol = f.number("tol");
    r.log_threshold = f.number("log_threshold");
    r.backward = f.flag("backward");
    // 0 or NA: no bound on a node's selections.
    r.max_selections = f.whole_or_na("max_selections", 0, INT_MAX, 0);
    if (!selects) return r;
    if (r.rule == criterion::bic) {
        require_finite_non_negative("penalty", r.penalty);
        require_finite_non_negative("tol", r.tol);
    } else if (!(r.log_threshold <= 0)) {  // -Inf passes, NA does not
        refuse_setting("log_threshold",
                       "must be a log significance level (at most 0, or "
                       "-Inf) for the criterion \"pvalue\"");
    }
    return r;
}

// counts: NULL, or a square integer matrix (its size and values are checked
// against the Gram matrix's, read_pair_counts).
SEXP read_counts_field(const settings_fields& f) {
    SEXP counts = f.field("counts");
    if (!Rf_isNull(counts) &&
        (TYPEOF(counts) != INTSXP || !Rf_isMatrix(counts) ||
         Rf_nrows(counts) != Rf_ncols(counts))) {
        refuse_setting("counts", "must be NULL or a square integer matrix");
    }
    return counts;
}

// Sparse data: the field `sparse` comes with input "sparse" alone, whose
// Gram columns are computed on demand (block mode or the candidates'), and
// never read from a column store, whose files hold dense data's columns.
void require_consistent_sparse(const engine_settings& s, bool store) {
    const bool sparse = s.input == input_kind::sparse;
    if (sparse == Rf_isNull(s.sparse)) {
        refuse_setting("sparse", sparse ? "must be given for input \"sparse\""
                                        : "is given with input \"sparse\" only");
    }
    if (sparse && s.mode == gram_mode::full) {
        refuse_setting("mode", "must be \"blocks\" or \"candidates\" for "
                               "input \"sparse\": its Gram columns are "
                               "computed on demand");
    }
    if (sparse && store) {
        refuse_setting("store", "is not read for input \"sparse\"");
    }
}

// The rules between fields, each refusal naming the field that breaks it.
void require_consistent(const engine_settings& s, bool store) {
    const bool given_gram = s.input == input_kind::gram;
    const bool has_candidates = !s.candidates.empty();
    if (has_candidates != (s.mode == gram_mode::candidates)) {
        refuse_setting(has_candidates ? "mode" : "candidates",
                       has_candidates
                           ? "must be \"candidates\" when candidates are given"
                           : "must be given in mode \"candidates\"");
    }
    if (s.kernel == gram_kernel::blas && s.mode != gram_mode::full) {
        refuse_setting("kernel", "\"blas\" computes the whole Gram matrix: "
                                 "mode must be \"full\"");
    }
    if (s.mode == gram_mode::blocks && given_gram) {
        refuse_setting("mode", "\"blocks\" computes Gram columns from data; a "
                               "Gram matrix given is read whole");
    }
    if (!s.rows.empty() && s.input != input_kind::data &&
        s.input != input_kind::only_standardise) {
        refuse_setting("rows", "can be chosen only for data to standardise "
                               "(input \"data\" or \"standardise_only\")");
    }
    if (!Rf_isNull(s.counts) && !given_gram) {
        refuse_setting("counts", "are given with a Gram matrix only (input "
                                 "\"gram\")");
    }
    // A candidate problem numbers its variables its own way, and the counts
    // are the whole matrix's.
    if (!Rf_isNull(s.counts) && has_candidates) {
        refuse_setting("candidates", "cannot be given with counts (a Gram "
                                     "matrix of pairwise correlations)");
    }
    if (store && s.mode != gram_mode::blocks) {
        refuse_setting("store", "is read in block mode only");
    }
    require_consistent_sparse(s, store);
}

}  // namespace

engine_settings read_settings(SEXP list) {
    const settings_fields f(list);
    engine_settings s;
    s.input = read_input_kind(f);
    s.rule = read_criterion(f, s.input != input_kind::only_standardise);
    s.observations = f.whole("observations", 3, INT_MAX);
    s.nodes.threads = f.whole("threads", 1, 1024);
    s.kernel = f.choice("kernel", {"native", "blas"}) == "blas"
                   ? gram_kernel::blas
                   : gram_kernel::native;
    s.progress = f.flag("progress");
    s.mode = read_mode(f);
    // Block mode's cache and blocks hold at least one column and node.
    const int least = s.mode == gram_mode::blocks ? 1 : 0;
    s.nodes.cache_columns = f.whole("cache_columns", least, INT_MAX);
    s.nodes.block_nodes = f.whole("block_nodes", least, INT_MAX);
    // 1-based, inclusive in R; 0-based, last exclusive here.
    s.nodes.first_node = f.whole("first_node", 1, INT_MAX) - 1;
    s.nodes.last_node = f.whole("last_node", s.nodes.first_node + 1, INT_MAX);
    s.candidates = f.indices("candidates", true);
    s.rows = f.indices("rows", false);
    s.counts = read_counts_field(f);
    s.nodes.store = read_store_plan(f);
    s.sparse = f.field("sparse");
    require_consistent(s, !f.is_null("store"));
    return s;
}

void require_settings_fit(const engine_settings& s, int n, int p) {
    // A node selects among the other variables: with one there is none, and
    // its initial partner would be read outside the Gram matrix.
    if (p < 2) {
        throw std::invalid_argument("x must hold at least 2 variables");
    }
    if (s.nodes.last_node > p) {
        refuse_setting("last_node", "must be at most the " + std::to_string(p) +
                                        " variables");
    }
    if (!s.candidates.empty() && s.candidates.back() >= p) {
        refuse_setting("candidates", "must be variables, from 1 to " +
                                         std::to_string(p));
    }
    const bool counted =
        s.input == input_kind::standardised || s.input == input_kind::sparse
            ? s.observations <= n
        : s.input == input_kind::gram       ? true
                                            : s.observations == n;
    if (!counted) {
        refuse_setting("observations",
                       "must be the rows of the data (at most them for data "
                       "given as standardised): " + std::to_string(n));
    }
    if (s.mode == gram_mode::blocks && s.nodes.cache_columns < std::min(n, p)) {
        refuse_setting("cache_columns",
                       "must hold the min(n, p) Gram columns one node may "
                       "read in block mode");
    }
    for (const store_file& file : s.nodes.store.files) {
        if (file.last > p) {
            refuse_setting("store", "files must hold columns of the " +
                                        std::to_string(p) + " variables");
        }
    }
}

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
        tasks, s.nodes.threads,
        [&](int, std::size_t t, const std::atomic<bool>&) {
            const int first = static_cast<int>(t) * columns_per_task;
            const int last = std::min(columns.p, first + columns_per_task);
            standardise_columns(columns, first, last, z, faults, scales);
        },
        progress);
    progress.finish();
    return faults;
}

std::vector<node_report> selection_stage(const node_data& d,
                                         const arma::mat& G,
                                         const engine_settings& s,
                                         progress_bar& progress) {
    const block_settings& b = s.nodes;
    std::vector<node_report> reports(b.last_node - b.first_node);
    const auto workspaces = thread_workspaces(b.threads, d.p);
    const gram_source source(G);
    const std::size_t tasks = tasks_for(b.last_node - b.first_node,
                                        nodes_per_task);
    progress.start("kavri: selecting", static_cast<double>(tasks));
    run_tasks(
        tasks, b.threads,
        [&](int worker, std::size_t t, const std::atomic<bool>& stop) {
            node_workspace& w = *workspaces[worker];
            w.stop_requested = &stop;
            const int first = b.first_node + static_cast<int>(t) * nodes_per_task;
            const int last = std::min(b.last_node, first + nodes_per_task);
            for (int i = first; i < last; ++i) {
                if (!process_node(d, source, i, s.rule, w,
                                  reports[i - b.first_node])) {
                    return;
                }
            }
        },
        progress);
    progress.finish();
    return reports;
}

bool any_fault(const std::vector<column_fault>& faults) {
    for (column_fault f : faults) {
        if (f != column_fault::none) return true;
    }
    return false;
}

Rcpp::IntegerVector one_based(const std::vector<int>& indices) {
    Rcpp::IntegerVector out(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) out[k] = indices[k] + 1;
    return out;
}

namespace {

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

// list(selected, final, trace, ending, coefficients, partial, collinear,
// collinear_with, scales, columns_computed, columns_read, columns_needed,
// rounds, columns_held, backward): per
// node the 1-based indices of the reported selections and of those the
// backward pass left (final_selection()), the criterion values
// (empty model first), how its selection ended, its final fit's
// coefficients (standardised scale) and partial correlations, and what the
// fit showed of collinear columns ("none", "exact_fit" or
// "singular_refit", and the 1-based indices of the variables involved);
// the standard deviations of the columns of x (1 for data given as
// standardised); then what block mode computed, read from its column
// store and the most columns its cache held (zero in full mode);
// then backward (see backward_as_list).
SEXP outcome_as_list(const block_outcome& outcome,
                     const std::vector<double>& scales) {
    const std::vector<node_report>& reports = outcome.reports;
    const R_xlen_t p = static_cast<R_xlen_t>(reports.size());
    Rcpp::List selected(p), final(p), trace(p), coefficients(p), partial(p),
        collinear_with(p);
    Rcpp::CharacterVector ending(p), collinear(p);
    for (R_xlen_t i = 0; i < p; ++i) {
        const node_report& report = reports[i];
        selected[i] = one_based(report.selected);
        final[i] = one_based(final_selection(report));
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
        Rcpp::Named("selected") = selected, Rcpp::Named("final") = final,
        Rcpp::Named("trace") = trace,
        Rcpp::Named("ending") = ending,
        Rcpp::Named("coefficients") = coefficients,
        Rcpp::Named("partial") = partial,
        Rcpp::Named("collinear") = collinear,
        Rcpp::Named("collinear_with") = collinear_with,
        Rcpp::Named("scales") =
            Rcpp::NumericVector(scales.begin(), scales.end()),
        Rcpp::Named("columns_computed") = outcome.columns_computed,
        Rcpp::Named("columns_read") = outcome.columns_read,
        Rcpp::Named("columns_needed") = outcome.columns_needed,
        Rcpp::Named("rounds") = outcome.rounds,
        Rcpp::Named("columns_held") = outcome.columns_held,
        Rcpp::Named("backward") = backward_as_list(reports));
}

SEXP faults_as_list(const std::vector<column_fault>& faults) {
    Rcpp::IntegerVector codes(faults.size());
    for (std::size_t j = 0; j < faults.size(); ++j) {
        codes[j] = static_cast<int>(faults[j]);
    }
    return Rcpp::List::create(Rcpp::Named("faults") = codes);
}

// The selections on the standardised data z (n x p), by the whole Gram
// matrix, in block mode or on the candidates' Gram columns.
SEXP select_on_data(const arma::mat& z, const engine_settings& s,
                    const std::vector<double>& scales, progress_bar& progress,
                    stage_clock& clock) {
    node_data d;
    d.z = &z;
    d.n = s.observations;
    d.p = static_cast<int>(z.n_cols);
    if (s.mode == gram_mode::candidates) {
        return outcome_as_list(candidate_selection_stage(d, nullptr, s.candidates,
                                                         s.rule, s.nodes, progress),
                               scales);
    }
    if (s.mode == gram_mode::blocks) {
        dense_gram_columns columns(z);
        const block_outcome outcome =
            block_selection_stage(d, columns, s.rule, s.nodes, progress);
        clock.lap("select");
        const SEXP result = outcome_as_list(outcome, scales);
        clock.lap("outcome");
        return result;
    }
    require_indexable(d.p, d.p);
    arma::mat G(d.p, d.p, arma::fill::none);
    compute_gram_tiles(z, s.kernel, s.nodes.threads, G, progress);
    clock.lap("gram");
    block_outcome outcome;
    outcome.reports = selection_stage(d, G, s, progress);
    clock.lap("select");
    const SEXP result = outcome_as_list(outcome, scales);
    clock.lap("outcome");
    return result;
}

// The caller's counts of rows per pair of a p x p Gram matrix, read in
// place: a symmetric p x p matrix of counts from 0.
pair_counts read_pair_counts(SEXP counts, int p) {
    if (Rf_nrows(counts) != p) {
        refuse_setting("counts", "must be of the Gram matrix's size, " +
                                     std::to_string(p) + " x " +
                                     std::to_string(p));
    }
    const pair_counts read(INTEGER(counts), p);
    for (int b = 0; b < p; ++b) {
        for (int a = 0; a <= b; ++a) {
            if (read(a, b) != read(b, a) || read(a, b) < 0) {
                refuse_setting("counts", "must be symmetric and not negative");
            }
        }
    }
    return read;
}

// The selections on the caller's Gram matrix (n - 1) R, read in place; with
// counts, each pair's own rows count in the criteria.
SEXP select_on_gram(SEXP x, const engine_settings& s, progress_bar& progress) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != Rf_ncols(x)) {
        throw std::invalid_argument("a Gram matrix must be a square double matrix");
    }
    node_data d;
    d.n = s.observations;
    d.p = Rf_ncols(x);
    require_indexable(d.p, d.p);
    require_settings_fit(s, d.n, d.p);
    std::unique_ptr<pair_counts> counts;
    if (s.counts != R_NilValue) {
        counts.reset(new pair_counts(read_pair_counts(s.counts, d.p)));
        d.counts = counts.get();
    }
    const arma::mat G(REAL(x), d.p, d.p, false, true);
    // A missing or infinite entry would make every comparison false: no
    // partner found, and the node's reads leave the matrix.
    if (!G.is_finite()) {
        throw std::invalid_argument("a Gram matrix must hold finite values");
    }
    block_outcome outcome;
    if (s.mode == gram_mode::candidates) {
        outcome = candidate_selection_stage(d, &G, s.candidates, s.rule,
                                            s.nodes, progress);
    } else {
        outcome.reports = selection_stage(d, G, s, progress);
    }
    return outcome_as_list(outcome, std::vector<double>(d.p, 1.0));
}

// The rows of x the settings choose, 0-based, each within x's n rows.
void restrict_to_chosen_rows(column_sources& columns, const engine_settings& s) {
    if (s.rows.empty()) return;
    for (int t : s.rows) {
        if (t >= columns.n) {
            refuse_setting("rows", "must lie between 1 and nrow(x), " +
                                       std::to_string(columns.n));
        }
    }
    restrict_to_rows(columns, s.rows);
}

// The selections on the standardised columns of the dgCMatrix x (residuals
// on covariates when s.sparse gives them), their Gram columns computed from
// the stored values on demand: block mode, or the candidates' columns.
SEXP select_on_sparse(SEXP x, const engine_settings& s, progress_bar& progress,
                      stage_clock& clock) {
    const sparse_input input = read_sparse_input(x, s.sparse);
    node_data d;
    d.n = s.observations;
    d.p = input.columns.p;
    require_settings_fit(s, input.columns.n, d.p);
    sparse_gram_columns columns(input);
    clock.lap("locate");
    const block_outcome outcome =
        s.mode == gram_mode::candidates
            ? candidate_selection_stage(d, nullptr, s.candidates, s.rule,
                                        s.nodes, progress, &columns)
            : block_selection_stage(d, columns, s.rule, s.nodes, progress);
    clock.lap("select");
    return outcome_as_list(outcome, std::vector<double>(
                                        input.scales, input.scales + d.p));
}

// One call of the engine on x, as its checked settings say: the route by
// the input's kind, then the selections (or the standardised data alone).
SEXP run_call(SEXP x, const engine_settings& s, stage_clock& clock) {
    progress_bar progress(s.progress);
    if (s.input == input_kind::gram) return select_on_gram(x, s, progress);
    if (s.input == input_kind::sparse) {
        return select_on_sparse(x, s, progress, clock);
    }
    // From the dimensions, before any column is located: locating an ALTREP
    // column would allocate its data.
    if (Rf_isMatrix(x)) require_indexable(Rf_nrows(x), Rf_ncols(x));
    column_sources columns = locate_columns(x);
    require_indexable(columns.n, columns.p);
    restrict_to_chosen_rows(columns, s);
    require_settings_fit(s, columns.n, columns.p);
    clock.lap("locate");

    // The columns' standard deviations; 1 for data given as standardised.
    std::vector<double> scales(columns.p, 1.0);
    if (s.input == input_kind::only_standardise) {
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
    if (s.input == input_kind::data) {
        arma::mat z(columns.n, columns.p, arma::fill::none);
        const std::vector<column_fault> faults =
            standardise_stage(columns, z, scales, s, progress);
        if (any_fault(faults)) return faults_as_list(faults);
        clock.lap("standardise");
        return select_on_data(z, s, scales, progress, clock);
    }
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
        throw std::invalid_argument(
            "data given as standardised must be a double matrix");
    }
    // A read-only view on the caller's matrix, not a copy.
    const arma::mat z(REAL(x), columns.n, columns.p, false, true);
    return select_on_data(z, s, scales, progress, clock);
}

}  // namespace

void compute_gram_tiles(const arma::mat& z, gram_kernel kernel, int threads,
                        arma::mat& G, progress_bar& progress) {
    const gram_tiling plan = plan_gram_tiles(
        static_cast<int>(z.n_cols), static_cast<int>(z.n_rows), kernel);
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
    stage_clock clock;
    const engine_settings s = read_settings(settings);
    clock.lap("settings");
    return clock.attach(run_call(x, s, clock));
    END_RCPP
}

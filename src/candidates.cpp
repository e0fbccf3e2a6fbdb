// Candidate regulators (see candidates.h): the candidates' Gram columns,
// and each node's pipeline on its own problem of the candidates and itself.
#include "candidates.h"

#include "engine.h"
#include "gram.h"
#include "sizes.h"

#include <memory>
#include <stdexcept>

namespace {

// Rows of the candidates' Gram columns per task of their product.
const int rows_per_task = 128;

// The Gram columns of the candidates in the rows held, and the diagonal.
struct candidate_gram {
    std::vector<int> candidates;
    std::vector<int> place;  // per variable: its place among the candidates, or -1
    std::vector<int> row;    // per variable: its row in the columns, or -1
    std::vector<const double*> columns;  // per candidate: its Gram column
    std::vector<double> diagonal;        // per variable: G(v, v)
    std::vector<double> storage;         // computed columns, rows x candidates

    // `chosen`: columns of the p variables, ascending (read_settings
    // checked them).
    explicit candidate_gram(const std::vector<int>& chosen, int p)
        : candidates(chosen), place(p, -1), row(p, -1), diagonal(p) {
        for (std::size_t c = 0; c < chosen.size(); ++c) {
            place[chosen[c]] = static_cast<int>(c);
        }
    }
};

// The candidates' columns read in place from a whole Gram matrix G.
void read_given_columns(const arma::mat& G, candidate_gram& g) {
    const int p = static_cast<int>(G.n_cols);
    for (int v = 0; v < p; ++v) {
        g.row[v] = v;
        g.diagonal[v] = G(v, v);
    }
    for (int k : g.candidates) g.columns.push_back(G.colptr(k));
}

// The candidates' columns computed from the standardised data z by the
// native kernel, in the rows of the candidates and of the nodes first ..
// last - 1 (the only rows a node reads), and the diagonal. When those rows
// are not all of z, their columns are copied side by side first, for the
// kernel reads its rows as a run of columns.
void compute_columns(const arma::mat& z, int first, int last, int threads,
                     candidate_gram& g, progress_bar& progress) {
    const int n = static_cast<int>(z.n_rows);
    const int p = static_cast<int>(z.n_cols);
    std::vector<int> held;
    for (int v = 0; v < p; ++v) {
        if (g.place[v] >= 0 || (v >= first && v < last)) {
            g.row[v] = static_cast<int>(held.size());
            held.push_back(v);
        }
    }
    const int rows = static_cast<int>(held.size());
    arma::mat copied;
    if (rows < p) copied = z.cols(arma::conv_to<arma::uvec>::from(held));
    const arma::mat& source = rows < p ? copied : z;
    const int m = static_cast<int>(g.candidates.size());
    require_indexable(rows, m);
    std::vector<int> cols(m);
    for (int c = 0; c < m; ++c) cols[c] = g.row[g.candidates[c]];
    g.storage.resize(static_cast<std::size_t>(rows) * m);
    for (int c = 0; c < m; ++c) {
        g.columns.push_back(g.storage.data() + static_cast<std::size_t>(c) * rows);
    }
    std::vector<gram_scratch> scratch(std::max(threads, 1));
    const std::size_t tasks = tasks_for(rows, rows_per_task);
    progress.start("kavri: Gram columns of the candidates",
                   static_cast<double>(tasks));
    run_tasks(
        tasks, threads,
        [&](int worker, std::size_t t, const std::atomic<bool>&) {
            const int row0 = static_cast<int>(t) * rows_per_task;
            const int count = std::min(rows_per_task, rows - row0);
            gram_scratch& s = scratch[worker];
            s.out.resize(m);
            for (int c = 0; c < m; ++c) {
                s.out[c] = g.storage.data() +
                           static_cast<std::size_t>(c) * rows + row0;
            }
            compute_gram_rows(source.memptr(), n, row0, count, cols.data(), m,
                              s.out.data(), s);
        },
        progress);
    progress.finish();
    gram_scratch s;
    compute_gram_diagonal(z.memptr(), n, p, g.diagonal.data(), s);
}

// The candidates' columns computed whole (every row) by `columns`, a source
// of Gram columns of data the engine does not hold as z (sparse columns),
// and the diagonal.
void compute_source_columns(gram_column_source& columns, int p, int threads,
                            candidate_gram& g) {
    const int m = static_cast<int>(g.candidates.size());
    require_indexable(p, m);
    for (int v = 0; v < p; ++v) g.row[v] = v;
    g.storage.resize(static_cast<std::size_t>(p) * m);
    std::vector<double*> out(m);
    for (int c = 0; c < m; ++c) {
        out[c] = g.storage.data() + static_cast<std::size_t>(c) * p;
        g.columns.push_back(out[c]);
    }
    columns.compute(g.candidates, out, threads);
    columns.diagonal(g.diagonal.data());
}

// One thread's node problems. Node i's problem holds the m candidates at
// indices 0 .. m - 1 and, when i is not one of them, i at index m; a
// column of it is assembled when the node first reads it, from the
// candidate's column in the rows of the problem's variables, or for a node
// outside the candidates from its row in every candidate's column.
class candidate_problem : public column_assembler {
public:
    explicit candidate_problem(const candidate_gram& g)
        : g_(g),
          m_(static_cast<int>(g.candidates.size())),
          variables_(g.candidates),
          table_(m_ + 1, nullptr),
          diagonal_(m_ + 1),
          log_(m_ + 1),
          among_(0, m_),
          beside_(0, m_ + 1) {
        variables_.push_back(-1);
        for (int c = 0; c < m_; ++c) diagonal_[c] = g.diagonal[g.candidates[c]];
    }

    // Node i's pipeline on its problem into `report`, which names
    // variables by their columns. False when the node was abandoned.
    bool select(const node_data& d, int i, const criterion_settings& s,
                const std::atomic<bool>& stop, node_report& report) {
        const int node = start(i);
        if (size_ == 1) {
            report_no_candidate(d.n, s, report);
            return true;
        }
        node_data problem = d;
        problem.p = size_;
        problem.variables = variables_.data();
        node_workspace& w = size_ == m_ ? among_ : beside_;
        w.stop_requested = &stop;
        const gram_source G(table_.data(), diagonal_.data(), size_, &log_, this);
        if (!process_node(problem, G, node, s, w, report)) return false;
        for (int& k : report.selected) k = variables_[k];
        for (int& k : report.collinear_with) k = variables_[k];
        for (int& k : report.dropped) k = variables_[k];
        return true;
    }

    void assemble(int k) override {
        if (used_ == pool_.size()) pool_.emplace_back(new double[m_ + 1]);
        double* column = pool_[used_++].get();
        const int v = variables_[k];
        if (g_.place[v] >= 0) {
            const double* source = g_.columns[g_.place[v]];
            for (int a = 0; a < size_; ++a) column[a] = source[g_.row[variables_[a]]];
        } else {
            const int r = g_.row[v];
            for (int a = 0; a < m_; ++a) column[a] = g_.columns[a][r];
            column[m_] = g_.diagonal[v];
        }
        table_[k] = column;
    }

private:
    // Forgets the previous node's columns and sets up node i's problem;
    // the node's index in it.
    int start(int i) {
        for (int k : log_.columns) table_[k] = nullptr;
        log_.clear();
        used_ = 0;
        if (g_.row[i] < 0) {
            throw std::invalid_argument("a node outside the rows computed");
        }
        if (g_.place[i] >= 0) {
            size_ = m_;
            return g_.place[i];
        }
        size_ = m_ + 1;
        variables_[m_] = i;
        diagonal_[m_] = g_.diagonal[i];
        return m_;
    }

    // A node whose only candidate is itself: the empty model, scored.
    static void report_no_candidate(int n, const criterion_settings& s,
                                    node_report& report) {
        report = node_report();
        report.trace.assign(1, empty_model_value(n, s));
        report.ending = node_ending::no_candidate;
    }

    const candidate_gram& g_;
    const int m_;
    std::vector<int> variables_;  // the variable of each index
    std::vector<const double*> table_;
    std::vector<double> diagonal_;
    column_log log_;  // the columns the node read, all of them assembled
    node_workspace among_;   // for nodes among the candidates (m indices)
    node_workspace beside_;  // for the others (m + 1 indices)
    std::vector<std::unique_ptr<double[]>> pool_;
    std::size_t used_ = 0;
    int size_ = 0;
};

}  // namespace

block_outcome candidate_selection_stage(const node_data& d,
                                        const arma::mat* given,
                                        const std::vector<int>& candidates,
                                        const criterion_settings& s,
                                        const block_settings& b,
                                        progress_bar& progress,
                                        gram_column_source* columns) {
    candidate_gram g(candidates, d.p);
    // Every variable a candidate: the whole matrix by its symmetric tiles,
    // half the products of its columns one by one, with the same bits.
    arma::mat whole;
    if (given == nullptr && columns == nullptr &&
        static_cast<int>(candidates.size()) == d.p) {
        require_indexable(d.p, d.p);
        whole.set_size(d.p, d.p);
        compute_gram_tiles(*d.z, gram_kernel::native, b.threads, whole, progress);
        given = &whole;
    }
    if (given != nullptr) {
        read_given_columns(*given, g);
    } else if (columns != nullptr) {
        compute_source_columns(*columns, d.p, b.threads, g);
    } else {
        compute_columns(*d.z, b.first_node, b.last_node, b.threads, g, progress);
    }
    std::vector<std::unique_ptr<candidate_problem>> problems;
    for (int k = 0; k < b.threads; ++k) {
        problems.emplace_back(new candidate_problem(g));
    }
    block_outcome outcome;
    outcome.reports.resize(b.last_node - b.first_node);
    const std::size_t tasks =
        tasks_for(b.last_node - b.first_node, nodes_per_task);
    progress.start("kavri: selecting among the candidates",
                   static_cast<double>(tasks));
    run_tasks(
        tasks, b.threads,
        [&](int worker, std::size_t t, const std::atomic<bool>& stop) {
            const int first = b.first_node + static_cast<int>(t) * nodes_per_task;
            const int last = std::min(b.last_node, first + nodes_per_task);
            for (int i = first; i < last; ++i) {
                if (!problems[worker]->select(d, i, s, stop,
                                              outcome.reports[i - b.first_node])) {
                    return;
                }
            }
        },
        progress);
    progress.finish();
    return outcome;
}

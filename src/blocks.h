// Block mode (blocks.cpp): the node selections without a p x p matrix, the
// Gram columns held in a cache that grows with its working set up to a
// budget of columns.
#ifndef KAVRI_BLOCKS_H
#define KAVRI_BLOCKS_H

#include "column_store.h"
#include "gram.h"
#include "node_pipeline.h"
#include "tasks.h"

#include <vector>

// How block mode runs: the nodes first_node .. last_node - 1 (0-based) in
// blocks of block_nodes, with a cache of at most cache_columns Gram columns
// (at least min(n, p) of them), on `threads` threads. A column the cache
// lacks is read from the column store when one of its files holds it, and
// computed otherwise.
struct block_settings {
    int threads = 1;
    int cache_columns = 0;
    int block_nodes = 1;
    int first_node = 0;
    int last_node = 0;
    store_plan store;  // no files: every column is computed
};

// The node reports of a call and, in block mode, what its cache did: the
// Gram columns computed, those read from the column store, the columns the
// nodes read (each node's distinct columns, summed over the nodes), the
// rounds run and the most columns the cache held at once.
struct block_outcome {
    std::vector<node_report> reports;
    double columns_computed = 0;
    double columns_read = 0;
    double columns_needed = 0;
    double rounds = 0;
    double columns_held = 0;
};

// Where block mode's cache (and the candidates' stage) gets the Gram
// columns it computes: one algorithm, two sources of columns. The
// standardised data z by the native kernel (dense_gram_columns), or the
// stored values of sparse columns (sparse_columns.h). Called on the R
// thread; compute() spreads its work over worker threads itself.
class gram_column_source {
public:
    virtual ~gram_column_source() = default;
    // The rows of the data (a column store's files name them).
    virtual int rows() const = 0;
    // G(k, k) of every variable into out[k], with the bits of the entry
    // that the column k computed by compute() holds.
    virtual void diagonal(double* out) = 0;
    // The Gram columns cols[c] into out[c] (p doubles each), on `threads`
    // threads.
    virtual void compute(const std::vector<int>& cols,
                         const std::vector<double*>& out, int threads) = 0;
};

// The Gram columns of the standardised data z by the native kernel: the
// bits of the full matrix's columns (compute_gram_columns).
class dense_gram_columns : public gram_column_source {
public:
    explicit dense_gram_columns(const arma::mat& z) : z_(z) {}
    int rows() const override { return static_cast<int>(z_.n_rows); }
    void diagonal(double* out) override;
    void compute(const std::vector<int>& cols, const std::vector<double*>& out,
                 int threads) override;

private:
    const arma::mat& z_;
    std::vector<gram_scratch> scratch_;
};

// The selections of the nodes of `b` by the pipeline of node_pipeline.h, on
// the Gram columns of `columns` (d.z may be null: the nodes read nothing
// but their Gram entries then).
block_outcome block_selection_stage(const node_data& d,
                                    gram_column_source& columns,
                                    const criterion_settings& s,
                                    const block_settings& b,
                                    progress_bar& progress);

// The Gram columns cols[c] of the standardised data z into out[c] (p
// doubles each) by the native kernel, in tasks of rows on `threads`
// threads, each with its scratch[worker]: the bits of the full matrix's
// columns.
void compute_gram_columns(const arma::mat& z, const std::vector<int>& cols,
                          const std::vector<double*>& out, int threads,
                          std::vector<gram_scratch>& scratch);

#endif

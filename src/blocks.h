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

// The selections of the nodes of `b` by the pipeline of node_pipeline.h, on
// the standardised data d.z (which must be set: the cache computes its
// columns from them).
block_outcome block_selection_stage(const node_data& d,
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

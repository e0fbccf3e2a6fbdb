// Block mode: the node selections without a p x p matrix.
//
// Nodes are taken in blocks (see node_order). A node reads the Gram columns
// of itself and of the variables it keeps, so a block runs in rounds: every
// node still waiting is run from its start on the columns at hand, and
// stops either with its result or with the one column it lacks; the columns
// lacked are then computed together, in one batched product, into a cache
// (gram_cache) that grows with its working set up to the budget's number of
// columns, and the next round begins. A node's selection
// does not depend on where its Gram entries come from, and a round holds
// every column its node was found to lack before: each round adds a column
// to what a waiting node is known to need, so a node ends after at most as
// many rounds as the distinct columns it reads (at most min(n, p)).
//
// The cache computes the columns it lacks through a gram_column_source: on
// dense data with the native kernel, whose every entry is one running sum
// over the samples in order (gram_kernel.h), so that a column here has the
// bits of the full matrix's column, and the selections and traces are those
// of the full mode; on sparse data from the stored values
// (sparse_columns.h). On the workers of a future plan the cache
// first looks for a column it lacks in the column store (column_store.h),
// whose columns the same kernel computed, and reads it from there.
#include "blocks.h"

#include "gram.h"
#include "sizes.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// Rows of the Gram columns per task of a batched product.
const int rows_per_task = 128;

// Slots per chunk of the cache's storage: 64 columns, 51 MB at p = 100000.
const int chunk_slots = 64;

// A node of the current block that has not finished: the columns it has
// been found to need so far, its own first.
struct waiting_node {
    int node;
    std::vector<int> needs;
};

// The Gram columns at hand, in slots of p doubles. The cache holds at most
// `capacity` slots (the budget's), but takes memory for them only as its
// working set needs: slots come in chunks allocated when a round's columns
// find no slot to reuse. Before the cache grows it gives up a column that
// no node of the current or the previous block has read, unless its own
// node has yet to run (that node will read it; the node order takes such
// nodes first). The working set is thus what a block and the one before it
// read, and the columns owed to nodes still to come, not the whole budget:
// memory first touched is memory the machine gives up, and the kernel's
// time to provide it grew with the cache rather than with the work.
class gram_cache {
public:
    // owed(k): variable k's own node has yet to run. A column that `store`
    // holds is read from it rather than computed by `columns`.
    gram_cache(gram_column_source& columns, int p, int capacity, int threads,
               std::function<bool(int)> owed, column_store& store)
        : columns_(columns),
          p_(p),
          capacity_(capacity),
          threads_(threads),
          column_of_(p_, nullptr),
          slot_of_(p_, -1),
          owed_(std::move(owed)),
          store_(store) {}

    // The most slots the cache may hold, and those it has taken so far.
    int capacity() const { return capacity_; }
    int slots() const { return static_cast<int>(holder_.size()); }
    // The variable held in each slot taken (-1 for none) and the round it
    // was last used in.
    const std::vector<int>& holders() const { return holder_; }
    const std::vector<long>& last_uses() const { return last_use_; }
    const double* const* table() const { return column_of_.data(); }
    double columns_computed() const { return computed_; }
    double columns_read() const { return read_; }

    // A new block begins: the columns last used before the previous block
    // began leave the working set.
    void start_block() {
        stale_before_ = block_start_;
        block_start_ = round_ + 1;
    }

    // Makes every column of `wanted` (distinct, at most capacity() of them)
    // present, reading the absent ones the store holds and computing the
    // others in one product, into slots found by slots_to_use.
    void provide(const std::vector<int>& wanted) {
        ++round_;
        std::vector<int> absent;
        for (int k : wanted) {
            if (slot_of_[k] >= 0) {
                last_use_[slot_of_[k]] = round_;
            } else {
                absent.push_back(k);
            }
        }
        if (absent.empty()) return;
        const std::vector<int> free_slots = slots_to_use(absent.size());
        if (free_slots.size() < absent.size()) {
            throw std::length_error(
                "a round needs more Gram columns than the cache holds");
        }
        std::vector<double*> out(absent.size());
        for (std::size_t c = 0; c < absent.size(); ++c) {
            const int slot = free_slots[c];
            if (holder_[slot] >= 0) {
                slot_of_[holder_[slot]] = -1;
                column_of_[holder_[slot]] = nullptr;
            }
            holder_[slot] = absent[c];
            out[c] = slot_column(slot);
        }
        fetch_columns(absent, out);
        // Listed only once fetched, so that an interrupted product leaves
        // no column that looks present.
        for (std::size_t c = 0; c < absent.size(); ++c) {
            const int slot = free_slots[c];
            slot_of_[absent[c]] = slot;
            column_of_[absent[c]] = out[c];
            last_use_[slot] = round_;
        }
    }

private:
    double* slot_column(int slot) {
        return chunks_[slot / chunk_slots].get() +
               static_cast<std::size_t>(slot % chunk_slots) * p_;
    }

    // `count` slots for new columns, never one used in the current round:
    // empty ones and those outside the working set first (used longest ago
    // first); then new chunks, while the capacity allows; then, when the
    // working set fills the capacity, those used longest ago.
    bool in_working_set(int slot) const {
        return last_use_[slot] >= stale_before_ || owed_(holder_[slot]);
    }

    std::vector<int> slots_to_use(std::size_t count) {
        std::vector<int> order(holder_.size());
        for (std::size_t s = 0; s < order.size(); ++s) order[s] = static_cast<int>(s);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            const bool empty_a = holder_[a] < 0;
            const bool empty_b = holder_[b] < 0;
            if (empty_a != empty_b) return empty_a;
            return last_use_[a] < last_use_[b];
        });
        std::vector<int> chosen;
        std::vector<unsigned char> taken(order.size(), 0);
        for (std::size_t k = 0; k < order.size() && chosen.size() < count; ++k) {
            const int s = order[k];
            if (holder_[s] >= 0 && last_use_[s] >= stale_before_) break;
            if (holder_[s] >= 0 && in_working_set(s)) continue;
            chosen.push_back(s);
            taken[s] = 1;
        }
        while (chosen.size() < count && slots() < capacity_) {
            const int first = grow();
            for (int s = first; s < slots() && chosen.size() < count; ++s) {
                chosen.push_back(s);
            }
        }
        for (std::size_t k = 0; k < order.size() && chosen.size() < count; ++k) {
            if (!taken[order[k]]) chosen.push_back(order[k]);
        }
        return chosen;
    }

    // The columns cols[c] into out[c]: those the store holds read from it,
    // a column to a task, the rest (and any whose read failed) computed.
    void fetch_columns(const std::vector<int>& cols,
                       const std::vector<double*>& out) {
        std::vector<std::size_t> held;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (store_.holds(cols[c])) held.push_back(c);
        }
        std::vector<unsigned char> fetched(cols.size(), 0);
        if (!held.empty()) {
            progress_bar quiet(false);
            run_tasks(
                held.size(), threads_,
                [&](int worker, std::size_t t, const std::atomic<bool>&) {
                    const std::size_t c = held[t];
                    fetched[c] = store_.read(cols[c], out[c], worker);
                },
                quiet);
        }
        std::vector<int> missing;
        std::vector<double*> targets;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (fetched[c]) continue;
            missing.push_back(cols[c]);
            targets.push_back(out[c]);
        }
        if (!missing.empty()) {
            columns_.compute(missing, targets, threads_);
        }
        computed_ += static_cast<double>(missing.size());
        read_ += static_cast<double>(cols.size() - missing.size());
    }

    // One more chunk of slots, at most up to the capacity; the first new
    // slot. Not zeroed: a slot's pages are first touched when a column is
    // computed into it.
    int grow() {
        const int first = slots();
        const int added = std::min(chunk_slots, capacity_ - first);
        require_indexable(p_, added);
        chunks_.emplace_back(new double[static_cast<std::size_t>(p_) * added]);
        holder_.resize(first + added, -1);
        last_use_.resize(first + added, 0);
        return first;
    }

    gram_column_source& columns_;
    const int p_;
    const int capacity_;
    const int threads_;
    std::vector<std::unique_ptr<double[]>> chunks_;  // chunk_slots x p each
    std::vector<const double*> column_of_;
    std::vector<int> slot_of_;
    std::vector<int> holder_;  // the variable each slot holds, or -1
    std::vector<long> last_use_;
    long round_ = 0;
    long block_start_ = 1;   // the first round of the current block
    long stale_before_ = 1;  // the first round of the previous block
    double computed_ = 0;
    double read_ = 0;
    std::function<bool(int)> owed_;
    column_store& store_;
};

// The order in which the nodes first .. last - 1 are taken, a block at a
// time. A node's selection reads its own column and those of the variables
// it selects, which are mostly its strongest correlates; those in turn read
// the node's column. So the next block takes first the nodes not yet run
// whose own columns the cache holds, those used most recently first (they
// were just read as some node's selections, and their own selections are
// likely to be columns the cache holds too), then the lowest nodes not yet
// run. The order changes which columns are computed, never a node's result.
class node_order {
public:
    node_order(int first, int last) : first_(first), last_(last), run_(last - first, 0) {}

    int done() const { return done_; }

    // Variable k is a node of this call not yet taken into a block.
    bool waiting(int variable) const {
        return variable >= first_ && variable < last_ && !run_[variable - first_];
    }

    std::vector<int> next_block(const gram_cache& cache, int size) {
        std::vector<int> block;
        std::vector<int> slots;
        const std::vector<int>& holders = cache.holders();
        for (std::size_t slot = 0; slot < holders.size(); ++slot) {
            if (waiting(holders[slot])) slots.push_back(static_cast<int>(slot));
        }
        const std::vector<long>& last_use = cache.last_uses();
        std::stable_sort(slots.begin(), slots.end(), [&](int a, int b) {
            return last_use[a] > last_use[b];
        });
        for (int slot : slots) {
            if (static_cast<int>(block.size()) == size) break;
            take(holders[slot], block);
        }
        while (static_cast<int>(block.size()) < size && lowest_ < last_) {
            if (!run_[lowest_ - first_]) take(lowest_, block);
            ++lowest_;
        }
        return block;
    }

private:

    void take(int node, std::vector<int>& block) {
        run_[node - first_] = 1;
        ++done_;
        block.push_back(node);
    }

    const int first_;
    const int last_;
    std::vector<unsigned char> run_;  // taken into a block already
    int lowest_ = first_;             // no node below it is left
    int done_ = 0;
};

// The sorted union of the needs of the waiting nodes taken, in order, while
// it fits the cache; the nodes taken are moved to the front of `waiting`
// and counted in *taken. A node that needs no more columns than the cache
// holds is always taken when it comes first. `in_union` (one flag per
// variable, all clear) marks the union while it grows and is left clear.
std::vector<int> columns_of_round(std::vector<waiting_node>& waiting,
                                  int slots, std::vector<unsigned char>& in_union,
                                  std::size_t* taken) {
    std::vector<int> wanted;
    *taken = 0;
    for (std::size_t m = 0; m < waiting.size(); ++m) {
        // A node's needs are distinct: count those the union lacks.
        std::size_t added = 0;
        for (int k : waiting[m].needs) added += !in_union[k];
        if (wanted.size() + added > static_cast<std::size_t>(slots)) continue;
        for (int k : waiting[m].needs) {
            if (!in_union[k]) {
                in_union[k] = 1;
                wanted.push_back(k);
            }
        }
        std::swap(waiting[*taken], waiting[m]);
        ++*taken;
    }
    for (int k : wanted) in_union[k] = 0;
    std::sort(wanted.begin(), wanted.end());
    return wanted;
}

}  // namespace

block_outcome block_selection_stage(const node_data& d,
                                    gram_column_source& columns,
                                    const criterion_settings& s,
                                    const block_settings& b,
                                    progress_bar& progress) {
    const int p = d.p;
    block_outcome outcome;
    outcome.reports.resize(b.last_node - b.first_node);
    node_order order(b.first_node, b.last_node);
    column_store store(b.store, columns.rows(), p, b.threads);
    gram_cache cache(columns, p, b.cache_columns, b.threads,
                     [&order](int k) { return order.waiting(k); }, store);
    std::vector<double> diagonal(p);
    columns.diagonal(diagonal.data());
    const auto workspaces = thread_workspaces(b.threads, p);
    std::vector<std::unique_ptr<column_log>> logs;
    for (int k = 0; k < b.threads; ++k) {
        logs.emplace_back(new column_log(p));
    }

    const int nodes = b.last_node - b.first_node;
    progress_bar quiet(false);  // rounds are short; the bar counts nodes
    progress.start("kavri: selecting in blocks", nodes);
    std::vector<unsigned char> in_union(p, 0);
    while (order.done() < nodes) {
        std::vector<waiting_node> waiting;
        cache.start_block();
        for (int i : order.next_block(cache, b.block_nodes)) {
            waiting.push_back({i, {i}});
        }

        while (!waiting.empty()) {
            std::size_t taken = 0;
            const std::vector<int> wanted =
                columns_of_round(waiting, cache.capacity(), in_union, &taken);
            if (taken == 0) {
                throw std::length_error(
                    "a node needs more Gram columns than the cache holds");
            }
            cache.provide(wanted);
            ++outcome.rounds;
            // finished[m]: node waiting[m] of this round has its result.
            std::vector<unsigned char> finished(taken, 0);
            run_tasks(
                tasks_for(static_cast<int>(taken), nodes_per_task), b.threads,
                [&](int worker, std::size_t t, const std::atomic<bool>& stop) {
                    node_workspace& w = *workspaces[worker];
                    w.stop_requested = &stop;
                    column_log& log = *logs[worker];
                    const gram_source G(cache.table(), diagonal.data(), p,
                                        &log);
                    const std::size_t end =
                        std::min(taken, (t + 1) * nodes_per_task);
                    for (std::size_t m = t * nodes_per_task; m < end; ++m) {
                        waiting_node& node = waiting[m];
                        node_report& report =
                            outcome.reports[node.node - b.first_node];
                        try {
                            if (!process_node(d, G, node.node, s, w, report)) {
                                return;
                            }
                            report.columns_read = log.clear();
                            finished[m] = 1;
                        } catch (const missing_gram_column& missing) {
                            node.needs.push_back(missing.column);
                            log.clear();
                        }
                    }
                },
                quiet);
            std::vector<waiting_node> still;
            for (std::size_t m = 0; m < waiting.size(); ++m) {
                if (m >= taken || !finished[m]) {
                    still.push_back(std::move(waiting[m]));
                }
            }
            waiting.swap(still);
        }
        progress.set(order.done());
    }
    progress.finish();
    outcome.columns_computed = cache.columns_computed();
    outcome.columns_read = cache.columns_read();
    outcome.columns_held = cache.slots();
    for (const node_report& report : outcome.reports) {
        outcome.columns_needed += report.columns_read;
    }
    return outcome;
}

void compute_gram_columns(const arma::mat& z, const std::vector<int>& cols,
                          const std::vector<double*>& out, int threads,
                          std::vector<gram_scratch>& scratch) {
    const int n = static_cast<int>(z.n_rows);
    const int p = static_cast<int>(z.n_cols);
    progress_bar quiet(false);
    run_tasks(
        tasks_for(p, rows_per_task), threads,
        [&](int worker, std::size_t t, const std::atomic<bool>&) {
            const int row0 = static_cast<int>(t) * rows_per_task;
            const int rows = std::min(rows_per_task, p - row0);
            gram_scratch& own = scratch[worker];
            own.out.resize(out.size());
            for (std::size_t c = 0; c < out.size(); ++c) {
                own.out[c] = out[c] + row0;
            }
            compute_gram_rows(z.memptr(), n, row0, rows, cols.data(),
                              static_cast<int>(cols.size()), own.out.data(),
                              own);
        },
        quiet);
}

void dense_gram_columns::diagonal(double* out) {
    gram_scratch scratch;
    compute_gram_diagonal(z_.memptr(), rows(), static_cast<int>(z_.n_cols), out,
                          scratch);
}

void dense_gram_columns::compute(const std::vector<int>& cols,
                                 const std::vector<double*>& out, int threads) {
    scratch_.resize(std::max(threads, 1));
    compute_gram_columns(z_, cols, out, threads, scratch_);
}

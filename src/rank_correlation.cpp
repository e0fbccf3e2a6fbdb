// Kendall's rank correlation (tau-b) of every pair of columns of the caller's
// data, over the rows where both columns are observed, by Knight's idea: the
// rows taken in the order of the first column, the discordant pairs counted
// as the earlier rows whose second value is greater, in O(m log m) per pair.
//
// What can be known of a column alone is worked out once per column, not per
// pair: its order, where its runs of tied values begin and end, and the pairs
// tied in it. A pair then costs one pass over the first column's order, with
// a count of the second column's values seen so far (a bit per value and a
// Fenwick tree over 64-value words) that answers "how many are greater" in a
// few steps and needs no sorting.
//
// For m complete rows, n0 = m (m - 1) / 2 pairs, n1 and n2 pairs tied in the
// first and in the second column, n3 tied in both and d discordant:
//   tau_b = (n0 - n1 - n2 + n3 - 2 d) / sqrt((n0 - n1) (n0 - n2)),
// NaN when either column is constant on those rows or m < 2.
#include "rank_correlation.h"
#include "sizes.h"
#include "standardise.h"
#include "tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Where a row's value stands in its column: `place` is its position in the
// column's order of observed values (ties by row; -1 for a missing value),
// `last_tied` the position of the last value equal to it. Values greater
// than it are those placed after last_tied.
struct ranked_value {
    int place;
    int last_tied;
};

// A column's observed rows in order of value, where each row stands, and
// the pairs of observed rows tied in it.
struct ranked_column {
    std::vector<int> order;
    std::vector<ranked_value> rank;
    bool has_ties = false;
    bool has_missing = false;
    double tied_pairs = 0.0;
};

double pairs(double m) { return m * (m - 1.0) / 2.0; }

double value_at(const column_sources& x, int j, int t) {
    if (x.type[j] == REALSXP) {
        return static_cast<const double*>(x.data[j])[t];
    }
    const int v = static_cast<const int*>(x.data[j])[t];
    return v == NA_INTEGER ? NA_REAL : v;
}

ranked_column rank_column(const column_sources& x, int j) {
    ranked_column c;
    c.rank.assign(x.n, ranked_value{-1, -1});
    std::vector<double> values(x.n);
    for (int t = 0; t < x.n; ++t) {
        values[t] = value_at(x, j, t);
        if (!std::isnan(values[t])) c.order.push_back(t);
    }
    c.has_missing = c.order.size() < static_cast<std::size_t>(x.n);
    std::stable_sort(c.order.begin(), c.order.end(),
                     [&](int a, int b) { return values[a] < values[b]; });
    const int observed = static_cast<int>(c.order.size());
    int start = 0;
    while (start < observed) {
        int end = start + 1;
        while (end < observed &&
               values[c.order[end]] == values[c.order[start]]) {
            ++end;
        }
        for (int u = start; u < end; ++u) {
            c.rank[c.order[u]] = ranked_value{u, end - 1};
        }
        c.tied_pairs += pairs(end - start);
        start = end;
    }
    c.has_ties = c.tied_pairs > 0.0;
    return c;
}

// The number of bits set in x, by arithmetic on the word: the instruction
// for it is not part of the baseline x86-64 set that R's flags build for.
int bits_set(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The places seen so far of one pass: a bit per place, 64 places to a word
// and 16 words to a block, with per word the count of places seen in the
// earlier words of its block and per block the count in earlier blocks.
// How many lie after a place is then three reads, and adding one updates a
// block's 16 counts and the blocks' counts in loops of fixed length, which
// the compiler turns into a few vector operations and the processor runs
// without a branch that depends on the data.
class seen_places {
public:
    void clear(int places) {
        const int words = (places + 63) / 64;
        blocks_ = (words + block_words - 1) / block_words;
        bits_.assign(static_cast<std::size_t>(blocks_) * block_words, 0);
        in_earlier_words_.assign(bits_.size(), 0);
        in_earlier_blocks_.assign(blocks_, 0);
        seen_ = 0;
    }

    void add(int place) {
        const int word = place >> 6;
        const int block = word / block_words;
        const int in_block = word % block_words;
        bits_[word] |= std::uint64_t{1} << (place & 63);
        std::uint16_t* counts =
            in_earlier_words_.data() + static_cast<std::size_t>(block) * block_words;
        for (int w = 0; w < block_words; ++w) counts[w] += w > in_block;
        for (int b = 0; b < blocks_; ++b) in_earlier_blocks_[b] += b > block;
        ++seen_;
    }

    // Places seen that lie after `place`.
    int after(int place) const {
        const int word = place >> 6;
        // Bits 0 .. place & 63 of the word (all 64 when it is 63: the shift
        // wraps to 0 and the subtraction to every bit).
        const std::uint64_t up_to = (std::uint64_t{2} << (place & 63)) - 1;
        const int not_after = in_earlier_blocks_[word / block_words] +
                              in_earlier_words_[word] +
                              bits_set(bits_[word] & up_to);
        return seen_ - not_after;
    }

private:
    // 16 words of 64 places: a block's counts fit in 16 bits.
    enum : int { block_words = 16 };
    int blocks_ = 0;
    int seen_ = 0;
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint16_t> in_earlier_words_;
    std::vector<int> in_earlier_blocks_;
};

// Counts, within each round, how many keys equal to a given one came before
// it in that round: the pairs tied in a key. Starting a round forgets the
// earlier rounds without touching their counts.
class tie_tally {
public:
    void size_for(int keys) {
        round_of_.assign(keys, 0);
        count_.assign(keys, 0);
        round_ = 0;
    }
    void next_round() { ++round_; }
    int earlier_equal(int key) {
        if (round_of_[key] != round_) {
            round_of_[key] = round_;
            count_[key] = 0;
        }
        return count_[key]++;
    }

private:
    std::vector<std::uint64_t> round_of_;
    std::vector<int> count_;
    std::uint64_t round_ = 0;
};

// Working storage of one thread.
struct kendall_scratch {
    explicit kendall_scratch(int n) {
        tied_second.size_for(n);
        tied_both.size_for(n);
    }
    seen_places seen;
    tie_tally tied_second;  // per pair: pairs tied in the second column
    tie_tally tied_both;    // per run tied in the first: tied in both
    std::vector<ranked_value> second;  // k's, row by row in j's order
    std::vector<int> run;   // a run's places of the second column
};

// Pairs (j, k) go row by row in the order of column j; a run of rows tied in
// j is counted against the rows before it and only then added to them, so
// that pairs tied in j are never counted as discordant. Column k's values
// greater than a row's are those placed after its last tie.
class kendall_pass {
public:
    kendall_pass(const ranked_column& cj, const ranked_column& ck,
                 kendall_scratch& w)
        : cj_(cj), ck_(ck), w_(w),
          // The pairs tied in k are the column's own unless j's missing
          // values leave out some of k's rows.
          count_tied_second_(ck.has_ties && cj.has_missing) {
        w.seen.clear(static_cast<int>(ck.order.size()));
        if (count_tied_second_) w.tied_second.next_round();
        // Gathered in a loop of its own, whose independent reads of k's
        // ranks (new to the caches at every pair) overlap one another.
        w.second.resize(cj.order.size());
        for (std::size_t u = 0; u < cj.order.size(); ++u) {
            w.second[u] = ck.rank[cj.order[u]];
        }
    }

    double tau_b() {
        const int observed = static_cast<int>(cj_.order.size());
        for (int start = 0; start < observed;) {
            const int end = cj_.rank[cj_.order[start]].last_tied + 1;
            if (end == start + 1) {
                add_single(w_.second[start]);
            } else {
                add_run(start, end);
            }
            start = end;
        }
        if (!count_tied_second_) n2_ = ck_.tied_pairs;
        if (m_ < 2.0) return NA_REAL;
        const double n0 = pairs(m_);
        const double denominator = (n0 - n1_) * (n0 - n2_);
        if (!(denominator > 0.0)) return NA_REAL;
        return (n0 - n1_ - n2_ + n3_ - 2.0 * static_cast<double>(discordant_)) /
               std::sqrt(denominator);
    }

private:
    // Counts the pairs of a row with the rows before it in j's order.
    void count_against_earlier(const ranked_value& second) {
        discordant_ += w_.seen.after(second.last_tied);
        if (count_tied_second_) {
            n2_ += w_.tied_second.earlier_equal(second.last_tied);
        }
    }

    void add_single(const ranked_value& second) {
        if (second.place < 0) return;
        count_against_earlier(second);
        w_.seen.add(second.place);
        m_ += 1.0;
    }

    // Rows start .. end - 1 of j's order, tied in j.
    void add_run(int start, int end) {
        w_.run.clear();
        const bool count_tied_both = ck_.has_ties;
        if (count_tied_both) w_.tied_both.next_round();
        for (int u = start; u < end; ++u) {
            const ranked_value& second = w_.second[u];
            if (second.place < 0) continue;
            count_against_earlier(second);
            if (count_tied_both) {
                n3_ += w_.tied_both.earlier_equal(second.last_tied);
            }
            w_.run.push_back(second.place);
        }
        for (int place : w_.run) w_.seen.add(place);
        const double tied = static_cast<double>(w_.run.size());
        n1_ += pairs(tied);
        m_ += tied;
    }

    const ranked_column& cj_;
    const ranked_column& ck_;
    kendall_scratch& w_;
    const bool count_tied_second_;
    std::int64_t discordant_ = 0;
    double m_ = 0.0, n1_ = 0.0, n2_ = 0.0, n3_ = 0.0;
};

}  // namespace

// kendall_cpp(x, threads, progress): the p x p matrix of Kendall's tau-b of
// the columns of x (a double, integer or logical matrix, or a data frame of
// such columns) over pairwise complete rows (NA and NaN are missing), with
// 1 on the diagonal and NA where a pair has fewer than two complete rows or
// no spread on them.
RcppExport SEXP _kavri_kendall_cpp(SEXP x, SEXP threadsSEXP,
                                   SEXP progressSEXP) {
    BEGIN_RCPP
    const column_sources columns = locate_columns(x);
    const int p = columns.p;
    // The engine reads the Gram matrix made of tau in place.
    require_indexable(p, p);
    const int threads = bounded_threads(Rcpp::as<int>(threadsSEXP));
    progress_bar progress(Rcpp::as<bool>(progressSEXP));
    std::vector<ranked_column> ranked(p);
    progress.start("kavri: ranking", static_cast<double>(p));
    run_tasks(
        static_cast<std::size_t>(p), threads,
        [&](int, std::size_t j, const std::atomic<bool>&) {
            ranked[j] = rank_column(columns, static_cast<int>(j));
        },
        progress);
    progress.finish();

    Rcpp::NumericMatrix tau(Rcpp::no_init(p, p));
    double* out = tau.begin();
    const std::size_t stride = static_cast<std::size_t>(p);
    std::vector<kendall_scratch> scratch(threads, kendall_scratch(columns.n));
    progress.start("kavri: Kendall's tau", static_cast<double>(p));
    // Task j: the pairs (j, k) for k > j, the longest rows handed out first.
    run_tasks(
        static_cast<std::size_t>(p), threads,
        [&](int worker, std::size_t j, const std::atomic<bool>& stop) {
            out[j * stride + j] = 1.0;
            for (std::size_t k = j + 1; k < stride; ++k) {
                if (stop.load(std::memory_order_relaxed)) return;
                const double value =
                    kendall_pass(ranked[j], ranked[k], scratch[worker]).tau_b();
                out[k * stride + j] = value;
                out[j * stride + k] = value;
            }
        },
        progress);
    progress.finish();
    return tau;
    END_RCPP
}

// Kendall's rank correlation (tau-b) of every pair of columns of the caller's
// data, over the rows where both columns are observed, by Knight's
// O(m log m) algorithm per pair: the rows sorted by the first column (ties
// by the second), the discordant pairs counted as the inversions of the
// second column's ranks by a merge sort.
//
// For m complete rows, n0 = m (m - 1) / 2 pairs, n1 and n2 pairs tied in the
// first and in the second column, n3 tied in both and d discordant:
//   tau_b = (n0 - n1 - n2 + n3 - 2 d) / sqrt((n0 - n1) (n0 - n2)),
// NaN when either column is constant on those rows or m < 2.
#include "rank_correlation.h"
#include "standardise.h"
#include "tasks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace {

// A column's order and ranks: the rows of its observed values sorted by
// value (ties by row), and per row the dense rank of its value (0-based;
// -1 for a missing value).
struct ranked_column {
    std::vector<int> order;
    std::vector<int> rank;
    bool has_ties = false;
};

double value_at(const column_sources& x, int j, int t) {
    if (x.type[j] == REALSXP) {
        return static_cast<const double*>(x.data[j])[t];
    }
    const int v = static_cast<const int*>(x.data[j])[t];
    return v == NA_INTEGER ? NA_REAL : v;
}

ranked_column rank_column(const column_sources& x, int j) {
    ranked_column c;
    c.rank.assign(x.n, -1);
    std::vector<double> values(x.n);
    for (int t = 0; t < x.n; ++t) {
        values[t] = value_at(x, j, t);
        if (!std::isnan(values[t])) c.order.push_back(t);
    }
    std::stable_sort(c.order.begin(), c.order.end(),
                     [&](int a, int b) { return values[a] < values[b]; });
    int rank = -1;
    for (std::size_t u = 0; u < c.order.size(); ++u) {
        if (u == 0 || values[c.order[u]] != values[c.order[u - 1]]) {
            ++rank;
        } else {
            c.has_ties = true;
        }
        c.rank[c.order[u]] = rank;
    }
    return c;
}

// Working storage of one thread.
struct kendall_scratch {
    std::vector<int> first;   // first column's rank per complete row, in order
    std::vector<int> second;  // second column's rank per complete row
    std::vector<int> buffer;  // merge sort's
    std::vector<double> tied;  // per rank of the second column, its count
};

double pairs(double m) { return m * (m - 1.0) / 2.0; }

// Sorts y[lo, hi) ascending and returns the number of its inversions (pairs
// a < b with y[a] > y[b]).
double count_inversions(std::vector<int>& y, std::vector<int>& buffer,
                        std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return 0.0;
    if (hi - lo <= 16) {
        // Insertion sort; each shift removes one inversion.
        double inversions = 0.0;
        for (std::size_t a = lo + 1; a < hi; ++a) {
            const int v = y[a];
            std::size_t b = a;
            while (b > lo && y[b - 1] > v) {
                y[b] = y[b - 1];
                --b;
            }
            inversions += static_cast<double>(a - b);
            y[b] = v;
        }
        return inversions;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    double inversions = count_inversions(y, buffer, lo, mid) +
                        count_inversions(y, buffer, mid, hi);
    std::size_t a = lo, b = mid, out = lo;
    while (a < mid && b < hi) {
        if (y[b] < y[a]) {
            inversions += static_cast<double>(mid - a);
            buffer[out++] = y[b++];
        } else {
            buffer[out++] = y[a++];
        }
    }
    while (a < mid) buffer[out++] = y[a++];
    while (b < hi) buffer[out++] = y[b++];
    std::copy(buffer.begin() + lo, buffer.begin() + hi, y.begin() + lo);
    return inversions;
}

double kendall_pair(const ranked_column& cj, const ranked_column& ck,
                    kendall_scratch& w) {
    w.first.clear();
    w.second.clear();
    for (int t : cj.order) {
        const int rk = ck.rank[t];
        if (rk >= 0) {
            w.first.push_back(cj.rank[t]);
            w.second.push_back(rk);
        }
    }
    const std::size_t m = w.first.size();
    if (m < 2) return NA_REAL;
    const double n0 = pairs(static_cast<double>(m));
    double n1 = 0.0, n3 = 0.0;
    if (cj.has_ties) {
        // Within each run of equal first ranks, order by the second rank;
        // count the pairs tied in the first and in both.
        std::size_t start = 0;
        while (start < m) {
            std::size_t end = start + 1;
            while (end < m && w.first[end] == w.first[start]) ++end;
            if (end - start > 1) {
                n1 += pairs(static_cast<double>(end - start));
                std::sort(w.second.begin() + start, w.second.begin() + end);
                std::size_t run = start;
                for (std::size_t u = start + 1; u <= end; ++u) {
                    if (u == end || w.second[u] != w.second[run]) {
                        n3 += pairs(static_cast<double>(u - run));
                        run = u;
                    }
                }
            }
            start = end;
        }
    }
    double n2 = 0.0;
    if (ck.has_ties) {
        w.tied.assign(ck.order.size(), 0.0);
        for (int rk : w.second) w.tied[rk] += 1.0;
        for (double count : w.tied) n2 += pairs(count);
    }
    w.buffer.resize(m);
    const double discordant = count_inversions(w.second, w.buffer, 0, m);
    const double denominator = (n0 - n1) * (n0 - n2);
    if (!(denominator > 0.0)) return NA_REAL;
    return (n0 - n1 - n2 + n3 - 2.0 * discordant) / std::sqrt(denominator);
}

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
    const int threads = std::max(1, Rcpp::as<int>(threadsSEXP));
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
    std::vector<kendall_scratch> scratch(threads);
    progress.start("kavri: Kendall's tau", static_cast<double>(p));
    // Task j: the pairs (j, k) for k > j, the longest rows handed out first.
    run_tasks(
        static_cast<std::size_t>(p), threads,
        [&](int worker, std::size_t j, const std::atomic<bool>& stop) {
            out[j * stride + j] = 1.0;
            for (std::size_t k = j + 1; k < stride; ++k) {
                if (stop.load(std::memory_order_relaxed)) return;
                const double value =
                    kendall_pair(ranked[j], ranked[k], scratch[worker]);
                out[k * stride + j] = value;
                out[j * stride + k] = value;
            }
        },
        progress);
    progress.finish();
    return tau;
    END_RCPP
}

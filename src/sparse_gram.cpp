// The centred cross-products X'X - n m m' of sparse columns as a dense
// p x p matrix, on worker threads, from the slots of a dgCMatrix read in
// place.
//
// Below density 0.2 the product forms only the products of two stored
// values (Gustavson's order of a sparse product). The columns are taken in
// blocks of 128, one block a task; a task walks the rows in ranges, turns
// the block's stored values in a range into compressed rows (for every row,
// the block's values in it), and lets every column k from the block's first
// on meet them: each stored x_tk of the range is multiplied with the
// block's values in row t, and the products are added to the running sums
// of (k, block column).
// For density d that is about n (p d)^2 / 2 multiply-adds, against
// n p^2 / 2 for the dense product, with a pass over the stored values of
// the columns per block, nnz p / 256 reads in all. A range holds few
// enough of the block's values to stay in a core's cache while the columns
// meet them, and the running sums of column k are read in order.
//
// From density 0.2 on, tiles of 64 columns are made dense in turn and
// multiplied by the native Gram kernel (gram.h), a block of the first
// columns with every tile from the block on: n p^2 / 2 multiply-adds at the
// kernel's rate, with n x 128 doubles per thread.
//
// Each sum runs over the rows in increasing order, whatever the block, the
// ranges and the thread, so that (k, j) and (j, k) hold the same bits and
// the result does not depend on the number of threads. The centring is
// algebraic, x_j'x_k - s_j s_k / n with the column sums s: it loses the
// digits of the means beyond the spread (see R/sparse.R).
#include "sparse_gram.h"
#include "gram.h"
#include "sizes.h"
#include "tasks.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

// One thread's working storage: for sparse products, the stored values of
// a block of columns in a range of rows, by rows, and the running sums of
// the block's products; for dense tiles, the block and another tile of
// columns made dense, and their products.
struct block_scratch {
    std::vector<int> first;      // offsets: row r0 + t's entries are
                                 // first[t] .. first[t + 1] - 1
    std::vector<int> column;     // the column in the block of each entry
    std::vector<double> value;
    std::vector<int> next;       // per column k >= a, its first stored
                                 // value not yet summed
    std::vector<double> sums;    // (k - a) * width + c: the running sum of
                                 // x_k'x_(a + c) for k >= a

    std::vector<double> dense;   // n x 2 dense_tile_width: the block, then
                                 // the other tile
    std::vector<int> tile_columns;
    std::vector<double> tile;    // the block's products with a tile
    std::vector<double*> tile_out;
    gram_scratch gram;
};

// Columns per block of the sparse products. Wider blocks pass over the
// stored values fewer times and make longer runs of a row's products; the
// running sums of a block take p x width doubles per thread.
const int block_width = 128;

// The share of the cells that are stored values.
double density(const sparse_columns& x) {
    return static_cast<double>(x.start[x.p]) /
           std::max(1.0, static_cast<double>(x.n) * x.p);
}

// Rows per range of a block's compressed rows: about 16384 stored values of
// the block on average (200 kB with their offsets), so that they stay in a
// core's second-level cache while every column's values in the range meet
// them.
int chunk_rows(const sparse_columns& x) {
    const double rows = 16384.0 / (block_width * std::max(density(x), 1e-9));
    return static_cast<int>(std::min<double>(std::max(x.n, 1),
                                             std::max(64.0, rows)));
}

// From this density on, the products go through dense tiles of columns and
// the native Gram kernel (gram.h): the sparse products read scattered
// memory and cost many times the kernel's, so that the two took the same
// time near density 0.2 (n = 20,000, p = 1,000, one thread).
const double dense_tiles_from = 0.2;

// Columns per dense tile; a thread holds two tiles of n rows.
const int dense_tile_width = 64;

// Checks what every read trusts: the offsets run from 0 up to the number of
// stored values, and every column's rows increase within 0 .. n - 1.
void check_columns(const sparse_columns& x, R_xlen_t stored) {
    if (x.start[0] != 0 || x.start[x.p] != stored) {
        throw std::invalid_argument(
            "the column offsets do not cover the stored values");
    }
    for (int j = 0; j < x.p; ++j) {
        if (x.start[j + 1] < x.start[j]) {
            throw std::invalid_argument("the column offsets decrease");
        }
    }
    for (int j = 0; j < x.p; ++j) {
        int previous = -1;
        for (int e = x.start[j]; e < x.start[j + 1]; ++e) {
            if (x.row[e] <= previous || x.row[e] >= x.n) {
                throw std::invalid_argument(
                    "the row indices of a column must increase within the "
                    "rows");
            }
            previous = x.row[e];
        }
    }
}

// The stored values of columns a .. b - 1 in rows r0 .. r1 - 1 by rows,
// each row's in the order of their columns; a column's values in the range
// start at rows.next.
void compress_block(const sparse_columns& x, int a, int b, int r0, int r1,
                    block_scratch& rows) {
    const int* next = rows.next.data();
    rows.first.assign(static_cast<std::size_t>(r1 - r0) + 1, 0);
    std::size_t count = 0;
    for (int j = a; j < b; ++j) {
        for (int e = next[j - a]; e < x.start[j + 1] && x.row[e] < r1; ++e) {
            ++rows.first[x.row[e] - r0 + 1];
            ++count;
        }
    }
    for (int t = 0; t < r1 - r0; ++t) rows.first[t + 1] += rows.first[t];
    rows.column.resize(count);
    rows.value.resize(count);
    // first[t] serves as row r0 + t's cursor and ends at the start of the
    // next row.
    for (int j = a; j < b; ++j) {
        for (int e = next[j - a]; e < x.start[j + 1] && x.row[e] < r1; ++e) {
            const int slot = rows.first[x.row[e] - r0]++;
            rows.column[slot] = j - a;
            rows.value[slot] = x.value[e];
        }
    }
    for (int t = r1 - r0; t > 0; --t) rows.first[t] = rows.first[t - 1];
    rows.first[0] = 0;
}

// The running sums of the block's products with column a + offset.
double* running_sums(block_scratch& rows, int offset, int width) {
    return rows.sums.data() + static_cast<std::size_t>(offset) * width;
}

// Adds the products of rows r0 .. r1 - 1 to the running sums of every
// column k >= a with the block's columns.
void add_block_products(const sparse_columns& x, int a, int width, int r0,
                        int r1, block_scratch& rows) {
    const int* first = rows.first.data();
    const int* column = rows.column.data();
    const double* value = rows.value.data();
    for (int k = a; k < x.p; ++k) {
        double* sum = running_sums(rows, k - a, width);
        int e = rows.next[k - a];
        for (; e < x.start[k + 1] && x.row[e] < r1; ++e) {
            const int t = x.row[e] - r0;
            const double v = x.value[e];
            for (int f = first[t]; f < first[t + 1]; ++f) {
                sum[column[f]] += v * value[f];
            }
        }
        rows.next[k - a] = e;
    }
}

// The raw product x_k'x_j, centred, into entries (k, j) and (j, k).
void store_centred(const sparse_columns& x, const std::vector<double>& sums,
                   int k, int j, double raw, double* products) {
    const std::size_t p = static_cast<std::size_t>(x.p);
    const double centred = raw - sums[k] * sums[j] / x.n;
    products[static_cast<std::size_t>(j) * p + k] = centred;
    products[static_cast<std::size_t>(k) * p + j] = centred;
}

// Entries (k, j) and (j, k) of the centred products for the columns j of
// the block a .. b - 1 and every k >= a, and the raw squares of the block.
void block_products(const sparse_columns& x, int a, int b,
                    const std::vector<double>& sums, double* products,
                    double* squares, block_scratch& rows,
                    const std::atomic<bool>& stop) {
    const int width = b - a;
    rows.next.assign(x.start + a, x.start + x.p);
    rows.sums.assign(static_cast<std::size_t>(x.p - a) * width, 0.0);
    const int chunk = chunk_rows(x);
    for (int r0 = 0; r0 < x.n; r0 += chunk) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int r1 = std::min(x.n, r0 + chunk);
        compress_block(x, a, b, r0, r1, rows);
        add_block_products(x, a, width, r0, r1, rows);
    }
    for (int k = a; k < x.p; ++k) {
        const double* sum = running_sums(rows, k - a, width);
        if (k < b) squares[k] = sum[k - a];
        for (int c = 0; c < width; ++c) {
            store_centred(x, sums, k, a + c, sum[c], products);
        }
    }
}

// Columns a .. b - 1 of x as dense columns of n rows at `to`.
void densify(const sparse_columns& x, int a, int b, double* to) {
    const std::size_t n = static_cast<std::size_t>(x.n);
    std::fill(to, to + n * (b - a), 0.0);
    for (int j = a; j < b; ++j) {
        double* column = to + n * (j - a);
        for (int e = x.start[j]; e < x.start[j + 1]; ++e) {
            column[x.row[e]] = x.value[e];
        }
    }
}

// What block_products computes, by dense tiles: the block a .. b - 1 made
// dense once, and its products with every tile of columns from a on, each
// made dense in turn, by the Gram kernel.
void dense_block_products(const sparse_columns& x, int a, int b,
                          const std::vector<double>& sums, double* products,
                          double* squares, block_scratch& s,
                          const std::atomic<bool>& stop) {
    const int width = b - a;
    const std::size_t n = static_cast<std::size_t>(x.n);
    s.dense.resize(n * 2 * dense_tile_width);
    s.tile.resize(static_cast<std::size_t>(width) * dense_tile_width);
    s.tile_columns.resize(dense_tile_width);
    s.tile_out.resize(dense_tile_width);
    densify(x, a, b, s.dense.data());
    for (int c0 = a; c0 < x.p; c0 += dense_tile_width) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int count = std::min(dense_tile_width, x.p - c0);
        // The block's own columns, or the tile's made dense beside them.
        const int first = c0 == a ? 0 : dense_tile_width;
        if (c0 != a) densify(x, c0, c0 + count, s.dense.data() + n * first);
        for (int c = 0; c < count; ++c) {
            s.tile_columns[c] = first + c;
            s.tile_out[c] = s.tile.data() + static_cast<std::size_t>(c) * width;
        }
        compute_gram_rows(s.dense.data(), x.n, 0, width, s.tile_columns.data(),
                          count, s.tile_out.data(), s.gram);
        for (int c = 0; c < count; ++c) {
            for (int r = 0; r < width; ++r) {
                store_centred(x, sums, a + r, c0 + c, s.tile_out[c][r],
                              products);
            }
        }
        if (c0 == a) {
            for (int r = 0; r < width; ++r) squares[a + r] = s.tile_out[r][r];
        }
    }
}

// The column sums s_j.
std::vector<double> column_sums(const sparse_columns& x) {
    std::vector<double> sums(x.p, 0.0);
    for (int j = 0; j < x.p; ++j) {
        for (int e = x.start[j]; e < x.start[j + 1]; ++e) sums[j] += x.value[e];
    }
    return sums;
}

}  // namespace

sparse_columns located_columns(SEXP i, SEXP p, SEXP x, int n) {
    if (TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP || TYPEOF(x) != REALSXP) {
        throw std::invalid_argument(
            "i and p must be integer vectors and x a double vector");
    }
    if (Rf_xlength(p) < 1 || Rf_xlength(i) != Rf_xlength(x) || n < 0) {
        throw std::invalid_argument(
            "i and x must have one element per stored value, p one per "
            "column and one more, n must not be negative");
    }
    const sparse_columns columns{n, static_cast<int>(Rf_xlength(p) - 1),
                                 INTEGER(p), INTEGER(i), REAL(x)};
    check_columns(columns, Rf_xlength(i));
    return columns;
}

RcppExport SEXP _kavri_sparse_gram_cpp(SEXP iSEXP, SEXP pSEXP, SEXP xSEXP,
                                       SEXP nSEXP, SEXP threadsSEXP,
                                       SEXP progressSEXP) {
    BEGIN_RCPP
    const sparse_columns x =
        located_columns(iSEXP, pSEXP, xSEXP, Rcpp::as<int>(nSEXP));
    const int threads = bounded_threads(Rcpp::as<int>(threadsSEXP));
    progress_bar progress(Rcpp::as<bool>(progressSEXP));
    const std::vector<double> sums = column_sums(x);

    // The engine reads the Gram matrix made of these products in place.
    require_indexable(x.p, x.p);
    Rcpp::NumericMatrix products(Rcpp::no_init(x.p, x.p));
    Rcpp::NumericVector squares(Rcpp::no_init(x.p));
    double* products_out = products.begin();
    double* squares_out = squares.begin();
    const bool dense = density(x) >= dense_tiles_from;
    const int width = dense ? dense_tile_width : block_width;
    const std::size_t blocks = tasks_for(x.p, width);
    std::vector<block_scratch> scratch(threads);
    progress.start("kavri: sparse cross-products", static_cast<double>(blocks));
    // The blocks are handed out from the first, whose triangle is longest.
    run_tasks(
        blocks, threads,
        [&](int worker, std::size_t block, const std::atomic<bool>& stop) {
            const int a = static_cast<int>(block) * width;
            const int b = std::min(x.p, a + width);
            if (dense) {
                dense_block_products(x, a, b, sums, products_out, squares_out,
                                     scratch[worker], stop);
            } else {
                block_products(x, a, b, sums, products_out, squares_out,
                               scratch[worker], stop);
            }
        },
        progress);
    progress.finish();
    return Rcpp::List::create(Rcpp::Named("products") = products,
                              Rcpp::Named("squares") = squares);
    END_RCPP
}

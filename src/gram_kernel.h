// The cross-product kernel of the native Gram product, written once and
// included twice by gram_kernel.cpp: each time with
// KAVRI_GRAM_KERNEL_NAMESPACE (where cross_products goes) and
// KAVRI_GRAM_KERNEL_TARGET (put before every function of the kernel: empty,
// or the attribute that generates code for AVX2 and FMA), and for the AVX2
// build also KAVRI_GRAM_KERNEL_AVX2. No include guard, for that reason.
//
// The product is blocked as usual for the caches: a piece of at most
// kernel_depth samples of the block's rows is packed into 8-variable
// panels (second-level cache) and of its columns into 6-variable panels
// (first-level cache), and a register block of 8 x 6 running totals goes
// through the piece, one multiply-add per sample and entry. The totals are
// carried from piece to piece, so the pieces change where a sum is held,
// never the order of its terms: every entry is one running sum over the
// samples in order, whatever the block. Padding to whole panels is zero and
// its totals are dropped.
#include "gram_tile.h"

#if defined(KAVRI_GRAM_KERNEL_AVX2)
// Declares the intrinsics for every target; the ones used here compile in
// functions marked for AVX2 and FMA.
#include <immintrin.h>
#endif

namespace KAVRI_GRAM_KERNEL_NAMESPACE {
namespace {

KAVRI_GRAM_KERNEL_TARGET
int smaller(int a, int b) { return a < b ? a : b; }

KAVRI_GRAM_KERNEL_TARGET
const double* column_of(const double* z, int n, int variable) {
    return z + static_cast<std::ptrdiff_t>(variable) * n;
}

// panel[t * 8 + a] = z[first + a][k0 + t] for a < count, 0 beyond.
KAVRI_GRAM_KERNEL_TARGET
void pack_rows(const double* z, int n, int first, int count, int k0, int len,
               double* panel) {
    for (int a = 0; a < kernel_rows; ++a) {
        if (a < count) {
            const double* source = column_of(z, n, first + a) + k0;
            for (int t = 0; t < len; ++t) panel[t * kernel_rows + a] = source[t];
        } else {
            for (int t = 0; t < len; ++t) panel[t * kernel_rows + a] = 0.0;
        }
    }
}

// panel[t * 6 + b] = z[cols[b]][k0 + t] for b < count, 0 beyond.
KAVRI_GRAM_KERNEL_TARGET
void pack_cols(const double* z, int n, const int* cols, int count, int k0,
               int len, double* panel) {
    for (int b = 0; b < kernel_cols; ++b) {
        if (b < count) {
            const double* source = column_of(z, n, cols[b]) + k0;
            for (int t = 0; t < len; ++t) panel[t * kernel_cols + b] = source[t];
        } else {
            for (int t = 0; t < len; ++t) panel[t * kernel_cols + b] = 0.0;
        }
    }
}

// total[b * 8 + a] += sum over t < len of rows[t * 8 + a] * cols[t * 6 + b],
// one term after the other.
#if defined(KAVRI_GRAM_KERNEL_AVX2)
// The twelve totals are named one by one: held in an array, they were kept
// in memory instead of registers, at a third of the speed.
KAVRI_GRAM_KERNEL_TARGET
void register_block(int len, const double* rows, const double* cols,
                    double* total) {
#define KAVRI_LOAD(b)                                          \
    __m256d lo##b = _mm256_loadu_pd(total + (b) * kernel_rows); \
    __m256d hi##b = _mm256_loadu_pd(total + (b) * kernel_rows + 4);
#define KAVRI_STEP(b)                                 \
    {                                                 \
        const __m256d v = _mm256_broadcast_sd(cols + (b)); \
        lo##b = _mm256_fmadd_pd(a_lo, v, lo##b);      \
        hi##b = _mm256_fmadd_pd(a_hi, v, hi##b);      \
    }
#define KAVRI_STORE(b)                                     \
    _mm256_storeu_pd(total + (b) * kernel_rows, lo##b);    \
    _mm256_storeu_pd(total + (b) * kernel_rows + 4, hi##b);
    KAVRI_LOAD(0) KAVRI_LOAD(1) KAVRI_LOAD(2)
    KAVRI_LOAD(3) KAVRI_LOAD(4) KAVRI_LOAD(5)
#pragma GCC unroll 4
    for (int t = 0; t < len; ++t) {
        const __m256d a_lo = _mm256_loadu_pd(rows);
        const __m256d a_hi = _mm256_loadu_pd(rows + 4);
        KAVRI_STEP(0) KAVRI_STEP(1) KAVRI_STEP(2)
        KAVRI_STEP(3) KAVRI_STEP(4) KAVRI_STEP(5)
        rows += kernel_rows;
        cols += kernel_cols;
    }
    KAVRI_STORE(0) KAVRI_STORE(1) KAVRI_STORE(2)
    KAVRI_STORE(3) KAVRI_STORE(4) KAVRI_STORE(5)
#undef KAVRI_LOAD
#undef KAVRI_STEP
#undef KAVRI_STORE
}
#else
KAVRI_GRAM_KERNEL_TARGET
void register_block(int len, const double* rows, const double* cols,
                    double* total) {
    double sum[kernel_rows * kernel_cols];
    for (int e = 0; e < kernel_rows * kernel_cols; ++e) sum[e] = total[e];
    for (int t = 0; t < len; ++t) {
        for (int b = 0; b < kernel_cols; ++b) {
            const double v = cols[b];
            for (int a = 0; a < kernel_rows; ++a) {
                sum[b * kernel_rows + a] += rows[a] * v;
            }
        }
        rows += kernel_rows;
        cols += kernel_cols;
    }
    for (int e = 0; e < kernel_rows * kernel_cols; ++e) total[e] = sum[e];
}
#endif

// The running totals of one register block: zero before the first piece,
// else read back from the block's output.
KAVRI_GRAM_KERNEL_TARGET
void load_totals(const cross_block& block, int r0, int rows, int c0, int cols,
                 bool first_piece, double* total) {
    for (int e = 0; e < kernel_rows * kernel_cols; ++e) total[e] = 0.0;
    if (first_piece) return;
    for (int b = 0; b < cols; ++b) {
        const double* out = block.out[c0 + b] + r0;
        for (int a = 0; a < rows; ++a) total[b * kernel_rows + a] = out[a];
    }
}

KAVRI_GRAM_KERNEL_TARGET
void store_totals(const cross_block& block, int r0, int rows, int c0,
                  int cols, const double* total) {
    for (int b = 0; b < cols; ++b) {
        double* out = block.out[c0 + b] + r0;
        for (int a = 0; a < rows; ++a) out[a] = total[b * kernel_rows + a];
    }
}

// True when every entry of the register block lies above the diagonal of a
// lower_only block, whose columns are its rows' own range.
KAVRI_GRAM_KERNEL_TARGET
bool above_diagonal(const cross_block& block, int r0, int c0) {
    const int last_row = block.row0 + smaller(r0 + kernel_rows, block.rows) - 1;
    return block.lower_only && last_row < block.cols[c0];
}

}  // namespace

KAVRI_GRAM_KERNEL_TARGET
void cross_products(const double* z, int n, const cross_block& block,
                    double* scratch) {
    const int row_panels = (block.rows + kernel_rows - 1) / kernel_rows;
    double* packed_rows = scratch;
    double* packed_cols =
        scratch + static_cast<std::ptrdiff_t>(row_panels) * kernel_rows *
                      kernel_depth;
    double total[kernel_rows * kernel_cols];
    if (n == 0) {
        // No samples: every sum is empty.
        for (int c = 0; c < block.count; ++c) {
            for (int r = 0; r < block.rows; ++r) block.out[c][r] = 0.0;
        }
        return;
    }
    for (int k0 = 0; k0 < n; k0 += kernel_depth) {
        const int len = smaller(kernel_depth, n - k0);
        for (int r0 = 0; r0 < block.rows; r0 += kernel_rows) {
            pack_rows(z, n, block.row0 + r0,
                      smaller(kernel_rows, block.rows - r0), k0, len,
                      packed_rows + static_cast<std::ptrdiff_t>(r0) * len);
        }
        for (int c0 = 0; c0 < block.count; c0 += kernel_cols) {
            const int cols = smaller(kernel_cols, block.count - c0);
            pack_cols(z, n, block.cols + c0, cols, k0, len, packed_cols);
            for (int r0 = 0; r0 < block.rows; r0 += kernel_rows) {
                if (above_diagonal(block, r0, c0)) continue;
                const int rows = smaller(kernel_rows, block.rows - r0);
                load_totals(block, r0, rows, c0, cols, k0 == 0, total);
                register_block(len,
                               packed_rows + static_cast<std::ptrdiff_t>(r0) * len,
                               packed_cols, total);
                store_totals(block, r0, rows, c0, cols, total);
            }
        }
    }
}

}  // namespace KAVRI_GRAM_KERNEL_NAMESPACE

// Planning of the Gram product's tiles, the choice between the native
// kernel's builds, the BLAS tile product and the mirror step both kernels
// share.
#include "gram.h"
#include "gram_tile.h"

#define USE_FC_LEN_T
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// A tile of the lower triangle of G: rows row0 .. row0 + rows - 1 of columns
// col0 .. col0 + cols - 1, with row0 >= col0. A diagonal tile has
// row0 == col0 and rows == cols.
struct gram_tile {
    int row0;
    int rows;
    int col0;
    int cols;
};

// Widest tile of the native kernel, which blocks a tile's rows for the
// second-level cache itself (128 rows x 256 samples packed: 256 KiB); 128
// also gives many tasks to share among threads.
const int native_target_width = 128;
// The BLAS blocks each call for the cache itself and threads it, so its
// tiles are as wide as the interrupt polling between them allows: a square
// tile of width w costs n w^2 multiply-adds, and tiles of about this many
// (a tenth of a second or so with an optimised BLAS) give one call on most
// problems that such a BLAS finishes in under a second. Smaller calls cost
// an optimised BLAS a fifth more time at n = p = 1000 (three tiles against
// one); R's reference BLAS runs alike at any width from 256 up.
const double blas_tile_work = 2147483648.0;
const int blas_least_width = 256;
// Tile widths are multiples of this, so that the products' vector loops
// rarely end in a remainder.
const int width_granule = 8;
// Side of the pieces the mirror step copies: a 64 x 64 piece read and its
// image written fit together in the first-level cache. (Pieces of 32 and
// whole tiles measured the same within the noise.)
const int mirror_piece = 64;

int ceil_div(int a, int b) { return a / b + (a % b != 0); }

int round_up(int a, int granule) { return ceil_div(a, granule) * granule; }

// The width of the fewest tiles of at most `target` columns that cover p
// columns, made as even as multiples of width_granule allow, so that tasks
// are of roughly equal work.
int balanced_width(int p, int target) {
    if (p <= 0) {
        return target;
    }
    const int blocks = ceil_div(p, target);
    return round_up(ceil_div(p, blocks), width_granule);
}

int block_count(const gram_tiling& plan) {
    return plan.p > 0 ? ceil_div(plan.p, plan.width) : 0;
}

int block_extent(const gram_tiling& plan, int block) {
    return std::min(plan.width, plan.p - block * plan.width);
}

// Task t names the t-th tile of the lower triangle, counted down the block
// columns of G in turn: (0,0), (1,0), ..., (b-1,0), (1,1), ...
gram_tile tile_of(const gram_tiling& plan, std::size_t task) {
    const int blocks = block_count(plan);
    int col = 0;
    std::size_t first_of_col = 0;
    while (task >= first_of_col + static_cast<std::size_t>(blocks - col)) {
        first_of_col += static_cast<std::size_t>(blocks - col);
        ++col;
    }
    const int row = col + static_cast<int>(task - first_of_col);
    return gram_tile{row * plan.width, block_extent(plan, row),
                     col * plan.width, block_extent(plan, col)};
}

// Element (i, j) of the column-major p x p matrix G.
double& element(double* G, int p, int i, int j) {
    return G[static_cast<std::ptrdiff_t>(j) * p + i];
}

// Copies the tile's elements below the diagonal of G to their mirror
// positions above it, piece by piece while the tile is still in cache.
void mirror_tile(double* G, int p, const gram_tile& tile) {
    const int row_end = tile.row0 + tile.rows;
    const int col_end = tile.col0 + tile.cols;
    for (int c0 = tile.col0; c0 < col_end; c0 += mirror_piece) {
        const int c1 = std::min(c0 + mirror_piece, col_end);
        for (int r0 = std::max(tile.row0, c0); r0 < row_end;
             r0 += mirror_piece) {
            const int r1 = std::min(r0 + mirror_piece, row_end);
            for (int j = c0; j < c1; ++j) {
                for (int i = std::max(r0, j + 1); i < r1; ++i) {
                    element(G, p, j, i) = element(G, p, i, j);
                }
            }
        }
    }
}

// The tile's part of z'z by R's BLAS: dsyrk for the lower triangle of a
// diagonal tile, dgemm otherwise.
void blas_product_into_tile(const double* z, int n, int p, double* G,
                            const gram_tile& tile) {
    const double one = 1.0;
    const double zero = 0.0;
    // The BLAS requires a leading dimension of at least 1, even of no rows.
    const int ld_z = std::max(n, 1);
    const double* rows_z = z + static_cast<std::ptrdiff_t>(tile.row0) * n;
    double* block = &element(G, p, tile.row0, tile.col0);
    if (tile.row0 == tile.col0) {
        F77_CALL(dsyrk)("L", "T", &tile.rows, &n, &one, rows_z, &ld_z, &zero,
                        block, &p FCONE FCONE);
    } else {
        const double* cols_z = z + static_cast<std::ptrdiff_t>(tile.col0) * n;
        F77_CALL(dgemm)("T", "N", &tile.rows, &tile.cols, &n, &one, rows_z,
                        &ld_z, cols_z, &ld_z, &zero, block, &p FCONE FCONE);
    }
}

typedef void cross_product(const double* z, int n, const cross_block& block,
                           double* scratch);

bool avx2_build_runs_here() {
#if defined(KAVRI_HAVE_AVX2_KERNEL)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool portable_build_forced() {
    const char* value = std::getenv("KAVRI_PORTABLE_GRAM");
    return value != nullptr && *value != '\0';
}

struct native_build {
    cross_product* product;
    const char* name;
};

native_build choose_native_build() {
#if defined(KAVRI_HAVE_AVX2_KERNEL)
    if (!portable_build_forced() && avx2_build_runs_here()) {
        return native_build{&kavri_gram_avx2::cross_products, "AVX2 + FMA"};
    }
#endif
    return native_build{&kavri_gram_portable::cross_products, "portable"};
}

// Chosen once per process; the initialisation of a function-local static is
// safe when several threads get here first at the same time.
const native_build& native() {
    static const native_build chosen = choose_native_build();
    return chosen;
}

void native_cross_products(const double* z, int n, int row0, int rows,
                           const int* cols, int count, double* const* out,
                           bool lower_only, gram_scratch& scratch) {
    scratch.packed.resize(cross_scratch_doubles(rows));
    const cross_block block{row0, rows, cols, count, out, lower_only};
    native().product(z, n, block, scratch.packed.data());
}

}  // namespace

namespace {

// The widest BLAS tile for data of n rows (see blas_tile_work); at most
// 65536 columns, more than a whole Gram matrix has.
int blas_target_width(int n) {
    const double width = std::sqrt(blas_tile_work / std::max(n, 1));
    return static_cast<int>(std::min(
        std::max(width, static_cast<double>(blas_least_width)), 65536.0));
}

}  // namespace

gram_tiling plan_gram_tiles(int p, int n, gram_kernel kernel) {
    const int target = kernel == gram_kernel::native ? native_target_width
                                                     : blas_target_width(n);
    gram_tiling plan{p, balanced_width(p, target), 0};
    const std::size_t blocks = static_cast<std::size_t>(block_count(plan));
    plan.tasks = blocks * (blocks + 1) / 2;
    return plan;
}

void compute_gram_tile(const gram_tiling& plan, gram_kernel kernel,
                       const double* z, int n, double* G, std::size_t task,
                       gram_scratch& scratch) {
    const gram_tile tile = tile_of(plan, task);
    if (kernel == gram_kernel::blas) {
        blas_product_into_tile(z, n, plan.p, G, tile);
    } else {
        scratch.cols.resize(tile.cols);
        scratch.out.resize(tile.cols);
        for (int c = 0; c < tile.cols; ++c) {
            scratch.cols[c] = tile.col0 + c;
            scratch.out[c] = &element(G, plan.p, tile.row0, tile.col0 + c);
        }
        native_cross_products(z, n, tile.row0, tile.rows, scratch.cols.data(),
                              tile.cols, scratch.out.data(),
                              tile.row0 == tile.col0, scratch);
    }
    mirror_tile(G, plan.p, tile);
}

void compute_gram_rows(const double* z, int n, int row0, int rows,
                       const int* cols, int count, double* const* out,
                       gram_scratch& scratch) {
    native_cross_products(z, n, row0, rows, cols, count, out, false, scratch);
}

void compute_gram_diagonal(const double* z, int n, int p, double* out,
                           gram_scratch& scratch) {
    // Square pieces of the diagonal, each as one small lower-only block.
    const int side = kernel_cols;
    double piece[side * side];
    double* piece_cols[side];
    int cols[side];
    for (int k0 = 0; k0 < p; k0 += side) {
        const int count = std::min(side, p - k0);
        for (int c = 0; c < count; ++c) {
            cols[c] = k0 + c;
            piece_cols[c] = piece + c * side;
        }
        native_cross_products(z, n, k0, count, cols, count, piece_cols, true,
                              scratch);
        for (int c = 0; c < count; ++c) out[k0 + c] = piece_cols[c][c];
    }
}

std::size_t cross_scratch_doubles(int rows) {
    const std::size_t panels = static_cast<std::size_t>(
        (rows + kernel_rows - 1) / kernel_rows);
    return (panels * kernel_rows + kernel_cols) * kernel_depth;
}

const char* native_gram_kernel_name() { return native().name; }

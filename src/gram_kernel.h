// The tile product of the native Gram kernel, written once and compiled by
// two units: gram_kernel_portable.cpp with R's flags and
// gram_kernel_avx2.cpp with AVX2 and FMA code generation. Each unit defines
// KAVRI_GRAM_KERNEL_NAMESPACE (where product_into_tile goes) and
// KAVRI_EIGEN_NAMESPACE (a name for its own copy of Eigen) and then includes
// this file, once.
//
// Both units instantiate the same Eigen templates, and an instantiation is a
// weak symbol: the linker would keep one copy for both callers, possibly the
// AVX2 one for the portable path, which then dies on a processor without
// AVX2. So each unit renames Eigen's namespace to its own name, declared in
// an unnamed namespace: every Eigen function the unit instantiates then has
// internal linkage and stays with the code it was compiled for.
#include "gram_tile.h"

#include <cstddef>

inline namespace {
namespace KAVRI_EIGEN_NAMESPACE {}
}  // namespace

#define Eigen KAVRI_EIGEN_NAMESPACE
// The caller's engine owns the threads; Eigen runs every product on the
// thread that asks for it.
#define EIGEN_DONT_PARALLELIZE
// Eigen packs the operands of a product into two buffers of kc x (tile
// width) doubles, kc a few hundred (from the first-level cache size): about
// 376 KiB each for 128-column tiles with a 48 KiB cache. Under this limit
// they live on the calling thread's stack. On the heap, glibc gave them back
// to the system after each tile and every tile faulted them in again: at
// n = 500, p = 5000 that took three times as long as the arithmetic.
#define EIGEN_STACK_ALLOCATION_LIMIT (1024 * 1024)
#include <Eigen/Core>

namespace KAVRI_GRAM_KERNEL_NAMESPACE {
namespace {

typedef Eigen::Map<const Eigen::MatrixXd> data_columns;
typedef Eigen::Map<Eigen::MatrixXd, Eigen::Unaligned, Eigen::OuterStride<> >
    gram_block;

// Columns first .. first + count - 1 of the n-row matrix z.
data_columns columns_of(const double* z, int n, int first, int count) {
    return data_columns(z + static_cast<std::ptrdiff_t>(first) * n, n, count);
}

// The tile's place in the p x p matrix G.
gram_block block_of(double* G, int p, const gram_tile& tile) {
    return gram_block(G + static_cast<std::ptrdiff_t>(tile.col0) * p + tile.row0,
                      tile.rows, tile.cols, Eigen::OuterStride<>(p));
}

}  // namespace

// Eigen's blocked products. Eigen reads the cache sizes it blocks for into a
// function-local static, initialised once even when several threads call
// this at the same time.
void product_into_tile(const double* z, int n, int p, double* G,
                       const gram_tile& tile) {
    const data_columns rows_z = columns_of(z, n, tile.row0, tile.rows);
    gram_block block = block_of(G, p, tile);
    if (n == 0) {
        // Eigen's choice of block sizes divides by the depth of the product.
        block.setZero();
        return;
    }
    if (tile.row0 == tile.col0) {
        // The symmetric rank update computes the lower triangle only: half
        // the work of the full product.
        block.triangularView<Eigen::Lower>().setZero();
        block.selfadjointView<Eigen::Lower>().rankUpdate(rows_z.transpose());
    } else {
        block.noalias() =
            rows_z.transpose() * columns_of(z, n, tile.col0, tile.cols);
    }
}

}  // namespace KAVRI_GRAM_KERNEL_NAMESPACE

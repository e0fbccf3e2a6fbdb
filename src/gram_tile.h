// Blocks of cross-products of the standardised columns and the native
// kernel's two builds of their product; shared by gram.cpp and the kernel
// units only.
//
// Nothing here is defined inline and the kernel units use no template of
// the standard library: a header also compiled with AVX2 code generation
// (gram_kernel_avx2.cpp) must not emit an inline function or template
// instance that the linker could keep as the copy for every caller.
#ifndef KAVRI_GRAM_TILE_H
#define KAVRI_GRAM_TILE_H

#include <cstddef>

// The cross-products z_a'z_b of the n-row matrix z for the variables
// a = row0 .. row0 + rows - 1 and b = cols[0] .. cols[count - 1]. The value
// for (row0 + r, cols[c]) goes to out[c][r]. With lower_only, the columns
// are the rows' own range and only the entries with a >= b are needed;
// others may be written or not.
struct cross_block {
    int row0;
    int rows;
    const int* cols;
    int count;
    double* const* out;
    bool lower_only;
};

// The shape of the kernel's register block and of its pieces of the sample
// dimension, which fix the size of its packing buffers.
enum : int { kernel_rows = 8, kernel_cols = 6, kernel_depth = 256 };

// Doubles of scratch a product of a block of at most `rows` rows needs.
std::size_t cross_scratch_doubles(int rows);

// Every entry is the sum over the samples t = 0 .. n-1 of z_a[t] z_b[t],
// accumulated in that order into one running total (a fused multiply-add
// per sample in the AVX2 build). An entry's value therefore depends on its
// two columns only, not on the block that computes it nor on its place in
// that block, and z_a'z_b and z_b'z_a hold the same bits.
namespace kavri_gram_portable {
void cross_products(const double* z, int n, const cross_block& block,
                    double* scratch);
}

#if defined(KAVRI_HAVE_AVX2_KERNEL)
namespace kavri_gram_avx2 {
void cross_products(const double* z, int n, const cross_block& block,
                    double* scratch);
}
#endif

#endif

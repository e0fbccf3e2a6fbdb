// Blocks of cross-products of the standardised columns and the native
// kernel's two builds of their product; shared by gram.cpp and
// gram_kernel.cpp only.
//
// The AVX2 build marks each of its own functions for AVX2 and FMA code
// generation, so that nothing else (no inline function or template instance
// of a header, which the linker could keep as the copy for every caller) is
// built for them. The kernel's body therefore calls no inline function or
// template of the standard library.
#ifndef KAVRI_GRAM_TILE_H
#define KAVRI_GRAM_TILE_H

#include <cstddef>

// The AVX2 build exists where the compiler generates code for a target by
// function and can test the processor's features at run time: x86-64 with
// GCC or Clang. Not on Windows, where GCC does not keep spilled 32-byte
// vectors aligned on the stack.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(_WIN32)
#define KAVRI_HAVE_AVX2_KERNEL
#endif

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

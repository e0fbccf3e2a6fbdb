// The tiles of the Gram product and the tile products of the native
// kernel's two builds; shared by gram.cpp and the kernel units only.
//
// Nothing here is defined inline: this header is also compiled with AVX2
// code generation (gram_kernel_avx2.cpp), and an inline function emitted by
// that unit could be the copy the linker keeps for every caller.
#ifndef KAVRI_GRAM_TILE_H
#define KAVRI_GRAM_TILE_H

// A tile of the lower triangle of G: rows row0 .. row0 + rows - 1 of columns
// col0 .. col0 + cols - 1, with row0 >= col0. A diagonal tile has
// row0 == col0 and rows == cols.
struct gram_tile {
    int row0;
    int rows;
    int col0;
    int cols;
};

// Writes z'z restricted to the tile into G: the whole tile, or only its
// lower triangle (diagonal included) for a diagonal tile. The upper triangle
// is left to the caller's mirror step.
namespace kavri_gram_portable {
void product_into_tile(const double* z, int n, int p, double* G,
                       const gram_tile& tile);
}

#if defined(KAVRI_HAVE_AVX2_KERNEL)
namespace kavri_gram_avx2 {
void product_into_tile(const double* z, int n, int p, double* G,
                       const gram_tile& tile);
}
#endif

#endif

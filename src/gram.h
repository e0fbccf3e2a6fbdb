// The Gram matrix G = z'z of the standardised data, computed in tasks that
// a caller may run in any order and on any number of threads.
//
// z is n x p and G is p x p, both column-major doubles; G is allocated by the
// caller. The functions here touch no R object, write no global state and
// print nothing, so several threads may run tasks of one plan at once.
#ifndef KAVRI_GRAM_H
#define KAVRI_GRAM_H

#include <cstddef>
#include <vector>

// Which product computes the Gram matrix.
enum class gram_kernel { native, blas };

// The Gram product split into independent tasks: tiles of the lower triangle
// of G (diagonal tiles included). Each task computes its tile and writes its
// mirror image into the upper triangle, so tasks write disjoint parts of G
// and G comes out exactly symmetric (G(a,b) and G(b,a) hold the same bits).
// The plan depends on p, n and the kernel only (the native kernel's on p
// alone), so every element of G has the same value whatever the number of
// threads and the order of the tasks.
struct gram_tiling {
    int p;
    int width;
    std::size_t tasks;
};

// The plan for z of n rows and p columns.
gram_tiling plan_gram_tiles(int p, int n, gram_kernel kernel);

// Working storage of the native kernel's products, kept by one thread
// across its tasks so that its pages are touched once.
struct gram_scratch {
    std::vector<double> packed;
    std::vector<int> cols;
    std::vector<double*> out;
};

// Computes task `task` (0 <= task < plan.tasks) of the plan into G. With
// n = 0 the tile is zero.
void compute_gram_tile(const gram_tiling& plan, gram_kernel kernel,
                       const double* z, int n, double* G, std::size_t task,
                       gram_scratch& scratch);

// Rows row0 .. row0 + rows - 1 of the Gram columns cols[0 .. count - 1] by
// the native kernel: out[c][r] = z_(row0 + r)'z_(cols[c]). Every entry has
// the same bits as in the full matrix of compute_gram_tile's native tiles,
// so a column computed here can stand in for the matrix's.
void compute_gram_rows(const double* z, int n, int row0, int rows,
                       const int* cols, int count, double* const* out,
                       gram_scratch& scratch);

// "AVX2 + FMA" when this processor runs the kernel built for them, else
// "portable". Setting the environment variable KAVRI_PORTABLE_GRAM to a
// non-empty value before the first Gram product of a process keeps the
// portable build in use (the tests compare the two builds that way).
const char* native_gram_kernel_name();

// The diagonal of the Gram matrix by the native kernel: out[k] = z_k'z_k
// for the p columns of z, with the bits of the full matrix's diagonal.
void compute_gram_diagonal(const double* z, int n, int p, double* out,
                           gram_scratch& scratch);

#endif

// The Gram matrix G = z'z of the standardised data, computed in tasks that
// a caller may run in any order and on any number of threads.
//
// z is n x p and G is p x p, both column-major doubles; G is allocated by the
// caller. The functions here touch no R object, write no global state and
// print nothing, so several threads may run tasks of one plan at once.
#ifndef KAVRI_GRAM_H
#define KAVRI_GRAM_H

#include <cstddef>

// Which product computes the Gram matrix.
enum class gram_kernel { native, blas };

// The Gram product split into independent tasks: tiles of the lower triangle
// of G (diagonal tiles included). Each task computes its tile and writes its
// mirror image into the upper triangle, so tasks write disjoint parts of G
// and G comes out exactly symmetric (G(a,b) and G(b,a) hold the same bits).
// The plan depends on p and the kernel only, so every element of G has the
// same value whatever the number of threads and the order of the tasks.
struct gram_tiling {
    int p;
    int width;
    std::size_t tasks;
};

gram_tiling plan_gram_tiles(int p, gram_kernel kernel);

// Computes task `task` (0 <= task < plan.tasks) of the plan into G. With
// n = 0 the tile is zero. The native kernel keeps its packing buffers on
// the calling thread's stack, about 750 KiB with 48 KiB first-level caches and
// at most 2 MiB; beyond that it allocates them and may throw
// std::bad_alloc.
void compute_gram_tile(const gram_tiling& plan, gram_kernel kernel,
                       const double* z, int n, double* G, std::size_t task);

// "AVX2 + FMA" when this processor runs the kernel built for them, else
// "portable". Setting the environment variable KAVRI_PORTABLE_GRAM to a
// non-empty value before the first Gram product of a process keeps the
// portable build in use (the tests compare the two builds that way).
const char* native_gram_kernel_name();

#endif

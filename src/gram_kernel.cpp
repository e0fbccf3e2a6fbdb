// The native Gram kernel's two builds, from the one body in gram_kernel.h:
// with the compiler's flags for every processor, and where the compiler can
// generate code for AVX2 and FMA by function (x86-64, GCC or Clang), once
// more with every function of the kernel marked for them. gram.cpp runs the
// second only on processors that have both.
#define KAVRI_GRAM_KERNEL_NAMESPACE kavri_gram_portable
#define KAVRI_GRAM_KERNEL_TARGET
#include "gram_kernel.h"
#undef KAVRI_GRAM_KERNEL_NAMESPACE
#undef KAVRI_GRAM_KERNEL_TARGET

#if defined(KAVRI_HAVE_AVX2_KERNEL)
#define KAVRI_GRAM_KERNEL_NAMESPACE kavri_gram_avx2
#define KAVRI_GRAM_KERNEL_TARGET __attribute__((target("avx2,fma")))
#define KAVRI_GRAM_KERNEL_AVX2
#include "gram_kernel.h"
#endif

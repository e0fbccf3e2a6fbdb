// The native Gram kernel compiled with -mavx2 -mfma (rule in src/Makevars,
// written by configure). gram.cpp calls it only on processors with both;
// where configure found the flags unsupported, this unit compiles to
// nothing.
#if defined(KAVRI_HAVE_AVX2_KERNEL)
#define KAVRI_GRAM_KERNEL_NAMESPACE kavri_gram_avx2
#define KAVRI_GRAM_KERNEL_AVX2
#include "gram_kernel.h"
#endif

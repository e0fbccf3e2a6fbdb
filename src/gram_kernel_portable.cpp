// The native Gram kernel compiled with R's flags, for every processor.
#define KAVRI_GRAM_KERNEL_NAMESPACE kavri_gram_portable
#include "gram_kernel.h"

// The one size guard of the engine: every matrix of n x p, p x p or p x m
// doubles that the engine allocates or views is checked here first.
#ifndef KAVRI_SIZES_H
#define KAVRI_SIZES_H

#include <stdexcept>

// The most elements Armadillo's 32-bit index words count.
const double largest_indexable = 4294967295.0;

// Refuses a rows x columns matrix of more elements than Armadillo's 32-bit
// index words count: a view of more would wrap its index arithmetic and
// alias columns, and Armadillo would refuse to allocate it with an error R
// cannot tell from any other. The message's prefix "kavri memory:" is what
// R (R/engine.R) turns into a kavri_memory_error.
inline void require_indexable(double rows, double columns) {
    if (rows * columns > largest_indexable) {
        throw std::length_error(
            "kavri memory: the engine's matrices hold fewer than 2^32 values");
    }
}

#endif

// The upper tail of the F distribution with one numerator degree of freedom,
// in log scale, computed by the package's own code: no call into R, no
// global state, so any thread may call it (the engine's worker threads do).
#ifndef KAVRI_F_TAIL_H
#define KAVRI_F_TAIL_H

// ln P(F(1, df) > f) for f >= 0 (0 for f <= 0, -Inf for f = Inf; NaN for a
// NaN argument or df <= 0). Relative error about 1e-12 or less over f in
// [0, 1e300] and df in [1, 1e9] (x86-64: see beta_fraction), results far
// below the smallest double included (ln P down to -1e5 and beyond).
double log_f1_upper_tail(double f, double df);

#endif

// ln P(F(1, df) > f) = ln I_x(df / 2, 1 / 2) with x = df / (df + f), the
// regularised incomplete beta function (F(1, df) is the square of Student's
// t on df degrees of freedom). With a = df / 2 and b = 1 / 2:
//   I_x(a, b) = x^a (1 - x)^b / (a B(a, b)) K_x(a, b)
// where K is the continued fraction of Numerical Recipes (Press et al.,
// 2007, section 6.4), evaluated by the modified Lentz method. It converges
// quickly for x < (a + 1) / (a + b + 2); above that the tail is
// 1 - I_{1-x}(b, a), whose fraction converges there. Everything is kept in
// logs: x^a as -a log1p(f / df), so that tails far below the smallest
// double keep their logarithm, and the complement as log1p(-lower).
//
// ln B(a, 1/2) = ln Gamma(1/2) - ln(Gamma(a + 1/2) / Gamma(a)); the ratio is
// taken from Stirling's series of the two log-gammas once a >= 10, below
// that from the recurrence Gamma(a + 3/2) / Gamma(a + 1) = (a + 1/2) / a
// Gamma(a + 1/2) / Gamma(a) that lifts a above 10. No lgamma() call: glibc's
// sets the global signgam.
#include "f_tail.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

const double log_sqrt_pi = 0.57236494292470008707;  // ln Gamma(1/2)

// The Stirling series of ln Gamma(z) beyond (z - 1/2) ln z - z + ln(2 pi)/2:
// sum of B_2k / (2k (2k - 1) z^(2k - 1)), k = 1 .. 7; its next term is below
// 1e-17 for z >= 10.
double stirling_tail(double z) {
    static const double coefficient[] = {
        1.0 / 12.0,         -1.0 / 360.0,         1.0 / 1260.0,
        -1.0 / 1680.0,      1.0 / 1188.0,         -691.0 / 360360.0,
        1.0 / 156.0};
    const double z2 = 1.0 / (z * z);
    double sum = 0.0;
    for (int k = 6; k >= 0; --k) sum = sum * z2 + coefficient[k];
    return sum / z;
}

// ln(Gamma(a + 1/2) / Gamma(a)) for a > 0.
double log_half_gamma_ratio(double a) {
    double product = 1.0;  // of (a + k + 1/2) / (a + k) while a + k < 10
    while (a < 10.0) {
        product *= (a + 0.5) / a;
        a += 1.0;
    }
    // a ln(a + 1/2) - (a - 1/2) ln a - 1/2, the first term's log split so
    // that a ln(1 + 1/(2a)) - 1/2 is formed from log1p.
    const double ratio = a * std::log1p(0.5 / a) - 0.5 + 0.5 * std::log(a) +
                         stirling_tail(a + 0.5) - stirling_tail(a);
    return ratio - std::log(product);
}

// ln B(a, 1/2).
double log_beta_half(double a) {
    return log_sqrt_pi - log_half_gamma_ratio(a);
}

// The continued fraction K_x(a, b), Lentz's method, in long double: near
// x = 1 with a large (df of millions) each level of the fraction cancels to
// O(1 / a), and the extra bits of x86's extended precision keep the result
// within about 1e-11 up to df = 1e9 (with double alone, 4e-8).
long double beta_fraction(long double a, long double b, long double x) {
    const long double tiny = 1e-300L;
    const long double qab = a + b;
    const long double qap = a + 1.0L;
    const long double qam = a - 1.0L;
    long double c = 1.0L;
    long double d = 1.0L - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0L / d;
    long double h = d;
    for (int m = 1; m <= 10000000; ++m) {
        const long double m2 = 2.0L * m;
        long double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0L + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0L + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0L / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0L + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0L + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0L / d;
        const long double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0L) <= LDBL_EPSILON) break;
    }
    return h;
}

}  // namespace

double log_f1_upper_tail(double f, double df) {
    if (std::isnan(f) || std::isnan(df) || !(df > 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (f <= 0.0) return 0.0;
    if (std::isinf(f)) return -std::numeric_limits<double>::infinity();
    const double a = 0.5 * df;
    const double b = 0.5;
    // ln x and ln(1 - x) for x = df / (df + f), without forming x (df / f
    // overflows for f below df * 1e-308).
    const double ratio = f / df;
    const double log_x = -std::log1p(ratio);
    const double log_1mx = std::isinf(1.0 / ratio)
                               ? std::log(f) - std::log(df) + log_x
                               : -std::log1p(1.0 / ratio);
    const double log_front = a * log_x + b * log_1mx - log_beta_half(a);
    const long double x = 1.0L / (1.0L + static_cast<long double>(f) / df);
    if (x < (a + 1.0) / (a + b + 2.0)) {
        // The upper tail itself.
        return log_front - std::log(a) +
               static_cast<double>(std::log(beta_fraction(a, b, x)));
    }
    // One minus the lower tail I_{1-x}(1/2, a).
    const long double y = static_cast<long double>(f) / (df + static_cast<long double>(f));
    const double lower = std::exp(log_front - std::log(b)) *
                         static_cast<double>(beta_fraction(b, a, y));
    return std::log1p(-lower);
}

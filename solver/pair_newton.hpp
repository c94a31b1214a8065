// The double-precision pair solve of the front door: the new value of the
// entry that gives up mass so that its pair carries a given divergence.
#pragma once

#include <cstdint>

namespace massdrift::solver {

// A part this small changes no row's divergence measurably, and its square
// root would underflow the Newton start: such a pair stays as it is.
inline constexpr double negligible_part = 1e-250;
// A receiving entry this small adds less than 1e-277 to the divergence: it
// is treated as zero and the pair solved in closed form.
inline constexpr double negligible_entry = 1e-280;
// 2r / (2 + r) times this stays below ln(1 + r) as computed, also where the
// two agree to the last places (r near 0).
inline constexpr double asymptote_log_floor = 2.0 * (1.0 - 0x1p-40);

// The iteration's step for the pair scaled to total 1, from the mass moved m
// = a (1 - e^delta), the residual f = -b ln(1 + m / b) - a delta - t and 1 / m:
// Newton's -f / f' = f (b + m) / m times (1 + L), L = f f'' / (2 f'^2) = f b
// (a - m) / (2 m^2) (Chebyshev's method, third order). The correction is
// taken only near the root (|L| <= 1/4, the step then within a quarter of
// Newton's), so that far from it the iteration stays Newton's, monotone.
// Written for double and for vectors of double alike.
template <class V>
inline V pair_step(V a, V b, V m, V f, V inverse_m) noexcept {
    const V quotient = f * inverse_m;
    const V newton = quotient * (b + m);
    const V half_l = quotient * (b * inverse_m) * (a - m);  // 2L, without overflow of 1 / m^2
    return half_l * half_l <= 0.25 ? newton + newton * (0.5 * half_l) : newton;
}

// The iteration stops after the step taken from a residual within this part
// of t (plus 1e-18): a third-order step from 1e-4 leaves far less than the
// roundings of the residual itself; from the start that takes one or two steps.
inline constexpr double stop_residual = 1e-4;

// given[i] = a[i] * e^delta with delta < 0 the root of
// -a delta - b ln(1 + a (1 - e^delta) / b) = t, for a > 1e-300, b >= 0 and
// t > negligible_part within what the pair carries. With `term`, term[i] is
// the divergence that the rounded pair (given, b + (a - given)) carries,
// from delta and one logarithm, within term_error of it; NaN for a pair solved
// in closed form. Each value depends on its own inputs only, whatever n.
void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept;

// |term - what the rounded pair carries| <= term_error * (a + b + |a delta| +
// |b ln(1 + m / b)|), u = 2^-53: given = a e^delta off by at most 2u (exp
// within 1 ulp, 2u, and the product, u) of itself puts a delta off a ln(a /
// given) by 3u a; the argument (a - given) / b of log1p is off by at most 2u
// of itself (the difference, exact for given >= a / 2 and else within u, and
// the quotient), which moves b ln(1 + m / b) by at most 2u m <= 2u a; log1p
// within 1 ulp (2u), the products and the difference add 2u, u and u of
// their terms' sizes; where the lanes sum the series of ln(1 + z), |z| <=
// 1e-4, its remainder z^4 / 4 < 2^-54 b. All together below 8u (a + b + |a
// delta| + |b ln(1 + m / b)|) = 2^-49 (...), with room for the series.
inline constexpr double term_error = 0x1p-49;

// y[i] = ln x[i] and y[i] = ln(1 + x[i]) on the same lanes as the solve (the
// other divergences' row loop takes its chunk's logarithms at once).
void logs(const double *x, double *y, std::int64_t n) noexcept;
void log1ps(const double *x, double *y, std::int64_t n) noexcept;

}  // namespace massdrift::solver

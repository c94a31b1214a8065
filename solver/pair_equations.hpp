// The pair equations of the divergences other than KL: what a pair (a, b)
// contributes when a gives mass m to b, what it can carry at most, and the
// new value of a for a given part. Every divergence here is a sum of
// per-entry terms phi(p, q) (p the entry before, q after) that is 0 at q = p,
// so a pair's part depends on its two entries only and grows with m.
// Hellinger works in its square: H^2 = 1/2 sum (sqrt q - sqrt p)^2 is a sum.
// Each formula is homogeneous of degree 1 in (a, b, m), so the equations are
// solved for the pair scaled to a + b = 1, where nothing under- or overflows.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "solver/own_maths.hpp"

namespace massdrift::solver {

// The logarithms and exponentials of the pair equations: the lanes' own, so
// that no system's maths library changes a bit of the result.
namespace pair_eq_maths {
using Own = own_maths::Maths<own_maths::ScalarOps>;
inline double log(double x) noexcept { return Own::log(x); }
inline double log1p(double x) noexcept { return Own::log1p(x); }
inline double exp(double x) noexcept { return Own::exp(x); }
inline double expm1(double x) noexcept { return Own::expm1(x); }
}  // namespace pair_eq_maths

enum class Divergence : std::uint8_t { reverse_kl, jeffreys, js, hellinger, tv, chi2 };

// f(std::integral_constant<Divergence, K>{}) for K = kind: code written once
// for every kind and compiled for each.
template <class F>
decltype(auto) for_kind(Divergence kind, F &&f) {
    using D = Divergence;
    switch (kind) {
    case D::reverse_kl:
        return f(std::integral_constant<D, D::reverse_kl>{});
    case D::jeffreys:
        return f(std::integral_constant<D, D::jeffreys>{});
    case D::js:
        return f(std::integral_constant<D, D::js>{});
    case D::hellinger:
        return f(std::integral_constant<D, D::hellinger>{});
    case D::tv:
        return f(std::integral_constant<D, D::tv>{});
    case D::chi2:
        break;
    }
    return f(std::integral_constant<D, D::chi2>{});
}

namespace pair_eq {

inline constexpr double infinity = std::numeric_limits<double>::infinity();
// Jeffreys is infinite at a drained entry: the giver stops at this floor, as
// KL's does.
inline constexpr double drain_floor = 1e-300;
// A pair's part at or below this moves nothing (as KL's negligible part).
inline constexpr double negligible = 1e-250;
// No pair is taken to carry more than this (chi-squared into a subnormal
// entry would overflow): sums of capacities stay finite.
inline constexpr double largest_capacity = 1e300;
// Past this ratio m / b, ln(1 + m / b) is taken from logarithms of its terms.
inline constexpr double largest_ratio = 1e300;
// ln 2 rounded to nearest: the own log's value at 2, bit for bit.
inline constexpr double ln2 = 0x1.62e42fefa39efp-1;

// (1 + x) ln(1 + x) - x for x >= -1 from log1p_x = ln(1 + x): near 0 its
// series sum_k>=2 (-1)^k x^k / (k (k - 1)) to x^8 (log1p_x is then not
// read), since the direct form cancels there; it loses at most 2 / |x|
// units in the last place, 2^9 at the switch.
inline double psi_from(double x, double log1p_x) noexcept {
    if (std::fabs(x) < 0x1p-8) {
        const double x2 = x * x;
        const double low = (1.0 / 2 - x / 6) + x2 * (1.0 / 12 - x / 20);
        const double high = (1.0 / 30 - x / 42) + x2 * (1.0 / 56);
        return x2 * (low + (x2 * x2) * high);
    }
    if (x == -1.0)
        return 1.0;
    return (1.0 + x) * log1p_x - x;
}

inline double psi(double x) noexcept { return psi_from(x, std::fabs(x) < 0x1p-8 ? 0.0 : pair_eq_maths::log1p(x)); }

// (1 + r) ln(1 + r) + (1 - r) ln(1 - r) for |r| <= 1, from up = 1 + r and
// down = 1 - r as ratios of entries (1 +- r formed from r would lose the
// digits of an entry near 0) and their logarithms: near 0 its series
// sum_k>=1 r^2k / (k (2k - 1)) to r^10 (the logarithms are then not read);
// elsewhere it loses at most 2 / |r| units in the last place.
inline double js_h_from(double r, double up, double down, double log_up, double log_down) noexcept {
    const double r2 = r * r;
    if (r2 < 0x1p-16)
        return r2 * (1.0 + r2 * (1.0 / 6 + r2 * (1.0 / 15 + r2 * (1.0 / 28 + r2 * (1.0 / 45)))));
    return (up > 0.0 ? up * log_up : 0.0) + (down > 0.0 ? down * log_down : 0.0);
}

// 1/2 [p ln(2p / (p + q)) + q ln(2q / (p + q))], the Jensen-Shannon term.
inline double js_term(double p, double q) noexcept {
    const double s = p + q;
    if (!(s > 0.0))
        return 0.0;
    const double r = (q - p) / s;
    if (r * r < 0x1p-16)
        return 0.25 * s * js_h_from(r, 0.0, 0.0, 0.0, 0.0);
    return 0.5 * ((q > 0.0 ? q * pair_eq_maths::log(2.0 * q / s) : 0.0) + (p > 0.0 ? p * pair_eq_maths::log(2.0 * p / s) : 0.0));
}

// ln(1 + m / b) and b psi(m / b) = (b + m) ln(1 + m / b) - m for b > 0, also
// where m / b overflows (b far below m, subnormal say).
inline double log1p_ratio(double m, double b) noexcept {
    const double ratio = m / b;
    return ratio < largest_ratio ? pair_eq_maths::log1p(ratio) : pair_eq_maths::log(b + m) - pair_eq_maths::log(b);
}

inline double b_psi(double b, double m, double log1p_m_b) noexcept {
    const double ratio = m / b;
    return ratio < largest_ratio ? b * psi_from(ratio, log1p_m_b) : (b + m) * log1p_m_b - m;
}

// ln(q / p) for p, q > 0, accurate also for q near p.
inline double log_ratio(double p, double q) noexcept {
    const double d = q - p;
    if (std::fabs(d) < 0.5 * p)
        return pair_eq_maths::log1p(d / p);
    const double ratio = q / p;
    if (ratio >= DBL_MIN && ratio < infinity)
        return pair_eq_maths::log(ratio);
    return pair_eq_maths::log(q) - pair_eq_maths::log(p);
}

// A pair's part of the row's divergence (Hellinger: of H^2) with its entries
// moved from (a, b) to (a2, b2). Reverse KL sums p psi(q / p - 1) + (q - p),
// whose first terms are all >= 0: its plain form q ln(q / p) cancels across
// the entries of a row.
inline double pair_part(Divergence kind, double a, double b, double a2, double b2) noexcept {
    auto term = [kind](double p, double q) noexcept -> double {
        if (q == p)
            return 0.0;
        const double d = q - p;
        switch (kind) {
        case Divergence::reverse_kl: {
            if (!(p > 0.0))
                return infinity;
            const double x = d / p;
            if (x < infinity) {
                const double value = p * psi(x);
                if (value < infinity)
                    return value + d;
            }
            return q * (pair_eq_maths::log(q) - pair_eq_maths::log(p));
        }
        case Divergence::jeffreys:
            if (!(p > 0.0) || !(q > 0.0))
                return infinity;
            return d * log_ratio(p, q);
        case Divergence::js:
            return js_term(p, q);
        case Divergence::hellinger: {
            const double root = d / (std::sqrt(q) + std::sqrt(p));
            return 0.5 * root * root;
        }
        case Divergence::tv:
            return 0.5 * std::fabs(d);
        case Divergence::chi2: {
            // d (d / p): d^2 alone would lose its digits below the normal range.
            if (!(p > 0.0))
                return infinity;
            const double scaled = d * (d / p);
            return scaled < infinity ? scaled : d * d / p;
        }
        }
        return 0.0;
    };
    return term(a, a2) + term(b, b2);
}

// What the pair carries when x gives up all it can (to 0, or to the floor
// for Jeffreys) to y.
inline double capacity(Divergence kind, double x, double y) noexcept {
    if (!(x > 0.0))
        return 0.0;
    double cap = 0.0;
    switch (kind) {
    case Divergence::reverse_kl:
        // Mass into an empty entry is infinite; x drained to 0 gives (x + y) ln(1 + x / y).
        if (!(y > 0.0))
            return 0.0;
        cap = (x + y) * (x / y < infinity ? pair_eq_maths::log1p(x / y) : pair_eq_maths::log(x + y) - pair_eq_maths::log(y));
        break;
    case Divergence::jeffreys: {
        if (!(y > 0.0) || !(x > drain_floor))
            return 0.0;
        const double m = x - drain_floor;
        const double gain = m / y < infinity ? pair_eq_maths::log1p(m / y) : pair_eq_maths::log(y + m) - pair_eq_maths::log(y);
        cap = m * (gain + (pair_eq_maths::log(x) - pair_eq_maths::log(drain_floor)));
        break;
    }
    case Divergence::js:
        cap = 0.5 * x * ln2 + js_term(y, x + y);
        break;
    case Divergence::hellinger: {
        // x + y - sqrt(y (x + y)) without its cancellation for y >> x.
        const double root = std::sqrt(x + y);
        cap = root * x / (root + std::sqrt(y));
        break;
    }
    case Divergence::tv:
        cap = x;
        break;
    case Divergence::chi2:
        if (!(y > 0.0))
            return 0.0;
        cap = x * ((x + y) / y);
        break;
    }
    return cap < largest_capacity ? cap : largest_capacity;
}

// x in [lo, hi] with f(x) = t for f increasing (f returns the value and the
// derivative): Newton's steps, a bisection wherever a step leaves the
// bracket that the values so far have narrowed.
template <class F>
double solve_increasing(F &&f, double lo, double hi, double x, double t) noexcept {
    const double tolerance = 1e-13 * t;
    for (int k = 0; k < 100; ++k) {
        double slope = 0.0;
        const double residual = f(x, slope) - t;
        if (std::fabs(residual) <= tolerance)
            return x;
        if (residual < 0.0)
            lo = x;
        else
            hi = x;
        double next = x - residual / slope;
        if (!(next > lo && next < hi))
            next = 0.5 * (lo + hi);
        if (next == x || !(hi - lo > 4.0 * DBL_EPSILON * hi))
            return next;
        x = next;
    }
    return x;
}

// The mass m that a (> 0) gives to b so that the pair carries t, for the
// pair scaled to a + b = 1 and 0 < t <= capacity(kind, a, b); Jeffreys
// returns the drained a's logarithmic drop y = ln(a / a') instead.
inline double solve_scaled(Divergence kind, double a, double b, double t, double floor_drop) noexcept {
    switch (kind) {
    case Divergence::reverse_kl: {
        // a psi(-m / a) + b psi(m / b), slope ln(1 + m / b) - ln(1 - m / a); near 0 it is m^2 / (2ab).
        auto f = [a, b](double m, double &slope) noexcept {
            const double down = pair_eq_maths::log1p(-m / a), up = log1p_ratio(m, b);
            slope = up - down;
            return a * psi_from(-m / a, down) + b_psi(b, m, up);
        };
        const double start = std::fmin(std::sqrt(2.0 * a * b * t), 0.5 * a);
        return solve_increasing(f, 0.0, a, start, t);
    }
    case Divergence::jeffreys: {
        // In y = ln(a / a'): m = a (1 - e^-y), part m (ln(1 + m / b) + y); near 0 it is m^2 / (ab).
        auto f = [a, b](double y, double &slope) noexcept {
            const double m = -a * pair_eq_maths::expm1(-y), kept = a - m;
            const double gain = log1p_ratio(m, b) + y;
            slope = kept * gain + m * (kept / (b + m) + 1.0);
            return m * gain;
        };
        const double m0 = std::sqrt(a * b * t);
        const double start = m0 < 0.5 * a ? -pair_eq_maths::log1p(-m0 / a) : ln2;
        return solve_increasing(f, 0.0, floor_drop, std::fmin(start, floor_drop), t);
    }
    case Divergence::js: {
        // Slope 1/2 [ln(1 + m / (2b + m)) - ln(1 - m / (2a - m))]; near 0 the part is m^2 / (8ab).
        auto f = [a, b](double m, double &slope) noexcept {
            slope = 0.5 * (pair_eq_maths::log1p(m / (2.0 * b + m)) - pair_eq_maths::log1p(-m / (2.0 * a - m)));
            return js_term(a, a - m) + js_term(b, b + m);
        };
        const double start = std::fmin(std::sqrt(8.0 * a * b * t), 0.5 * a);
        return solve_increasing(f, 0.0, a, start, t);
    }
    case Divergence::hellinger: {
        // (sqrt a', sqrt b') is (sqrt a, sqrt b) turned on the unit circle by
        // the angle theta with cos theta = 1 - t: m = (a - b) sin^2 + 2 sqrt(ab) sin cos.
        const double sine = std::sqrt(t * (2.0 - t)), cosine = 1.0 - t;
        return sine * ((a - b) * sine + 2.0 * std::sqrt(a) * std::sqrt(b) * cosine);
    }
    case Divergence::tv:
        return t;
    case Divergence::chi2:
        // m^2 (1 / a + 1 / b) = m^2 / (ab); square roots apart, as t a b may fall below the normal range.
        return std::sqrt(t) * std::sqrt(a) * std::sqrt(b);
    }
    return 0.0;
}

// The new values of a pair's entries when a (> 0) gives up mass to b so
// that the pair carries t, 0 < t <= capacity(kind, a, b). Each is formed
// from the mass moved, rounded once on its own scale: a receiving entry far
// below a keeps its precision (Hellinger's term of an entry that was 0 grows
// like the square root of what it receives), and the pair's sum is kept to
// its last places.
struct Moved {
    double given;
    double taken;
};

// The entries after a (scaled as, with the pair's total `total`) gave the
// scaled mass m to b, the pair's scaled part being ts.
inline Moved moved_by(Divergence kind, double a, double b, double total, double as, double bs, double ts,
                      double m) noexcept {
    m = m < as ? m : as;
    if (m > 0.5 * as) {
        // a - m is exact here; Hellinger's H^2 is steep in a' near 0, so its
        // a' comes from sqrt a' = sqrt a cos - sqrt b sin instead.
        double given = a - m * total;
        if (kind == Divergence::hellinger) {
            const double sine = std::sqrt(ts * (2.0 - ts)), cosine = 1.0 - ts;
            const double root = std::sqrt(as) * cosine - std::sqrt(bs) * sine;
            given = root > 0.0 ? root * root * total : 0.0;
        }
        given = given > 0.0 ? given : 0.0;
        return {given, b + (a - given)};
    }
    const double moved = m * total;
    return {a - moved, b + moved};
}

// The entries when a gives up all it can to b, as capacity takes them.
inline Moved fully_drained(Divergence kind, double a, double b) noexcept {
    const double given = kind == Divergence::jeffreys ? drain_floor : 0.0;
    return {given, b + (a - given)};
}

inline Moved drained(Divergence kind, double a, double b, double t) noexcept {
    const double total = a + b;
    const double as = a / total, bs = b / total, ts = t / total;
    if (kind == Divergence::jeffreys) {
        const double floor_drop = pair_eq_maths::log(a) - pair_eq_maths::log(drain_floor);
        const double drop = solve_scaled(kind, as, bs, ts, floor_drop);
        const double given = std::fmax(a * pair_eq_maths::exp(-drop), drain_floor);
        return {given, b + (a - given)};
    }
    return moved_by(kind, a, b, total, as, bs, ts, solve_scaled(kind, as, bs, ts, 0.0));
}

}  // namespace pair_eq

}  // namespace massdrift::solver

// exp, expm1, log and log1p of the front door's double-precision row work,
// written once over the lanes' operations (a double, or a vector of them),
// so that every width and every machine gives the same bits: the libm and
// the vector maths of a system differ between machines and versions.
//
// Only IEEE-exact operations (+, -, *, / rounded to nearest, comparisons,
// bit moves of the representation) in the one order written here; the
// files that use it build with -ffp-contract=off, so no product is fused
// with a sum at any width. Every branch is a select: each lane computes
// every case and keeps its own.
//
// The methods are the classic ones of Sun's fdlibm (reduction by k ln 2 with
// ln 2 split in two so that k ln2_hi is exact, then a minimax polynomial of
// the reduced argument; the polynomials' coefficients are fdlibm's published
// ones, Copyright (C) 1993 by Sun Microsystems, Inc., "Permission to use,
// copy, modify, and distribute this software is freely granted, provided
// that this notice is preserved"); the bounds below are for results rounded to
// nearest, argued next to each function and asserted against 60-digit
// references over a grid in tests/test_core.py.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace massdrift::solver::own_maths {

// The lanes' operations: `double` itself, and vectors of it through Lanes.
// A lanes type gives V (the values), I (64-bit integers, lane by lane) and
// bits / from_bits between them; comparisons give masks that select with
// `mask ? x : y` and combine with & and |.
struct ScalarOps {
    using V = double;
    using I = std::int64_t;
    static I bits(V x) noexcept { return std::bit_cast<I>(x); }
    static V from_bits(I i) noexcept { return std::bit_cast<V>(i); }
};

template <class V_, class I_>
struct VectorOps {
    using V = V_;
    using I = I_;
    static I bits(V x) noexcept { return reinterpret_cast<I>(x); }
    static V from_bits(I i) noexcept { return reinterpret_cast<V>(i); }
};

inline constexpr double ln2_hi = 0x1.62e42feep-1;          // 32 bits: k ln2_hi is exact for |k| < 2^21
inline constexpr double ln2_lo = 0x1.a39ef35793c76p-33;    // ln 2 - ln2_hi, rounded
inline constexpr double inverse_ln2 = 0x1.71547652b82fep0;
inline constexpr double round_shift = 0x1.8p52;            // x + this - this rounds x to an integer, |x| < 2^51
inline constexpr double overflow_above = 0x1.62e42fefa39efp9;   // ln(DBL_MAX)
inline constexpr double underflow_below = -0x1.74910d52d3051p9; // ln(2^-1075)

template <class Ops>
struct Maths {
    using V = typename Ops::V;
    using I = typename Ops::I;

    static V splat(double c) noexcept { return V{} + c; }

    // k as a double, exactly, for |k| < 2^51.
    static V to_double(I k) noexcept {
        const I shift = Ops::bits(splat(round_shift));
        return Ops::from_bits(k + shift) - round_shift;
    }

    // The integer nearest x (|x| < 2^51), as an integer and as a double.
    static V nearest(V x, I &k) noexcept {
        const V shifted = x + round_shift;
        k = Ops::bits(shifted) - Ops::bits(splat(round_shift));
        return shifted - round_shift;
    }

    // y 2^k for -1077 <= k <= 1024, rounded once: y 2^(k >> 1) is exact for
    // y in [2^-1, 2^2), then the second factor rounds.
    static V scale(V y, I k) noexcept {
        const I half = k >> 1;
        const V first = Ops::from_bits((half + 1023) << 52), second = Ops::from_bits((k - half + 1023) << 52);
        return (y * first) * second;
    }

    // ln(1 + f) + k ln 2 + c for 1 + f in [sqrt(2) / 2, sqrt(2)) and |c| <=
    // 2^-53 (1 + f) ulps' worth: fdlibm's log1p kernel. With s = f / (2 + f),
    // ln(1 + f) = 2 atanh s = f - f^2 / 2 + s (f^2 / 2 + R(s^2)); R, the
    // minimax polynomial of degree 14 on |s| <= 0.1716, is within 2^-58.45 of
    // its function. The big terms, k ln2_hi (exact) and f (exact), come last:
    // the tail hfsq - (s (hfsq + R) + k ln2_lo + c) is at most about f / 2 +
    // 2^-30 |k| and carries an error below 2^-53.5 of the result, so the sum
    // is within 0.5 + 0.4 ulp.
    static V log_kernel(V f, V dk, V c) noexcept {
        constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                         Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                         Lg7 = 1.479819860511658591e-01;
        const V s = f / (f + 2.0), z = s * s, w = z * z;
        const V t1 = w * ((w * ((w * Lg6) + Lg4)) + Lg2);
        const V t2 = z * ((w * ((w * ((w * Lg7) + Lg5)) + Lg3)) + Lg1);
        const V r = t2 + t1, hfsq = (f * f) * 0.5;
        return dk * ln2_hi - ((hfsq - (s * (hfsq + r) + (dk * ln2_lo + c))) - f);
    }

    // x = 2^k (1 + f), 1 + f in [sqrt(2) / 2, sqrt(2)), for a positive normal x.
    static V split(V x, I &k) noexcept {
        const I hx = Ops::bits(x), mantissa = hx & 0x000fffffffffffffLL;
        // Mantissas from sqrt(2)'s on take the exponent one up and halve.
        const I up = (mantissa + 0x00095f6400000000LL) & 0x0010000000000000LL;
        k = (hx >> 52) - 1023 + (up >> 52);
        return Ops::from_bits(mantissa | (up ^ 0x3ff0000000000000LL)) - 1.0;  // exact: 1 + f within [1/2, 2]
    }

    // ln x within 1 ulp (the kernel's 0.9); -inf at +-0, NaN below 0,
    // +inf at +inf. Subnormals are scaled by 2^54 first (exact).
    static V log(V x) noexcept {
        const auto subnormal = x < 0x1p-1022;
        const V normal = subnormal ? x * 0x1p54 : x;
        I k;
        const V f = split(normal, k);
        V y = log_kernel(f, to_double(subnormal ? k - 54 : k), splat(0.0));
        y = x == 0.0 ? splat(-std::numeric_limits<double>::infinity()) : y;
        y = x < 0.0 ? splat(std::numeric_limits<double>::quiet_NaN()) : y;
        y = x == std::numeric_limits<double>::infinity() ? x : y;
        return x != x ? x + x : y;
    }

    // ln(1 + x) within 1 ulp: u = 1 + x rounded, e = (1 + x) - u exactly
    // (Fast2Sum, the larger operand first), and ln(1 + x) = ln u + e / u -
    // (e / u)^2 / 2 + ...: the kernel's c = e / u, |c| <= 2^-53, rounded
    // once, the dropped square below 2^-107 (and below 2^-54 of the result,
    // which is at least 2^-53 in size wherever e != 0 and u != 1; for u = 1
    // the result is x, exactly). +-0 give themselves, -1 gives -inf, below
    // it NaN.
    static V log1p(V x) noexcept {
        const V u = x + 1.0;
        const V e = x > 1.0 ? 1.0 - (u - x) : x - (u - 1.0);
        I k;
        const V f = split(u, k);
        V y = log_kernel(f, to_double(k), e / u);
        y = x == 0.0 ? x : y;
        y = x == -1.0 ? splat(-std::numeric_limits<double>::infinity()) : y;
        y = x < -1.0 ? splat(std::numeric_limits<double>::quiet_NaN()) : y;
        y = x == std::numeric_limits<double>::infinity() ? x : y;
        return x != x ? x + x : y;
    }

    // e^x within 1 ulp: fdlibm's. x = k ln 2 + r, |r| <= ln 2 / 2 + 2^-40
    // (hi = x - k ln2_hi is exact by Sterbenz for k != 0, lo = k ln2_lo
    // rounds by 2^-53 of itself), e^r = 1 + 2r / (2 - c) with c = r - r^2
    // P(r^2), P the minimax polynomial of degree 10 within 2^-59 of its
    // function; 1 + ... is formed last, within 0.5 + 0.3 ulp, and the scaling
    // by 2^k adds one rounding only for subnormal results.
    static V exp(V x) noexcept {
        // A NaN goes through (its k is some integer) and is put back at the end.
        V xs = x < -746.0 ? splat(-746.0) : x;
        xs = xs > 710.0 ? splat(710.0) : xs;
        I k;
        V hi;
        const V tail = exp_tail(xs, k, hi);
        V y = scale(1.0 - (tail - hi), k);
        y = x > overflow_above ? splat(std::numeric_limits<double>::infinity()) : y;
        y = x < underflow_below ? splat(0.0) : y;
        return x != x ? x + x : y;
    }

    // exp's reduction and polynomial: k, hi and the tail lo - r c / (2 - c),
    // so that e^r = 1 - (tail - hi) and e^r - 1 = hi - tail.
    static V exp_tail(V xs, I &k, V &hi) noexcept {
        constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03, P3 = 6.61375632143793436117e-05,
                         P4 = -1.65339022054652515390e-06, P5 = 4.13813679705723846039e-08;
        const V dk = nearest(xs * inverse_ln2, k);
        hi = xs - dk * ln2_hi;
        const V lo = dk * ln2_lo, r = hi - lo;
        const V t = r * r;
        const V c = r - t * ((t * ((t * ((t * ((t * P5) + P4)) + P3)) + P2)) + P1);
        return lo - (r * c) / (2.0 - c);
    }

    // e^x - 1 within 3 ulp, from exp's kernel (above): p = e^r - 1 = hi -
    // (lo - r c / (2 - c)), its tail at most r^2 / 2 + 2^-40 < 0.061 in size
    // and within 4u of it (u = 2^-53: lo, the product, the quotient, the
    // difference and P's 2^-59), so p within 0.5 ulp + 0.25u (0.5 ulp at k =
    // 0 for |p| in [1/4, 1/2)) and at most 1.5 ulp of itself. Then p for k = 0;
    // 2^k p + (2^k - 1), both exact, one rounding, for -53 <= k <= 53 (and
    // below, to -58 where the clamp at -40 stops it, -1 to the last place), where
    // 2^k's error of p is at most 2 (1.5) ulp of the result for k = 1 (1 + 2p
    // >= 0.41 against |p| <= 0.29 there) and less for any other k; 2^k (1 +
    // p) - 1 beyond, where the result is 2^k (1 + p) or -1 to the last place.
    // (The pair solve's iterate only: the terms that the row check relies on
    // take exp and log1p.) Below -40 the result is -1 (e^-40 < 2^-57), above
    // ln(DBL_MAX) +inf; tiny x give x + r c / 2, x to the last place (and -0
    // for -0).
    static V expm1(V x) noexcept {
        V xs = x < -40.0 ? splat(-40.0) : x;
        xs = xs > 710.0 ? splat(710.0) : xs;
        I k;
        V hi;
        const V tail = exp_tail(xs, k, hi);
        const V p = hi - tail;
        const V power = Ops::from_bits(((k > 53 ? I{} + 53 : k) + 1023) << 52);  // 2^k for -58 <= k <= 53
        V y = k > 53 ? scale(p + 1.0, k) - 1.0 : p * power + (power - 1.0);
        y = k == 0 ? p : y;
        y = x < -40.0 ? splat(-1.0) : y;
        y = x > overflow_above ? splat(std::numeric_limits<double>::infinity()) : y;
        return x != x ? x + x : y;
    }

    // The same bits as log1p, exp and expm1 where their arguments lie in the
    // ranges below, without the selects of the cases outside them: for the
    // pair solve's iterate, whose arguments stay there. log1p for finite x >
    // -1 (a NaN gives some NaN).
    static V finite_log1p(V x) noexcept {
        const V u = x + 1.0;
        const V e = x > 1.0 ? 1.0 - (u - x) : x - (u - 1.0);
        I k;
        const V f = split(u, k);
        const V y = log_kernel(f, to_double(k), e / u);
        return x == 0.0 ? x : y;
    }

    // exp for x <= ln(DBL_MAX) (a NaN gives some NaN).
    static V finite_exp(V x) noexcept {
        const V xs = x < -746.0 ? splat(-746.0) : x;
        I k;
        V hi;
        const V tail = exp_tail(xs, k, hi);
        const V y = scale(1.0 - (tail - hi), k);
        return x < underflow_below ? splat(0.0) : y;
    }

    // expm1 for x <= 37, where k <= 53 (a NaN gives some NaN).
    static V finite_expm1(V x) noexcept {
        const V xs = x < -40.0 ? splat(-40.0) : x;
        I k;
        V hi;
        const V tail = exp_tail(xs, k, hi);
        const V p = hi - tail;
        const V power = Ops::from_bits((k + 1023) << 52);
        V y = p * power + (power - 1.0);
        y = k == 0 ? p : y;
        return x < -40.0 ? splat(-1.0) : y;
    }
};

}  // namespace massdrift::solver::own_maths

// The certified bisection kernel, written once with vector extensions and
// compiled by each level's source with that level's instruction set. Each
// including file gets its own internal copy (anonymous namespace), so no
// instruction set leaks into another level through a shared inline symbol.
//
// Why a step decided here decides as _rootfinder does
// ----------------------------------------------------
// Domain (checked by the dispatcher, and by the column kernels for their
// runs: certified_columns.hpp; everything else goes to the exact
// solver): p1 and p2 normal positive floats with r = fl32(p1/p2) finite,
// kldiv +0 or a positive finite float, subnormal ones included (kldiv >= 0
// keeps the first lower end at or below 0; no step below needs more of it),
// eps in (0, FLT_MAX], max_iter >= 1, and the first lower end 2*bound in
// [-2^100, 0] (that end is itself decided from bounds, at
// first_lower_ends). Every lane keeps lower and upper as floats and forms the
// midpoint m = (lower+upper)/2 in float, as the reference does, so while
// every decision matches, the lanes see the reference's midpoints, bit for
// bit. m lies in [lower, 0]: m <= 0, and no sum overflows.
//
// The reference's residual at m is tmp = fl32(R) with
//   E = exp(m), a = fl64(1 - fl64(r * fl64(E - 1))),
//   R = fl64(fl64(t - fl64(p2 * log(a))) - kldiv),   t = fl32(-p1 * m),
// exp and log the C library's. t is computed here exactly as there. Of
// glibc's exp and log we use only the documented bound, 1 ulp:
// |E - e^m| <= 2^-52 e^m for normal results (and <= 2^-1074 below),
// |log(a) - ln a| <= 2^-52 |ln a|.
//
// 1. E. For m >= -700, exp_approx below gives E' with |E' - e^m| <= 2^-45.7
//    e^m (bound at exp_approx), so E lies in [E'(1 - 2^-42), E'(1 + 2^-42)];
//    the two products are rounded, but the slack 2^-42 - 2^-45.7 - 2^-52
//    exceeds the rounding 2^-53. For m < -700, e^m < 2^-1009 and E lies in
//    [0, 2^-1000].
// 2. a. E -> fl64(1 - fl64(r * fl64(E - 1))) is a chain of correctly rounded
//    operations, each non-decreasing or non-increasing in its operand
//    (r > 0), so it is monotone: the same operations on the ends of E's
//    interval give a_lo = chain(E_hi) <= a <= a_hi = chain(E_lo). No margin
//    is needed for these roundings.
// 3. log(a). With a_lo in [0.5, 2^128) (checked: fl32(a_lo) in [0.75,
//    FLT_MAX]), log_approx gives L' with
//    |L' - ln a_lo| <= 2^-44.5 |ln a_lo|. ln is increasing and
//    ln a_hi - ln a_lo <= (a_hi - a_lo)/a_lo <= D, with D the difference times
//    2^(1-k) >= 1.41/a_lo (a_lo = 2^k * mantissa, mantissa >= 0.7071), which
//    covers the subtraction's rounding. So glibc's log(a) lies in
//    [L' - nu(|L'| + D), L' + D + nu(|L'| + D)] with nu = 2^-42, which
//    exceeds 2^-44.5 + 2^-52 plus the few roundings of forming the ends.
// 4. R and tmp. L -> fl64(fl64(t - fl64(p2 * L)) - kldiv) is monotone
//    (non-increasing, p2 > 0) and so is fl32: tmp lies in
//    [f_lo, f_hi] = [fl32(R(L_hi)), fl32(R(L_lo))], computed with the
//    reference's operations. Rounding R to float is inside this step: no
//    threshold on R (like 2^-150 for the sign) is needed.
// 5. Decisions. If -eps < f_lo and f_hi < eps, every value of the interval
//    meets |tmp| < eps: the reference stops here. If f_lo >= eps, tmp >= eps
//    > 0: it goes on and moves lower; if f_hi <= -eps, tmp <= -eps: it goes on
//    and moves upper. Otherwise (an end within reach of a threshold, a NaN,
//    a_lo out of range) the lane takes the exact residual for this step.
//    Infinite R (t overflowing) gives f_lo = f_hi = +inf, decided as the
//    reference.
// 6. Stopping early. If a step leaves both ends' bits unchanged, every later
//    step repeats it (same midpoint, same residual), so the lane returns that
//    midpoint, as running to max_iter would.
// 7. Update. first = fl32(fl64(E * p1)) with E in [E_lo, E_hi]: the product
//    and fl32 are monotone, so if fl32(E_lo * p1) and fl32(E_hi * p1) agree,
//    that is the reference's first entry; otherwise exp is called. A step
//    decided exactly reuses its exact E, as the lockstep solver does.
#pragma once

#include "solver/certified_columns.hpp"
#include "solver/exact_steps.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace massdrift::solver::certified {
namespace {

#define MD_INLINE [[gnu::always_inline]] inline

// P machine vectors of one type, as one value. GCC handles vectors of the
// machine's width well but builds wider ones (and their constants) through
// memory, so the kernel keeps several machine vectors in flight this way:
// independent chains for the out-of-order core to overlap.
template <class S, int L, int P>
struct W {
    typedef S vec __attribute__((vector_size(sizeof(S) * L)));
    vec v[P];
};

template <class S> struct MaskOf;
template <> struct MaskOf<double> { using type = long long; };
template <> struct MaskOf<long long> { using type = long long; };
template <> struct MaskOf<float> { using type = int; };
template <> struct MaskOf<int> { using type = int; };

// The unsigned lanes of the same shape, for integer steps that must wrap.
template <class T> struct UnsignedOf;
template <int L, int P> struct UnsignedOf<W<long long, L, P>> { using type = W<unsigned long long, L, P>; };

#define MD_BINARY(op, Result)                                                                  \
    template <class S, int L, int P>                                                           \
    MD_INLINE Result operator op(const W<S, L, P> &a, const W<S, L, P> &b) noexcept {          \
        Result r;                                                                              \
        _Pragma("GCC unroll 8") for (int i = 0; i < P; ++i) r.v[i] = a.v[i] op b.v[i];         \
        return r;                                                                              \
    }                                                                                          \
    template <class S, int L, int P, class X, class = std::enable_if_t<std::is_arithmetic_v<X>>> \
    MD_INLINE Result operator op(const W<S, L, P> &a, X b) noexcept {                          \
        Result r;                                                                              \
        _Pragma("GCC unroll 8") for (int i = 0; i < P; ++i) r.v[i] = a.v[i] op static_cast<S>(b); \
        return r;                                                                              \
    }                                                                                          \
    template <class S, int L, int P, class X, class = std::enable_if_t<std::is_arithmetic_v<X>>> \
    MD_INLINE Result operator op(X a, const W<S, L, P> &b) noexcept {                          \
        Result r;                                                                              \
        _Pragma("GCC unroll 8") for (int i = 0; i < P; ++i) r.v[i] = static_cast<S>(a) op b.v[i]; \
        return r;                                                                              \
    }
#define MD_SAME W<S, L, P>
#define MD_MASK W<typename MaskOf<S>::type, L, P>
MD_BINARY(+, MD_SAME)
MD_BINARY(-, MD_SAME)
MD_BINARY(*, MD_SAME)
MD_BINARY(/, MD_SAME)
MD_BINARY(&, MD_SAME)
MD_BINARY(|, MD_SAME)
MD_BINARY(<<, MD_SAME)
MD_BINARY(>>, MD_SAME)
MD_BINARY(<, MD_MASK)
MD_BINARY(<=, MD_MASK)
MD_BINARY(==, MD_MASK)
#undef MD_BINARY
#undef MD_SAME
#undef MD_MASK

template <class S, int L, int P>
MD_INLINE W<S, L, P> operator-(const W<S, L, P> &a) noexcept {
    W<S, L, P> r;
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i)
        r.v[i] = -a.v[i];
    return r;
}

template <class S, int L, int P>
MD_INLINE W<S, L, P> operator~(const W<S, L, P> &a) noexcept {
    W<S, L, P> r;
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i)
        r.v[i] = ~a.v[i];
    return r;
}

template <class To, class S, int L, int P>
MD_INLINE W<To, L, P> convert(const W<S, L, P> &a) noexcept {
    W<To, L, P> r;
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i)
        r.v[i] = __builtin_convertvector(a.v[i], typename W<To, L, P>::vec);
    return r;
}

template <class To, class From>
MD_INLINE To bits_as(const From &v) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    __builtin_memcpy(&t, &v, sizeof t);
    return t;
}

template <class V>
MD_INLINE V load(const void *p) noexcept {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
MD_INLINE void store(void *p, const V &v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

template <class V, class S>
MD_INLINE V splat(S x) noexcept {
    return V{} + x;
}

// mask ? a : b, bitwise; mask lanes are all ones or all zeros.
template <class M, class V>
MD_INLINE V select(const M &mask, const V &a, const V &b) noexcept {
    return bits_as<V>((mask & bits_as<M>(a)) | (~mask & bits_as<M>(b)));
}

// The pieces are or-ed as vectors first: one reduction to a scalar, not one
// per piece.
template <class S, int L, int P>
MD_INLINE bool any(const W<S, L, P> &mask) noexcept {
    static_assert(sizeof(mask.v[0]) % 8 == 0);
    auto acc = mask.v[0];
#pragma GCC unroll 8
    for (int i = 1; i < P; ++i)
        acc |= mask.v[i];
#if defined(MASSDRIFT_CERTIFIED_FMA512)
    if constexpr (sizeof acc == 64)
        return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(acc), reinterpret_cast<__m512i>(acc)) != 0;
#endif
#if defined(MASSDRIFT_CERTIFIED_FMA512) || defined(MASSDRIFT_CERTIFIED_FMA256)
    if constexpr (sizeof acc == 32)
        return !_mm256_testz_si256(reinterpret_cast<__m256i>(acc), reinterpret_cast<__m256i>(acc));
#endif
    unsigned long long w[sizeof acc / 8];
    __builtin_memcpy(w, &acc, sizeof w);
    unsigned long long bits = 0;
    for (unsigned long long x : w)
        bits |= x;
    return bits != 0;
}

// a * b + c for the polynomials only (never for the reference's own
// operations): fused where the level has it. Fusing only removes roundings,
// so the error bounds below hold either way.
template <class S, int L, int P>
MD_INLINE W<S, L, P> fmadd(const W<S, L, P> &a, const W<S, L, P> &b, const W<S, L, P> &c) noexcept {
    using T = typename W<S, L, P>::vec;
    W<S, L, P> r;
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i) {
#if defined(MASSDRIFT_CERTIFIED_FMA512)
        r.v[i] = reinterpret_cast<T>(_mm512_fmadd_pd(reinterpret_cast<__m512d>(a.v[i]),
                                                     reinterpret_cast<__m512d>(b.v[i]),
                                                     reinterpret_cast<__m512d>(c.v[i])));
#elif defined(MASSDRIFT_CERTIFIED_FMA256)
        r.v[i] = reinterpret_cast<T>(_mm256_fmadd_pd(reinterpret_cast<__m256d>(a.v[i]),
                                                     reinterpret_cast<__m256d>(b.v[i]),
                                                     reinterpret_cast<__m256d>(c.v[i])));
#else
        (void)sizeof(T);
        r.v[i] = a.v[i] * b.v[i] + c.v[i];
#endif
    }
    return r;
}

template <class S, int L, int P>
MD_INLINE W<S, L, P> fmadd(const W<S, L, P> &a, double b, double c) noexcept {
    return fmadd(a, splat<W<S, L, P>>(b), splat<W<S, L, P>>(c));
}

// The lane types of one level: `bytes` per machine vector of doubles, P of
// them per value; floats and 32-bit masks take half the bytes, so that every
// piece holds the same lanes.
template <int bytes, int P>
struct Lane {
    static constexpr int width = bytes / 8;  // lanes per machine vector
    using D = W<double, width, P>;
    using I = W<long long, width, P>;
    using F = W<float, width, P>;
    using I32 = W<int, width, P>;
    static constexpr int lanes = width * P;
    // The same lanes of floats and 32-bit masks in full machine vectors, for
    // the replay, which works in float alone (the baseline's vectors of
    // floats are full already).
#if defined(MASSDRIFT_CERTIFIED_FMA512) || defined(MASSDRIFT_CERTIFIED_FMA256)
    static_assert(P % 2 == 0);
    using FF = W<float, 2 * width, P / 2>;
    using FI32 = W<int, 2 * width, P / 2>;
#else
    using FF = F;
    using FI32 = I32;
#endif
};

constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer
constexpr double kLog2e = 0x1.71547652b82fep0;
// ln 2 = kLn2Hi + kLn2Lo to 2^-85; kLn2Hi has 32 significant bits, so its
// products with integers below 2^11 are exact.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;

// e^x for x in [-700, 0], relative error below 2^-45.7 (u = 2^-53):
// x = n ln2 + y with n = round(x log2 e), |y| <= ln2 (1/2 + 2^-43) < 0.3466;
// y is off by at most 2u |y| + 2^-75 < 2^-53, a relative error of e^y below
// 2^-52.9. e^y by its Taylor polynomial of degree 11: the remainder is below
// 0.3466^12/12! * e^0.3466 / e^-0.3466 < 2^-46.2 relative. Estrin's scheme:
// each term c_i y^i meets at most 16 roundings (7 in y^8), so the rounding
// error is at most 16u * sum |c_i y^i| / p(y) <= 16u * e^0.3466 / e^-0.3466
// < 32.1u, the coefficients' own rounding u * 2.01: 2^-45.7 in all.
// 2^n is normal for n >= -1010 and the scaling is exact.
template <class D, class I>
MD_INLINE D exp_approx(const D &x) noexcept {
    D kd = fmadd(x, kLog2e, kShift);
    D n = kd - kShift;
    D y = fmadd(-n, splat<D>(kLn2Lo), fmadd(-n, splat<D>(kLn2Hi), x));
    D y2 = y * y, y4 = y2 * y2, y8 = y4 * y4;
    D q0 = y + 1.0, q1 = fmadd(y, 1.0 / 6.0, 0.5), q2 = fmadd(y, 1.0 / 120.0, 1.0 / 24.0),
      q3 = fmadd(y, 1.0 / 5040.0, 1.0 / 720.0), q4 = fmadd(y, 1.0 / 362880.0, 1.0 / 40320.0),
      q5 = fmadd(y, 1.0 / 39916800.0, 1.0 / 3628800.0);
    D r0 = fmadd(q1, y2, q0), r1 = fmadd(q3, y2, q2), r2 = fmadd(q5, y2, q4);
    D p = fmadd(r2, y8, fmadd(r1, y4, r0));
    // The low bits of kd hold n; move n + 1023 into the exponent field.
    I scale = (bits_as<I>(kd) + 1023LL) << 52LL;
    return p * bits_as<D>(scale);
}

// ln a for a in [0.5, 2^128), relative error below 2^-44.5; *k receives the
// binary exponent with a = 2^k * m, m in [0.7071, 1.4143).
// f = m - 1 is exact (Sterbenz); s = f/(2 + f), |s| <= 0.1716, off by at
// most 2u; ln m = 2 atanh s = 2s (1 + z/3 + ... + z^7/15 + ...), z = s^2 <=
// 0.02944 off by 5u, truncated with relative remainder below
// z^8/(17(1 - z)) < 2^-44.7. Every term is positive, so Estrin's scheme (at
// most 10 roundings per term, 3 in z^4), the coefficients' rounding and z's
// error, weighted by the terms beyond the first (< 1.02 %), keep w within
// 11.1u; with s and the final product ln m is within 14.2u + 2^-44.7 <
// 2^-44.6. For k != 0,
// |ln a| >= 0.3466 >= |ln m| and |k ln2| <= 2.03 |ln a|; k kLn2Hi is exact
// and the two sums add at most 3u |ln a| + 2^-85 |k|.
template <class D, class I>
MD_INLINE D log_approx(const D &a, I *k) noexcept {
    // Lanes whose a is negative or NaN have negative bits; their results are
    // discarded, but the integer steps must still not overflow: wrap them.
    using U = typename UnsignedOf<I>::type;
    U bits = bits_as<U>(a);
    *k = bits_as<I>(bits - 0x3fe6a09e667f3bcdULL) >> 52LL;  // the offset of sqrt(1/2)
    D m = bits_as<D>(bits - bits_as<U>(*k << 52LL));
    D f = m - 1.0;
    D s = f / (2.0 + f);
    D z = s * s;
    D z2 = z * z, z4 = z2 * z2;
    D q0 = fmadd(z, 1.0 / 3.0, 1.0), q1 = fmadd(z, 1.0 / 7.0, 1.0 / 5.0), q2 = fmadd(z, 1.0 / 11.0, 1.0 / 9.0),
      q3 = fmadd(z, 1.0 / 15.0, 1.0 / 13.0);
    D w = fmadd(fmadd(q3, z2, q2), z4, fmadd(q1, z2, q0));
    D lm = (s + s) * w;
    D kd = bits_as<D>(*k + 0x4338000000000000LL) - kShift;  // k as a double
    return fmadd(kd, splat<D>(kLn2Hi), fmadd(kd, splat<D>(kLn2Lo), lm));
}

template <class D, class I>
MD_INLINE D abs(const D &x) noexcept {
    return bits_as<D>(bits_as<I>(x) & 0x7fffffffffffffffLL);
}

// Margins: glibc's 2^-52 plus ours (2^-45.7, 2^-44.5), with room for the
// roundings of forming the bounds.
constexpr double kExpLo = 1.0 - 0x1p-42, kExpHi = 1.0 + 0x1p-42, kNu = 0x1p-42;

// Lane j's bit, 1 << j.
alignas(64) constexpr unsigned kLaneBit[32] = {
    1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6, 1u << 7,
    1u << 8, 1u << 9, 1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
    1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
    1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31,
};

inline int round_up(int n, int width) { return (n + width - 1) / width * width; }

// Dead lanes that compute harmless values: m = 0, a = 1, R = 0.
inline void pad(Lanes &l, int from, int to) noexcept {
    for (int j = from; j < to; ++j) {
        l.lo[j] = l.hi[j] = l.neg_p1[j] = 0.0f;
        l.r[j] = l.kldiv[j] = 0.0;
        l.p2[j] = 1.0;
        l.index[j] = 0;
        l.alive[j] = 0;
        l.steps[j] = l.evaluated[j] = 0;
        l.left[j] = -INFINITY;
        l.right[j] = INFINITY;
        l.log_r1[j] = 0.0;
    }
}

// Moves lane j to lane w, alive.
inline void move_lane(Lanes &l, int w, int j) noexcept {
    l.lo[w] = l.lo[j];
    l.hi[w] = l.hi[j];
    l.neg_p1[w] = l.neg_p1[j];
    l.r[w] = l.r[j];
    l.p2[w] = l.p2[j];
    l.kldiv[w] = l.kldiv[j];
    l.index[w] = l.index[j];
    l.steps[w] = l.steps[j];
    l.evaluated[w] = l.evaluated[j];
    l.left[w] = l.left[j];
    l.right[w] = l.right[j];
    l.log_r1[w] = l.log_r1[j];
    l.alive[w] = -1;
}

// The step-by-step levels locate nothing: every midpoint is in the zone.
struct NoZones {
    static constexpr bool located = false;
    template <class T>
    static void fill(Lanes &, int, float) noexcept {}
};

// The first lower end, 2 * _delta_lower_bound, of every lane.
// _delta_lower_bound is fl32(fl64(v/p1)) with v = -(fl64(fl64(L * p2) + kldiv)),
// L = log(fl64(r + 1)): monotone (non-increasing) in L for p1, p2 > 0, and
// so is the doubling. With L in [L' - nu|L'|, L' + nu|L'|] (L' = log_approx,
// as in step 3), equal results at both ends are the reference's.
template <class T, class IO>
void first_lower_ends(Lanes &l, int count, const IO &io) noexcept {
    using D = typename T::D;
    using F = typename T::F;
    using I = typename T::I;
    using I32 = typename T::I32;
    constexpr int N = T::lanes;
    for (int base = 0; base < count; base += N) {
        D r = load<D>(l.r + base), p2 = load<D>(l.p2 + base), kldiv = load<D>(l.kldiv + base);
        D p1 = -convert<double>(load<F>(l.neg_p1 + base));
        I k;
        D lg = log_approx<D, I>(r + 1.0, &k);
        D margin = kNu * abs<D, I>(lg);
        F lower_lo = 2.0f * convert<float>(-((lg + margin) * p2 + kldiv) / p1);
        F lower_hi = 2.0f * convert<float>(-((lg - margin) * p2 + kldiv) / p1);
        I32 same = bits_as<I32>(lower_lo) == bits_as<I32>(lower_hi);
        store(l.lo + base, lower_lo);
        store(l.log_r1 + base, lg);
        if (any(~same)) {
            int flags[N];
            store(flags, same);
            for (int j = 0; j < N && base + j < count; ++j) {
                if (!flags[j])
                    l.lo[base + j] = exact_lower(io.pair(l.index[base + j]));
            }
        }
    }
}

// The bisection of `count` lanes. Zones::fill gives each lane its root's
// zone; a step whose midpoint lies outside it is decided by comparison alone
// (the replay below), the others evaluate the bounds of steps 1 to 5.
template <class T, class Zones = NoZones, class IO>
void run(Lanes &l, int count, const IO &io, int max_iter, float eps, SolveCounts &counts) noexcept {
    using D = typename T::D;
    using F = typename T::F;
    using I = typename T::I;
    using I32 = typename T::I32;
    constexpr int N = T::lanes;
    static_assert(N <= Lanes::capacity - 256 && N <= 32);

    pad(l, count, round_up(count, N));
    first_lower_ends<T>(l, count, io);
    // A first end that does not fit the argument (huge, or infinite) sends
    // the pair to the exact solver.
    int active = 0;
    bool all_fit = true;
    for (int j = 0; j < count; ++j)
        all_fit &= l.lo[j] >= -0x1p100f;
    if (all_fit) {  // the usual run: every lane stays where it is
        for (int j = 0; j < count; ++j) {
            l.hi[j] = 0.0f;
            l.steps[j] = l.evaluated[j] = 0;
            l.left[j] = -INFINITY;
            l.right[j] = INFINITY;
            l.alive[j] = -1;
        }
        active = count;
    } else {
        for (int j = 0; j < count; ++j) {
            if (!(l.lo[j] >= -0x1p100f)) {
                const PairUpdate update = exact_pair(io.pair(l.index[j]), max_iter, eps);
                io.put(l.index[j], update.first, update.second);
                continue;
            }
            move_lane(l, active, j);
            l.hi[active] = 0.0f;
            l.steps[active] = l.evaluated[active] = 0;
            l.left[active] = -INFINITY;
            l.right[active] = INFINITY;
            ++active;
        }
    }
    counts.certified_pairs += active;
    int live = active;
    // The steps of finished lanes, kept apart from counts, which the stores
    // may alias: lane by lane for the rare finishes, in vectors for the others.
    long long steps_total = 0, bound_total = 0;
    I steps_done = splat<I>(0LL), evaluated_done = splat<I>(0LL);
    pad(l, active, round_up(active, N));
    Zones::template fill<T>(l, active, eps);
    while (live > 0) {
        const int chunks = round_up(active, N);
        for (int base = 0; base < chunks; base += N) {
            F lo = load<F>(l.lo + base), hi = load<F>(l.hi + base), neg_p1 = load<F>(l.neg_p1 + base);
            I32 alive = load<I32>(l.alive + base), steps = load<I32>(l.steps + base);

            // Replay: the steps outside the zone, as the reference takes them,
            // until each lane's midpoint lies in its zone or its result is
            // fixed (done: an unchanged end or the last step), with m as the
            // result.
            F m = (lo + hi) / 2.0f;
            I32 done = alive & 0;
            if constexpr (Zones::located) {
                // In full machine vectors: the loop's values then fit the
                // registers.
                using FF = typename T::FF;
                using FI32 = typename T::FI32;
                const FF left = load<FF>(l.left + base), right = load<FF>(l.right + base);
                FF flo = bits_as<FF>(lo), fhi = bits_as<FF>(hi), fm = bits_as<FF>(m);
                FF result = fm;
                FI32 fsteps = bits_as<FI32>(steps), moving = bits_as<FI32>(alive), fdone = moving & 0;
                for (;;) {
                    FI32 up = moving & (fm <= left), down = moving & (right <= fm);
                    FI32 moved = up | down;
                    if (!any(moved))
                        break;
                    FI32 mb = bits_as<FI32>(fm);
                    FI32 same = (up & (mb == bits_as<FI32>(flo))) | (down & (mb == bits_as<FI32>(fhi)));
                    flo = select(up, fm, flo);
                    fhi = select(down, fm, fhi);
                    fsteps = fsteps - moved;  // masks are -1
                    FI32 fixed = moved & (same | (fsteps == max_iter));
                    result = select(fixed, fm, result);
                    fdone = fdone | fixed;
                    moving = moving & ~fixed;
                    fm = (flo + fhi) / 2.0f;
                }
                lo = bits_as<F>(flo);
                hi = bits_as<F>(fhi);
                m = bits_as<F>(select(fdone, result, fm));
                steps = bits_as<I32>(fsteps);
                done = bits_as<I32>(fdone);
            }
            const I32 stepping = alive & ~done;
            const I32 last = (steps + 1) == max_iter;

            D r = load<D>(l.r + base), p2 = load<D>(l.p2 + base), kldiv = load<D>(l.kldiv + base);
            D td = convert<double>(neg_p1 * m);
            I32 under32 = m < -700.0f;
            I under = convert<long long>(under32);
            D e = exp_approx<D, I>(convert<double>(select(under32, splat<F>(-700.0f), m)));
            D e_lo = bits_as<D>(~under & bits_as<I>(e * kExpLo));
            D e_hi = select(under, splat<D>(0x1p-1000), e * kExpHi);
            D a_lo = 1.0 - r * (e_hi - 1.0);
            D a_hi = 1.0 - r * (e_lo - 1.0);
            // a_lo in [0.75 - 2^-25, 2^128): inside log_approx's range. Other
            // lanes compute garbage and take the exact step.
            F a_lo32 = convert<float>(a_lo);
            I32 ok = (0.75f <= a_lo32) & (a_lo32 <= FLT_MAX);
            I k;
            D lg = log_approx<D, I>(a_lo, &k);
            D dd = (a_hi - a_lo) * bits_as<D>((1024LL - k) << 52LL);  // 2^(1-k)
            D mag = abs<D, I>(lg) + dd;
            D l_lo = lg - kNu * mag;
            D l_hi = (lg + dd) + kNu * mag;
            F f_lo = convert<float>((td - p2 * l_hi) - kldiv);
            F f_hi = convert<float>((td - p2 * l_lo) - kldiv);

            I32 stop = ok & (-eps < f_lo) & (f_hi < eps);
            I32 go = stepping & ok & ((eps <= f_lo) | (f_hi <= -eps));
            I32 positive = 0.0f < f_lo;
            I32 up = go & positive, down = go & ~positive;
            store(l.lo + base, select(up, m, lo));
            store(l.hi + base, select(down, m, hi));
            const I32 steps_now = steps - stepping, evaluated_now = load<I32>(l.evaluated + base) - stepping;
            store(l.steps + base, steps_now);
            store(l.evaluated + base, evaluated_now);
            I32 mb = bits_as<I32>(m);
            I32 same = (up & (mb == bits_as<I32>(lo))) | (down & (mb == bits_as<I32>(hi)));
            I32 uncertain = stepping & ~(stop | go);
            I32 finish = done | (stepping & stop) | same | (go & last);
            I32 event = alive & (finish | uncertain);
            if (!any(event))
                continue;

            // The usual finish (step 7 with agreeing ends) in vectors, the
            // update formed from floats as the reference forms it; per lane
            // only its store.
            D p1 = -convert<double>(neg_p1);
            F first_lo = convert<float>(e_lo * p1);
            I32 plain = event & ~uncertain & (bits_as<I32>(first_lo) == bits_as<I32>(convert<float>(e_hi * p1)));
            F second = (-neg_p1 + convert<float>(p2)) - first_lo;
            steps_done = steps_done + convert<long long>(plain & steps_now);
            evaluated_done = evaluated_done + convert<long long>(plain & evaluated_now);
            store(l.alive + base, alive & ~plain);
            float firsts[N], seconds[N];
            store(firsts, first_lo);
            store(seconds, second);
            // Over the set lanes only: a branch per lane would mispredict.
            unsigned lane_bits[N], pending = 0;
            store(lane_bits, plain & load<I32>(kLaneBit));
            for (int j = 0; j < N; ++j)
                pending |= lane_bits[j];
            live -= __builtin_popcount(pending);
            for (; pending != 0; pending &= pending - 1) {
                const int j = __builtin_ctz(pending);
                io.put(l.index[base + j], firsts[j], seconds[j]);
            }

            // Rare per lane: steps the bounds leave open, updates whose ends
            // disagree.
            store(lane_bits, (event & ~plain) & load<I32>(kLaneBit));
            for (int j = 0; j < N; ++j)
                pending |= lane_bits[j];
            if (pending == 0)
                continue;
            float ms[N];
            int open[N], lasts[N];
            store(ms, m);
            store(open, uncertain);
            store(lasts, last);
            for (; pending != 0; pending &= pending - 1) {
                const int j = __builtin_ctz(pending);
                const int lane = base + j;
                const PairInput pair = io.pair(l.index[lane]);
                float first;
                if (open[j]) {
                    ++counts.exact_steps;
                    double exact_e;
                    float tmp = exact_residual(pair, ms[j], &exact_e);
                    if (!(std::fabs(tmp) < eps)) {
                        float *end = tmp > 0.0f ? &l.lo[lane] : &l.hi[lane];
                        bool unchanged = bits_as<std::uint32_t>(*end) == bits_as<std::uint32_t>(ms[j]);
                        *end = ms[j];
                        if (!unchanged && !lasts[j])
                            continue;
                    }
                    first = static_cast<float>(exact_e * static_cast<double>(pair.p1));
                } else {
                    ++counts.exact_updates;
                    first = exact_first(pair, ms[j]);
                }
                io.put(l.index[lane], first, (pair.p1 + pair.p2) - first);
                steps_total += l.steps[lane];
                bound_total += l.evaluated[lane];
                l.alive[lane] = 0;
                --live;
            }
        }
        // Finished lanes still cost their share of every chunk: drop them
        // once they are a quarter of the lanes.
        if (live > 0 && 4 * (active - live) > active) {
            // Over the live lanes' bits, in order (w <= j): a branch per lane
            // would mispredict, and copying every lane costs more than the
            // few that are left.
            int w = 0;
            for (int base = 0; base < chunks; base += N) {
                unsigned lane_bits[N], pending = 0;
                store(lane_bits, load<I32>(l.alive + base) & load<I32>(kLaneBit));
                for (int j = 0; j < N; ++j)
                    pending |= lane_bits[j];
                for (; pending != 0; pending &= pending - 1)
                    move_lane(l, w++, base + __builtin_ctz(pending));
            }
            active = w;
            pad(l, active, round_up(active, N));
        }
    }
    long long step_sums[N], evaluated_sums[N];
    store(step_sums, steps_done);
    store(evaluated_sums, evaluated_done);
    for (int j = 0; j < N; ++j) {
        steps_total += step_sums[j];
        bound_total += evaluated_sums[j];
    }
    counts.steps += steps_total;
    counts.bound_steps += bound_total;
}

#undef MD_INLINE

}  // namespace
}  // namespace massdrift::solver::certified

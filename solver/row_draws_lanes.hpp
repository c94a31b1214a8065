// The arithmetic of the per-row draws, written once over a lane type: one
// lane (u64, double) in row_draws.cpp, four in row_draws_avx2.cpp, eight in
// row_draws_avx512.cpp, each compiled with its own flags. Only integer and
// IEEE-exact operations, so a lane computes the same bits in each (see
// row_draws.cpp).
#pragma once

#include <bit>
#include <cstdint>

namespace massdrift::solver::draw_lanes {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr u64 low32 = 0xffffffffu;
inline constexpr u64 one_bits = 0x3ff0000000000000u;  // 1.0

// Philox4x32-10 (Salmon et al., "Parallel random numbers: as easy as 1, 2,
// 3", SC 2011), with Random123's constants.
inline constexpr u64 philox_m0 = 0xD2511F53u, philox_m1 = 0xCD9E8D57u;
inline constexpr u32 philox_w0 = 0x9E3779B9u, philox_w1 = 0xBB67AE85u;

// Up to this many pairs, every U^pairs >= 2^(-33 pairs) and Gamma variate
// stays in double's normal range: no logarithms are needed.
inline constexpr std::int64_t direct_pairs = 16;

// The streams of a row's shares and of its retries (row_draws.hpp).
inline constexpr u64 shares_stream_number = 0, retry_stream_number = 2;

// At most this many first tries a call to first_tries_*.
inline constexpr std::int64_t max_tries = 256;

// On AVX-512 (row_draws_avx512.cpp, eight lanes at a time) and on AVX2
// (row_draws_avx2.cpp, four), the same runs with the same bits:
//
// first_tries: the Dirichlet's first tries (start_try) of the tasks t < n,
// n <= max_tries: task t is pair blocks[t] of the row qs[t] (its number xor
// the key's second word), its pair_variate into out[t]. Returns how many
// tries are not taken; those tasks' t in ascending order at redo, their
// words w and second at redo_w, redo_second, which have room for
// max_tries + 8.
//
// blocks: the blocks blocks[i] of stream `stream` of the rows qs[i], i < 8;
// their words at 2i, 2i + 1.
//
// retry_tries: the retries (retry_try) of first tries not taken, i < n,
// n <= max_tries: from word starts[i] of the retry stream of the row qs[i],
// the first try's words ws[i], seconds[i]; their Gamma(a + 1) variates into
// g[i], taken[i] the words they take where that is all (1 or 2), else 0.
//
// order_digits: the first group of a column order's Fisher-Yates bounds
// (row_draws.cpp's shuffle), columns down to columns - m + 1, for the eight
// rows qs[i], from the first word of their order streams: digit k of row i
// at digits[8k + i]. Returns the rows (bit i) whose word leaves a rest below
// `threshold`, which take the group again from their next word.
#define MASSDRIFT_DRAW_RUNS(suffix)                                                                              \
    std::int64_t first_tries_##suffix(u64 key, const u64 *blocks, const u64 *qs, std::int64_t n, double c,       \
                                      double d, std::int64_t power, const double *layer_x, double *out,          \
                                      std::int64_t *redo, u64 *redo_w, u64 *redo_second) noexcept;               \
    void blocks_##suffix(u64 key, u64 stream, const u64 *blocks, const u64 *qs, u64 *out) noexcept;             \
    void retry_tries_##suffix(u64 key, const u64 *starts, const u64 *qs, const u64 *ws, const u64 *seconds,     \
                              std::int64_t n, double c, double d, const double *layer_x, const double *layer_f,  \
                              double *g, u64 *taken) noexcept;                                                   \
    unsigned order_digits_##suffix(u64 key, u64 stream, const u64 *qs, std::int64_t columns, std::int64_t m,     \
                                   u64 threshold, std::int64_t *digits) noexcept;
MASSDRIFT_DRAW_RUNS(avx512)
MASSDRIFT_DRAW_RUNS(avx2)
#undef MASSDRIFT_DRAW_RUNS

namespace {

// L: width, U (unsigned 64-bit lanes), D (double lanes); splat_double(x), lanes
// all x; mul32(a, m), the 64-bit products of the low halves of a's lanes
// and m; gather(table, index). The runs below also take: first(n), the bits
// of lanes [0, n); bits(mask), a comparison's lanes as bits; load(p, n),
// lanes [0, n) from p (the others 0); store(p, n, v), lanes [0, n) to p;
// append(to, bits, v), those lanes of v packed at `to` (with room for
// width more); index(t), lanes t, t + 1, ...; below(a, b), unsigned a < b
// as bits.

// Philox4x32-10 of the counters a, b, c, d (one a lane) under the key
// (k0, k1): the ten rounds on 32-bit values in 64-bit lanes whose upper
// halves are ignored, so that a 32 x 32 -> 64-bit product is one multiply;
// the block's words are x0 + 2^32 x1 and x2 + 2^32 x3.
template <class L>
[[gnu::always_inline]] inline void philox(u32 k0, u32 k1, typename L::U a, typename L::U b, typename L::U c,
                                          typename L::U d, typename L::U &first, typename L::U &second) noexcept {
    using U = typename L::U;
#pragma GCC unroll 10
    for (int round = 0; round < 10; ++round) {
        const U p0 = L::mul32(a, philox_m0), p1 = L::mul32(c, philox_m1);
        a = (p1 >> 32) ^ b ^ k0;
        b = p1;
        c = (p0 >> 32) ^ d ^ k1;
        d = p0;
        k0 += philox_w0;
        k1 += philox_w1;
    }
    first = (a & low32) | b << 32;
    second = (c & low32) | d << 32;
}

// Block `block` of stream `stream` of the row whose number, xor the key's
// second word, is q (one a lane; see row_draws.hpp).
template <class L>
[[gnu::always_inline]] inline void philox_block(u64 key, u64 stream, typename L::U block, typename L::U q,
                                                typename L::U &first, typename L::U &second) noexcept {
    philox<L>(static_cast<u32>(key), static_cast<u32>(key >> 32), block & low32, (block >> 32) << 8 | (stream & 0xff),
              q & low32, q >> 32, first, second);
}

// (0, 1) from the low 32 bits h: (h + 1/2) 2^-32, exactly, through the
// mantissa (no conversion from 64-bit integers, which AVX2 lacks).
template <class L>
[[gnu::always_inline]] inline typename L::D open_uniform32(typename L::U h) noexcept {
    return std::bit_cast<typename L::D>(one_bits | (h & low32) << 20 | u64{1} << 19) - 1.0;
}

// ln(m 2^k) for m in [sqrt(2)/2, sqrt(2)): fdlibm's e_log.c polynomial in
// s = f / (2 + f), f = m - 1, with its error below one unit in the last
// place (fdlibm's bound; tests/test_draws.py checks it against libm). The
// coefficients are fdlibm's (see the notice in own_maths.hpp).
template <class D>
[[gnu::always_inline]] inline D log_of_reduced(D m, D dk) noexcept {
    constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double lg1 = 0x1.5555555555593p-1, lg2 = 0x1.999999997fa04p-2, lg3 = 0x1.2492494229359p-2,
                     lg4 = 0x1.c71c51d8e78afp-3, lg5 = 0x1.7466496cb03dep-3, lg6 = 0x1.39a09d078c69fp-3,
                     lg7 = 0x1.2f112df3e5244p-3;
    const D f = m - 1.0;
    const D hfsq = 0.5 * f * f;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D w = z * z;
    const D t1 = w * (lg2 + w * (lg4 + w * lg6));
    const D t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const D r = t2 + t1;
    return s * (hfsq + r) + dk * ln2_lo - hfsq + f + dk * ln2_hi;
}

// e^x for finite x <= 0, 0 below the smallest subnormal's half: fdlibm's
// e_exp.c reduction x = k ln 2 + r, |r| <= ln(2) / 2, and its rational
// approximation of e^r, with its error below one unit in the last place
// (fdlibm's bound; tests/test_draws.py checks it against libm); y 2^k is
// taken as (y 2^(k + 1000)) 2^-1000, exact where the result is normal and
// one more rounding where it is not. The coefficients are fdlibm's (see the
// notice in own_maths.hpp).
template <class L>
[[gnu::always_inline]] inline typename L::D exp_nonpositive(typename L::D x) noexcept {
    using D = typename L::D;
    using U = typename L::U;
    constexpr double underflow = -0x1.74910d52d3051p+9;
    constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33,
                     inv_ln2 = 0x1.71547652b82fep+0, round_shift = 0x1.8p52;
    constexpr double p1 = 0x1.555555555553ep-3, p2 = -0x1.6c16c16bebd93p-9, p3 = 0x1.1566aaf25de2cp-14,
                     p4 = -0x1.bbd41c5d26bf1p-20, p5 = 0x1.6376972bea4d0p-25;
    const auto vanishes = !(x > underflow);
    const D xc = vanishes ? L::splat_double(underflow) : x;
    const D shifted = xc * inv_ln2 + round_shift;
    const D kd = shifted - round_shift;
    const U k = std::bit_cast<U>(shifted) - std::bit_cast<u64>(round_shift);  // two's complement
    const D hi = xc - kd * ln2_hi;
    const D lo = kd * ln2_lo;
    const D r = hi - lo;
    const D t = r * r;
    const D c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    const D y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    const D scaled = y * std::bit_cast<D>((k + 1000 + 1023) << 52) * 0x1p-1000;
    return vanishes ? L::splat_double(0.0) : scaled;
}

// x = m 2^k of a positive normal x with m in [sqrt(2)/2, sqrt(2)): m, and
// k + 1023.
template <class L>
[[gnu::always_inline]] inline typename L::D reduced_mantissa(typename L::U bits) noexcept {
    const typename L::U mantissa = bits & 0x000fffffffffffffu;
    const typename L::U halve = (mantissa + 0x00095f6400000000u) & 0x0010000000000000u;  // m below sqrt(2)
    return std::bit_cast<typename L::D>(mantissa | (halve ^ one_bits));
}
template <class U>
[[gnu::always_inline]] inline U biased_exponent(U bits) noexcept {
    return (bits >> 52) + ((((bits & 0x000fffffffffffffu) + 0x00095f6400000000u) & 0x0010000000000000u) >> 52);
}

// ln x of a positive normal x, without branches: k as a double exactly,
// from the bits of 2^52 + k + 1023.
template <class L>
[[gnu::always_inline]] inline typename L::D log_of_normal(typename L::D x) noexcept {
    using D = typename L::D;
    const typename L::U bits = std::bit_cast<typename L::U>(x);
    const D dk = std::bit_cast<D>(biased_exponent(bits) | 0x4330000000000000u) - (0x1p52 + 1023.0);
    return log_of_reduced<D>(reduced_mantissa<L>(bits), dk);
}

// A normal's word w: the layer from bits 0-6, the sign from bit 7, the
// position u in [0, 1) from bits 12-63 (steps of 2^-52); the magnitude
// u x[layer] is taken at once when it is below x[layer + 1].
template <class L>
[[gnu::always_inline]] inline typename L::D normal_magnitude(typename L::U w, const double *layer_x) noexcept {
    return (std::bit_cast<typename L::D>(one_bits | w >> 12) - 1.0) * L::gather(layer_x, w & 127);
}
template <class L>
[[gnu::always_inline]] inline typename L::D with_sign(typename L::U w, typename L::D magnitude) noexcept {
    return std::bit_cast<typename L::D>(std::bit_cast<typename L::U>(magnitude) | (w & 128) << 56);
}

// Marsaglia and Tsang's test of the candidate v = (1 + c x)^3 > 0 of
// Gamma(a + 1), d = a + 2 / 3, with the uniform u: the squeeze, which takes
// most candidates without logarithms, or the logarithms' test.
template <class D>
[[gnu::always_inline]] inline auto squeeze_accepts(D x, D u) noexcept {
    const D xx = x * x;
    return u < 1.0 - 0.0331 * (xx * xx);
}
template <class D>
[[gnu::always_inline]] inline auto logs_accept(D x, D v, double d, D log_u, D log_v) noexcept {
    return log_u < 0.5 * (x * x) + d * ((1.0 - v) + log_v);
}
template <class D>
[[gnu::always_inline]] inline auto gamma_accepts(D x, D v, D u, double d, D log_u, D log_v) noexcept {
    return squeeze_accepts<D>(x, u) | logs_accept<D>(x, v, d, log_u, log_v);
}

// g u^n, u^n by squaring, n >= 1: the same steps in every lane.
template <class D>
[[gnu::always_inline]] inline D times_power(D g, D u, std::int64_t n) noexcept {
    for (;;) {
        if (n & 1)
            g *= u;
        n >>= 1;
        if (n == 0)
            return g;
        u *= u;
    }
}

// A pair's Gamma(a) from its Gamma(a + 1) variate g and its U, a = 1 / power:
// g U^power, or its logarithm beyond direct_pairs pairs.
template <class L>
[[gnu::always_inline]] inline typename L::D pair_variate(typename L::D g, typename L::D big_u,
                                                         std::int64_t power) noexcept {
    if (power > direct_pairs)
        return log_of_normal<L>(g) + log_of_normal<L>(big_u) * static_cast<double>(power);
    return times_power<typename L::D>(g, big_u, power);
}

// Pair `block` (one a lane) of a Dirichlet row with concentrations a =
// 1 / power, from the same block of the row's shares stream: the first word
// w is the pair's normal; the second word's low half gives the uniform u of
// Marsaglia and Tsang's test of Gamma(a + 1), its high half the U of
// Gamma(a) = Gamma(a + 1) U^(1/a). `drawn` is the pair's pair_variate when
// its first try is taken: when the candidate is (the normal was taken at
// once and v > 0) and the squeeze or the logarithms' test takes it; else the
// try goes on from its words w and second on the row's retry stream
// (row_draws.cpp). The logarithms are left to the caller, which needs them
// for few pairs.
template <class L>
struct TryStart {
    using D = typename L::D;
    using Mask = decltype(D{} < D{});
    typename L::U w, second;
    D x, v, u, drawn;
    Mask candidate, squeezed;
};

template <class L>
[[gnu::always_inline]] inline TryStart<L> start_try(u64 key, typename L::U block, typename L::U q, double c,
                                                    double d, std::int64_t power, const double *layer_x) noexcept {
    using D = typename L::D;
    TryStart<L> t;
    philox_block<L>(key, shares_stream_number, block, q, t.w, t.second);
    const D magnitude = normal_magnitude<L>(t.w, layer_x);
    t.x = with_sign<L>(t.w, magnitude);
    const D v1 = 1.0 + c * t.x;
    t.v = v1 * v1 * v1;
    t.u = open_uniform32<L>(t.second);
    t.candidate = (magnitude < L::gather(layer_x, (t.w & 127) + 1)) & (v1 > 0.0);
    t.squeezed = squeeze_accepts<D>(t.x, t.u);
    t.drawn = pair_variate<L>(d * t.v, open_uniform32<L>(t.second >> 32), power);
    return t;
}

// The first try on one lane: its pair_variate, and whether it is taken.
template <class L>
[[gnu::always_inline]] inline double first_try(u64 key, u64 block, u64 q, double c, double d, std::int64_t power,
                                               const double *layer_x, bool &taken, u64 &w, u64 &second) noexcept {
    static_assert(L::width == 1);
    const TryStart<L> t = start_try<L>(key, block, q, c, d, power, layer_x);
    w = t.w;
    second = t.second;
    taken = t.candidate && (t.squeezed || logs_accept<double>(t.x, t.v, d, log_of_normal<L>(t.u),
                                                              log_of_normal<L>(t.v)));
    return t.drawn;
}

// (0, 1) from the high 52 bits of w: the midpoints of steps of 2^-52; and
// [0, 1) from its high 53 bits, in steps of 2^-53; both exactly, through
// the mantissa.
template <class L>
[[gnu::always_inline]] inline typename L::D open_uniform52(typename L::U w) noexcept {
    return (std::bit_cast<typename L::D>(one_bits | w >> 12) - 1.0) + 0x1p-53;
}
template <class L>
[[gnu::always_inline]] inline typename L::D uniform53(typename L::U w) noexcept {
    return (std::bit_cast<typename L::D>(one_bits | w >> 12) - 1.0) +
           std::bit_cast<typename L::D>((w >> 11 & 1) * std::bit_cast<u64>(0x1p-53));
}

// A retry of a Dirichlet pair (row_draws.cpp's gamma_plus_one_retried)
// whose words on the row's retry stream start at word `start`, when it
// takes one or two of them: a pair whose first normal (from w) was taken at
// once takes a fresh try, its normal from word start, taken at once, and
// the test's uniform from word start + 1; one whose normal was not, in a
// layer above the base, takes word start for the layer's wedge test and,
// when that fails, its normal from word start + 1, taken at once; it keeps
// the uniform from `second`. `taken` is how many words the retry takes when
// that is all it takes, else 0; the result is then its Gamma(a + 1) variate
// d v.
template <class L>
[[gnu::always_inline]] inline typename L::D retry_try(u64 key, typename L::U start, typename L::U q,
                                                      typename L::U w, typename L::U second, double c, double d,
                                                      const double *layer_x, const double *layer_f,
                                                      typename L::U &taken) noexcept {
    using D = typename L::D;
    using U = typename L::U;
    U a0, a1, b0, b1;
    philox_block<L>(key, retry_stream_number, start >> 1, q, a0, a1);
    philox_block<L>(key, retry_stream_number, (start >> 1) + 1, q, b0, b1);
    const auto odd = (start & 1) != 0;
    const U word0 = odd ? a1 : a0, word1 = odd ? b0 : a1;
    const U layer = w & 127;
    const D magnitude = normal_magnitude<L>(w, layer_x);
    const auto complete = magnitude < L::gather(layer_x, layer + 1);
    // A normal from word0, or from word1, taken at once.
    const D magnitude0 = normal_magnitude<L>(word0, layer_x), magnitude1 = normal_magnitude<L>(word1, layer_x);
    const auto taken0 = magnitude0 < L::gather(layer_x, (word0 & 127) + 1);
    const auto taken1 = magnitude1 < L::gather(layer_x, (word1 & 127) + 1);
    // The wedge: y uniform on [f(x[layer]), f(x[layer + 1])) under the density.
    const D f_low = L::gather(layer_f, layer);
    const D y = f_low + uniform53<L>(word0) * (L::gather(layer_f, layer + 1) - f_low);
    const auto wedge_taken = y < exp_nonpositive<L>(-0.5 * magnitude * magnitude);
    const D x = complete        ? with_sign<L>(word0, magnitude0)
                : wedge_taken ? with_sign<L>(w, magnitude)
                              : with_sign<L>(word1, magnitude1);
    const D u = complete ? open_uniform52<L>(word1) : open_uniform32<L>(second);
    const D v1 = 1.0 + c * x;
    const D v = v1 * v1 * v1;
    const auto positive = v1 > 0.0;
    const D log_v = log_of_normal<L>(positive ? v : L::splat_double(1.0));
    const auto normal_taken = complete ? taken0 : (layer != 0) & (wedge_taken | taken1);
    const auto all = normal_taken & positive & gamma_accepts<D>(x, v, u, d, log_of_normal<L>(u), log_v);
    const U words = complete | !wedge_taken ? U{} + 2 : U{} + 1;
    taken = std::bit_cast<U>(all) & words;
    return d * v;
}

template <class L>
[[gnu::always_inline]] inline std::int64_t first_tries_run(u64 key, const u64 *blocks, const u64 *qs,
                                                           std::int64_t n, double c, double d, std::int64_t power,
                                                           const double *layer_x, double *out, std::int64_t *redo,
                                                           u64 *redo_w, u64 *redo_second) noexcept {
    using D = typename L::D;
    using U = typename L::U;
    // The candidates that the squeeze does not take, for the logarithms'
    // test after the first pass; its rejections, merged into redo by t.
    constexpr std::int64_t room = max_tries + 8;
    std::int64_t slow_t[room], rejected_t[room];
    double slow_x[room], slow_v[room], slow_u[room];
    u64 slow_w[room], slow_second[room], rejected_w[room], rejected_second[room];
    std::int64_t redone = 0, slow = 0, rejected = 0;
    for (std::int64_t t = 0; t < n; t += L::width) {
        const unsigned valid = L::first(n - t);
        const TryStart<L> s = start_try<L>(key, L::load(blocks + t, n - t), L::load(qs + t, n - t), c, d, power,
                                           layer_x);
        L::store(out + t, n - t, s.drawn);
        const unsigned candidate = L::bits(s.candidate) & valid;
        const unsigned to_redo = valid & ~candidate, to_test = candidate & ~L::bits(s.squeezed);
        const U index = L::index(t);
        L::append(redo + redone, to_redo, index);
        L::append(redo_w + redone, to_redo, s.w);
        L::append(redo_second + redone, to_redo, s.second);
        redone += std::popcount(to_redo);
        L::append(slow_t + slow, to_test, index);
        L::append(slow_x + slow, to_test, s.x);
        L::append(slow_v + slow, to_test, s.v);
        L::append(slow_u + slow, to_test, s.u);
        L::append(slow_w + slow, to_test, s.w);
        L::append(slow_second + slow, to_test, s.second);
        slow += std::popcount(to_test);
    }
    for (std::int64_t i = 0; i < slow; i += L::width) {
        const unsigned valid = L::first(slow - i);
        const auto load_d = [i, slow](const double *p) { return std::bit_cast<D>(L::load(p + i, slow - i)); };
        const D u = load_d(slow_u), v = load_d(slow_v);
        const unsigned to_redo =
            valid & ~L::bits(logs_accept<D>(load_d(slow_x), v, d, log_of_normal<L>(u), log_of_normal<L>(v)));
        L::append(rejected_t + rejected, to_redo, L::load(slow_t + i, slow - i));
        L::append(rejected_w + rejected, to_redo, L::load(slow_w + i, slow - i));
        L::append(rejected_second + rejected, to_redo, L::load(slow_second + i, slow - i));
        rejected += std::popcount(to_redo);
    }
    // Both lists ascend: merged from the back, in place.
    std::int64_t a = redone - 1, b = rejected - 1;
    for (std::int64_t k = redone + rejected - 1; b >= 0; --k) {
        if (a >= 0 && redo[a] > rejected_t[b]) {
            redo[k] = redo[a];
            redo_w[k] = redo_w[a];
            redo_second[k] = redo_second[a];
            --a;
        } else {
            redo[k] = rejected_t[b];
            redo_w[k] = rejected_w[b];
            redo_second[k] = rejected_second[b];
            --b;
        }
    }
    return redone + rejected;
}

template <class L>
[[gnu::always_inline]] inline void retry_tries_run(u64 key, const u64 *starts, const u64 *qs, const u64 *ws,
                                                   const u64 *seconds, std::int64_t n, double c, double d,
                                                   const double *layer_x, const double *layer_f, double *g,
                                                   u64 *taken) noexcept {
    for (std::int64_t i = 0; i < n; i += L::width) {
        typename L::U accepted;
        const typename L::D drawn =
            retry_try<L>(key, L::load(starts + i, n - i), L::load(qs + i, n - i), L::load(ws + i, n - i),
                         L::load(seconds + i, n - i), c, d, layer_x, layer_f, accepted);
        L::store(g + i, n - i, drawn);
        L::store(taken + i, n - i, accepted);
    }
}

template <class L>
[[gnu::always_inline]] inline void blocks_run(u64 key, u64 stream, const u64 *blocks, const u64 *qs,
                                              u64 *out) noexcept {
    for (int i = 0; i < 8; i += L::width) {
        typename L::U w, second;
        philox_block<L>(key, stream, L::load(blocks + i, L::width), L::load(qs + i, L::width), w, second);
        L::interleave(out + 2 * i, w, second);
    }
}

template <class L>
[[gnu::always_inline]] inline unsigned order_digits_run(u64 key, u64 stream, const u64 *qs, std::int64_t columns,
                                                        std::int64_t m, u64 threshold,
                                                        std::int64_t *digits) noexcept {
    unsigned again = 0;
    for (int i = 0; i < 8; i += L::width) {
        typename L::U rest, second;
        philox_block<L>(key, stream, typename L::U{}, L::load(qs + i, L::width), rest, second);
        // The high and low words of rest b, b < 2^32, from two 32 x 32-bit
        // products: s = hi(rest) b + (lo(rest) b >> 32) stays below 2^64.
        for (std::int64_t k = 0; k < m; ++k) {
            const u64 bound = static_cast<u64>(columns - k);
            const typename L::U low = L::mul32(rest, bound);
            const typename L::U s = L::mul32(rest >> 32, bound) + (low >> 32);
            L::store(digits + 8 * k + i, L::width, s >> 32);
            rest = s << 32 | (low & low32);
        }
        again |= L::below(rest, threshold) << i;
    }
    return again;
}

// The runs for lanes L under the names first_tries_SUFFIX, ... (above).
#define MASSDRIFT_DRAW_RUNS_FOR(L, suffix)                                                                       \
    std::int64_t first_tries_##suffix(u64 key, const u64 *blocks, const u64 *qs, std::int64_t n, double c,       \
                                      double d, std::int64_t power, const double *layer_x, double *out,          \
                                      std::int64_t *redo, u64 *redo_w, u64 *redo_second) noexcept {              \
        return first_tries_run<L>(key, blocks, qs, n, c, d, power, layer_x, out, redo, redo_w, redo_second);    \
    }                                                                                                            \
    void blocks_##suffix(u64 key, u64 stream, const u64 *blocks, const u64 *qs, u64 *out) noexcept {            \
        blocks_run<L>(key, stream, blocks, qs, out);                                                             \
    }                                                                                                            \
    void retry_tries_##suffix(u64 key, const u64 *starts, const u64 *qs, const u64 *ws, const u64 *seconds,     \
                              std::int64_t n, double c, double d, const double *layer_x, const double *layer_f,  \
                              double *g, u64 *taken) noexcept {                                                  \
        retry_tries_run<L>(key, starts, qs, ws, seconds, n, c, d, layer_x, layer_f, g, taken);                  \
    }                                                                                                            \
    unsigned order_digits_##suffix(u64 key, u64 stream, const u64 *qs, std::int64_t columns, std::int64_t m,     \
                                   u64 threshold, std::int64_t *digits) noexcept {                               \
        return order_digits_run<L>(key, stream, qs, columns, m, threshold, digits);                              \
    }

}  // namespace

}  // namespace massdrift::solver::draw_lanes

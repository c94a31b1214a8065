// The front door's per-row draws (see row_draws.hpp).
//
// Same key, same bits everywhere: this file uses only operations that IEEE
// 754 rounds exactly (+, -, *, /, sqrt), integer arithmetic and its own
// logarithm and exponential built from them, never libm's transcendental
// functions, whose last bit may differ between CPUs and C library builds.
// Contraction into fused multiply-adds is off for the whole project
// (-ffp-contract=off), so the compiler cannot change a rounding either.
#include "solver/row_draws.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace massdrift::solver {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Philox4x64-10 (Salmon et al., "Parallel random numbers: as easy as 1, 2,
// 3"), as numpy's Philox computes it.
constexpr u64 philox_m0 = 0xD2E7470EE14C6C93u;
constexpr u64 philox_m1 = 0xCA5A826395121157u;
constexpr u64 philox_w0 = 0x9E3779B97F4A7C15u;
constexpr u64 philox_w1 = 0xBB67AE8584CAA73Bu;

// One round on N blocks, block i in a[i], b[i], c[i], d[i].
template <int N>
[[gnu::always_inline]] inline void philox_round(u64 *a, u64 *b, u64 *c, u64 *d, u64 k0, u64 k1) noexcept {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const u128 p0 = static_cast<u128>(philox_m0) * a[i];
        const u128 p1 = static_cast<u128>(philox_m1) * c[i];
        a[i] = static_cast<u64>(p1 >> 64) ^ b[i] ^ k0;
        b[i] = static_cast<u64>(p1);
        c[i] = static_cast<u64>(p0 >> 64) ^ d[i] ^ k1;
        d[i] = static_cast<u64>(p0);
    }
}

// Blocks first, first + 1, ..., first + N - 1 of one stream of one row.
// A block's ten rounds are a chain of dependent 64 x 64 -> 128-bit
// multiplications; interleaving the rounds of N independent blocks keeps
// the multiplier busy instead of waiting on one chain.
template <int N>
[[gnu::always_inline]] inline void philox_blocks(const DrawKey &key, u64 first, u64 row, u64 stream,
                                                 u64 *out) noexcept {
    u64 a[N], b[N], c[N], d[N];
    for (int i = 0; i < N; ++i) {
        a[i] = first + static_cast<u64>(i);
        b[i] = row;
        c[i] = stream;
        d[i] = 0;
    }
    u64 k0 = key.words[0], k1 = key.words[1];
#pragma GCC unroll 10
    for (int round = 0; round < 10; ++round) {
        philox_round<N>(a, b, c, d, k0, k1);
        k0 += philox_w0;
        k1 += philox_w1;
    }
    for (int i = 0; i < N; ++i) {
        out[4 * i] = a[i];
        out[4 * i + 1] = b[i];
        out[4 * i + 2] = c[i];
        out[4 * i + 3] = d[i];
    }
}

constexpr int max_blocks = 12;
constexpr int max_ahead = 2;

// Eight blocks in the lanes of AVX-512 registers: each 64 x 64 -> 128-bit
// product from four 32 x 32 -> 64-bit ones (no vector instruction gives the
// high half of a 64-bit product). About a seventh of the scalar form's
// instructions per word, which leaves the scalar pipes to the transforms.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define MASSDRIFT_PHILOX_LANES 1

// GCC 12's shift and multiply intrinsics read a deliberately undefined
// register (the lanes that a mask would keep), which -Wuninitialized flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// lo, hi: the halves of the products of the lanes of x and m.
__attribute__((target("avx512f"), always_inline)) inline void product_lanes(__m512i x, u64 m, __m512i &lo,
                                                                          __m512i &hi) noexcept {
    const __m512i low = _mm512_set1_epi64(0xffffffffll);
    const __m512i m_low = _mm512_set1_epi64(static_cast<long long>(m & 0xffffffffu));
    const __m512i m_high = _mm512_set1_epi64(static_cast<long long>(m >> 32));
    const __m512i x_high = _mm512_srli_epi64(x, 32);
    const __m512i ll = _mm512_mul_epu32(x, m_low), lh = _mm512_mul_epu32(x, m_high);
    const __m512i hl = _mm512_mul_epu32(x_high, m_low), hh = _mm512_mul_epu32(x_high, m_high);
    const __m512i t = _mm512_add_epi64(lh, _mm512_srli_epi64(ll, 32));
    const __m512i u = _mm512_add_epi64(hl, _mm512_and_si512(t, low));
    hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
    lo = _mm512_or_si512(_mm512_slli_epi64(u, 32), _mm512_and_si512(ll, low));
}

// philox_blocks<8 + S>, lane i computing block first + i, the last S
// blocks in scalar registers: the scalar multiplier works alongside the
// vector ones.
template <int S>
__attribute__((target("avx512f"))) void philox_8_lanes(const DrawKey &key, u64 first, u64 row, u64 stream,
                                                       u64 *out) noexcept {
    u64 sa[S + 1], sb[S + 1], sc[S + 1], sd[S + 1];  // + 1: no empty arrays
    for (int i = 0; i < S; ++i) {
        sa[i] = first + 8 + static_cast<u64>(i);
        sb[i] = row;
        sc[i] = stream;
        sd[i] = 0;
    }
    __m512i a = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first)),
                                 _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    __m512i b = _mm512_set1_epi64(static_cast<long long>(row));
    __m512i c = _mm512_set1_epi64(static_cast<long long>(stream));
    __m512i d = _mm512_setzero_si512();
    u64 k0 = key.words[0], k1 = key.words[1];
    for (int round = 0; round < 10; ++round) {
        philox_round<S>(sa, sb, sc, sd, k0, k1);
        __m512i low0, high0, low1, high1;
        product_lanes(a, philox_m0, low0, high0);
        product_lanes(c, philox_m1, low1, high1);
        a = _mm512_xor_si512(_mm512_xor_si512(high1, b), _mm512_set1_epi64(static_cast<long long>(k0)));
        b = low1;
        c = _mm512_xor_si512(_mm512_xor_si512(high0, d), _mm512_set1_epi64(static_cast<long long>(k1)));
        d = low0;
        k0 += philox_w0;
        k1 += philox_w1;
    }
    alignas(64) u64 words[4][8];
    _mm512_store_si512(words[0], a);
    _mm512_store_si512(words[1], b);
    _mm512_store_si512(words[2], c);
    _mm512_store_si512(words[3], d);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = words[j][i];
    for (int i = 0; i < S; ++i) {
        out[32 + 4 * i] = sa[i];
        out[33 + 4 * i] = sb[i];
        out[34 + 4 * i] = sc[i];
        out[35 + 4 * i] = sd[i];
    }
}

#pragma GCC diagnostic pop

// Read while the library's statics are set up, hence the explicit init.
const bool has_avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
#endif

// `count` blocks, 1 <= count <= max_blocks, at once (up to 8 interleaved).
[[gnu::noinline]] void philox(const DrawKey &key, u64 first, u64 row, u64 stream, int count, u64 *out) noexcept {
#ifdef MASSDRIFT_PHILOX_LANES
    if (count == 12 && has_avx512)
        return philox_8_lanes<4>(key, first, row, stream, out);
    if (count >= 8 && has_avx512) {
        philox_8_lanes<0>(key, first, row, stream, out);
        first += 8;
        out += 32;
        count -= 8;
    }
#endif
    if (count > 8) {
        philox_blocks<8>(key, first, row, stream, out);
        first += 8;
        out += 32;
        count -= 8;
    }
    switch (count) {
    case 0: return;
    case 1: return philox_blocks<1>(key, first, row, stream, out);
    case 2: return philox_blocks<2>(key, first, row, stream, out);
    case 3: return philox_blocks<3>(key, first, row, stream, out);
    case 4: return philox_blocks<4>(key, first, row, stream, out);
    case 5: return philox_blocks<5>(key, first, row, stream, out);
    case 6: return philox_blocks<6>(key, first, row, stream, out);
    case 7: return philox_blocks<7>(key, first, row, stream, out);
    default: return philox_blocks<8>(key, first, row, stream, out);
    }
}

// [0, 1) in steps of 2^-53, as numpy's Generator.random.
inline double uniform_of(u64 word) noexcept { return static_cast<double>(word >> 11) * 0x1p-53; }
// (0, 1): the midpoints of steps of 2^-52, for logarithms.
inline double open_uniform_of(u64 word) noexcept { return (static_cast<double>(word >> 12) + 0.5) * 0x1p-52; }

// The words of one stream of one row, in order, with the uniforms and
// bounded integers made from them. The words are made ahead, as many blocks
// at once as the caller expects to take (up to max_blocks), then a block at
// a time: how many are made ahead changes no word.
class Stream {
public:
    Stream(const DrawKey &key, u64 row, u64 stream, std::int64_t expected_words) noexcept
        : key_(key), row_(row), stream_(stream), expected_(expected_words) {}

    // The next `n` words (n <= max_ahead), without taking them; take(n)
    // takes them.
    const u64 *ahead(int n) noexcept {
        if (end_ - next_ < n) [[unlikely]]
            refill();
        return words_ + next_;
    }
    void take(int n) noexcept { next_ += n; }

    u64 word() noexcept {
        if (next_ == end_) [[unlikely]]
            refill();
        return words_[next_++];
    }

    // A word's low half, then its high half, as numpy takes 32-bit values
    // from a 64-bit generator.
    std::uint32_t half() noexcept {
        if (has_half_) {
            has_half_ = false;
            return high_half_;
        }
        const u64 w = word();
        high_half_ = static_cast<std::uint32_t>(w >> 32);
        has_half_ = true;
        return static_cast<std::uint32_t>(w);
    }

    double uniform() noexcept { return uniform_of(word()); }
    double open_uniform() noexcept { return open_uniform_of(word()); }

    // Uniform on [0, bound) for 1 <= bound < 2^32, unbiased (Lemire's
    // multiply-and-reject).
    std::uint32_t below32(std::uint32_t bound) noexcept {
        u64 m = static_cast<u64>(half()) * bound;
        if (static_cast<std::uint32_t>(m) < bound) {
            const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
            while (static_cast<std::uint32_t>(m) < threshold)
                m = static_cast<u64>(half()) * bound;
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

    // The same for bounds of 2^32 and beyond, on whole words.
    u64 below64(u64 bound) noexcept {
        u128 m = static_cast<u128>(word()) * bound;
        if (static_cast<u64>(m) < bound) {
            const u64 threshold = (0 - bound) % bound;
            while (static_cast<u64>(m) < threshold)
                m = static_cast<u128>(word()) * bound;
        }
        return static_cast<u64>(m >> 64);
    }

private:
    // The words not yet taken move to the front, new blocks follow them.
    [[gnu::noinline]] void refill() noexcept {
        const int kept = end_ - next_;
        for (int i = 0; i < kept; ++i)
            words_[i] = words_[next_ + i];
        const int count = static_cast<int>(std::clamp<std::int64_t>((expected_ + 3) / 4, 1, max_blocks));
        philox(key_, block_, row_, stream_, count, words_ + kept);
        block_ += static_cast<u64>(count);
        expected_ -= 4 * count;
        next_ = 0;
        end_ = kept + 4 * count;
    }

    DrawKey key_;
    u64 row_, stream_;
    std::int64_t expected_;
    u64 block_ = 0;
    int next_ = 0, end_ = 0;
    u64 words_[4 * max_blocks + max_ahead];
    std::uint32_t high_half_ = 0;
    bool has_half_ = false;
};

// ln(m 2^k) for m in [sqrt(2)/2, sqrt(2)): fdlibm's polynomial in
// s = f / (2 + f), f = m - 1; within one unit in the last place.
inline double log_of_reduced(double m, double dk) noexcept {
    constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double lg1 = 0x1.5555555555593p-1, lg2 = 0x1.999999997fa04p-2, lg3 = 0x1.2492494229359p-2,
                     lg4 = 0x1.c71c51d8e78afp-3, lg5 = 0x1.7466496cb03dep-3, lg6 = 0x1.39a09d078c69fp-3,
                     lg7 = 0x1.2f112df3e5244p-3;
    const double f = m - 1.0;
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double r = t2 + t1;
    return s * (hfsq + r) + dk * ln2_lo - hfsq + f + dk * ln2_hi;
}

// The reduction x = m 2^k of a positive normal x: m's bits, and k + 1023.
struct Reduced {
    double m;
    u64 biased_k;
};
inline Reduced reduce(u64 bits) noexcept {
    const u64 mantissa = bits & 0x000fffffffffffffu;
    const u64 halve = (mantissa + 0x00095f6400000000u) & 0x0010000000000000u;  // m below sqrt(2)
    return {std::bit_cast<double>(mantissa | (halve ^ 0x3ff0000000000000u)), (bits >> 52) + (halve >> 52)};
}

// ln x for x >= 0 (-inf at 0).
double exact_log(double x) noexcept {
    if (!(x > 0.0))
        return x == 0.0 ? -infinity : std::numeric_limits<double>::quiet_NaN();
    int k = 0;
    if (x < 0x1p-1022) {  // subnormal: scaled into the normal range
        x *= 0x1p54;
        k = -54;
    }
    const u64 bits = std::bit_cast<u64>(x);
    if (bits >= 0x7ff0000000000000u)
        return x;
    const Reduced reduced = reduce(bits);
    return log_of_reduced(reduced.m, static_cast<double>(k + static_cast<int>(reduced.biased_k) - 1023));
}

// The same without branches, for loops that vectorise (the same bits for a
// positive normal x): k as a double exactly, from the bits of 2^52 + k + 1023.
inline double log_of_normal(double x) noexcept {
    const Reduced reduced = reduce(std::bit_cast<u64>(x));
    const double dk = std::bit_cast<double>(0x4330000000000000u | reduced.biased_k) - (0x1p52 + 1023.0);
    return log_of_reduced(reduced.m, dk);
}

// e^x for finite x <= 0, 0 below the smallest subnormal's half: fdlibm's
// reduction x = k ln 2 + r, |r| <= ln(2) / 2, and its rational
// approximation of e^r; y 2^k is taken as (y 2^(k + 1000)) 2^-1000, exact
// where the result is normal and one rounding where it is not.
inline double exp_of_nonpositive(double x) noexcept {
    constexpr double underflow = -0x1.74910d52d3051p+9;
    constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33,
                     inv_ln2 = 0x1.71547652b82fep+0, round_shift = 0x1.8p52;
    constexpr double p1 = 0x1.555555555553ep-3, p2 = -0x1.6c16c16bebd93p-9, p3 = 0x1.1566aaf25de2cp-14,
                     p4 = -0x1.bbd41c5d26bf1p-20, p5 = 0x1.6376972bea4d0p-25;
    const bool vanishes = !(x > underflow);
    const double xc = vanishes ? underflow : x;
    const double shifted = xc * inv_ln2 + round_shift;
    const double kd = shifted - round_shift;
    const u64 k = std::bit_cast<u64>(shifted) - std::bit_cast<u64>(round_shift);  // two's complement
    const double hi = xc - kd * ln2_hi;
    const double lo = kd * ln2_lo;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    const double scaled = y * std::bit_cast<double>((k + 1000 + 1023) << 52) * 0x1p-1000;
    return vanishes ? 0.0 : scaled;
}

// The loops of a Dirichlet row over its pairs, with vector clones for the
// CPUs that have wider lanes: the same bits on every one.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define MASSDRIFT_DRAW_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define MASSDRIFT_DRAW_CLONES
#endif

// out[j] = ln out[j] + ln(u[j]) * inv_a, j < n; out and u positive normals.
MASSDRIFT_DRAW_CLONES
void add_log_powers(double *__restrict out, const double *__restrict u, std::int64_t n, double inv_a) noexcept {
    for (std::int64_t j = 0; j < n; ++j)
        out[j] = log_of_normal(out[j]) + log_of_normal(u[j]) * inv_a;
}

// out[j] = e^(out[j] - top), j < n.
MASSDRIFT_DRAW_CLONES
void exp_below(double *out, std::int64_t n, double top) noexcept {
    for (std::int64_t j = 0; j < n; ++j)
        out[j] = exp_of_nonpositive(out[j] - top);
}

// The ziggurat of the standard normal density f(x) = e^(-x^2 / 2)
// (Marsaglia and Tsang, 2000): 128 layers of area v each, the base with the
// tail beyond r. Computed once from the functions above, so the same bits
// everywhere.
struct Ziggurat {
    static constexpr double r = 3.442619855899;
    static constexpr double v = 9.91256303526217e-3;
    double x[129];  // x[0] = v / f(r) (the base's width), x[1] = r, ..., x[128] = 0
    double f[129];  // f(x[i]) for i >= 1
    Ziggurat() noexcept {
        x[0] = v / exp_of_nonpositive(-0.5 * r * r);
        x[1] = r;
        f[0] = 0.0;
        f[1] = exp_of_nonpositive(-0.5 * r * r);
        for (int i = 2; i < 128; ++i) {
            x[i] = std::sqrt(-2.0 * exact_log(v / x[i - 1] + f[i - 1]));
            f[i] = exp_of_nonpositive(-0.5 * x[i] * x[i]);
        }
        x[128] = 0.0;
        f[128] = 1.0;
    }
};
const Ziggurat ziggurat;

// A standard normal: one word (layer, sign, position) for all but about one
// in a hundred.
double normal(Stream &stream) noexcept {
    for (;;) {
        const u64 w = stream.word();
        const int i = static_cast<int>(w & 127);
        const double sign = (w & 128) ? -1.0 : 1.0;
        const double x = static_cast<double>(w >> 11) * 0x1p-53 * ziggurat.x[i];
        if (x < ziggurat.x[i + 1])
            return sign * x;
        if (i == 0) {  // the tail beyond r
            double tail, y;
            do {
                tail = -exact_log(stream.open_uniform()) / Ziggurat::r;
                y = -exact_log(stream.open_uniform());
            } while (y + y < tail * tail);
            return sign * (Ziggurat::r + tail);
        }
        const double y = ziggurat.f[i] + stream.uniform() * (ziggurat.f[i + 1] - ziggurat.f[i]);
        if (y < exp_of_nonpositive(-0.5 * x * x))
            return sign * x;
    }
}

// Gamma(a + 1) by Marsaglia and Tsang's method, d = a + 2 / 3 and
// c = 1 / sqrt(9 d): the loop, from the stream's next word.
[[gnu::noinline]] double gamma_plus_one_loop(Stream &stream, double c, double d) noexcept {
    for (;;) {
        const double x = normal(stream);
        double v = 1.0 + c * x;
        if (!(v > 0.0))
            continue;
        v = v * v * v;
        const double u = stream.open_uniform();
        const double xx = x * x;
        if (u < 1.0 - 0.0331 * (xx * xx) || exact_log(u) < 0.5 * xx + d * ((1.0 - v) + exact_log(v)))
            return d * v;
    }
}

// The same. Nearly always the normal is accepted on its first word, and the
// pair (normal, u) by the squeeze: that path takes two words and one branch;
// any other falls back to the loop from the same words, which draws the same.
[[gnu::always_inline]] inline double gamma_plus_one(Stream &stream, double c, double d) noexcept {
    const u64 *w = stream.ahead(2);
    const int layer = static_cast<int>(w[0] & 127);
    const double magnitude = static_cast<double>(w[0] >> 11) * 0x1p-53 * ziggurat.x[layer];
    const double x = ((w[0] & 128) ? -1.0 : 1.0) * magnitude;
    const double v1 = 1.0 + c * x;
    const double xx = x * x;
    const bool squeezed = open_uniform_of(w[1]) < 1.0 - 0.0331 * (xx * xx);
    if ((magnitude < ziggurat.x[layer + 1]) & (v1 > 0.0) & squeezed) [[likely]] {
        stream.take(2);
        return d * (v1 * v1 * v1);
    }
    return gamma_plus_one_loop(stream, c, d);
}

// u^n by squaring, n >= 1.
inline double integer_power(double u, std::int64_t n) noexcept {
    double result = 1.0;
    for (;;) {
        if (n & 1)
            result *= u;
        n >>= 1;
        if (n == 0)
            return result;
        u *= u;
    }
}

// Up to this many pairs, U^pairs >= 2^(-53 pairs) stays in double's normal
// range, and so does every Gamma variate: no logarithms are needed.
constexpr std::int64_t direct_pairs = 16;

// Symmetric Dirichlet with concentrations a = 1 / pairs: each share is a
// Gamma(a) variate over their sum. Gamma(a) = Gamma(a + 1) * U^(1/a), the
// first by Marsaglia and Tsang's method on the row's shares stream; U on the
// same stream after it, or beyond `direct_pairs` pairs U_k the k-th word of
// a stream of its own, and the variates taken in logarithms, ln G = ln G' + ln(U) / a, which for thousands of pairs lies far
// below double's range, and the shares are e^(ln G - max) over their sum;
// each step is a loop of its own over the row's pairs, so that the
// logarithms and exponentials of different pairs overlap.
void dirichlet_shares(const DrawKey &key, std::uint64_t row, std::int64_t pairs, double *out) noexcept {
    if (pairs == 1) {
        out[0] = 1.0;
        return;
    }
    const double inv_a = static_cast<double>(pairs);
    const double d = (1.0 / inv_a + 1.0) - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    // A pair takes about 3.13 words of this stream up to direct_pairs, 2.13
    // beyond (and one of the powers'). The first blocks are made for 3 and
    // 2.125: a block short is one more made alone, one too many is wasted.
    Stream stream(key, row, shares_stream, pairs <= direct_pairs ? 3 * pairs + 1 : 2 * pairs + pairs / 8 + 1);
    double sum = 0.0;
    if (pairs <= direct_pairs) {
        // Each pair's U follows its Gamma(a + 1) on the shares stream.
        for (std::int64_t k = 0; k < pairs; ++k) {
            const double g = gamma_plus_one(stream, c, d);
            out[k] = g * integer_power(stream.open_uniform(), pairs);
            sum += out[k];
        }
    } else {
        for (std::int64_t k = 0; k < pairs; ++k)
            out[k] = gamma_plus_one(stream, c, d);
        Stream powers(key, row, gamma_power_stream, pairs);
        constexpr std::int64_t chunk = 64;
        double u[chunk];
        for (std::int64_t first = 0; first < pairs; first += chunk) {
            const std::int64_t n = std::min(chunk, pairs - first);
            for (std::int64_t j = 0; j < n; ++j)
                u[j] = powers.open_uniform();
            add_log_powers(out + first, u, n, inv_a);
        }
        double top = -infinity;
        for (std::int64_t k = 0; k < pairs; ++k)
            top = std::max(top, out[k]);
        exp_below(out, pairs, top);
        for (std::int64_t k = 0; k < pairs; ++k)
            sum += out[k];
    }
    const double scale = 1.0 / sum;
    for (std::int64_t k = 0; k < pairs; ++k)
        out[k] *= scale;
}

// Pair k takes a uniform fraction of what pairs 0..k-1 left; the last pair
// takes the rest.
void stick_breaking_shares(Stream &stream, std::int64_t pairs, double *out) noexcept {
    double left = 1.0;
    for (std::int64_t k = 0; k + 1 < pairs; ++k) {
        const double fraction = stream.uniform();
        out[k] = fraction * left;
        left = left * (1.0 - fraction);
    }
    out[pairs - 1] = left;
}

// Runs body(begin, end) over [0, n) split into contiguous ranges, one per
// thread, on no more threads than the work (cost per row) is worth.
template <class Body>
void split_rows(std::int64_t n, std::int64_t row_cost, int workers, const Body &body) {
    constexpr std::int64_t work_per_thread = 1 << 14;
    const std::int64_t worth = std::max<std::int64_t>(1, n * std::max<std::int64_t>(row_cost, 1) / work_per_thread);
    const std::int64_t threads = std::clamp<std::int64_t>(workers, 1, std::min(worth, std::max<std::int64_t>(n, 1)));
    auto bound = [&](std::int64_t t) { return (n / threads) * t + std::min(t, n % threads); };
    if (threads == 1) {
        body(0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    try {
        for (std::int64_t t = 1; t < threads; ++t)
            pool.emplace_back(body, bound(t), bound(t + 1));
    } catch (...) {
        for (std::thread &thread : pool)
            thread.join();
        throw;
    }
    body(0, bound(1));
    for (std::thread &thread : pool)
        thread.join();
}

}  // namespace

void draw_row_shares(SplitDraw method, const DrawKey &key, std::uint64_t row, std::int64_t pairs,
                     double *out) noexcept {
    if (pairs <= 0)
        return;
    if (method == SplitDraw::equal) {
        std::fill(out, out + pairs, 1.0 / static_cast<double>(pairs));
        return;
    }
    if (method == SplitDraw::uniform) {
        Stream stream(key, row, shares_stream, pairs - 1);
        stick_breaking_shares(stream, pairs, out);
    } else {
        dirichlet_shares(key, row, pairs, out);
    }
}

void draw_row_order(const DrawKey &key, std::uint64_t row, std::int64_t columns, std::int64_t *out) noexcept {
    for (std::int64_t i = 0; i < columns; ++i)
        out[i] = i;
    Stream stream(key, row, order_stream, columns / 2);
    // Fisher-Yates from the last column down: column i swaps with one
    // uniformly drawn from 0..i.
    for (std::int64_t i = columns - 1; i > 0; --i) {
        const u64 bound = static_cast<u64>(i) + 1;
        const u64 j = bound < (u64{1} << 32) ? stream.below32(static_cast<std::uint32_t>(bound))
                                             : stream.below64(bound);
        std::swap(out[i], out[j]);
    }
}

void draw_row_words(const DrawKey &key, std::uint64_t row, std::uint64_t stream, std::int64_t count,
                    std::uint64_t *out) noexcept {
    Stream words(key, row, stream, count);
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = words.word();
}

void draw_shares_rows(SplitDraw method, const DrawKey &key, const std::int64_t *row_numbers,
                      std::int64_t row_numbers_stride, std::int64_t n, std::int64_t pairs, double *out,
                      int workers) {
    split_rows(n, pairs, workers, [&](std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t i = begin; i < end; ++i)
            draw_row_shares(method, key, static_cast<u64>(row_numbers[i * row_numbers_stride]), pairs,
                            out + i * pairs);
    });
}

void draw_orders_rows(const DrawKey &key, const std::int64_t *row_numbers, std::int64_t row_numbers_stride,
                      std::int64_t n, std::int64_t columns, std::int64_t *out, int workers) {
    split_rows(n, columns, workers, [&](std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t i = begin; i < end; ++i)
            draw_row_order(key, static_cast<u64>(row_numbers[i * row_numbers_stride]), columns, out + i * columns);
    });
}

}  // namespace massdrift::solver

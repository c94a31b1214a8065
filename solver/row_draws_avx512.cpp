// The per-row draws' lanes on AVX-512: eight Philox blocks, or eight pairs'
// first tries, in the lanes of one register each.
#include <immintrin.h>

#include "solver/row_draws_lanes.hpp"

// GCC 12's multiply and gather intrinsics read a deliberately undefined
// register (the lanes that a mask would keep), which -Wuninitialized flags.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace massdrift::solver::draw_lanes {

namespace {

struct Lanes8 {
    static constexpr int width = 8;
    typedef unsigned long long U __attribute__((vector_size(64)));
    typedef double D __attribute__((vector_size(64)));
    static D splat_double(double x) noexcept { return D{} + x; }
    static U mul32(U a, u64 m) noexcept {
        return reinterpret_cast<U>(
            _mm512_mul_epu32(reinterpret_cast<__m512i>(a), _mm512_set1_epi64(static_cast<long long>(m))));
    }
    static D gather(const double *table, U index) noexcept {
        return reinterpret_cast<D>(_mm512_i64gather_pd(reinterpret_cast<__m512i>(index), table, 8));
    }
    static U load(const u64 *p) noexcept { return reinterpret_cast<U>(_mm512_loadu_si512(p)); }
};

// Lanes [0, n) of eight.
inline __mmask8 first_lanes(std::int64_t n) noexcept {
    return n >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << n) - 1);
}
inline __mmask8 nonzero(Lanes8::U m) noexcept {
    const __m512i v = reinterpret_cast<__m512i>(m);
    return _mm512_test_epi64_mask(v, v);
}
// The lanes `lanes` of v, packed, at `to`, which has room for eight: a
// packing store to memory is slow on some CPUs (Zen 4), one in registers
// and a plain store are not.
template <class V>
inline void append(void *to, __mmask8 lanes, V v) noexcept {
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi64(lanes, reinterpret_cast<__m512i>(v)));
}

}  // namespace

std::int64_t first_tries_avx512(u64 key, const u64 *blocks, const u64 *qs, std::int64_t n, double c, double d,
                                std::int64_t power, const double *layer_x, double *out, std::int64_t *redo,
                                u64 *redo_w, u64 *redo_second) noexcept {
    // The candidates that the squeeze does not take, for the logarithms'
    // test after the first pass; its rejections, merged into redo by t.
    constexpr std::int64_t room = max_tries + 8;
    std::int64_t slow_t[room], rejected_t[room];
    double slow_x[room], slow_v[room], slow_u[room];
    u64 slow_w[room], slow_second[room], rejected_w[room], rejected_second[room];
    std::int64_t redone = 0, slow = 0, rejected = 0;
    const __m512i iota = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    for (std::int64_t t = 0; t < n; t += 8) {
        const __mmask8 valid = first_lanes(n - t);
        const Lanes8::U block = reinterpret_cast<Lanes8::U>(_mm512_maskz_loadu_epi64(valid, blocks + t));
        const Lanes8::U q = reinterpret_cast<Lanes8::U>(_mm512_maskz_loadu_epi64(valid, qs + t));
        const TryStart<Lanes8> s = start_try<Lanes8>(key, block, q, c, d, power, layer_x);
        _mm512_mask_storeu_pd(out + t, valid, reinterpret_cast<__m512d>(s.drawn));
        const __mmask8 candidate = nonzero(reinterpret_cast<Lanes8::U>(s.candidate)) & valid;
        const __mmask8 to_redo = valid & ~candidate, to_test = candidate & ~nonzero(reinterpret_cast<Lanes8::U>(s.squeezed));
        const __m512i index = _mm512_add_epi64(iota, _mm512_set1_epi64(t));
        // Without branches: which lanes go on is as good as random.
        append(redo + redone, to_redo, index);
        append(redo_w + redone, to_redo, s.w);
        append(redo_second + redone, to_redo, s.second);
        redone += __builtin_popcount(to_redo);
        append(slow_t + slow, to_test, index);
        append(slow_x + slow, to_test, s.x);
        append(slow_v + slow, to_test, s.v);
        append(slow_u + slow, to_test, s.u);
        append(slow_w + slow, to_test, s.w);
        append(slow_second + slow, to_test, s.second);
        slow += __builtin_popcount(to_test);
    }
    for (std::int64_t i = 0; i < slow; i += 8) {
        const __mmask8 valid = first_lanes(slow - i);
        const auto load = [valid](const double *p) {
            return reinterpret_cast<Lanes8::D>(_mm512_maskz_loadu_pd(valid, p));
        };
        const Lanes8::D u = load(slow_u + i), v = load(slow_v + i);
        const auto accepted = logs_accept<Lanes8::D>(load(slow_x + i), v, d, log_of_normal<Lanes8>(u),
                                                     log_of_normal<Lanes8>(v));
        const __mmask8 to_redo = valid & ~nonzero(reinterpret_cast<Lanes8::U>(accepted));
        const auto load_u = [valid](const void *p) { return _mm512_maskz_loadu_epi64(valid, p); };
        append(rejected_t + rejected, to_redo, load_u(slow_t + i));
        append(rejected_w + rejected, to_redo, load_u(slow_w + i));
        append(rejected_second + rejected, to_redo, load_u(slow_second + i));
        rejected += __builtin_popcount(to_redo);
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

void blocks_avx512(u64 key, u64 stream, const u64 *blocks, const u64 *qs, u64 *out) noexcept {
    Lanes8::U w, second;
    philox_block<Lanes8>(key, stream, Lanes8::load(blocks), Lanes8::load(qs), w, second);
    // In the streams' order: w[0], second[0], w[1], ...
    const __m512i low = _mm512_unpacklo_epi64(reinterpret_cast<__m512i>(w), reinterpret_cast<__m512i>(second));
    const __m512i high = _mm512_unpackhi_epi64(reinterpret_cast<__m512i>(w), reinterpret_cast<__m512i>(second));
    _mm512_storeu_si512(out, _mm512_permutex2var_epi64(low, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), high));
    _mm512_storeu_si512(out + 8, _mm512_permutex2var_epi64(low, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), high));
}

void retry_tries_avx512(u64 key, const u64 *starts, const u64 *qs, const u64 *ws, const u64 *seconds,
                        std::int64_t n, double c, double d, const double *layer_x, const double *layer_f,
                        double *g, u64 *taken) noexcept {
    for (std::int64_t i = 0; i < n; i += 8) {
        const __mmask8 valid = first_lanes(n - i);
        const auto load = [valid](const u64 *p) {
            return reinterpret_cast<Lanes8::U>(_mm512_maskz_loadu_epi64(valid, p));
        };
        decltype(Lanes8::D{} < Lanes8::D{}) accepted;
        const Lanes8::D drawn = retry_try<Lanes8>(key, load(starts + i), load(qs + i), load(ws + i),
                                                  load(seconds + i), c, d, layer_x, layer_f, accepted);
        _mm512_mask_storeu_pd(g + i, valid, reinterpret_cast<__m512d>(drawn));
        _mm512_mask_storeu_epi64(taken + i, valid, reinterpret_cast<__m512i>(accepted));
    }
}

unsigned order_digits_avx512(u64 key, u64 stream, const u64 *qs, std::int64_t columns, std::int64_t m,
                             u64 threshold, std::int64_t *digits) noexcept {
    Lanes8::U rest, second;
    philox_block<Lanes8>(key, stream, Lanes8::U{}, Lanes8::load(qs), rest, second);
    // The high and low words of rest b, b < 2^32, from two 32 x 32-bit
    // products: s = hi(rest) b + (lo(rest) b >> 32) stays below 2^64.
    for (std::int64_t k = 0; k < m; ++k) {
        const u64 bound = static_cast<u64>(columns - k);
        const Lanes8::U low = Lanes8::mul32(rest, bound);
        const Lanes8::U s = Lanes8::mul32(rest >> 32, bound) + (low >> 32);
        _mm512_storeu_si512(digits + 8 * k, reinterpret_cast<__m512i>(s >> 32));
        rest = s << 32 | (low & low32);
    }
    return _mm512_cmplt_epu64_mask(reinterpret_cast<__m512i>(rest), _mm512_set1_epi64(static_cast<long long>(threshold)));
}

}  // namespace massdrift::solver::draw_lanes

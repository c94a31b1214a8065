// The per-row draws' lanes on AVX-512: eight Philox blocks, or eight pairs'
// tries, in the lanes of one register each.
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
    static unsigned first(std::int64_t n) noexcept { return n >= 8 ? 0xffu : (1u << n) - 1; }
    template <class M>
    static unsigned bits(M m) noexcept {
        const __m512i v = reinterpret_cast<__m512i>(m);
        return _mm512_test_epi64_mask(v, v);
    }
    static U load(const void *p, std::int64_t n) noexcept {
        return reinterpret_cast<U>(_mm512_maskz_loadu_epi64(static_cast<__mmask8>(first(n)), p));
    }
    template <class V>
    static void store(void *p, std::int64_t n, V v) noexcept {
        _mm512_mask_storeu_epi64(p, static_cast<__mmask8>(first(n)), reinterpret_cast<__m512i>(v));
    }
    // Packed in registers, then stored: a packing store to memory is slow on
    // some CPUs (Zen 4). No branch: which lanes go on is as good as random.
    template <class V>
    static void append(void *to, unsigned lanes, V v) noexcept {
        const __m512i packed = _mm512_maskz_compress_epi64(static_cast<__mmask8>(lanes), reinterpret_cast<__m512i>(v));
        _mm512_storeu_si512(to, packed);
    }
    static U index(std::int64_t t) noexcept {
        return reinterpret_cast<U>(_mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(t)));
    }
    static unsigned below(U a, u64 b) noexcept {
        return _mm512_cmplt_epu64_mask(reinterpret_cast<__m512i>(a), _mm512_set1_epi64(static_cast<long long>(b)));
    }
    // In the streams' order: w[0], second[0], w[1], ...
    static void interleave(u64 *out, U w, U second) noexcept {
        const __m512i low = _mm512_unpacklo_epi64(reinterpret_cast<__m512i>(w), reinterpret_cast<__m512i>(second));
        const __m512i high = _mm512_unpackhi_epi64(reinterpret_cast<__m512i>(w), reinterpret_cast<__m512i>(second));
        _mm512_storeu_si512(out, _mm512_permutex2var_epi64(low, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), high));
        _mm512_storeu_si512(out + 8,
                            _mm512_permutex2var_epi64(low, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), high));
    }
};

}  // namespace

MASSDRIFT_DRAW_RUNS_FOR(Lanes8, avx512)

}  // namespace massdrift::solver::draw_lanes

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
    template <class M>
    static U mask(M m) noexcept {
        return reinterpret_cast<U>(m);
    }
    static U load(const u64 *p) noexcept { return reinterpret_cast<U>(_mm512_loadu_si512(p)); }
};

}  // namespace

void first_tries_avx512(u64 key, const u64 *blocks, const u64 *qs, double c, double d, std::int64_t power,
                        const double *layer_x, double *out, u64 *redo, u64 *words) noexcept {
    Lanes8::U taken, w, second;
    const Lanes8::D drawn =
        first_try<Lanes8>(key, Lanes8::load(blocks), Lanes8::load(qs), c, d, power, layer_x, taken, w, second);
    _mm512_storeu_pd(out, reinterpret_cast<__m512d>(drawn));
    _mm512_storeu_si512(redo, reinterpret_cast<__m512i>(taken == 0));
    _mm512_storeu_si512(words, reinterpret_cast<__m512i>(w));
    _mm512_storeu_si512(words + 8, reinterpret_cast<__m512i>(second));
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

}  // namespace massdrift::solver::draw_lanes

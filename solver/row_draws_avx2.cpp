// The per-row draws' lanes on AVX2: four Philox blocks, or four pairs'
// tries, in the lanes of one register each (no fused multiply-adds: the
// bits are the one lane's).
#include <immintrin.h>

#include "solver/row_draws_lanes.hpp"

// GCC 12's gather intrinsics read a deliberately undefined register (the
// lanes that a mask would keep), which -Wuninitialized flags.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace massdrift::solver::draw_lanes {

namespace {

struct Lanes4 {
    static constexpr int width = 4;
    typedef unsigned long long U __attribute__((vector_size(32)));
    typedef double D __attribute__((vector_size(32)));
    static D splat_double(double x) noexcept { return D{} + x; }
    static U mul32(U a, u64 m) noexcept {
        return reinterpret_cast<U>(
            _mm256_mul_epu32(reinterpret_cast<__m256i>(a), _mm256_set1_epi64x(static_cast<long long>(m))));
    }
    static D gather(const double *table, U index) noexcept {
        return reinterpret_cast<D>(_mm256_i64gather_pd(table, reinterpret_cast<__m256i>(index), 8));
    }
    static unsigned first(std::int64_t n) noexcept { return n >= 4 ? 0xfu : (1u << n) - 1; }
    template <class M>
    static unsigned bits(M m) noexcept {
        return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
    }
    // Lanes [0, n) as a mask of whole lanes.
    static __m256i lanes(std::int64_t n) noexcept {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_set_epi64x(3, 2, 1, 0));
    }
    static U load(const void *p, std::int64_t n) noexcept {
        if (n >= 4)
            return reinterpret_cast<U>(_mm256_loadu_si256(static_cast<const __m256i *>(p)));
        return reinterpret_cast<U>(_mm256_maskload_epi64(static_cast<const long long *>(p), lanes(n)));
    }
    template <class V>
    static void store(void *p, std::int64_t n, V v) noexcept {
        if (n >= 4)
            _mm256_storeu_si256(static_cast<__m256i *>(p), reinterpret_cast<__m256i>(v));
        else
            _mm256_maskstore_epi64(static_cast<long long *>(p), lanes(n), reinterpret_cast<__m256i>(v));
    }
    template <class V>
    static void append(void *to, unsigned lanes, V v) noexcept {
        if (!lanes)
            return;
        alignas(32) u64 values[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(values), reinterpret_cast<__m256i>(v));
        u64 *at = static_cast<u64 *>(to);
        for (; lanes; lanes &= lanes - 1)
            *at++ = values[std::countr_zero(lanes)];
    }
    static U index(std::int64_t t) noexcept {
        return reinterpret_cast<U>(_mm256_add_epi64(_mm256_set_epi64x(3, 2, 1, 0), _mm256_set1_epi64x(t)));
    }
    // Unsigned through signed: both sides with the sign bit flipped.
    static unsigned below(U a, u64 b) noexcept {
        const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(u64{1} << 63));
        return bits(_mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(b)), flip),
                                       _mm256_xor_si256(reinterpret_cast<__m256i>(a), flip)));
    }
    // In the streams' order: w[0], second[0], w[1], ...
    static void interleave(u64 *out, U w, U second) noexcept {
        const __m256i low = _mm256_unpacklo_epi64(reinterpret_cast<__m256i>(w), reinterpret_cast<__m256i>(second));
        const __m256i high = _mm256_unpackhi_epi64(reinterpret_cast<__m256i>(w), reinterpret_cast<__m256i>(second));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4), _mm256_permute2x128_si256(low, high, 0x31));
    }
};

}  // namespace

MASSDRIFT_DRAW_RUNS_FOR(Lanes4, avx2)

}  // namespace massdrift::solver::draw_lanes

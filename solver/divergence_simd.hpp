// The divergences' pair solves on the lanes of one x86 instruction set,
// with the maths of own_maths.hpp (the one-lane route's bits); included once
// by divergence_avx512.cpp and once by divergence_avx2.cpp, each compiled
// with its own flags.
#pragma once

#include <immintrin.h>

#include "solver/divergence_lanes.hpp"
#include "solver/own_maths.hpp"

#if defined(MASSDRIFT_DIVERGENCE_AVX512)
// Names the namespace that `solve` is defined in, so the two inclusions give two distinct
// functions; under one name they would clash at link time.
#define MASSDRIFT_DIVERGENCE_SET avx512
using DivergenceVector = __m512d;
using DivergenceMask = __m512i;
inline constexpr int divergence_width = 8;
// The mask 0xFF selects all eight lanes, so none is zeroed.
inline DivergenceVector divergence_sqrt(DivergenceVector x) noexcept { return _mm512_maskz_sqrt_pd(0xFF, x); }
inline bool divergence_any(__m512i m) noexcept { return _mm512_test_epi64_mask(m, m) != 0; }
#else
#define MASSDRIFT_DIVERGENCE_SET avx2
using DivergenceVector = __m256d;
using DivergenceMask = __m256i;
inline constexpr int divergence_width = 4;
inline DivergenceVector divergence_sqrt(DivergenceVector x) noexcept { return _mm256_sqrt_pd(x); }
// testz gives 1 when m & m has no bit set, so the negation is true once a bit is set in some lane,
// as in the AVX-512 branch.
inline bool divergence_any(__m256i m) noexcept { return !_mm256_testz_si256(m, m); }
#endif

namespace massdrift::solver::divergence_lanes::MASSDRIFT_DIVERGENCE_SET {

namespace {

// Being in an unnamed namespace, this type is local to its translation unit, and so is
// `Kernels<Ops>`: the linker cannot merge code built with one set's flags into the other's.
struct Ops {
    // The size is in bytes: 8 * 8 = 64 with AVX-512, 8 * 4 = 32 with AVX2.
    typedef double V __attribute__((vector_size(8 * divergence_width)));
    typedef long long M __attribute__((vector_size(8 * divergence_width)));
    static constexpr int width = divergence_width;
    // Between vectors of equal size the cast keeps the bits and converts no value.
    static V cast(DivergenceVector x) noexcept { return reinterpret_cast<V>(x); }
    static DivergenceVector raw(V x) noexcept { return reinterpret_cast<DivergenceVector>(x); }
    using Maths = own_maths::Maths<own_maths::VectorOps<V, M>>;
    static V log(V x) noexcept { return Maths::log(x); }
    static V log1p(V x) noexcept { return Maths::log1p(x); }
    static V exp(V x) noexcept { return Maths::exp(x); }
    static V finite_log1p(V x) noexcept { return Maths::finite_log1p(x); }
    static V finite_exp(V x) noexcept { return Maths::finite_exp(x); }
    static V sqrt(V x) noexcept { return cast(divergence_sqrt(raw(x))); }
    static bool any(M m) noexcept { return divergence_any(reinterpret_cast<DivergenceMask>(m)); }
};

}  // namespace

void solve(Divergence kind, const double *a, const double *b, const double *t, double *given, double *taken,
           double *term, std::int64_t *pending, std::int64_t n) noexcept {
    Kernels<Ops>::solve(kind, a, b, t, given, taken, term, pending, n);
}

}  // namespace massdrift::solver::divergence_lanes::MASSDRIFT_DIVERGENCE_SET

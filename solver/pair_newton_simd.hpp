// The pair solve on the lanes of one instruction set, or on one lane, with
// the maths of own_maths.hpp; included once by pair_newton_avx512.cpp, once
// by pair_newton_avx2.cpp (each compiled with its own flags) and once by
// pair_newton_scalar.cpp, whose one-element vectors build for any CPU.
#pragma once

#include "solver/own_maths.hpp"
#include "solver/pair_newton_lanes.hpp"

#if defined(MASSDRIFT_NEWTON_AVX512)
#include <immintrin.h>
// Becomes the namespace of everything defined below, so that the builds of drained_values and the
// rest for each instruction set link side by side under distinct names.
#define MASSDRIFT_NEWTON_SET avx512
using NewtonVector = __m512d;
inline constexpr int newton_width = 8;
// All eight mask bits are set, so no lane is zeroed.
inline NewtonVector newton_sqrt(NewtonVector x) noexcept { return _mm512_maskz_sqrt_pd(0xFF, x); }
using NewtonMask = __m512i;
// The test gives one bit per lane, set where m is nonzero: the result is 0 only when every lane is
// false.
inline bool newton_any(__m512i m) noexcept { return _mm512_test_epi64_mask(m, m) != 0; }
#elif defined(MASSDRIFT_NEWTON_AVX2)
#include <immintrin.h>
#define MASSDRIFT_NEWTON_SET avx2
using NewtonVector = __m256d;
inline constexpr int newton_width = 4;
inline NewtonVector newton_sqrt(NewtonVector x) noexcept { return _mm256_sqrt_pd(x); }
using NewtonMask = __m256i;
// testz returns 1 when m & m is zero in all bits, hence the negation.
inline bool newton_any(__m256i m) noexcept { return !_mm256_testz_si256(m, m); }
#else
#define MASSDRIFT_NEWTON_SET scalar
typedef double NewtonVector __attribute__((vector_size(8)));
inline constexpr int newton_width = 1;
// IEEE 754 rounds a square root correctly, so this lane gets the bits a vector lane gets.
inline NewtonVector newton_sqrt(NewtonVector x) noexcept { return NewtonVector{} + __builtin_sqrt(x[0]); }
typedef long long NewtonMask __attribute__((vector_size(8)));
inline bool newton_any(NewtonMask m) noexcept { return m[0] != 0; }
#endif

namespace massdrift::solver::MASSDRIFT_NEWTON_SET {

namespace {

struct Ops {
    // V and M have lanes of equal size, so comparing two V gives an M, all ones or zero per lane,
    // that serves in ?:, & and ~.
    typedef double V __attribute__((vector_size(8 * newton_width)));
    typedef long long M __attribute__((vector_size(8 * newton_width)));
    static constexpr int width = newton_width;
    using Maths = own_maths::Maths<own_maths::VectorOps<V, M>>;
    static V exp(V x) noexcept { return Maths::exp(x); }
    static V log(V x) noexcept { return Maths::log(x); }
    static V expm1(V x) noexcept { return Maths::expm1(x); }
    static V log1p(V x) noexcept { return Maths::log1p(x); }
    static V finite_exp(V x) noexcept { return Maths::finite_exp(x); }
    static V finite_expm1(V x) noexcept { return Maths::finite_expm1(x); }
    static V finite_log1p(V x) noexcept { return Maths::finite_log1p(x); }
    static V sqrt(V x) noexcept { return reinterpret_cast<V>(newton_sqrt(reinterpret_cast<NewtonVector>(x))); }
    // A NaN compares false and stays NaN, so the kernels' ~(abs(z) <= bound) counts it as outside
    // the bound.
    static V abs(V x) noexcept { return x < 0.0 ? -x : x; }
    static bool any(M m) noexcept { return newton_any(reinterpret_cast<NewtonMask>(m)); }
};

using Kernels = lanes::Kernels<Ops>;

}  // namespace

// A null term skips the divergences. Each group is loaded whole before its results are stored, so
// given may be a itself.
void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept {
    Kernels::drained_values(a, b, t, given, term, n);
}

// With n = 10 on eight lanes, the second vector holds two values and six lanes of padding that are
// not stored.
void logs(const double *x, double *y, std::int64_t n) noexcept { Kernels::logs(x, y, n); }
void log1ps(const double *x, double *y, std::int64_t n) noexcept { Kernels::log1ps(x, y, n); }
void maths(int which, const double *x, double *y, std::int64_t n) noexcept { Kernels::maths(which, x, y, n); }

}  // namespace massdrift::solver::MASSDRIFT_NEWTON_SET

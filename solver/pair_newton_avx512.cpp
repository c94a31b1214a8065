// The pair solve on eight lanes of AVX-512, through the vector maths of
// glibc's libmvec.
#include <immintrin.h>

#include "solver/pair_newton_lanes.hpp"

extern "C" {
__m512d _ZGVeN8v_exp(__m512d);
__m512d _ZGVeN8v_log(__m512d);
__m512d _ZGVeN8v_expm1(__m512d);
__m512d _ZGVeN8v_log1p(__m512d);
}

namespace massdrift::solver {

namespace {

struct Avx512 {
    typedef double V __attribute__((vector_size(64)));
    typedef long long M __attribute__((vector_size(64)));
    static constexpr int width = 8;
    static V call(__m512d (*f)(__m512d), V x) noexcept { return reinterpret_cast<V>(f(reinterpret_cast<__m512d>(x))); }
    static V exp(V x) noexcept { return call(_ZGVeN8v_exp, x); }
    static V log(V x) noexcept { return call(_ZGVeN8v_log, x); }
    static V expm1(V x) noexcept { return call(_ZGVeN8v_expm1, x); }
    static V log1p(V x) noexcept { return call(_ZGVeN8v_log1p, x); }
    static V sqrt(V x) noexcept { return reinterpret_cast<V>(_mm512_maskz_sqrt_pd(0xFF, reinterpret_cast<__m512d>(x))); }
    static V abs(V x) noexcept { return x < 0.0 ? -x : x; }
};

using Kernels = lanes::Kernels<Avx512>;

}  // namespace

void drained_values_avx512(const double *a, const double *b, const double *t, const double *log1p_ratio,
                        double *given, std::int64_t n) noexcept {
    Kernels::drained_values(a, b, t, log1p_ratio, given, n);
}
void logs_avx512(const double *x, double *y, std::int64_t n) noexcept { Kernels::logs(x, y, n); }
void log1ps_avx512(const double *x, double *y, std::int64_t n) noexcept { Kernels::log1ps(x, y, n); }

}  // namespace massdrift::solver

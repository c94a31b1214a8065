// The pair solve on four lanes of AVX2, through the vector maths of
// glibc's libmvec.
#include <immintrin.h>

#include "solver/pair_newton_lanes.hpp"

extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_log(__m256d);
__m256d _ZGVdN4v_expm1(__m256d);
__m256d _ZGVdN4v_log1p(__m256d);
}

namespace massdrift::solver {

namespace {

struct Avx2 {
    typedef double V __attribute__((vector_size(32)));
    typedef long long M __attribute__((vector_size(32)));
    static constexpr int width = 4;
    static V call(__m256d (*f)(__m256d), V x) noexcept { return reinterpret_cast<V>(f(reinterpret_cast<__m256d>(x))); }
    static V exp(V x) noexcept { return call(_ZGVdN4v_exp, x); }
    static V log(V x) noexcept { return call(_ZGVdN4v_log, x); }
    static V expm1(V x) noexcept { return call(_ZGVdN4v_expm1, x); }
    static V log1p(V x) noexcept { return call(_ZGVdN4v_log1p, x); }
    static V sqrt(V x) noexcept { return reinterpret_cast<V>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x))); }
    static V abs(V x) noexcept { return x < 0.0 ? -x : x; }
};

using Kernels = lanes::Kernels<Avx2>;

}  // namespace

void drained_values_avx2(const double *a, const double *b, const double *t, const double *log1p_ratio,
                        double *given, std::int64_t n) noexcept {
    Kernels::drained_values(a, b, t, log1p_ratio, given, n);
}
void logs_avx2(const double *x, double *y, std::int64_t n) noexcept { Kernels::logs(x, y, n); }
void log1ps_avx2(const double *x, double *y, std::int64_t n) noexcept { Kernels::log1ps(x, y, n); }

}  // namespace massdrift::solver

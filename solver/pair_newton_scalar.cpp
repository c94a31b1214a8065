// The pair solve on one lane, for any CPU: the vector widths' kernels on
// one-element vectors, so that a result's bits do not depend on the lanes
// the machine has.
#include "solver/own_maths.hpp"
#include "solver/pair_newton_lanes.hpp"

namespace massdrift::solver::scalar {

namespace {

struct Ops {
    typedef double V __attribute__((vector_size(8)));
    typedef long long M __attribute__((vector_size(8)));
    static constexpr int width = 1;
    using Maths = own_maths::Maths<own_maths::VectorOps<V, M>>;
    static V exp(V x) noexcept { return Maths::exp(x); }
    static V log(V x) noexcept { return Maths::log(x); }
    static V expm1(V x) noexcept { return Maths::expm1(x); }
    static V log1p(V x) noexcept { return Maths::log1p(x); }
    static V sqrt(V x) noexcept { return V{} + __builtin_sqrt(x[0]); }
    static V abs(V x) noexcept { return x < 0.0 ? -x : x; }
    static bool any(M m) noexcept { return m[0] != 0; }
};

using Kernels = lanes::Kernels<Ops>;

}  // namespace

void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept {
    Kernels::drained_values(a, b, t, given, term, n);
}

void logs(const double *x, double *y, std::int64_t n) noexcept { Kernels::logs(x, y, n); }
void log1ps(const double *x, double *y, std::int64_t n) noexcept { Kernels::log1ps(x, y, n); }
void maths(int which, const double *x, double *y, std::int64_t n) noexcept { Kernels::maths(which, x, y, n); }

}  // namespace massdrift::solver::scalar

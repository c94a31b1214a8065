// The dispatch of the divergences' pair solves (see divergence_kernels.hpp).
#include "solver/divergence_kernels.hpp"

#include "solver/divergence_lanes.hpp"
#include "solver/own_maths.hpp"

#include <cmath>

// The lanes' cap that KL's pair solve reads (pair_newton.cpp).
extern int massdrift_frontdoor_lanes;

namespace massdrift::solver {

namespace divergence_lanes {

#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
namespace avx512 {
// Each instruction set's solve has its own namespace, so the same name and signature can exist
// twice and be chosen by pointer.
void solve(Divergence, const double *, const double *, const double *, double *, double *, double *,
           std::int64_t *, std::int64_t) noexcept;
}
namespace avx2 {
void solve(Divergence, const double *, const double *, const double *, double *, double *, double *,
           std::int64_t *, std::int64_t) noexcept;
}
#endif

namespace {

// One lane, with the lanes' maths: every width gives the same bits.
struct ScalarOps {
    // A one-element vector rather than a plain double, so the lane indexing, masks and ?:
    // selection in Kernels compile unchanged for a single lane.
    typedef double V __attribute__((vector_size(8)));
    typedef long long M __attribute__((vector_size(8)));
    static constexpr int width = 1;
    using Maths = own_maths::Maths<own_maths::VectorOps<V, M>>;
    static V log(V x) noexcept { return Maths::log(x); }
    static V log1p(V x) noexcept { return Maths::log1p(x); }
    static V exp(V x) noexcept { return Maths::exp(x); }
    static V finite_log1p(V x) noexcept { return Maths::finite_log1p(x); }
    static V finite_exp(V x) noexcept { return Maths::finite_exp(x); }
    static V sqrt(V x) noexcept { return V{std::sqrt(x[0])}; }
    static bool any(M m) noexcept { return m[0] != 0; }
};

using Solve = void (*)(Divergence, const double *, const double *, const double *, double *, double *, double *,
                       std::int64_t *, std::int64_t) noexcept;

// The lane count travels with the kernel because solve_divergence_pairs compares it with the cap.
struct Choice {
    Solve solve;
    int lanes;
};

// The widest kernel this CPU runs, found once.
const Choice &widest() noexcept {
    static const Choice chosen = [] {
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
            return Choice{avx512::solve, 8};
        // Reached on CPUs lacking either AVX-512 extension tested above; without AVX2 as well, the
        // one-lane build is the widest.
        if (__builtin_cpu_supports("avx2"))
            return Choice{avx2::solve, 4};
#endif
        return Choice{Kernels<ScalarOps>::solve, 1};
    }();
    return chosen;
}

}  // namespace

}  // namespace divergence_lanes

void solve_divergence_pairs(Divergence kind, const double *give, const double *take, const double *part,
                            double *given, double *taken, double *term, std::int64_t *pending,
                            std::int64_t n) noexcept {
    using namespace divergence_lanes;
    // The CPU is probed once, but the cap is read on each call, so a changed cap applies from the
    // next one.
    const Choice &best = widest();
    Solve solve = Kernels<ScalarOps>::solve;
    // The widest kernel runs only if the cap admits all its lanes. On an eight-lane CPU a cap of 8
    // or more takes AVX-512, 4 to 7 takes AVX2, and below 4 stays on one lane.
    if (massdrift_frontdoor_lanes >= best.lanes)
        solve = best.solve;
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
    else if (massdrift_frontdoor_lanes >= 4 && best.lanes > 4)
        solve = avx2::solve;
#endif
    solve(kind, give, take, part, given, taken, term, pending, n);
}

}  // namespace massdrift::solver

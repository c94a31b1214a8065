// The pair solve (see pair_newton.hpp).
//
// The residual is convex and decreasing in delta, so from any start the
// first Newton step lands left of the root and every later step moves right
// while staying left of it: monotone convergence. Near the root the step
// takes the third-order correction (pair_step), which may land right of the
// root by a third-order amount, far less than |delta|; a step from there
// lands left of it again. The start solves the [2/1]
// Pade approximant of the divergence in delta, which is exact to third order
// at 0 and grows linearly like the divergence itself; the root of the
// asymptote, left of the root, bounds it from below.
#include "solver/pair_newton.hpp"

// The widest lanes the pair solve may use (8, 4 or 1), for tests of the
// narrower kernels; the CPU's widest is used when it is narrower.
__attribute__((visibility("default"))) int massdrift_frontdoor_lanes = 8;

namespace massdrift::solver {

// One kernel per width, each the same algorithm on its lanes
// (pair_newton_lanes.hpp) with the same maths (own_maths.hpp): the same bits.
namespace scalar {
void drained_values(const double *, const double *, const double *, double *, double *, std::int64_t) noexcept;
void logs(const double *, double *, std::int64_t) noexcept;
void log1ps(const double *, double *, std::int64_t) noexcept;
void maths(int, const double *, double *, std::int64_t) noexcept;
}  // namespace scalar
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
namespace avx512 {
void drained_values(const double *, const double *, const double *, double *, double *, std::int64_t) noexcept;
void logs(const double *, double *, std::int64_t) noexcept;
void log1ps(const double *, double *, std::int64_t) noexcept;
void maths(int, const double *, double *, std::int64_t) noexcept;
}  // namespace avx512
namespace avx2 {
void drained_values(const double *, const double *, const double *, double *, double *, std::int64_t) noexcept;
void logs(const double *, double *, std::int64_t) noexcept;
void log1ps(const double *, double *, std::int64_t) noexcept;
void maths(int, const double *, double *, std::int64_t) noexcept;
}  // namespace avx2
#endif

namespace {

struct Dispatch {
    void (*drained)(const double *, const double *, const double *, double *, double *, std::int64_t) noexcept;
    void (*logs)(const double *, double *, std::int64_t) noexcept;
    void (*log1ps)(const double *, double *, std::int64_t) noexcept;
    void (*maths)(int, const double *, double *, std::int64_t) noexcept;
    int lanes;
};

constexpr Dispatch one_lane{scalar::drained_values, scalar::logs, scalar::log1ps, scalar::maths, 1};

// The widest kernel this CPU runs, found once.
const Dispatch &widest() noexcept {
    static const Dispatch chosen = [] {
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
            return Dispatch{avx512::drained_values, avx512::logs, avx512::log1ps, avx512::maths, 8};
        if (__builtin_cpu_supports("avx2"))
            return Dispatch{avx2::drained_values, avx2::logs, avx2::log1ps, avx2::maths, 4};
#endif
        return one_lane;
    }();
    return chosen;
}

// The kernel within massdrift_frontdoor_lanes, read on every call.
Dispatch dispatch() noexcept {
    const Dispatch &best = widest();
    if (massdrift_frontdoor_lanes >= best.lanes)
        return best;
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
    if (massdrift_frontdoor_lanes >= 4 && best.lanes > 4)
        return Dispatch{avx2::drained_values, avx2::logs, avx2::log1ps, avx2::maths, 4};
#endif
    return one_lane;
}

}  // namespace

void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept {
    dispatch().drained(a, b, t, given, term, n);
}

void logs(const double *x, double *y, std::int64_t n) noexcept { dispatch().logs(x, y, n); }

void log1ps(const double *x, double *y, std::int64_t n) noexcept { dispatch().log1ps(x, y, n); }

}  // namespace massdrift::solver

// y[i] = ln x[i], ln(1 + x[i]), e^x[i] or e^x[i] - 1 (`which` 0 to 3; 4 to 6
// the last three on their finite ranges, own_maths.hpp) on the lanes the pair
// solve uses now, for tests of the maths against references.
extern "C" __attribute__((visibility("default"))) void massdrift_frontdoor_maths(int which, const double *x, double *y,
                                                                                 std::int64_t n) {
    massdrift::solver::dispatch().maths(which, x, y, n);
}

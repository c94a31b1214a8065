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

#include "solver/own_maths.hpp"

#include <cmath>
#include <limits>

// The widest lanes the pair solve may use (8, 4 or 1), for tests of the
// narrower kernels; the CPU's widest is used when it is narrower.
__attribute__((visibility("default"))) int massdrift_frontdoor_lanes = 8;

namespace massdrift::solver {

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

// The scalar route's maths: the bits of every vector width (own_maths.hpp).
using Maths = own_maths::Maths<own_maths::ScalarOps>;

constexpr int max_newton = 60;

// Solved for the pair scaled to total 1 (delta does not change): for pairs of
// tiny entries the products of the step would otherwise underflow.
double newton_delta(double a, double b, double t) noexcept {
    const double total = a + b, r = a / b;
    a /= total;
    b /= total;
    t /= total;
    // D = c2 y^2 - c3 y^3 + ... in y = -delta; the approximant
    // c2 y^2 / (1 + (c3 / c2) y) = t is a quadratic in y, t c3 / c2 = t (2r + 1) / 3.
    const double c2 = 0.5 * a * (1.0 + r);
    const double kt = t * (2.0 * r + 1.0) / 3.0;
    double d = -(kt + std::sqrt(kt * kt + 4.0 * c2 * t)) / (2.0 * c2);
    // The asymptote's root with ln(1 + r) >= 2r / (2 + r) lies right of the
    // asymptote's own: a start right of it needs no logarithm.
    if (!(d >= -(t + b * (asymptote_log_floor * r / (2.0 + r))) / a)) {
        const double asymptote = -(t + b * Maths::log1p(r)) / a;
        if (!(d >= asymptote))
            d = asymptote;
    }
    const double tolerance = stop_residual * t + 1e-18;
    for (int k = 0; k < max_newton; ++k) {
        const double m = -a * Maths::expm1(d);  // the mass moved, a (1 - e^delta)
        const double f = -b * Maths::log1p(m / b) - a * d - t;
        d += pair_step(a, b, m, f, 1.0 / m);
        if (std::fabs(f) <= tolerance)
            break;
    }
    return d;
}

void drained_scalar(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        // Into an empty entry b contributes nothing: a ln(a / a') = t.
        const bool closed = b[i] <= negligible_entry;
        const double delta = closed ? -t[i] / a[i] : newton_delta(a[i], b[i], t[i]);
        given[i] = a[i] * Maths::exp(delta);
        if (term)
            term[i] = closed ? std::numeric_limits<double>::quiet_NaN()
                             : a[i] * -delta - b[i] * Maths::log1p((a[i] - given[i]) / b[i]);
    }
}

void logs_scalar(const double *x, double *y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = Maths::log(x[i]);
}

void log1ps_scalar(const double *x, double *y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = Maths::log1p(x[i]);
}

void maths_scalar(int which, const double *x, double *y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = which == 0 ? Maths::log(x[i]) : which == 1 ? Maths::log1p(x[i]) : which == 2 ? Maths::exp(x[i]) : Maths::expm1(x[i]);
}

struct Dispatch {
    void (*drained)(const double *, const double *, const double *, double *, double *, std::int64_t) noexcept;
    void (*logs)(const double *, double *, std::int64_t) noexcept;
    void (*log1ps)(const double *, double *, std::int64_t) noexcept;
    void (*maths)(int, const double *, double *, std::int64_t) noexcept;
    int lanes;
};

constexpr Dispatch scalar{drained_scalar, logs_scalar, log1ps_scalar, maths_scalar, 1};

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
        return scalar;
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
    return scalar;
}

}  // namespace

void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                    std::int64_t n) noexcept {
    dispatch().drained(a, b, t, given, term, n);
}

void logs(const double *x, double *y, std::int64_t n) noexcept { dispatch().logs(x, y, n); }

void log1ps(const double *x, double *y, std::int64_t n) noexcept { dispatch().log1ps(x, y, n); }

}  // namespace massdrift::solver

// y[i] = ln x[i], ln(1 + x[i]), e^x[i] or e^x[i] - 1 (`which` 0 to 3) on the
// lanes the pair solve uses now, for tests of the maths against references.
extern "C" __attribute__((visibility("default"))) void massdrift_frontdoor_maths(int which, const double *x, double *y,
                                                                                 std::int64_t n) {
    massdrift::solver::dispatch().maths(which, x, y, n);
}

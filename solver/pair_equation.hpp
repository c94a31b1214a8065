// The pair equation of one index pair and its bisection solver, plus the
// per-pair update that every caller shares. Results are compared bit for
// bit, so the precision of every step is deliberate: single-precision
// operations stay in float, the others run in double on widened floats, and
// each kernel rounds to float once, at the end. Every
// target that includes this header is compiled with -ffp-contract=off: a
// fused multiply-add would change last bits where the target has one.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

static_assert(FLT_EVAL_METHOD == 0, "float operations must be evaluated in float");

namespace massdrift::solver {

// The kernels cannot raise: a zero divisor is handed to the installed hook
// with the kernel's published name, and the kernel returns 0.0. The hook may
// run Python code (a module's hook raises and reports the error); without
// one the 0.0 comes silently.
using ZeroDivisionHook = void (*)(const char *kernel) noexcept;
void set_zero_division_hook(ZeroDivisionHook hook) noexcept;  // null removes it
[[gnu::cold, gnu::noinline]] void report_zero_division(const char *kernel) noexcept;

// Residual of the pair equation at delta.
inline float _f(float delta, float p1, float p2, float kldiv) noexcept {
    if (p2 == 0.0f) {
        report_zero_division("massdrift._f");
        return 0.0f;
    }
    float r = p1 / p2;
    double a = 1.0 - static_cast<double>(r) * (std::exp(static_cast<double>(delta)) - 1.0);
    float t = (-p1) * delta;
    return static_cast<float>((static_cast<double>(t) - static_cast<double>(p2) * std::log(a)) -
                              static_cast<double>(kldiv));
}

// Derivative of the residual in delta; published, not used by the solver.
inline float _df(float delta, float p1, float p2) noexcept {
    double n = static_cast<double>(p1) * std::exp(static_cast<double>(delta));
    if (p2 == 0.0f) {
        report_zero_division("massdrift._df");
        return 0.0f;
    }
    float r = p1 / p2;
    double d = 1.0 - (std::exp(static_cast<double>(delta)) - 1.0) * static_cast<double>(r);
    if (d == 0.0) {
        report_zero_division("massdrift._df");
        return 0.0f;
    }
    return static_cast<float>(static_cast<double>(-p1) + n / d);
}

// Where the residual's asymptote for delta -> -inf crosses zero.
inline float _delta_lower_bound(float p1, float p2, float kldiv) noexcept {
    if (p2 == 0.0f) {
        report_zero_division("massdrift._delta_lower_bound");
        return 0.0f;
    }
    float r = p1 / p2;
    // Only the ratio is a float division; r + 1 is taken on the widened r.
    double l = std::log(static_cast<double>(r) + 1.0);
    double v = -(l * static_cast<double>(p2) + static_cast<double>(kldiv));
    if (p1 == 0.0f) {
        report_zero_division("massdrift._delta_lower_bound");
        return 0.0f;
    }
    return static_cast<float>(v / static_cast<double>(p1));
}

// True when a and b have the same bits (so NaNs and signed zeros count).
inline bool same_bits(float a, float b) noexcept {
    std::uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Bisection on [2 * bound, 0]; returns the midpoint that met the tolerance,
// else the last one computed. Without iterations delta is 0: the pair stays.
// A step that leaves the interval as it was repeats in every later step, so
// the loop returns at once, with the bits of running on to maxiter; except
// for p2 == 0, whose residual reports once per iteration.
inline float _rootfinder(float p1, float p2, float kldiv, int maxiter, float eps) noexcept {
    float delta_lower = 2.0f * _delta_lower_bound(p1, p2, kldiv);
    float delta_upper = 0.0f;
    float delta_new = 0.0f;
    for (int i = 0; i < maxiter; ++i) {
        delta_new = (delta_lower + delta_upper) / 2.0f;
        float tmp = _f(delta_new, p1, p2, kldiv);
        if (std::fabs(tmp) < eps)
            break;
        // A NaN residual counts as not positive.
        float &end = tmp > 0.0f ? delta_lower : delta_upper;
        if (same_bits(end, delta_new) && p2 != 0.0f)
            break;
        end = delta_new;
    }
    return delta_new;
}

// The two new entries of a pair.
struct PairUpdate {
    float first;
    float second;
};

// The whole arithmetic of one pair, whatever reads and writes the elements.
inline PairUpdate solve_pair(float p1, float p2, float kldiv_pair, int max_iter, float eps) noexcept {
    float delta = _rootfinder(p1, p2, kldiv_pair, max_iter, eps);
    float p1_new = static_cast<float>(std::exp(static_cast<double>(delta)) * static_cast<double>(p1));
    float total = p1 + p2;
    return PairUpdate{p1_new, total - p1_new};
}

// The residual of one pair with its invariants taken once: the same IEEE
// operations on the same operands as _f, so the same bits. p2 must be nonzero.
struct PairResidual {
    PairResidual() = default;
    float neg_p1;
    double r, p2, kldiv;

    PairResidual(float p1_, float p2_, float kldiv_) noexcept
        : neg_p1(-p1_), r(static_cast<double>(p1_ / p2_)), p2(static_cast<double>(p2_)),
          kldiv(static_cast<double>(kldiv_)) {}

    // _f(delta, ...); *e receives exp(delta), which the update reuses.
    float operator()(float delta, double *e) const noexcept {
        *e = std::exp(static_cast<double>(delta));
        double a = 1.0 - r * (*e - 1.0);
        float t = neg_p1 * delta;
        return static_cast<float>((static_cast<double>(t) - p2 * std::log(a)) - kldiv);
    }
};

struct PairInput {
    float p1, p2, kldiv;
};

// True when solve_pairs may take the pair: nothing is reported for it, and no
// NaN can reach the update from two operands (the compiler may swap the
// operands of a product, and then the other NaN would be kept).
inline bool groupable(float p1, float p2) noexcept {
    return p1 != 0.0f && p2 != 0.0f && std::isfinite(p1) && std::isfinite(p2);
}

// solve_pair for n groupable pairs, with the residual's invariants taken once
// per pair and the exp of the returned midpoint reused for the update. One
// pair's bisection is a chain of dependent exp/log calls; `lanes` pairs
// advance in lockstep so that their chains overlap, a finished lane taking
// the next pair. Each lane repeats _rootfinder's steps exactly.
template <int lanes = 4>
inline void solve_pairs_lockstep(const PairInput *in, PairUpdate *out, int n, int max_iter, float eps) noexcept {
    if (max_iter <= 0) {
        for (int k = 0; k < n; ++k)
            out[k] = solve_pair(in[k].p1, in[k].p2, in[k].kldiv, max_iter, eps);
        return;
    }
    struct Lane {
        PairResidual f;
        float lower, upper;
        int iterations, index;
    };
    Lane lane[lanes];
    int next = 0;
    auto start = [&](Lane *slot) noexcept {
        const PairInput &pair = in[next];
        *slot = Lane{PairResidual(pair.p1, pair.p2, pair.kldiv),
                     2.0f * _delta_lower_bound(pair.p1, pair.p2, pair.kldiv), 0.0f, 0, next};
        ++next;
    };
    int live = 0;
    while (live < lanes && next < n)
        start(&lane[live++]);
    while (live > 0) {
        for (int j = 0; j < live; ++j) {
            Lane &l = lane[j];
            float delta_new = (l.lower + l.upper) / 2.0f;
            double e;
            float tmp = l.f(delta_new, &e);
            bool done = std::fabs(tmp) < eps;
            if (!done) {
                // Branch-free: a mispredicted sign would discard the work of
                // the other lanes in flight.
                float ends[2] = {l.lower, l.upper};
                bool unchanged = same_bits(ends[!(tmp > 0.0f)], delta_new);  // p2 != 0 here
                ends[!(tmp > 0.0f)] = delta_new;
                l.lower = ends[0];
                l.upper = ends[1];
                done = ++l.iterations == max_iter || unchanged;
            }
            if (done) {
                const PairInput &pair = in[l.index];
                float p1_new = static_cast<float>(e * static_cast<double>(pair.p1));
                float total = pair.p1 + pair.p2;
                out[l.index] = PairUpdate{p1_new, total - p1_new};
                if (next < n) {
                    start(&l);
                } else {
                    l = lane[--live];
                    --j;  // the moved lane has not had this round's step yet
                }
            }
        }
    }
}

}  // namespace massdrift::solver

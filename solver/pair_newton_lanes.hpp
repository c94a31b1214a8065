// The pair solve on vectors of `Ops::width` lanes (see pair_newton.cpp for
// the method), included by one translation unit per instruction set and by
// the one-lane route: the same operations in the same order at every width,
// each lane stopping on its own residual, so a lane's result never depends
// on the lanes beside it or on the width. The pair is solved scaled to total
// 1 (delta does not change), so that the products of the step of a pair of
// tiny entries do not underflow. The maths are own_maths.hpp's finite
// variants, with the full functions' bits on their ranges: every argument
// that a kept lane meets lies there (the iterate and delta below 0, m / b and
// a / b finite and nonnegative for a pair whose b is not negligible); the
// lanes of a closed pair compute values that are never kept.
#pragma once

#include "solver/lane_io.hpp"
#include "solver/pair_newton.hpp"

#include <algorithm>

namespace massdrift::solver::lanes {

template <class Ops>
struct Kernels {
    using V = typename Ops::V;
    using M = typename Ops::M;
    static constexpr int width = Ops::width;

    // x[at, at + count) and `pad` in the lanes beyond.
    static V load(const double *x, std::int64_t at, int count, double pad) noexcept {
        return lane_io::load<V, width>(x, at, count, pad);
    }
    static void store(double *x, V v, int count) noexcept { lane_io::store<V, width>(x, v, count); }

    // Vectors solved side by side: each step of one waits on its own
    // divisions and vector maths, so several in flight keep the units busy.
    static constexpr int group = 8;

    static void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                               std::int64_t n) noexcept {
        constexpr int max_newton = 60;
        const V zero = V{} + 0.0, one = zero + 1.0;
        for (std::int64_t i = 0; i < n; i += group * width) {
            V a_in[group], b_in[group], va[group], vb[group], inverse_b[group], vt[group], d[group];
            V tolerance[group], last_m[group], last_log1p[group], inverse_total[group];
            M closed[group], active[group];
            int count[group];
            M any_active = M{} == 0;
            V ratio[group];
            M below[group], any_below = M{} != M{};
            for (int g = 0; g < group; ++g) {
                const std::int64_t at = i + g * width;
                count[g] = static_cast<int>(std::clamp<std::int64_t>(n - at, 0, width));
                // Padding lanes solve a harmless pair and are not stored.
                a_in[g] = load(a, at, count[g], 0.5);
                b_in[g] = load(b, at, count[g], 0.5);
                // Divisions are the slow part of the arithmetic: few of them.
                inverse_total[g] = one / (a_in[g] + b_in[g]);
                va[g] = a_in[g] * inverse_total[g];
                vb[g] = b_in[g] * inverse_total[g];
                inverse_b[g] = one / vb[g];
                const V r = va[g] * inverse_b[g];
                vt[g] = load(t, at, count[g], 1e-3) * inverse_total[g];
                // D = c2 y^2 - c3 y^3 + ... in y = -delta; the approximant c2 y^2
                // / (1 + (c3 / c2) y) = t is a quadratic in y, t c3 / c2 = t (2r + 1) / 3.
                const V c2 = 0.5 * va[g] * (one + r);
                const V kt = vt[g] * (2.0 * r + one) * (1.0 / 3.0);
                d[g] = -(kt + Ops::sqrt(kt * kt + 4.0 * c2 * vt[g])) / (2.0 * c2);
                closed[g] = vb[g] <= negligible_entry;
                // The asymptote's logarithm only where the start may lie left
                // of its root with ln(1 + r) >= 2r / (2 + r), multiplied out.
                const V near = (2.0 + r) * (va[g] * d[g] + vt[g]) + vb[g] * (asymptote_log_floor * r);
                below[g] = ~(near >= 0.0) & ~closed[g];
                any_below |= below[g];
                ratio[g] = r;
                tolerance[g] = stop_residual * vt[g] + 1e-18;
                last_m[g] = zero;
                last_log1p[g] = zero;
                active[g] = ~closed[g];
                if (count[g] == 0)
                    active[g] = M{} != M{};
                any_active |= active[g];
            }
            // The root of the asymptote bounds the start from below. One
            // test for the whole group: a test per vector, on the end of the
            // start's chain of divisions, would go either way at random.
            if (Ops::any(any_below))
                for (int g = 0; g < group; ++g) {
                    const V asymptote = -(vt[g] + vb[g] * Ops::finite_log1p(ratio[g])) / va[g];
                    d[g] = below[g] ? (d[g] >= asymptote ? d[g] : asymptote) : d[g];
                }
            for (int k = 0; k < max_newton && Ops::any(any_active); ++k) {
                // Each vector's maths called one after the other, not one
                // waiting on the next.
                V m[group], log1p_m[group];
                for (int g = 0; g < group; ++g)
                    m[g] = -va[g] * Ops::finite_expm1(d[g]);
                for (int g = 0; g < group; ++g)
                    log1p_m[g] = Ops::finite_log1p(m[g] * inverse_b[g]);
                any_active = M{} != M{};
                for (int g = 0; g < group; ++g) {
                    const V f = -vb[g] * log1p_m[g] - va[g] * d[g] - vt[g];
                    const V next = d[g] + pair_step(va[g], vb[g], m[g], f, one / m[g]);
                    d[g] = active[g] ? next : d[g];
                    last_m[g] = active[g] ? m[g] : last_m[g];
                    last_log1p[g] = active[g] ? log1p_m[g] : last_log1p[g];
                    active[g] &= ~(Ops::abs(f) <= tolerance[g]);
                    any_active |= active[g];
                }
            }
            for (int g = 0; g < group && count[g] > 0; ++g) {
                const std::int64_t at = i + g * width;
                // Into an empty entry b contributes nothing: a ln(a / a') = t.
                const V delta = Ops::any(closed[g]) ? (closed[g] ? -vt[g] / va[g] : d[g]) : d[g];
                const V new_a = a_in[g] * Ops::finite_exp(delta);
                store(given + at, new_a, count[g]);
                if (term) {
                    // ln(1 + m / b) for the mass m that the rounded pair moved,
                    // from the last step's: ln(1 + m_last / b) + ln(1 + z), z
                    // = (m - m_last) / (b + m_last) as small as the last step.
                    const V moved = (a_in[g] - new_a) * inverse_total[g];  // scaled as va and vb
                    const V z = (moved - last_m[g]) / (vb[g] + last_m[g]);
                    V log1p_mass = last_log1p[g] + z * (one - z * (0.5 - z * (1.0 / 3.0)));
                    const M far = ~(Ops::abs(z) <= 1e-4) & ~closed[g];
                    if (Ops::any(far))
                        log1p_mass = far ? Ops::finite_log1p((a_in[g] - new_a) / b_in[g]) : log1p_mass;
                    const V carried = a_in[g] * -delta - b_in[g] * log1p_mass;
                    store(term + at, closed[g] ? zero + __builtin_nan("") : carried, count[g]);
                }
            }
        }
    }

    static void logs(const double *x, double *y, std::int64_t n) noexcept {
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            store(y + i, Ops::log(load(x, i, count, 1.0)), count);
        }
    }

    static void log1ps(const double *x, double *y, std::int64_t n) noexcept {
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            store(y + i, Ops::log1p(load(x, i, count, 0.0)), count);
        }
    }

    // y[i] = ln x[i], ln(1 + x[i]), e^x[i] or e^x[i] - 1 for `which` 0 to 3,
    // and the last three on their finite ranges for 4 to 6, for tests.
    static void maths(int which, const double *x, double *y, std::int64_t n) noexcept {
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            const V v = load(x, i, count, 0.0);
            V r;
            switch (which) {
            case 0: r = Ops::log(v); break;
            case 1: r = Ops::log1p(v); break;
            case 2: r = Ops::exp(v); break;
            case 3: r = Ops::expm1(v); break;
            case 4: r = Ops::finite_log1p(v); break;
            case 5: r = Ops::finite_exp(v); break;
            default: r = Ops::finite_expm1(v); break;
            }
            store(y + i, r, count);
        }
    }
};

}  // namespace massdrift::solver::lanes

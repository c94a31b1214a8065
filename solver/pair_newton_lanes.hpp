// The pair solve and the array logarithms on vectors of `Ops::width` lanes,
// included by one translation unit per instruction set. Every lane runs the
// scalar algorithm of pair_newton.cpp and stops on its own residual, so a
// lane's result never depends on the lanes beside it.
#pragma once

#include "solver/pair_newton.hpp"

#include <algorithm>
#include <cstring>

namespace massdrift::solver::lanes {

template <class Ops>
struct Kernels {
    using V = typename Ops::V;
    using M = typename Ops::M;
    static constexpr int width = Ops::width;

    static V load(const double *x, int count, double pad) noexcept {
        V v{};
        if (count == width) {
            std::memcpy(&v, x, sizeof v);
            return v;
        }
        for (int lane = 0; lane < width; ++lane)
            v[lane] = lane < count ? x[lane] : pad;
        return v;
    }

    static void store(double *x, V v, int count) noexcept {
        if (count == width)
            std::memcpy(x, &v, sizeof v);
        else
            for (int lane = 0; lane < count; ++lane)
                x[lane] = v[lane];
    }

    static bool any(M m) noexcept {
        bool result = false;
        for (int lane = 0; lane < width; ++lane)
            result |= m[lane] != 0;
        return result;
    }

    static void drained_values(const double *a, const double *b, const double *t, const double *log1p_ratio,
                               double *given, std::int64_t n) noexcept {
        constexpr int max_newton = 60;
        const V zero = V{} + 0.0, one = zero + 1.0;
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            // Padding lanes solve a harmless pair and are not stored.
            const V a_in = load(a + i, count, 0.5), b_in = load(b + i, count, 0.5);
            // The pair scaled to total 1, as in the scalar solve.
            const V total = a_in + b_in, r = a_in / b_in;
            const V va = a_in / total, vb = b_in / total, vt = load(t + i, count, 1e-3) / total;
            const V c2 = 0.5 * va * (one + r);
            const V kt = vt * (2.0 * r + one) / 3.0;
            V d = -(kt + Ops::sqrt(kt * kt + 4.0 * c2 * vt)) / (2.0 * c2);
            const V asymptote = -(vt + vb * load(log1p_ratio + i, count, 0.69)) / va;
            d = (d >= asymptote) ? d : asymptote;
            const V tolerance = 1e-7 * vt + 1e-18;
            const M closed = vb <= negligible_entry;
            M active = ~closed;
            for (int k = 0; k < max_newton && any(active); ++k) {
                const V m = -va * Ops::expm1(d);
                const V f = -vb * Ops::log1p(m / vb) - va * d - vt;
                const V next = d + f * (vb + m) / m;
                d = active ? next : d;
                active &= ~(Ops::abs(f) <= tolerance);
            }
            // Into an empty entry b contributes nothing: a ln(a / a') = t.
            d = closed ? -vt / va : d;
            store(given + i, a_in * Ops::exp(d), count);
        }
    }

    static void logs(const double *x, double *y, std::int64_t n) noexcept {
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            store(y + i, Ops::log(load(x + i, count, 1.0)), count);
        }
    }

    static void log1ps(const double *x, double *y, std::int64_t n) noexcept {
        for (std::int64_t i = 0; i < n; i += width) {
            const int count = static_cast<int>(std::min<std::int64_t>(width, n - i));
            store(y + i, Ops::log1p(load(x + i, count, 0.0)), count);
        }
    }
};

}  // namespace massdrift::solver::lanes

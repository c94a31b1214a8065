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

    static void drained_values(const double *a, const double *b, const double *t, double *given, double *term,
                               std::int64_t n) noexcept {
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
            const M closed = vb <= negligible_entry;
            // The asymptote's logarithm only where the start may lie left of it.
            const V near = -(vt + vb * (asymptote_log_floor * r / (2.0 + r))) / va;
            if (any(~(d >= near) & ~closed)) {
                const V asymptote = -(vt + vb * Ops::log1p(r)) / va;
                d = (d >= asymptote) ? d : asymptote;
            }
            const V tolerance = 1e-7 * vt + 1e-18;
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
            const V new_a = a_in * Ops::exp(d);
            store(given + i, new_a, count);
            if (term) {
                const V carried = a_in * -d - b_in * Ops::log1p((a_in - new_a) / b_in);
                store(term + i, closed ? zero + __builtin_nan("") : carried, count);
            }
        }
    }
};

}  // namespace massdrift::solver::lanes

// The pair solves of the divergences other than KL on vectors of
// `Ops::width` lanes (one lane for the scalar build), included by one
// translation unit per instruction set. Every lane solves its own pair's
// equation (pair_equations.hpp), the pair scaled to a + b = 1, and stops on
// its own residual: a lane's result never depends on the lanes beside it.
// Each pair's part of the row's divergence is then taken from its rounded
// new entries, the check that the row loop sums.
#pragma once

#include "solver/lane_io.hpp"
#include "solver/pair_equations.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <utility>

namespace massdrift::solver::divergence_lanes {

// Jeffreys' lanes keep a' >= a / 2^10, where ln(1 - m / a) is still accurate
// from 1 - m / a; deeper drains are solved in ln(a / a') (drain_deep).
inline constexpr double jeffreys_kept = 0x1p-10;
inline constexpr double jeffreys_kept_drop = 6.9314718055994530942;  // -ln(2^-10)

template <class Ops>
struct Kernels {
    using V = typename Ops::V;
    using M = typename Ops::M;
    static constexpr int width = Ops::width;
    // Vectors solved side by side: each step of one waits on its own
    // divisions and logarithms, so several in flight keep the units busy.
    static constexpr int group = 4;
    static constexpr int max_steps = 60;
    using Maths = typename Ops::Maths;

    static V load(const double *x, std::int64_t at, int count, double pad) noexcept {
        return lane_io::load<V, width>(x, at, count, pad);
    }
    static void store(double *x, V v, int count) noexcept { lane_io::store<V, width>(x, v, count); }

    static V abs(V x) noexcept { return x < 0.0 ? -x : x; }
    static M none() noexcept { return M{} != M{}; }

    // pair_eq::psi_from on lanes. The series is taken in every lane and
    // kept where a lane needs it: a test whether any does would be a branch
    // that small and large moves side by side make unpredictable.
    static V psi_from(V x, V log1p_x) noexcept {
        const V plain = (1.0 + x) * log1p_x - x;
        const V value = x == -1.0 ? V{} + 1.0 : plain;
        const V x2 = x * x;
        const V low = (0.5 - x / 6.0) + x2 * (1.0 / 12 - x / 20.0);
        const V high = (1.0 / 30 - x / 42.0) + x2 * (1.0 / 56);
        return abs(x) < 0x1p-8 ? x2 * (low + (x2 * x2) * high) : value;
    }

    // pair_eq::js_h_from on lanes, its series in every lane as psi_from's.
    static V js_h_from(V r, V up, V down, V log_up, V log_down) noexcept {
        const V r2 = r * r, zero{};
        const V value = (up > 0.0 ? up * log_up : zero) + (down > 0.0 ? down * log_down : zero);
        const V series = r2 * (1.0 + r2 * (1.0 / 6 + r2 * (1.0 / 15 + r2 * (1.0 / 28 + r2 * (1.0 / 45)))));
        return r2 < 0x1p-16 ? series : value;
    }

    // ln x for a positive, normal, finite x, as the own log gives it: its
    // kernel alone, without the selects of the values it never meets.
    static V normal_log(V x) noexcept {
        typename Maths::I k;
        const V f = Maths::split(x, k);
        return Maths::log_kernel(f, Maths::to_double(k), V{});
    }

    // normal_log for x in [0.71, 2.8) (Jensen-Shannon's ratios in [1, 2]),
    // bit for bit: there Maths::split takes k = 0 or 1 at its own threshold
    // (a mantissa from 0x6a09c on takes the exponent one up), and x / 2 and
    // the subtraction of 1 are exact.
    static V near_one_log(V x) noexcept {
        const M up = x >= 0x1.6a09cp+0;
        const V zero{};
        return Maths::log_kernel((up ? 0.5 * x : x) - 1.0, up ? zero + 1.0 : zero, zero);
    }

    // The lanes where x is not positive, normal and finite.
    static M abnormal(V x) noexcept { return ~((x >= DBL_MIN) & (x < pair_eq::infinity)); }

    // The lanes where ln(1 + x) is not the own maths' finite_log1p: x is not
    // finite or not above -1.
    static M outside_log1p(V x) noexcept { return ~((x > -1.0) & (x < pair_eq::infinity)); }

    // ln(1 + x) within about 1e-7 of itself for a finite x > -1 (1 + x
    // normal), for the rough step alone: 2 atanh s, s = f / (2 + f), to s^7,
    // without the own log's correction of 1 + x's rounding. Other x give
    // some value that the rough step does not keep.
    static V rough_log1p(V x) noexcept {
        typename Maths::I k;
        const V f = Maths::split(x + 1.0, k), s = f / (f + 2.0), z = s * s;
        const V atanh = s * (1.0 + z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7))));
        return Maths::to_double(k) * 0.69314718055994530942 + (atanh + atanh);
    }

    // 1 / x and 1 / y from one division of their product in the lanes
    // where it stays normal, from two in the others (lane by lane, so that
    // no lane's bits depend on its neighbours).
    static void reciprocals(V x, V y, V &over_x, V &over_y) noexcept {
        const V product = x * y, inverse = 1.0 / product;
        over_x = y * inverse;
        over_y = x * inverse;
        const M tiny = ~(product >= 0x1p-1000);
        if (Ops::any(tiny)) {
            over_x = tiny ? 1.0 / x : over_x;
            over_y = tiny ? 1.0 / y : over_y;
        }
    }

    // One entry's term of the divergence, p before and q after (NaN where
    // the lanes' formula does not hold and the pair's part is taken by the
    // scalar pair_eq::pair_part), as pair_eq::pair_part takes it. The kinds
    // with logarithms take them for the two entries of each of the group's
    // vectors at once.
    template <Divergence kind>
    static void terms(const V *p, const V *q, V *term, int n) noexcept {
        const V zero{}, nan = zero + __builtin_nan("");
        V d[2 * group], x[2 * group], L[2 * group];
        for (int i = 0; i < n; ++i)
            d[i] = q[i] - p[i];
        if constexpr (kind == Divergence::tv) {
            for (int i = 0; i < n; ++i)
                term[i] = 0.5 * abs(d[i]);
        } else if constexpr (kind == Divergence::chi2) {
            for (int i = 0; i < n; ++i) {
                const V scaled = d[i] * (d[i] / p[i]);
                term[i] = d[i] == 0.0 ? zero : (p[i] > 0.0 && scaled < pair_eq::infinity ? scaled : nan);
            }
        } else if constexpr (kind == Divergence::hellinger) {
            for (int i = 0; i < n; ++i) {
                const V root = d[i] / (Ops::sqrt(q[i]) + Ops::sqrt(p[i]));
                term[i] = d[i] == 0.0 ? zero : 0.5 * root * root;
            }
        } else if constexpr (kind == Divergence::reverse_kl) {
            M odd = none();
            for (int i = 0; i < n; ++i) {
                x[i] = d[i] / p[i];
                odd |= outside_log1p(x[i]);
            }
            // x >= -1, as q >= 0; -1 (a drained entry) and p = 0 take the full log1p.
            if (Ops::any(odd))
                for (int i = 0; i < n; ++i)
                    L[i] = Ops::log1p(x[i]);
            else
                for (int i = 0; i < n; ++i)
                    L[i] = Ops::finite_log1p(x[i]);
            for (int i = 0; i < n; ++i) {
                // p psi(x) + d is q ln(q / p) outside psi's series.
                const V value = abs(x[i]) < 0x1p-8 ? p[i] * psi_from(x[i], L[i]) + d[i] : q[i] * L[i];
                const M fine = (p[i] > 0.0) & (x[i] < pair_eq::largest_ratio) & (abs(value) < pair_eq::infinity);
                term[i] = d[i] == 0.0 ? zero : (fine ? value : nan);
            }
        } else if constexpr (kind == Divergence::jeffreys) {
            // ln(q / p) as pair_eq::log_ratio takes it: ln(1 + d / p) near p (the own log1p), else ln of
            // the quotient (the own log). Both are the log's kernel of a split argument, so each lane
            // takes one kernel of its own argument: u = 1 + x and c = e / u as log1p's for the near
            // (|x| <= 1/2: finite_log1p's range and its operations), the quotient and c = 0 / u = 0 as
            // log's for the others (positive and normal, else no logarithm).
            for (int i = 0; i < n; ++i) {
                const M near = abs(d[i]) < 0.5 * p[i];
                const V quotient = (near ? d[i] : q[i]) / p[i];
                x[i] = near ? quotient : zero;
                const M normal = ~abnormal(quotient);
                const V one_plus = x[i] + 1.0, e = x[i] - (one_plus - 1.0);
                const V u = near ? one_plus : (normal ? quotient : zero + 1.0);
                typename Maths::I k;
                const V f = Maths::split(u, k);
                const V y = Maths::log_kernel(f, Maths::to_double(k), e / u);
                L[i] = near ? (x[i] == 0.0 ? x[i] : y) : (normal ? y : nan);
            }
            for (int i = 0; i < n; ++i) {
                const V value = d[i] * L[i];
                const M fine = (p[i] > 0.0) & (q[i] > 0.0) & (abs(value) < pair_eq::infinity);
                term[i] = d[i] == 0.0 ? zero : (fine ? value : nan);
            }
        } else {
            // Jensen-Shannon from ratios of the entries to their mean, each with its logarithm.
            V up[2 * group], down[2 * group], s[2 * group], L2[2 * group], inverse[2 * group];
            for (int i = 0; i < n; ++i)
                s[i] = p[i] + q[i];
            // The two entries of a pair (n is even) share a division.
            for (int i = 0; i < n; i += 2)
                reciprocals(s[i], s[i + 1], inverse[i], inverse[i + 1]);
            for (int i = 0; i < n; ++i) {
                const M positive = s[i] > 0.0;
                const V twice_inverse = 2.0 * inverse[i];
                up[i] = positive ? q[i] * twice_inverse : zero + 1.0;
                down[i] = positive ? p[i] * twice_inverse : zero + 1.0;
                x[i] = positive ? 0.5 * d[i] * twice_inverse : zero;
            }
            // p[2g] gives to p[2g + 1] (solve_pairs): the giver's p / mean and the receiver's q / mean lie
            // in [1, 2]; the giver's q / mean and the receiver's p / mean in [0, 1] take the full log only
            // where one is zero or subnormal (a drained giver, an empty receiver).
            M odd = none();
            for (int i = 0; i < n; i += 2) {
                L2[i] = near_one_log(down[i]);
                L[i + 1] = near_one_log(up[i + 1]);
                odd |= abnormal(up[i]) | abnormal(down[i + 1]);
            }
            if (Ops::any(odd))
                for (int i = 0; i < n; i += 2) {
                    L[i] = Ops::log(up[i]);
                    L2[i + 1] = Ops::log(down[i + 1]);
                }
            else
                for (int i = 0; i < n; i += 2) {
                    L[i] = normal_log(up[i]);
                    L2[i + 1] = normal_log(down[i + 1]);
                }
            for (int i = 0; i < n; ++i) {
                const V value = 0.25 * s[i] * js_h_from(x[i], up[i], down[i], L[i], L2[i]);
                term[i] = d[i] == 0.0 ? zero : (abs(value) < pair_eq::infinity ? value : nan);
            }
        }
    }

    // The closed forms of pair_eq::solve_scaled: the scaled mass moved.
    template <Divergence kind>
    static V closed_form(V a, V b, V t) noexcept {
        if constexpr (kind == Divergence::tv) {
            return t;
        } else if constexpr (kind == Divergence::chi2) {
            return Ops::sqrt(t) * Ops::sqrt(a) * Ops::sqrt(b);
        } else {
            const V sine = Ops::sqrt(t * (2.0 - t)), cosine = 1.0 - t;
            return sine * ((a - b) * sine + 2.0 * Ops::sqrt(a) * Ops::sqrt(b) * cosine);
        }
    }

    // A pair stops after the step from a residual within this part of its
    // target, away from the drained end: the steps (quartic_steps) converge
    // to fourth order, so from 1e-3 the step leaves far less than the half
    // tolerance that the row's check on the rounded output asks (on the
    // benchmark's rows the largest miss stays below 1e-3 of the tolerance).
    static constexpr double quartic_from = 1e-3;

    // Where a pair that neither root of the series start reaches starts, as
    // a part of its bracket: on the benchmark's Jensen-Shannon pairs (2 % of
    // them) those end 0.3-4 % of a from the drained end, and in a model of
    // Halley's steps took 5.6 evaluations from mid-bracket, 4.2 from here.
    static constexpr double drained_start = 0.995;

    // The bracketed iteration of the row loop for reverse KL, Jeffreys and
    // Jensen-Shannon on a group of vectors (see solve_pairs): each step
    // takes the inverse's Taylor series to the cube of the residual, from
    // the pair's first three derivatives f1, f2, f3 in m (the second and
    // third rational in m, from the reciprocals a step takes anyway): one
    // order beyond Halley's. A pair stops on its own residual
    // (within 1e-13 of its part, or after the step from within
    // quartic_from), where a step would not move it, or where its bracket
    // has closed. A rough step (reverse KL and Jeffreys) takes rough_log1p's
    // logarithms, trusts no residual for a stop or the bracket, and keeps a
    // lane where it would leave the bracket: a cheap way to a better start.
    template <Divergence kind, bool rough = false>
    static void quartic_steps(const V *a, const V *b, const V *t, const V *inv_a, const V *inv_b, V *x, V *lo,
                              V *hi, M *active, int steps) noexcept {
        const V zero{}, one = zero + 1.0;
        M any_active = none();
        for (int g = 0; g < group; ++g)
            any_active |= active[g];
        for (int step = 0; step < steps && Ops::any(any_active); ++step) {
            V A[group][4], L[group][4], ratio_b[group], ratio_a[group], to_b[group], to_a[group];
            for (int g = 0; g < group; ++g) {
                if constexpr (kind == Divergence::js) {
                    // 1 + r and 1 - r of the receiver (r = m / (2b + m)) and of the giver (r = -m / (2a - m)).
                    // 1 / (2b + m) and 1 / (2a - m) from one division where their product stays normal.
                    const V mean_b = 2.0 * b[g] + x[g], mean_a = 2.0 * a[g] - x[g];
                    reciprocals(mean_b, mean_a, to_b[g], to_a[g]);
                    A[g][0] = 2.0 * (b[g] + x[g]) * to_b[g];
                    A[g][1] = 2.0 * b[g] * to_b[g];
                    A[g][2] = 2.0 * (a[g] - x[g]) * to_a[g];
                    A[g][3] = 2.0 * a[g] * to_a[g];
                    ratio_b[g] = x[g] * to_b[g];
                    ratio_a[g] = -x[g] * to_a[g];
                } else {
                    A[g][0] = x[g] * inv_b[g];
                    A[g][1] = -x[g] * inv_a[g];
                }
            }
            // The logarithms by the own maths' variants without the special-value selects wherever
            // every lane of the group is in their range (one test per group; the same bits there).
            M odd = none();
            for (int g = 0; g < group; ++g) {
                if constexpr (kind == Divergence::js) {
                    // The receiver's 1 + r and the giver's 1 - r (its r <= 0) lie in [1, 2]; the receiver's
                    // 1 - r and the giver's 1 + r in [0, 1], zero or subnormal only near an empty receiver
                    // or a drained giver.
                    L[g][0] = near_one_log(A[g][0]);
                    L[g][3] = near_one_log(A[g][3]);
                    odd |= abnormal(A[g][1]) | abnormal(A[g][2]);
                } else if constexpr (!rough) {
                    // m / b >= 0, infinite only for a tiny b; -m / a >= -1, -1 only for m within an ulp
                    // or two of a.
                    odd |= outside_log1p(A[g][0]) | outside_log1p(A[g][1]);
                }
            }
            const bool plain = !Ops::any(odd);
            for (int g = 0; g < group; ++g) {
                if constexpr (kind == Divergence::js) {
                    L[g][1] = plain ? normal_log(A[g][1]) : Ops::log(A[g][1]);
                    L[g][2] = plain ? normal_log(A[g][2]) : Ops::log(A[g][2]);
                } else if constexpr (rough) {
                    L[g][0] = rough_log1p(A[g][0]);
                    L[g][1] = rough_log1p(A[g][1]);
                } else {
                    L[g][0] = plain ? Ops::finite_log1p(A[g][0]) : Ops::log1p(A[g][0]);
                    L[g][1] = plain ? Ops::finite_log1p(A[g][1]) : Ops::log1p(A[g][1]);
                }
            }
            any_active = none();
            for (int g = 0; g < group; ++g) {
                // 1 / (b + m) and 1 / (a - m) likewise.
                V into, left;
                reciprocals(b[g] + x[g], a[g] - x[g], into, left);
                V up = L[g][0], value, slope, bend, third;
                if constexpr (kind != Divergence::js && !rough) {
                    // ln(1 + m / b) from logarithms of its terms where m / b overflows.
                    const M huge = ~(A[g][0] < pair_eq::largest_ratio) & active[g];
                    if (Ops::any(huge))
                        up = huge ? Ops::log(b[g] + x[g]) - Ops::log(huge ? b[g] : one) : up;
                }
                if constexpr (kind == Divergence::reverse_kl && rough) {
                    // psi's plain forms: where m / b or m / a is 2^-8 or more, the larger term's loses at
                    // most 2 / |x| of its logarithm's 1e-7 and the other's is no larger (the others keep
                    // their start, within far less than 1e-3 of their part).
                    value = (a[g] - x[g]) * L[g][1] + (b[g] + x[g]) * up;
                    slope = up - L[g][1];
                    bend = into + left;
                    third = left * left - into * into;
                } else if constexpr (kind == Divergence::reverse_kl) {
                    const V b_psi = A[g][0] < pair_eq::largest_ratio ? b[g] * psi_from(A[g][0], up)
                                                                     : (b[g] + x[g]) * up - x[g];
                    value = a[g] * psi_from(A[g][1], L[g][1]) + b_psi;
                    slope = up - L[g][1];
                    bend = into + left;
                    third = left * left - into * into;
                } else if constexpr (kind == Divergence::jeffreys) {
                    const V gain = up - L[g][1];
                    value = x[g] * gain;
                    slope = gain + x[g] * into + x[g] * left;
                    const V into2 = into * into, left2 = left * left;
                    bend = into + left + b[g] * into2 + a[g] * left2;
                    third = (left2 - into2) + 2.0 * (a[g] * left2 * left - b[g] * into2 * into);
                } else {
                    value = 0.25 * (2.0 * b[g] + x[g]) * js_h_from(ratio_b[g], A[g][0], A[g][1], L[g][0], L[g][1]) +
                            0.25 * (2.0 * a[g] - x[g]) * js_h_from(ratio_a[g], A[g][2], A[g][3], L[g][2], L[g][3]);
                    slope = 0.5 * (L[g][0] - L[g][2]);
                    bend = 0.5 * (into - to_b[g] + left - to_a[g]);
                    third = 0.5 * ((left * left - to_a[g] * to_a[g]) - (into * into - to_b[g] * to_b[g]));
                }
                const V residual = value - t[g];
                // m + u - w u^2 / 2 + (w^2 / 2 - z / 6) u^3 for u = -residual / f1, w = f2 / f1, z = f3 / f1.
                const V over = 1.0 / slope, u = -residual * over, w = bend * over, z = third * over;
                V next = x[g] + u * (1.0 - u * (0.5 * w - u * (0.5 * w * w - z * (1.0 / 6))));
                if constexpr (rough) {
                    M moves = active[g] & (next > lo[g]) & (next < hi[g]);
                    if constexpr (kind == Divergence::reverse_kl)
                        moves &= (A[g][0] >= 0x1p-8) | (A[g][1] <= -0x1p-8);
                    x[g] = moves ? next : x[g];
                    continue;
                }
                const M settled = abs(residual) <= 1e-13 * t[g];
                const M moving = active[g] & ~settled;
                lo[g] = moving & (residual < 0.0) ? x[g] : lo[g];
                hi[g] = moving & (residual > 0.0) ? x[g] : hi[g];
                next = (next > lo[g]) & (next < hi[g]) ? next : 0.5 * (lo[g] + hi[g]);
                // The fourth-order convergence holds away from the drained end, where ln(1 - m / a)
                // grows without bound; there a pair stops on its residual alone, or after a step short
                // against its distance to the end: within 2^-11 of it for reverse KL and Jeffreys, which
                // leaves below 1e-14 of the part (a model at 40 digits on the benchmark's pairs); within
                // 2^-8 for Jensen-Shannon, whose series of the inverse goes there in powers of u / (a - m),
                // its error after the cube at most about (u / (a - m))^4 (a - m) / 12.
                constexpr double short_step = kind == Divergence::js ? 0x1p-8 : 0x1p-11;
                const M trusted = (x[g] <= 0.9375 * a[g]) | (abs(u) <= short_step * (a[g] - x[g]));
                const M close = (abs(residual) <= quartic_from * t[g]) & trusted;
                const M stop = close | (next == x[g]) | ~(hi[g] - lo[g] > 4.0 * DBL_EPSILON * hi[g]);
                x[g] = moving ? next : x[g];
                active[g] = moving & ~stop;
                any_active |= active[g];
            }
        }
    }

    // A group of pairs, scaled to a + b = 1: from the inputs at `at` (count
    // lanes each), or at the positions index[0, count) of the inputs.
    struct Scaled {
        V give[group], take[group], total[group], a[group], b[group], t[group];
        int count[group];
    };

    static V gather(const double *x, const std::int64_t *index, int count, double pad) noexcept {
        V v{};
        for (int lane = 0; lane < width; ++lane)
            v[lane] = lane < count ? x[index[lane]] : pad;
        return v;
    }

    static void scale(Scaled &s, int g) noexcept {
        s.total[g] = s.give[g] + s.take[g];
        const V inverse_total = 1.0 / s.total[g];
        s.a[g] = s.give[g] * inverse_total;
        s.b[g] = s.take[g] * inverse_total;
        s.t[g] = s.t[g] * inverse_total;
    }

    // Padding lanes hold a harmless pair and are not stored.
    static void load_block(Scaled &s, const double *a_in, const double *b_in, const double *t_in, std::int64_t i,
                           std::int64_t n) noexcept {
        for (int g = 0; g < group; ++g) {
            const std::int64_t at = i + g * width;
            s.count[g] = static_cast<int>(std::clamp<std::int64_t>(n - at, 0, width));
            s.give[g] = load(a_in, at, s.count[g], 0.5);
            s.take[g] = load(b_in, at, s.count[g], 0.5);
            s.t[g] = load(t_in, at, s.count[g], 1e-3);
            scale(s, g);
        }
    }

    static void gather_block(Scaled &s, const double *a_in, const double *b_in, const double *t_in,
                             const std::int64_t *index, std::int64_t n) noexcept {
        for (int g = 0; g < group; ++g) {
            s.count[g] = static_cast<int>(std::clamp<std::int64_t>(n - g * width, 0, width));
            s.give[g] = gather(a_in, index + g * width, s.count[g], 0.5);
            s.take[g] = gather(b_in, index + g * width, s.count[g], 0.5);
            s.t[g] = gather(t_in, index + g * width, s.count[g], 1e-3);
            scale(s, g);
        }
    }

    static M lanes_of(int count) noexcept {
        M m = none();
        for (int lane = 0; lane < count; ++lane)
            m[lane] = -1;
        return m;
    }

    // Jeffreys' deep drains (a' below a / 2^10), as pair_eq::solve_scaled
    // takes them: Newton's steps in y = ln(a / a'), m = a - a e^-y, on the
    // part m (ln(1 + m / b) + y), within [0, ln(a / drain floor)] for the
    // unscaled a, a bisection wherever a step leaves the bracket. The start
    // takes m = a: y = t / a - ln(1 + a / b), off by about e^-y of y. The
    // drop y goes into x_out as -y (NaN where a lane fails: the scalar
    // pair_eq::drained takes that pair), its bracket into lo_out and hi_out
    // between the rounds; deep lists the count positions and is scratch.
    // Most pairs stop within three steps, but the few that end on the
    // bracket bisect to it for some fifty: as iterate's pairs, the pairs
    // still moving after deep_first_steps are gathered into full vectors of
    // their own (the same steps for every pair, whatever its neighbours).
    static constexpr int deep_first_steps = 4;
    static constexpr int deep_round_steps = 8;
    static constexpr int deep_max_steps = 100;

    static void drain_deep(const double *a_in, const double *b_in, const double *t_in, double *x_out,
                           double *lo_out, double *hi_out, std::int64_t *deep, std::int64_t count) noexcept {
        const V zero{};
        const V log_floor = Ops::log(zero + pair_eq::drain_floor);
        std::int64_t waiting = count;
        for (int steps = 0; waiting > 0 && steps < deep_max_steps;) {
            const bool first = steps == 0;
            const int now = std::min(first ? deep_first_steps : deep_round_steps, deep_max_steps - steps);
            waiting = gathered_round(a_in, b_in, t_in, x_out, lo_out, hi_out, deep, waiting,
                                     [&](const Scaled &s, const std::int64_t *index, V *x, V *lo, V *hi, M *active) {
                V y[group];
                for (int g = 0; g < group; ++g) {
                    if (first) {
                        hi[g] = Ops::log(s.give[g]) - log_floor;
                        lo[g] = zero;
                        const V start = s.t[g] / s.a[g] - log1p_ratio(s.a[g], s.b[g], lanes_of(width));
                        y[g] = (start > 0.0) & (start < hi[g]) ? start : 0.5 * hi[g];
                    } else {
                        y[g] = -gather(x_out, index + g * width, s.count[g], -1.0);
                        lo[g] = gather(lo_out, index + g * width, s.count[g], 0.0);
                        hi[g] = gather(hi_out, index + g * width, s.count[g], 2.0);
                    }
                }
                deep_steps(s, y, lo, hi, active, now);
                for (int g = 0; g < group; ++g)
                    x[g] = -y[g];
            });
            steps += now;
        }
    }

    // One round over the positions list[0, waiting), gathered into blocks:
    // steps(s, index, x, lo, hi, active) fills and moves a block's x, lo and
    // hi (its lanes all active at first), which go back to x_out, lo_out and
    // hi_out. The positions of the lanes still active are kept in list[0,
    // still); still is returned.
    template <class Steps>
    static std::int64_t gathered_round(const double *a_in, const double *b_in, const double *t_in, double *x_out,
                                       double *lo_out, double *hi_out, std::int64_t *list, std::int64_t waiting,
                                       Steps steps) noexcept {
        std::int64_t still = 0;
        for (std::int64_t j = 0; j < waiting; j += group * width) {
            // The block's positions are read before any is written back (still <= j + its lanes).
            std::int64_t index[group * width];
            const std::int64_t count = std::min<std::int64_t>(group * width, waiting - j);
            std::copy(list + j, list + j + count, index);
            Scaled s;
            gather_block(s, a_in, b_in, t_in, index, count);
            V x[group], lo[group], hi[group];
            M active[group];
            for (int g = 0; g < group; ++g)
                active[g] = lanes_of(s.count[g]);
            steps(s, index, x, lo, hi, active);
            for (int g = 0; g < group; ++g)
                for (int lane = 0; lane < s.count[g]; ++lane) {
                    const std::int64_t at = index[g * width + lane];
                    x_out[at] = x[g][lane];
                    lo_out[at] = lo[g][lane];
                    hi_out[at] = hi[g][lane];
                    if (active[g][lane])
                        list[still++] = at;
                }
        }
        return still;
    }

    // Up to `steps` of drain_deep's Newton steps on a group.
    static void deep_steps(const Scaled &s, V *y, V *lo, V *hi, M *active, int steps) noexcept {
        M any_active = none();
        for (int g = 0; g < group; ++g)
            any_active |= active[g];
        for (int step = 0; step < steps && Ops::any(any_active); ++step) {
            any_active = none();
            for (int g = 0; g < group; ++g) {
                // y stays in [0, hi]: -y is in finite_exp's range.
                const V kept = s.a[g] * Ops::finite_exp(-y[g]), m = s.a[g] - kept;
                const V gain = log1p_ratio(m, s.b[g], active[g]) + y[g];
                const V residual = m * gain - s.t[g];
                const V slope = kept * gain + m * (kept / (s.b[g] + m) + 1.0);
                const M moving = active[g] & ~(abs(residual) <= 1e-13 * s.t[g]);
                lo[g] = moving & (residual < 0.0) ? y[g] : lo[g];
                hi[g] = moving & (residual > 0.0) ? y[g] : hi[g];
                V next = y[g] - residual / slope;
                next = (next > lo[g]) & (next < hi[g]) ? next : 0.5 * (lo[g] + hi[g]);
                const M stop = (next == y[g]) | ~(hi[g] - lo[g] > 4.0 * DBL_EPSILON * hi[g]);
                y[g] = moving ? next : y[g];
                active[g] = moving & ~stop;
                any_active |= active[g];
            }
        }
    }

    // ln(1 + m / b) for m >= 0, from logarithms of its terms in the lanes
    // of `where` whose m / b overflows (the others' value is not used).
    // finite_log1p meets m / b in [0, 1e300) only.
    static V log1p_ratio(V m, V b, M where) noexcept {
        const V ratio = m / b;
        const M beyond = ~(ratio < pair_eq::largest_ratio), huge = beyond & where;
        V value = Ops::finite_log1p(beyond ? V{} : ratio);
        if (Ops::any(huge))
            value = huge ? Ops::log(b + m) - Ops::log(huge ? b : V{} + 1.0) : value;
        return value;
    }

    // e^x within about 3e-6 of itself for x in [-700, 0] (a start's alone):
    // 2^k e^r, |r| <= ln 2 / 2, e^r to r^5; x below -700 is taken as -700.
    static V rough_exp(V x) noexcept {
        typename Maths::I k;
        const V xs = x < -700.0 ? V{} - 700.0 : x, n = Maths::nearest(xs * own_maths::inverse_ln2, k);
        const V r = xs - n * 0.69314718055994530942;
        return Maths::scale(1.0 + r * (1.0 + r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120))))), k);
    }

    // Jeffreys' start where the pair drains the giver nearly to its end:
    // with v = a' / a = e^-y, the part a (1 - v) (y + ln(1 + m / b)) = t
    // reads v = E (1 - a v) e^(-tau v / (1 - v)) for tau = t / a and E = (1 +
    // a / b) e^-tau = e^-tau / b (a + b = 1), whose first order in E is v =
    // E (1 - E (tau + a)). Taken where E < 0.2 (v below about a fifth): on
    // the benchmark's pairs it leaves 3 % of them to the rounds instead of
    // 10 % (the series start is far off there).
    static void drained_end_start(const Scaled &s, const V *inv_a, const V *inv_b, const V *hi, V *x) noexcept {
        for (int g = 0; g < group; ++g) {
            // -tau <= 0 is in rough_exp's range; an infinite 1 / b fails the tests below.
            const V tau = s.t[g] * inv_a[g], e = rough_exp(-tau) * inv_b[g];
            const V near_end = s.a[g] - s.a[g] * (e * (1.0 - e * (tau + s.a[g])));
            x[g] = (e < 0.2) & (near_end > 0.0) & (near_end < hi[g]) ? near_end : x[g];
        }
    }

    // Single precision, lane for lane: a cheap first look at Jensen-Shannon's
    // equation that brings the start near its root, so that one step in
    // double precision mostly finishes a pair. Only IEEE operations, as the
    // own maths: the same bits everywhere. F takes two of the group's vectors
    // at a time (twice as many floats as V has doubles: a full register).
    typedef float F __attribute__((vector_size(8 * width)));
    typedef std::int32_t FI __attribute__((vector_size(8 * width)));
    typedef float Half __attribute__((vector_size(4 * width)));

    template <std::size_t... lane>
    static F join(Half x, Half y, std::index_sequence<lane...>) noexcept {
        return __builtin_shufflevector(x, y, lane...);
    }
    template <std::size_t from, std::size_t... lane>
    static V half(F x, std::index_sequence<lane...>) noexcept {
        return __builtin_convertvector(__builtin_shufflevector(x, x, (from + lane)...), V);
    }
    static F to_float(V x, V y) noexcept {
        return join(__builtin_convertvector(x, Half), __builtin_convertvector(y, Half),
                    std::make_index_sequence<2 * width>{});
    }

    // ln x to within 2^-19 of itself for a positive normal x (else a finite
    // value of no use): x = 2^k (1 + f), 1 + f in [sqrt(2) / 2, sqrt(2)),
    // and ln(1 + f) = f P(f), P of degree 6 fitted to ln(1 + f) / f there
    // (no division: the step needs its move to a few digits only).
    static F float_log(F x) noexcept {
        const FI hx = reinterpret_cast<FI>(x), mantissa = hx & 0x007fffff;
        const FI up = (mantissa + 0x004afb0d) & 0x00800000;
        const FI k = (hx >> 23) - 127 + (up >> 23);
        const F f = reinterpret_cast<F>(mantissa | (up ^ 0x3f800000)) - 1.0f;
        const F p = 1.0000009536743164f +
                    f * (-0.500011146068573f +
                         f * (0.3331450819969177f +
                              f * (-0.24909740686416626f +
                                   f * (0.20496319234371185f +
                                        f * (-0.18667882680892944f + f * 0.11896183341741562f)))));
        // k as a float, exactly: its bits added to those of 1.5 2^23.
        const F dk = reinterpret_cast<F>(k + 0x4b400000) - 12582912.0f;
        return dk * 0.693147182f + f * p;
    }

    // pair_eq::js_h_from in single precision: its series to r^10 holds to
    // 2^-26 up to r^2 = 1/16, past which the logarithms lose at most a few
    // times their own error.
    static F float_js_h(F r, F up, F down, F log_up, F log_down) noexcept {
        const F r2 = r * r, zero{};
        const F value = (up > 0.0f ? up * log_up : zero) + (down > 0.0f ? down * log_down : zero);
        const F series =
            r2 * (1.0f + r2 * (1.0f / 6 + r2 * (1.0f / 15 + r2 * (1.0f / 28 + r2 * (1.0f / 45)))));
        return r2 < 0.0625f ? series : value;
    }

    // float_step starts no closer to the drained end than this part of a:
    // the series start overshoots towards it where a move ends within a few
    // percent of a, and the steps converge slowly next to that end (in a
    // model of the benchmark's pairs 2.9 % then miss quartic_from after the
    // step, 4.1 % from the start itself).
    static constexpr double float_step_within = 0.975;

    // Jensen-Shannon's first step in single precision: quartic_steps' step
    // from x (at most float_step_within a), its move added in double
    // precision. A lane keeps x where the step leaves (0, hi) or is not
    // finite, or where its numbers are too small for a float (there the
    // series start is within far less than quartic_from). On the benchmark's
    // pairs 97 % then stop after one step in double precision (52 % start
    // within quartic_from). Each stage runs over the group's vectors, so that
    // their chains overlap.
    static void float_step(const V *a, const V *b, const V *t, V *x, const V *hi) noexcept {
        static_assert(group % 2 == 0, "float_step takes the group's vectors two at a time");
        constexpr int pairs = group / 2;
        F A[pairs], B[pairs], T[pairs], X[pairs], arg[pairs][4], L[pairs][4];
        F to_b[pairs], to_a[pairs], into[pairs], left[pairs], product[pairs];
        V from[group];
        for (int g = 0; g < group; ++g)
            from[g] = x[g] < float_step_within * a[g] ? x[g] : float_step_within * a[g];
        for (int g = 0; g < pairs; ++g) {
            A[g] = to_float(a[2 * g], a[2 * g + 1]);
            B[g] = to_float(b[2 * g], b[2 * g + 1]);
            T[g] = to_float(t[2 * g], t[2 * g + 1]);
            X[g] = to_float(from[2 * g], from[2 * g + 1]);
            // 1 / (2b + m), 1 / (2a - m), 1 / (b + m), 1 / (a - m) from one division of their product,
            // used where that product is normal (elsewhere the lane keeps x).
            const F mean_b = 2.0f * B[g] + X[g], mean_a = 2.0f * A[g] - X[g], into_b = B[g] + X[g];
            const F left_a = A[g] - X[g], means = mean_b * mean_a, ends = into_b * left_a;
            product[g] = means * ends;
            const F inverse = 1.0f / product[g], over_means = ends * inverse, over_ends = means * inverse;
            to_b[g] = mean_a * over_means;
            to_a[g] = mean_b * over_means;
            into[g] = left_a * over_ends;
            left[g] = into_b * over_ends;
            arg[g][0] = 2.0f * into_b * to_b[g];
            arg[g][1] = 2.0f * B[g] * to_b[g];
            arg[g][2] = 2.0f * left_a * to_a[g];
            arg[g][3] = 2.0f * A[g] * to_a[g];
        }
        for (int g = 0; g < pairs; ++g)
            for (int j = 0; j < 4; ++j)
                L[g][j] = float_log(arg[g][j]);
        for (int g = 0; g < pairs; ++g) {
            const F mean_b = 2.0f * B[g] + X[g], mean_a = 2.0f * A[g] - X[g];
            const F value = 0.25f * mean_b * float_js_h(X[g] * to_b[g], arg[g][0], arg[g][1], L[g][0], L[g][1]) +
                            0.25f * mean_a * float_js_h(-X[g] * to_a[g], arg[g][2], arg[g][3], L[g][2], L[g][3]);
            const F slope = 0.5f * (L[g][0] - L[g][2]);
            const F bend = 0.5f * (into[g] - to_b[g] + left[g] - to_a[g]);
            const F third = 0.5f * ((left[g] * left[g] - to_a[g] * to_a[g]) - (into[g] * into[g] - to_b[g] * to_b[g]));
            const F over = 1.0f / slope, u = -(value - T[g]) * over, w = bend * over, z = third * over;
            F move = u * (1.0f - u * (0.5f * w - u * (0.5f * w * w - z * (1.0f / 6))));
            // A zero move where the product is not normal.
            move = product[g] >= 0x1p-120f ? move : F{};
            const V moves[2] = {half<0>(move, std::make_index_sequence<width>{}),
                                half<width>(move, std::make_index_sequence<width>{})};
            for (int k = 0; k < 2; ++k) {
                const int at = 2 * g + k;
                const V next = from[at] + moves[k];
                x[at] = (next > 0.0) & (next < hi[at]) & (t[at] >= 0x1p-100) ? next : x[at];
            }
        }
    }

    // The iterations of a group run while any of its lanes does: a lane
    // that needs more steps than the others would hold them all. So every
    // pair takes `first_steps` steps in its block, and the pairs still
    // moving are then gathered, `round_steps` more at a time, into full
    // vectors of their own. Each kind takes a cheap step from the start
    // first (reverse KL and Jeffreys with rough logarithms, Jensen-Shannon
    // in single precision), then one step: on the benchmark's pairs 5 %, 3 %
    // and 3 % of them (Jeffreys' deep drains apart) go on to the rounds.
    static constexpr int first_steps = 1;
    static constexpr int round_steps = 2;

    // The iteration for reverse KL, Jeffreys and Jensen-Shannon: x
    // (scaled; NaN for a Jeffreys deep drain), lo and hi of each pair kept
    // in x, lo and hi between the rounds; pending is scratch.
    template <Divergence kind>
    static void iterate(const double *a_in, const double *b_in, const double *t_in, double *x_out, double *lo_out,
                        double *hi_out, std::int64_t *pending, std::int64_t n) noexcept {
        constexpr double c2_factor = kind == Divergence::reverse_kl ? 0.5 : kind == Divergence::js ? 0.125 : 1.0;
        constexpr double c3_factor = kind == Divergence::reverse_kl ? 1.0 / 6 : kind == Divergence::js ? 0.0625 : 0.5;
        constexpr double c4_factor =
            kind == Divergence::reverse_kl ? 1.0 / 12 : kind == Divergence::js ? 7.0 / 192 : 1.0 / 3;
        const V zero{}, nan = zero + __builtin_nan("");
        std::int64_t waiting = 0, deep_count = 0;
        for (std::int64_t i = 0; i < n; i += group * width) {
            Scaled s;
            load_block(s, a_in, b_in, t_in, i, n);
            V inv_a[group], inv_b[group], x[group], lo[group], hi[group];
            M active[group], deep[group];
            for (int g = 0; g < group; ++g) {
                // The start solves c2 m^2 / (1 - e1 m + (e1^2 - e2) m^2) = t, e1 = c3 / c2 and e2 = c4 / c2,
                // exact to fourth order in the pair's Taylor series c2 m^2 + c3 m^3 + c4 m^4: with A = 1 / a,
                // B = 1 / b, reverse KL's c2 = (A + B) / 2, c3 = (A^2 - B^2) / 6, c4 = (A^3 + B^3) / 12,
                // Jeffreys' A + B, (A^2 - B^2) / 2, (A^3 + B^3) / 3, Jensen-Shannon's (A + B) / 8, (A^2 - B^2)
                // / 16, 7 (A^3 + B^3) / 192. On the benchmark's pairs it starts within 1e-3 of the part
                // twice as often as the [2/1] approximant c2 m^2 / (1 - e1 m) = t, which is taken where it
                // has no root in the bracket.
                reciprocals(s.a[g], s.b[g], inv_a[g], inv_b[g]);
                const V c2 = (inv_a[g] + inv_b[g]) * c2_factor;
                const V e1 = (inv_a[g] - inv_b[g]) * (c3_factor / c2_factor);
                const V e2 = (inv_a[g] * inv_a[g] - inv_a[g] * inv_b[g] + inv_b[g] * inv_b[g]) * (c4_factor / c2_factor);
                const V k = s.t[g] * e1, root = Ops::sqrt(k * k + 4.0 * c2 * s.t[g]);
                // Each root's stable form, its quotient taken once.
                const M rising = k >= 0.0;
                const V start = (rising ? 2.0 * s.t[g] : root - k) / (rising ? k + root : 2.0 * c2);
                const V c2_less = c2 - s.t[g] * (e1 * e1 - e2);
                const V disc = Ops::sqrt(k * k + 4.0 * c2_less * s.t[g]);
                const V finer = (rising ? 2.0 * s.t[g] : disc - k) / (rising ? k + disc : 2.0 * c2_less);
                hi[g] = kind == Divergence::jeffreys ? s.a[g] * (1.0 - jeffreys_kept) : s.a[g];
                lo[g] = zero;
                // A part beyond both roots' reach is most of what the pair carries: its move ends near the
                // drained end, where the start is taken (into an empty entry, b = 0, too: there is no
                // quadratic term).
                x[g] = (start > 0.0) & (start < hi[g]) ? start : drained_start * hi[g];
                x[g] = (finer > 0.0) & (finer < hi[g]) ? finer : x[g];
                active[g] = lanes_of(s.count[g]);
                deep[g] = none();
            }
            if constexpr (kind == Divergence::jeffreys) {
                // Draining to a / 2^10 carries hi (ln(1 + hi / b) + 10 ln 2), at least 10 hi ln 2:
                // a part beyond it is a deep drain.
                for (int g = 0; g < group; ++g) {
                    const M beyond = ~(s.t[g] <= hi[g] * jeffreys_kept_drop) & active[g];
                    if (!Ops::any(beyond))
                        continue;
                    const V reach = hi[g] * (Ops::log1p(beyond ? hi[g] / s.b[g] : zero) + jeffreys_kept_drop);
                    deep[g] = beyond & ~(s.t[g] <= reach);
                    active[g] &= ~deep[g];
                }
            }
            if constexpr (kind == Divergence::jeffreys)
                drained_end_start(s, inv_a, inv_b, hi, x);
            if constexpr (kind == Divergence::js)
                float_step(s.a, s.b, s.t, x, hi);
            else
                quartic_steps<kind, true>(s.a, s.b, s.t, inv_a, inv_b, x, lo, hi, active, 1);
            quartic_steps<kind>(s.a, s.b, s.t, inv_a, inv_b, x, lo, hi, active, first_steps);
            for (int g = 0; g < group && s.count[g] > 0; ++g) {
                const std::int64_t at = i + g * width;
                store(x_out + at, deep[g] ? nan : x[g], s.count[g]);
                store(lo_out + at, lo[g], s.count[g]);
                store(hi_out + at, hi[g], s.count[g]);
                for (int lane = 0; lane < s.count[g]; ++lane) {
                    if (active[g][lane])
                        pending[waiting++] = at + lane;
                    // Deep drains from the end of pending: no pair is both waiting and deep.
                    if (deep[g][lane])
                        pending[n - ++deep_count] = at + lane;
                }
            }
        }
        if constexpr (kind == Divergence::jeffreys)
            drain_deep(a_in, b_in, t_in, x_out, lo_out, hi_out, pending + n - deep_count, deep_count);
        for (int steps = first_steps; waiting > 0 && steps < max_steps; steps += round_steps) {
            waiting = gathered_round(a_in, b_in, t_in, x_out, lo_out, hi_out, pending, waiting,
                                     [&](const Scaled &s, const std::int64_t *index, V *x, V *lo, V *hi, M *active) {
                V inv_a[group], inv_b[group];
                for (int g = 0; g < group; ++g) {
                    reciprocals(s.a[g], s.b[g], inv_a[g], inv_b[g]);
                    x[g] = gather(x_out, index + g * width, s.count[g], 0.25);
                    lo[g] = gather(lo_out, index + g * width, s.count[g], 0.0);
                    hi[g] = gather(hi_out, index + g * width, s.count[g], 0.5);
                }
                quartic_steps<kind>(s.a, s.b, s.t, inv_a, inv_b, x, lo, hi, active,
                                    std::min(round_steps, max_steps - steps));
            });
        }
    }

    // given[i], taken[i]: the new entries when give a[i] > 0 passes mass to
    // take b[i] >= 0 so that the pair carries t[i] (0 < t[i] within what it
    // carries, the pair's sum kept as pair_eq::moved_by keeps it); term[i]
    // the pair's part of the divergence from those rounded entries. given[i]
    // is NaN for a pair left to the scalar pair_eq::drained (Jeffreys' deep
    // drains), term[i] NaN for one whose part the scalar pair_eq::pair_part
    // takes. pending is scratch for n positions.
    template <Divergence kind>
    static void solve_pairs(const double *a_in, const double *b_in, const double *t_in, double *given, double *taken,
                            double *term, std::int64_t *pending, std::int64_t n) noexcept {
        constexpr bool iterated =
            kind == Divergence::reverse_kl || kind == Divergence::jeffreys || kind == Divergence::js;
        if constexpr (iterated)
            iterate<kind>(a_in, b_in, t_in, given, taken, term, pending, n);
        const V zero{}, nan = zero + __builtin_nan("");
        for (std::int64_t i = 0; i < n; i += group * width) {
            Scaled s;
            load_block(s, a_in, b_in, t_in, i, n);
            V x[group];
            for (int g = 0; g < group; ++g) {
                if constexpr (iterated)
                    x[g] = load(given, i + g * width, s.count[g], 0.25);
                else
                    x[g] = closed_form<kind>(s.a[g], s.b[g], s.t[g]);
            }
            // pair_eq::moved_by: a - m is exact past half of a, where Hellinger's a' comes from
            // sqrt a' = sqrt a cos - sqrt b sin instead; the receiver gains what the giver lost.
            V p[2 * group], q[2 * group], part[2 * group];
            for (int g = 0; g < group; ++g) {
                const V m = x[g] < s.a[g] ? x[g] : s.a[g];
                const M most = m > 0.5 * s.a[g];
                V drained = s.give[g] - m * s.total[g];
                if constexpr (kind == Divergence::hellinger) {
                    const V sine = Ops::sqrt(s.t[g] * (2.0 - s.t[g])), cosine = 1.0 - s.t[g];
                    const V root = Ops::sqrt(s.a[g]) * cosine - Ops::sqrt(s.b[g]) * sine;
                    drained = root > 0.0 ? root * root * s.total[g] : zero;
                }
                drained = drained > 0.0 ? drained : zero;
                const V moved = m * s.total[g];
                p[2 * g] = s.give[g];
                p[2 * g + 1] = s.take[g];
                q[2 * g] = most ? drained : s.give[g] - moved;
                q[2 * g + 1] = most ? s.take[g] + (s.give[g] - drained) : s.take[g] + moved;
                if constexpr (kind == Divergence::jeffreys) {
                    // A deep drain's x is -ln(a / a'): a' = a e^-y, no lower than the drain floor.
                    const M deep = x[g] < 0.0;
                    if (Ops::any(deep)) {
                        V kept = s.give[g] * Ops::exp(deep ? x[g] : zero);
                        kept = kept > pair_eq::drain_floor ? kept : zero + pair_eq::drain_floor;
                        q[2 * g] = deep ? kept : q[2 * g];
                        q[2 * g + 1] = deep ? s.take[g] + (s.give[g] - kept) : q[2 * g + 1];
                    }
                }
            }
            terms<kind>(p, q, part, 2 * group);
            for (int g = 0; g < group && s.count[g] > 0; ++g) {
                const std::int64_t at = i + g * width;
                store(given + at, x[g] != x[g] ? nan : q[2 * g], s.count[g]);
                store(taken + at, q[2 * g + 1], s.count[g]);
                store(term + at, part[2 * g] + part[2 * g + 1], s.count[g]);
            }
        }
    }

    static void solve(Divergence kind, const double *a, const double *b, const double *t, double *given,
                      double *taken, double *term, std::int64_t *pending, std::int64_t n) noexcept {
        for_kind(kind, [&](auto known) {
            solve_pairs<decltype(known)::value>(a, b, t, given, taken, term, pending, n);
        });
    }
};

}  // namespace massdrift::solver::divergence_lanes

// The root-first zones of the certified kernel: before its bisection, each
// pair gets an interval (left, right) of floats around its root such that
// every midpoint m <= left has a residual tmp >= eps and every m >= right
// one tmp <= -eps. Those steps are then decided by comparing m with the
// zone (run's replay); only the midpoints inside it evaluate the bounds of
// certified_kernel.hpp, and the exact residual where those leave it open.
//
// Why a step decided by the zone decides as _rootfinder does
// -----------------------------------------------------------
// Domain (else the zone stays (-inf, +inf) and every step is evaluated):
// the kernel's, and further the first lower end in [-512, 0], r in
// [2^-60, 2^24] and p1 <= 2^100. Every midpoint lies in [lower, 0]. u = 2^-53.
//
// Z1. The real residual. With the given floats p1, p2, r, kldiv, let
//   g(x) = -p1 x - p2 ln(a*(x)) - kldiv,   a*(x) = 1 + r (1 - e^x) >= 1,
// for real x <= 0. g''(x) = p2 r (1 + r) e^x / a*^2 > 0: g is convex
// (whether or not r is exactly p1/p2), and g(0) = -kldiv.
// Z2. The reference against g. For a float m in [lower, 0], the reference's
// R (the double before its final fl32; certified_kernel.hpp's notation)
// satisfies |R - g(m)| <= c1 |m| + c0 with
//   c1 = (2^-24 + 2^-51) p1,
//   c0 = 2^-50 p2 Lambda + 2^-52 p2 + 2^-51 p1 + 2^-52 kldiv + 2^-149,
// Lambda = ln(1 + r) >= ln a*. Term by term: t = fl32(-p1 m) is off by at
// most 2^-24 p1 |m| + 2^-150. E = exp(m) = e^m (1 + th), |th| <= 2u (e^m
// is normal: m >= -512). The chain a = fl(1 - fl(r fl(E - 1))) gives
// 1 - v = 1 + (x - r e^m th)(1 + d3)(1 + d4), x = r (1 - e^m), so
// |a - a*| <= u a* + 2u r (1 + u)^3 (as r e^m + x = r), a relative error
// eta <= u + 2u r (1 + u)^3 <= 2^-27 (r <= 2^24), and |ln a - ln a*| <=
// eta (1 + 2^-26). log's 1 ulp adds 2u |ln a|, so |L - ln a*| <=
// eta (1 + 2^-25) + 2u Lambda; with p2 r <= p1 (1 + 2^-24) (r normal),
// p2 eta <= u (p2 + 2 p1 (1 + 2^-23)). The products and sums fl(p2 L),
// fl(t - w), fl(s - kldiv) add u p2 |L| + u (|t| + |w|) + u (|s| + kldiv),
// with |t| <= p1 |m| (1 + 2^-24) + 2^-150 and |w| <= p2 Lambda (1 + 2^-50):
// in all at most 2^-51.9 p1 |m| beyond t's rounding, 5u p2 Lambda, u (1 +
// 2^-24) p2, 2u (1 + 2^-22) p1 and u kldiv, within the terms above.
// Z3. Left of the zone. Suppose g(A) >= eps + c0 + c1 |A| for a float A < 0.
// By convexity g(0) >= g(A) + g'(A) |A|, so g'(A) <= (-kldiv - g(A)) / |A|
// < -c1. h(x) = g(x) + c1 x is convex with h'(A) < 0, so for every x <= A,
// h(x) >= h(A) = g(A) - c1 |A|. For a midpoint m <= A, Z2
// gives R >= g(m) - c1 |m| - c0 = h(m) - c0 >= eps, so tmp = fl32(R) >= eps
// (rounding is monotone and eps is a float): the reference does not stop
// and moves its lower end to m, as the replay does.
// Z4. Right of the zone. Suppose max(g(B), -kldiv) + c0 + c1 |B| <= -eps for
// a float B <= 0. On [B, 0] the convex g stays below max(g(B), g(0)), and
// |m| <= |B|: R <= -eps, tmp <= -eps, the reference moves its upper end.
// Z5. The conditions, in double with round-to-nearest. TrueBounds below
// encloses g at a float x in [lower, 0] (inside exp_approx's range; a_lo in
// [1 - 2^-17, 1 + 2^24], inside log_approx's): e^x in [e_lo, e_hi] (kernel
// step 1: |E' - e^x| <= 2^-45.7 e^x), and the
// chain applied to an exact E is within 3.01u a*(E) of 1 + r (1 - E) (at
// most two roundings of r (1 - E) and one of the sum), so a*(x) lies in
// [a_lo (1 - 3.02u), a_hi (1 + 3.02u)] and ln a*(x) in [l_lo, l_hi]: the
// kernel's step 3 ends, which bound ln a_lo and ln a_hi, widened by 2^-50
// for the 3.03u (if |l| > 1 the kernel's 2^-42 relative part already exceeds
// its need by more than 3.03u |l|, else adding 2^-50 loses at most u). T =
// -p1 x is exact in double (24-bit factors). G_lo = fl(fl(T - fl(p2 l_hi)) -
// kldiv) is within 3.01u (|T| + p2 |l_hi| + kldiv) <= eps_g of the real value
// with l_hi, so g(x) >= G_lo - eps_g, and likewise g(x) <= G_hi + eps_g.
// c0 is computed as 2^-49 (p2 Lambda' + p1 + p2 + kldiv) + 2^-148 with
// Lambda' = log_approx(fl(r + 1)) (1 + 2^-40) + 2^-50 >= Lambda: at least
// twice each of Z2's terms, which covers its own roundings; c1 as p1 times
// 2^-24 + 2^-50. Margins that are sums of positive rounded terms are
// raised by (1 + 2^-45); a comparison fl(y - z) >= eps' with eps' =
// fl(eps (1 + 2^-50)) >= eps (1 + 2^-51) implies y - z >= eps, and
// fl(y + z) <= -eps' implies y + z <= -eps. The conditions of Z3 and Z4 are
// tested so, through Z7's bounds; a lane whose test fails keeps -inf or +inf
// on that side.
// Z6. Where x0, A and B come from does not matter for the argument: x0 is
// the float nearest one double-precision Newton step of g from a series
// start (two where the first leaves the tangent's error above a tenth of the
// margin), A and B where Z7's bounds are predicted to pass the margins by
// the reach, rounded outwards to floats. A wrong guess only fails a test.
// Z7. Both ends from one point. TrueBounds also encloses the slope at x0:
// -g'(x0) = p1 - X with X = p2 r e^x0 / a*(x0), and X lies between
// fl(fl(fl(p2 r) e_lo) / a_hi) (1 - 2^-49) and fl(fl(fl(p2 r) e_hi) / a_lo)
// (1 + 2^-49), rounded (three roundings and a*'s 3.02u are within 6.1u; the
// factor, itself rounded, gives at least 15u). With slope_lo = fl(p1 - X_hi)
// and slope_hi = fl(p1 - X_lo), both required positive through slope_lo,
// slope_lo (1 - u) <= -g'(x0) <= slope_hi (1 + u).
// Left: g is convex, so for every A <= 0 it lies above its tangent at x0:
// g(A) >= g(x0) + g'(x0) (A - x0). With s = fl(A - x0) and run = fl(sigma
// s), sigma = slope_lo if s <= 0 else slope_hi, g'(x0) (A - x0) >= -run -
// 4.1u |run| (the two relative errors of s and of the product, and the
// slope's (1 -/+ u), on either sign of s). Hence g(A) >= g_lo - eps_g - run
// - 2^-50 |run|, and with sum = fl(g_lo - run), off by at most 2^-52 |sum|,
// the test fl(sum - M) >= eps' with M >= eps_g + c0 + c1 |A| + 2^-50 |run|
// + 2^-52 |sum| (raised as in Z5) gives Z3's condition at A.
// Right: by Taylor's theorem g(B) = g(x0) + g'(x0) (B - x0) + g''(xi) (B -
// x0)^2 / 2 for some xi between them, and g''(x) = p2 r (1 + r) e^x / a*^2
// <= p2 r (1 + r) <= K = fl(fl(p2 r) fl(1 + r)) (1 + 2^-50), rounded
// (e^x <= 1 and a* >= 1 for x <= 0). With s, run (sigma = slope_lo if s >= 0
// else slope_hi) as above, g'(x0) (B - x0) <= -run + 3.1u |run|, and the
// bend fl(fl(K s) s) (1/2 + 2^-50) >= K (B - x0)^2 / 2 (s is within u of B
// - x0). So g(B) <= g_hi + eps_g - run + bend + 2^-50 |run|, and the test
// fl(sum + M) <= -eps' with sum = fl(g_hi - run) and M >= eps_g + bend + c0
// + c1 |B| + 2^-50 |run| + 2^-52 |sum| gives Z4's first condition at B;
// the second, -kldiv + c0 + c1 |B| <= -eps, is tested as it stands. A and B
// may lie on either side of x0 (Newton's iterate of a convex decreasing g
// lies at or left of the root, so A is often to its right).
// Z8. Replay. While every step outside the zone decides as the reference,
// the lanes form the reference's midpoints (same float arithmetic, in
// vectors of any width) and its
// early stop (an unchanged end) and its last step; a step inside the zone
// runs the kernel's steps 1 to 5 on the same midpoint, and the update (step
// 7) is the kernel's, from bounds evaluated at the returned midpoint.
#pragma once

#include "solver/certified_kernel.hpp"

namespace massdrift::solver::certified {
namespace {

template <class D>
inline D sqrt_lanes(const D &x) noexcept {
    D y;
#pragma GCC unroll 8
    for (int i = 0; i < int(sizeof(D) / sizeof(x.v[0])); ++i) {
#if defined(MASSDRIFT_CERTIFIED_FMA512)
        y.v[i] = reinterpret_cast<typename D::vec>(_mm512_maskz_sqrt_pd(0xff, reinterpret_cast<__m512d>(x.v[i])));
#elif defined(MASSDRIFT_CERTIFIED_FMA256)
        y.v[i] = reinterpret_cast<typename D::vec>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x.v[i])));
#else
        for (int j = 0; j < int(sizeof(x.v[0]) / sizeof(double)); ++j)
            y.v[i][j] = __builtin_sqrt(x.v[i][j]);
#endif
    }
    return y;
}

template <class M, class D>
inline D at_least(const D &x, const D &floor) noexcept {  // NaN becomes floor
    return select(M(~(floor <= x)), floor, x);
}

template <class M, class D>
inline D at_most(const D &x, const D &ceiling) noexcept {
    return select(M(ceiling < x), ceiling, x);
}

// Z5's enclosure of the real residual g at x (floats in [-700, 0] as
// doubles): g in [g_lo - eps_g, g_hi + eps_g]; and Z7's of the slope,
// slope_lo (1 - u) <= -g' <= slope_hi (1 + u).
template <class D, class I>
struct TrueBounds {
    D g_lo, g_hi, eps_g, slope_lo, slope_hi;
    TrueBounds(const D &x, const D &p1, const D &r, const D &p2, const D &kldiv) noexcept {
        D e = exp_approx<D, I>(x);
        D e_lo = e * kExpLo, e_hi = e * kExpHi;
        D a_lo = 1.0 - r * (e_hi - 1.0);
        D a_hi = 1.0 - r * (e_lo - 1.0);
        I k;
        D lg = log_approx<D, I>(a_lo, &k);
        D dd = (a_hi - a_lo) * bits_as<D>((1024LL - k) << 52LL);  // 2^(1-k)
        D mag = abs<D, I>(lg) + dd;
        D l_lo = (lg - kNu * mag) - 0x1p-50;
        D l_hi = ((lg + dd) + kNu * mag) + 0x1p-50;
        D t = p1 * -x;
        g_lo = (t - p2 * l_hi) - kldiv;
        g_hi = (t - p2 * l_lo) - kldiv;
        eps_g = 0x1p-51 * ((abs<D, I>(t) + p2 * (abs<D, I>(l_lo) + abs<D, I>(l_hi))) + kldiv);
        D pr = p2 * r;
        slope_lo = p1 - (pr * e_hi / a_lo) * (1.0 + 0x1p-49);
        slope_hi = p1 - (pr * e_lo / a_hi) * (1.0 - 0x1p-49);
    }
};

constexpr double kC1 = 0x1.0000004p-24;  // 2^-24 + 2^-50 >= Z2's factor after rounding
constexpr double kRaise = 1.0 + 0x1p-45;
constexpr int kNewtonSteps = 2;  // at most

struct RootZones {
    static constexpr bool located = true;

    template <class T>
    static void fill(Lanes &l, int count, float eps_f) noexcept {
        using D = typename T::D;
        using F = typename T::F;
        using I = typename T::I;
        using I32 = typename T::I32;
        constexpr int N = T::lanes;
        const double eps = eps_f, eps_raised = eps * (1.0 + 0x1p-50), reach = massdrift_zone_reach;
        for (int base = 0; base < count; base += N) {
            D p1 = -convert<double>(load<F>(l.neg_p1 + base));
            D r = load<D>(l.r + base), p2 = load<D>(l.p2 + base), kldiv = load<D>(l.kldiv + base);
            D lower = convert<double>(load<F>(l.lo + base));
            I in_domain = (-512.0 <= lower) & (0x1p-60 <= r) & (r <= 0x1p24) & (p1 <= 0x1p100);
            D floor = at_least<I>(lower, splat<D>(-512.0));
            D r1 = r + 1.0;

            // Z6: the series start -q (1 + q (1 + 2r) / 6), q^2 = 2 kldiv /
            // (p1 (1 + r)), then Newton steps inside [lower / 2, 0], where
            // the root lies: a second one where the first leaves the
            // tangent's error near the root (g'' d^2 / 2, d the predicted
            // distance c step^2 / (2 |g'|)) above a tenth of the margin,
            // as with tiny eps.
            D c1 = p1 * kC1;
            D lambda = load<D>(l.log_r1 + base) * (1.0 + 0x1p-40) + 0x1p-50;
            D c0 = 0x1p-49 * (((p2 * lambda + p1) + p2) + kldiv) + 0x1p-148;
            D q = sqrt_lanes(2.0 * kldiv / (p1 * r1));
            D delta = -q * (1.0 + q * (1.0 + 2.0 * r) * (1.0 / 6.0));
            delta = at_least<I>(delta, at_least<I>(0.5 * lower, floor));
            for (int n = 0; n < kNewtonSteps; ++n) {
                D e = exp_approx<D, I>(delta);
                D a = 1.0 - r * (e - 1.0);
                I k;
                D g = (p1 * -delta - p2 * log_approx<D, I>(a, &k)) - kldiv;
                // g' = p1 (1 + r) (e - 1) / a with p2 r = p1; below 0 but at 0.
                D e1 = at_most<I>(e - 1.0, splat<D>(-0x1p-1000));
                D step = (g * a) / ((p1 * r1) * e1);
                delta = at_most<I>(at_least<I>(delta - step, at_least<I>(0.5 * lower, floor)), splat<D>(0.0));
                if (n + 1 == kNewtonSteps)
                    break;
                // d = step^2 e / (2 a (1 - e)), g'' / 2 = p1 (1 + r) e / (2 a^2).
                D ea = e / a;
                D d = step * step * ea / (-2.0 * e1);
                I far = in_domain & (0.1 * ((eps + c0) + c1 * -delta) < (0.5 * (p1 * r1)) * ea * (d * d) * a);
                if (!any(far))
                    break;
            }

            // Z7: g and its slope enclosed at the float x0 nearest the
            // iterate; the ends where the tangent (left) and the tangent
            // plus the curvature bound (right) pass Z2's margins, aimed at
            // `reach` times them.
            D x0 = convert<double>(convert<float>(delta));
            TrueBounds<D, I> at(x0, p1, r, p2, kldiv);
            D curve = ((p2 * r) * r1) * (1.0 + 0x1p-50);
            D y = reach * (((eps + c0) + c1 * -x0) + at.eps_g);
            D inv_slope = 1.0 / at.slope_lo;
            D left = x0 + (at.g_lo - y) * inv_slope;
            // The bound's smaller root, (rise / slope) (1 + t / 2 + t^2 / 2 +
            // ...) with t = curve rise / slope^2, tiny where the check can
            // pass: (rise / slope) (1 + t) is beyond it by a little.
            D rise = (y + at.g_hi) * inv_slope;
            D right = x0 + rise * (1.0 + curve * rise * inv_slope);
            // Rounded outwards: with tiny eps a zone is a few floats wide.
            left = at_least<I>(left, floor);
            right = at_most<I>(right, splat<D>(0.0));
            F left32 = convert<float>(left), right32 = convert<float>(right);
            left32 = bits_as<F>(bits_as<I32>(left32) - convert<int>(left < convert<double>(left32)));
            right32 = bits_as<F>(bits_as<I32>(right32) + convert<int>(convert<double>(right32) < right));
            D a_end = convert<double>(left32), b_end = convert<double>(right32);

            // Z7's tests: the tangent's run to each end, with the slope's
            // bound on that side.
            I usable = in_domain & (0.0 < at.slope_lo);
            D s_a = a_end - x0;
            D run_a = select(s_a <= 0.0, at.slope_lo, at.slope_hi) * s_a;
            D sum_a = at.g_lo - run_a;
            D margin_a = ((((at.eps_g + c0) + c1 * -a_end) + 0x1p-50 * abs<D, I>(run_a)) +
                          0x1p-52 * abs<D, I>(sum_a)) * kRaise;
            I left_ok = usable & (a_end < 0.0) & (eps_raised <= sum_a - margin_a);
            D s_b = b_end - x0;
            D run_b = select(0.0 <= s_b, at.slope_lo, at.slope_hi) * s_b;
            D bend = ((curve * s_b) * s_b) * (0.5 + 0x1p-50);
            D sum_b = at.g_hi - run_b;
            D end_b = (c0 + c1 * -b_end) * kRaise;
            D margin_b = (((((at.eps_g + bend) + c0) + c1 * -b_end) + 0x1p-50 * abs<D, I>(run_b)) +
                          0x1p-52 * abs<D, I>(sum_b)) * kRaise;
            I right_ok = usable & (b_end < 0.0) & (sum_b + margin_b <= -eps_raised) & (end_b - kldiv <= -eps_raised);
            I32 left_ok32 = convert<int>(left_ok), right_ok32 = convert<int>(right_ok);
            store(l.left + base, select(left_ok32, left32, splat<F>(-INFINITY)));
            store(l.right + base, select(right_ok32, right32, splat<F>(INFINITY)));
        }
    }
};

}  // namespace
}  // namespace massdrift::solver::certified

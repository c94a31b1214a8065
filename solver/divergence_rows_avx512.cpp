// The other divergences' common route in blocks on the eight lanes of
// AVX-512, one row a lane: the input checks and gathers are KL's
// (gather_lanes), the cheap bounds and the check from the solve's own terms
// are divergence_rows.cpp's, operation for operation. Every comparison is
// ordered (NaN fails it, as in the scalar route) and no product is fused
// with a sum.
#include "solver/divergence_rows_lanes.hpp"

#include "solver/double_rows.hpp"
#include "solver/own_maths.hpp"
#include "solver/pair_equations.hpp"

// GCC's gathers start from an undefined register (the lanes that a mask
// would keep), which -Wuninitialized flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cfloat>
#include <limits>

namespace massdrift::solver::avx512 {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

__m512d set(double x) noexcept { return _mm512_set1_pd(x); }
__mmask8 less(__m512d x, __m512d y) noexcept { return _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ); }
__mmask8 greater(__m512d x, __m512d y) noexcept { return _mm512_cmp_pd_mask(x, y, _CMP_GT_OQ); }

// The targets of the block's rows: a plain load where they are contiguous
// (a gather costs more on Zen 4).
__m512d block_goal(const Block &g) noexcept {
    if (g.target_stride == 1)
        return _mm512_loadu_pd(g.target);
    const __m512i at = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(g.target_stride));
    return _mm512_i64gather_pd(at, g.target, 8);
}

// divergence_rows.cpp's cheap_capacity, lane by lane.
template <Divergence kind>
__m512d cheap_capacity(__m512d x, __m512d y) noexcept {
    const __m512d zero = _mm512_setzero_pd();
    __m512d bound;
    if constexpr (kind == Divergence::reverse_kl) {
        const __m512d ratio = _mm512_div_pd(_mm512_mul_pd(set(2.0), x), _mm512_add_pd(x, _mm512_mul_pd(set(2.0), y)));
        bound = _mm512_maskz_mul_pd(greater(y, zero), _mm512_add_pd(x, y), ratio);
    } else if constexpr (kind == Divergence::jeffreys) {
        const __mmask8 carries = greater(y, zero) & _mm512_cmp_pd_mask(x, set(0x1p-600), _CMP_GE_OQ);
        bound = _mm512_maskz_mul_pd(carries, set(200.0), x);
    } else if constexpr (kind == Divergence::js) {
        const __m512d ratio = _mm512_div_pd(x, _mm512_add_pd(x, _mm512_mul_pd(set(2.0), y)));
        const __m512d factor = _mm512_add_pd(set(0.5 * 0.69314718055994530942), _mm512_mul_pd(set(0.25), ratio));
        bound = _mm512_maskz_mul_pd(greater(x, zero), x, factor);
    } else if constexpr (kind == Divergence::hellinger) {
        const __m512d root = _mm512_sqrt_pd(_mm512_add_pd(x, y));
        const __m512d spread = _mm512_add_pd(root, _mm512_sqrt_pd(y));
        bound = _mm512_maskz_div_pd(greater(x, zero), _mm512_mul_pd(root, x), spread);
    } else if constexpr (kind == Divergence::tv) {
        bound = x;
    } else {
        bound = _mm512_maskz_mul_pd(greater(y, zero), x, _mm512_div_pd(_mm512_add_pd(x, y), y));
    }
    return _mm512_maskz_mul_pd(less(bound, set(1e290)), bound, set(1.0 - 0x1p-30));
}

template <Divergence kind>
LaneMask prepare(const Block &g, bool &doubtful, LaneMask &past_bounds) noexcept {
    constexpr int L = block_rows;
    const __m512d zero = _mm512_setzero_pd();
    alignas(64) double totals[L];
    const __mmask8 ok = static_cast<__mmask8>(gather_lanes(g, doubtful, totals));
    const __m512d total = _mm512_load_pd(totals), goal = block_goal(g);
    const __m512d t = kind == Divergence::hellinger ? _mm512_mul_pd(goal, goal) : goal;
    const __mmask8 solvable = ok & greater(total, zero) & less(total, set(infinity)) & greater(t, zero);
    __mmask8 common = solvable, beyond = 0;
    for (std::int64_t k = 0; k < g.pairs; ++k) {
        const __m512d w = _mm512_loadu_pd(g.shares + k * L);
        const __m512d x = _mm512_loadu_pd(g.a + k * L), y = _mm512_loadu_pd(g.b + k * L);
        const __m512d quotient = _mm512_div_pd(w, total);
        const __m512d part = _mm512_mul_pd(t, quotient);
        // Mass leaves the first entry where its bound carries the part, else the second where its does.
        const __mmask8 first = _mm512_cmp_pd_mask(part, cheap_capacity<kind>(x, y), _CMP_LE_OQ);
        const __mmask8 second = _mm512_cmp_pd_mask(part, cheap_capacity<kind>(y, x), _CMP_LE_OQ);
        const __mmask8 normal = _mm512_cmp_pd_mask(quotient, set(DBL_MIN), _CMP_GE_OQ);
        common &= (normal | _mm512_cmp_pd_mask(w, zero, _CMP_EQ_OQ)) & (first | second);
        beyond |= normal & static_cast<__mmask8>(~(first | second));
        // A pair whose part is negligible stays as it is: its slot solves the idle pair.
        const __mmask8 moves = greater(part, set(pair_eq::negligible));
        g.moving[k] = moves;
        const __m512i first_at = _mm512_loadu_si512(g.give_at + k * L);
        const __m512i second_at = _mm512_loadu_si512(g.take_at + k * L);
        _mm512_storeu_si512(g.give_at + k * L, _mm512_mask_blend_epi64(first, second_at, first_at));
        _mm512_storeu_si512(g.take_at + k * L, _mm512_mask_blend_epi64(first, first_at, second_at));
        const __m512d give = _mm512_mask_blend_pd(first, y, x), take = _mm512_mask_blend_pd(first, x, y);
        _mm512_storeu_pd(g.t + k * L, _mm512_mask_blend_pd(moves, set(idle_part), part));
        _mm512_storeu_pd(g.a + k * L, _mm512_mask_blend_pd(moves, set(idle_entry), give));
        _mm512_storeu_pd(g.b + k * L, _mm512_mask_blend_pd(moves, set(idle_entry), take));
    }
    past_bounds = solvable & beyond;
    // The lanes that leave the common route solve the idle pair where their rows' pairs do not move.
    const __mmask8 off = static_cast<__mmask8>(~common);
    if (off)
        for (std::int64_t k = 0; k < g.pairs; ++k) {
            _mm512_mask_storeu_pd(g.t + k * L, off, set(idle_part));
            _mm512_mask_storeu_pd(g.a + k * L, off, set(idle_entry));
            _mm512_mask_storeu_pd(g.b + k * L, off, set(idle_entry));
        }
    return common;
}

typedef double V8 __attribute__((vector_size(64)));
typedef long long I8 __attribute__((vector_size(64)));
using Maths8 = own_maths::Maths<own_maths::VectorOps<V8, I8>>;

// The own log of 2, as the scalar capacities take it.
const double log_two = own_maths::Maths<own_maths::ScalarOps>::log(2.0);

bool any(I8 m) noexcept { return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m), reinterpret_cast<__m512i>(m)); }

// pair_eq::capacity on eight lanes, operation for operation (the own maths
// give each lane the scalar's bits; each lane keeps the case the scalar's
// branches take).
template <Divergence kind>
V8 capacity(V8 x, V8 y) noexcept {
    const V8 zero{};
    V8 cap;
    if constexpr (kind == Divergence::reverse_kl) {
        const V8 ratio = x / y;
        const I8 finite = ratio < infinity;
        V8 gain = Maths8::log1p(finite ? ratio : zero);
        if (any(~finite))
            gain = finite ? gain : Maths8::log(x + y) - Maths8::log(y);
        cap = (x > 0.0) & (y > 0.0) ? (x + y) * gain : zero;
    } else {
        // js_term(y, x + y).
        const V8 p = y, q = x + y, s = p + q, r = (q - p) / s, r2 = r * r;
        const V8 series =
            0.25 * s * (r2 * (1.0 + r2 * (1.0 / 6 + r2 * (1.0 / 15 + r2 * (1.0 / 28 + r2 * (1.0 / 45))))));
        const V8 logs = 0.5 * ((q > 0.0 ? q * Maths8::log(2.0 * q / s) : zero) +
                               (p > 0.0 ? p * Maths8::log(2.0 * p / s) : zero));
        const V8 term = s > 0.0 ? (r2 < 0x1p-16 ? series : logs) : zero;
        cap = x > 0.0 ? 0.5 * x * log_two + term : zero;
    }
    return cap < pair_eq::largest_capacity ? cap : zero + pair_eq::largest_capacity;
}

template <Divergence kind>
void capacities(const double *from, const double *to, double *cap, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = static_cast<__mmask8>(n - i >= 8 ? 0xFF : (1u << (n - i)) - 1);
        const V8 x = reinterpret_cast<V8>(_mm512_mask_loadu_pd(set(0.5), lanes, from + i));
        const V8 y = reinterpret_cast<V8>(_mm512_mask_loadu_pd(set(0.5), lanes, to + i));
        _mm512_mask_storeu_pd(cap + i, lanes, reinterpret_cast<__m512d>(capacity<kind>(x, y)));
    }
}

}  // namespace

bool capacities_on_lanes(Divergence kind, const double *from, const double *to, double *cap,
                         std::int64_t n) noexcept {
    if (kind == Divergence::reverse_kl)
        capacities<Divergence::reverse_kl>(from, to, cap, n);
    else if (kind == Divergence::js)
        capacities<Divergence::js>(from, to, cap, n);
    else
        return false;
    return true;
}

LaneMask prepare_divergence_lanes(Divergence kind, const Block &g, bool &doubtful, LaneMask &past_bounds) noexcept {
    return for_kind(kind, [&](auto known) { return prepare<decltype(known)::value>(g, doubtful, past_bounds); });
}

LaneMask write_divergence_lanes(Divergence kind, const Block &g, const Solved &solved, LaneMask common,
                                double *out, LaneMask &clean, double *sums) noexcept {
    constexpr int L = block_rows;
    const __mmask8 lanes = static_cast<__mmask8>(common);
    __m512d sum = _mm512_setzero_pd();
    __mmask8 left = 0;
    for (std::int64_t k = 0; k < g.pairs; ++k) {
        const __mmask8 moved = lanes & g.moving[k];
        const __m512d given = _mm512_loadu_pd(solved.given + k * L);
        const __m512d term = _mm512_loadu_pd(solved.term + k * L);
        // NaN: the pair is left to the scalar solve, or its part to the scalar formula.
        left |= moved & (_mm512_cmp_pd_mask(given, given, _CMP_UNORD_Q) | _mm512_cmp_pd_mask(term, term, _CMP_UNORD_Q));
        // Plain stores lane by lane: a scatter costs more on Zen 4.
        const std::int64_t *give_at = g.give_at + k * L, *take_at = g.take_at + k * L;
        const double *given_of = solved.given + k * L, *taken_of = solved.taken + k * L;
        for (int l = 0; l < L; ++l)
            if (moved >> l & 1) {
                out[give_at[l]] = given_of[l];
                out[take_at[l]] = taken_of[l];
            }
        sum = _mm512_mask_add_pd(sum, moved, sum, term);
    }
    _mm512_storeu_pd(sums, sum);
    clean = lanes & static_cast<__mmask8>(~left);
    const __m512d goal = block_goal(g);
    const __m512d achieved = kind == Divergence::hellinger ? _mm512_sqrt_pd(sum) : sum;
    const __m512d tolerance = _mm512_add_pd(_mm512_mul_pd(set(rtol), goal), set(atol));
    const __m512d miss = _mm512_abs_pd(_mm512_sub_pd(goal, achieved));
    return _mm512_cmp_pd_mask(miss, _mm512_mul_pd(set(0.5), tolerance), _CMP_LE_OQ) & clean;
}

}  // namespace massdrift::solver::avx512

#pragma GCC diagnostic pop

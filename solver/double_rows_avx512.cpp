// The common route's blocks on the eight lanes of AVX-512, one row a lane.
// Every comparison is ordered (NaN fails it, as in the scalar route) and no
// product is fused with a sum (the scalar route's roundings, one by one).
#include "solver/double_rows_lanes.hpp"

#include "solver/double_rows.hpp"
#include "solver/pair_newton.hpp"

// GCC's gathers and conversions start from an undefined register (the lanes
// that a mask would keep), which -Wuninitialized flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cfloat>
#include <limits>

namespace massdrift::solver::avx512 {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Lane l gets l * stride, since the set lists the highest lane first: stride 5 gives 0, 5, ...,
// 35. Stride 0 gives index 0 in every lane, which is how one target serves all rows.
__m512i lane_times(std::int64_t stride) noexcept {
    return _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(stride));
}

// Indices count elements, not bytes; the scale of 8 turns them into byte offsets.
__m512d gather(const double *base, __m512i at) noexcept { return _mm512_i64gather_pd(at, base, 8); }

// A NaN fails both ordered comparisons, while -0.0 passes as zero.
__mmask8 finite_nonnegative(__m512d v) noexcept {
    return _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(v, _mm512_set1_pd(infinity), _CMP_LT_OQ);
}

// capacity_floor of double_rows.cpp, lane by lane: x times a lower bound of
// ln x - ln(drain floor) - 1 from x's binary exponent, less its margin.
__m512d capacity_floor(__m512d x, double floor_offset) noexcept {
    // This mask must accompany the result: for zero, subnormal, negative or non-finite x the
    // exponent field read below would not be the plain binary exponent.
    const __mmask8 ranged = _mm512_cmp_pd_mask(x, _mm512_set1_pd(floor_least_entry), _CMP_GE_OQ) &
                            _mm512_cmp_pd_mask(x, _mm512_set1_pd(infinity), _CMP_LT_OQ);
    // With the sign bit clear, the shift leaves the biased exponent alone. For x = 0.3 = 1.2 *
    // 2^-2 it is 1021, so the exponent is -2.
    const __m512i biased = _mm512_srli_epi64(_mm512_castpd_si512(x), 52);
    const __m512d exponent = _mm512_cvtepi64_pd(_mm512_sub_epi64(biased, _mm512_set1_epi64(1023)));
    const __m512d bound = _mm512_mul_pd(
        x, _mm512_add_pd(_mm512_mul_pd(exponent, _mm512_set1_pd(floor_ln2)), _mm512_set1_pd(floor_offset)));
    // A lane out of range or with a bound not above zero returns 0, so in prepare_lanes no
    // positive part fits under it and the row leaves the common route.
    const __mmask8 positive = ranged & _mm512_cmp_pd_mask(bound, _mm512_setzero_pd(), _CMP_GT_OQ);
    return _mm512_maskz_mul_pd(positive, bound, _mm512_set1_pd(floor_margin));
}

}  // namespace

// Values are only moved, never computed with, so 64-bit integers pass through the double registers
// unchanged. `to` must hold count * 8 elements.
void lanes_of_rows(const void *from, std::int64_t row_stride, std::int64_t count, void *to) noexcept {
    const double *source = static_cast<const double *>(from);
    double *target = static_cast<double *>(to);
    for (std::int64_t j0 = 0; j0 < count; j0 += 8) {
        // An 8 x 8 tile, the rows' ends masked: unpacks, then two rounds of
        // 128-bit shuffles.
        const __mmask8 within = count - j0 >= 8 ? 0xFF : static_cast<__mmask8>((1u << (count - j0)) - 1);
        // With count = 10 the second tile starts at 8 and its mask is 0x03; the masked load then
        // reads nothing past a row's end and fills with zeros.
        __m512d r[8], t[8], u[8];
        for (int l = 0; l < 8; ++l)
            r[l] = _mm512_maskz_loadu_pd(within, source + l * row_stride + j0);
        // Rows are paired here: t[0] holds columns 0, 2, 4, 6 of rows 0 and 1, and t[1] their
        // columns 1, 3, 5, 7.
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm512_unpacklo_pd(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_pd(r[2 * i], r[2 * i + 1]);
        }
        // 0x88 takes the even 128-bit quarters and 0xdd the odd ones, so u[0] holds columns 0 and
        // 4 of rows 0 to 3, and u[4] the same of rows 4 to 7.
        for (int h = 0; h < 8; h += 4) {
            u[h] = _mm512_shuffle_f64x2(t[h], t[h + 2], 0x88);
            u[h + 1] = _mm512_shuffle_f64x2(t[h + 1], t[h + 3], 0x88);
            u[h + 2] = _mm512_shuffle_f64x2(t[h], t[h + 2], 0xdd);
            u[h + 3] = _mm512_shuffle_f64x2(t[h + 1], t[h + 3], 0xdd);
        }
        // Joining both halves leaves column i in r[i] and column 4 + i in r[4 + i], each with row
        // l in lane l.
        for (int i = 0; i < 4; ++i) {
            r[i] = _mm512_shuffle_f64x2(u[i], u[4 + i], 0x88);
            r[4 + i] = _mm512_shuffle_f64x2(u[i], u[4 + i], 0xdd);
        }
        for (int j = 0; j < 8 && j0 + j < count; ++j)
            _mm512_storeu_pd(target + (j0 + j) * 8, r[j]);
    }
}

// Failures only clear bits in `ok`; every lane runs to the end, so a refused lane's outputs are
// filled but mean nothing.
LaneMask gather_lanes(const Block &g, bool &doubtful, double *total_out) noexcept {
    constexpr int L = block_rows;
    const std::int64_t columns = g.columns, pairs = g.pairs;
    const __m512i row_at = lane_times(columns);
    const __m512d zero = _mm512_setzero_pd();
    __mmask8 ok = 0xFF;
    __m512d sum = zero;
    for (std::int64_t c = 0; c < columns; ++c) {
        const __m512d v = _mm512_loadu_pd(g.entries + c * L);
        // Entries are tested even when g.check is off. The sum runs in column order, as copy_row's
        // does.
        ok &= finite_nonnegative(v);
        sum = _mm512_add_pd(sum, v);
    }
    const __m512d t = gather(g.target, lane_times(g.target_stride));
    if (g.check) {
        // The same margin as sum_near_edge: 9 columns summing to 1 give about 2.2e-15.
        const __m512d margin = _mm512_add_pd(
            _mm512_mul_pd(_mm512_set1_pd(2.0 * static_cast<double>(columns + 1) * 0x1p-53), sum),
            _mm512_set1_pd(0x1p-60));
        const __m512d off = _mm512_abs_pd(_mm512_sub_pd(sum, _mm512_set1_pd(1.0)));
        // One lane near the edge, or with a NaN sum, sets the flag for the block. It is never
        // cleared here, and the lane keeps its bit in `ok`.
        if (_mm512_cmp_pd_mask(off, _mm512_sub_pd(_mm512_set1_pd(row_sum_tolerance), margin), _CMP_LE_OQ) != 0xFF)
            doubtful = true;
        ok &= finite_nonnegative(t);
    }
    __m512d total = zero;
    __mmask8 positive = 0;
    for (std::int64_t k = 0; k < pairs; ++k) {
        const __m512d w = _mm512_loadu_pd(g.shares + k * L);
        total = _mm512_add_pd(total, w);
        if (g.check_shares)
            ok &= finite_nonnegative(w);
        positive |= _mm512_cmp_pd_mask(w, zero, _CMP_GT_OQ);
    }
    // Given shares need at least one positive value in the row, besides each being finite and
    // nonnegative.
    if (g.check_shares)
        ok &= positive;
    // One 64-bit word cannot tell more than 64 columns apart, so wide rows rely on the mask the
    // caller worked out.
    if (g.check && columns > 64)
        ok &= static_cast<__mmask8>(g.disjoint);
    const __m512i width = _mm512_set1_epi64(columns), one = _mm512_set1_epi64(1);
    const __m512i low_six = _mm512_set1_epi64(63), offset = _mm512_add_epi64(row_at, _mm512_set1_epi64(g.offset));
    __m512i met = _mm512_setzero_si512();
    for (std::int64_t k = 0; k < pairs; ++k) {
        const __m512i c1 = _mm512_loadu_si512(g.cols + 2 * k * L), c2 = _mm512_loadu_si512(g.cols + (2 * k + 1) * L);
        // The comparison is unsigned, so a negative column number becomes huge and fails with
        // those that are too large.
        const __mmask8 inside = _mm512_cmplt_epu64_mask(c1, width) & _mm512_cmplt_epu64_mask(c2, width);
        // If either column is out of range both become 0, which keeps the gathers below inside the
        // lane's own row.
        const __m512i i1 = _mm512_maskz_mov_epi64(inside, c1), i2 = _mm512_maskz_mov_epi64(inside, c2);
        // Narrow rows are checked here, by bits: a column met twice.
        const __m512i b1 = _mm512_sllv_epi64(one, _mm512_and_si512(i1, low_six));
        const __m512i b2 = _mm512_sllv_epi64(one, _mm512_and_si512(i2, low_six));
        // The second test includes b1, so a pair naming one column twice is caught: for (2, 2)
        // with nothing met, b1 = b2 = 4 and shared = 4.
        const __m512i shared =
            _mm512_or_si512(_mm512_and_si512(met, b1), _mm512_and_si512(_mm512_or_si512(met, b1), b2));
        if (g.check && columns <= 64)
            ok &= _mm512_testn_epi64_mask(shared, shared);
        met = _mm512_or_si512(met, _mm512_or_si512(b1, b2));
        ok &= inside;
        // Stored positions include the block's offset, while the gathers index the block's own
        // rows. With 5 columns and offset 40, lane 2's column 3 is read at 13 and recorded as 53.
        _mm512_storeu_si512(g.give_at + k * L, _mm512_add_epi64(offset, i1));
        _mm512_storeu_si512(g.take_at + k * L, _mm512_add_epi64(offset, i2));
        _mm512_storeu_pd(g.a + k * L, gather(g.rows, _mm512_add_epi64(row_at, i1)));
        _mm512_storeu_pd(g.b + k * L, gather(g.rows, _mm512_add_epi64(row_at, i2)));
    }
    _mm512_storeu_pd(total_out, total);
    return ok;
}

// Runs gather_lanes first, then replaces a and b in slots that do not move, so write_lanes must
// take its mask from `moving`.
LaneMask prepare_lanes(const Block &g, bool &doubtful) noexcept {
    constexpr int L = block_rows;
    const __m512d zero = _mm512_setzero_pd();
    alignas(64) double totals[L];
    const __mmask8 ok = static_cast<__mmask8>(gather_lanes(g, doubtful, totals));
    const __m512d total = _mm512_load_pd(totals), t = gather(g.target, lane_times(g.target_stride));
    // A zero target passes the input check but not this one, so such a row is left off the common
    // route.
    __mmask8 common = ok & _mm512_cmp_pd_mask(total, zero, _CMP_GT_OQ) &
                      _mm512_cmp_pd_mask(total, _mm512_set1_pd(infinity), _CMP_LT_OQ) &
                      _mm512_cmp_pd_mask(t, zero, _CMP_GT_OQ);
    for (std::int64_t k = 0; k < g.pairs; ++k) {
        const __m512d w = _mm512_loadu_pd(g.shares + k * L), a = _mm512_loadu_pd(g.a + k * L);
        // Dividing before multiplying is part of the result's rounding: w = 1, total = 4 and t =
        // 0.1 give 0.25, then 0.025.
        const __m512d quotient = _mm512_div_pd(w, total);
        const __m512d part = _mm512_mul_pd(t, quotient);
        common &= (_mm512_cmp_pd_mask(quotient, _mm512_set1_pd(DBL_MIN), _CMP_GE_OQ) |
                   _mm512_cmp_pd_mask(w, zero, _CMP_EQ_OQ)) &
                  _mm512_cmp_pd_mask(part, capacity_floor(a, g.floor_offset), _CMP_LE_OQ);
        // A pair whose part is negligible stays as it is: its slot solves the idle pair.
        const __mmask8 moves = _mm512_cmp_pd_mask(part, _mm512_set1_pd(negligible_part), _CMP_GT_OQ);
        g.moving[k] = moves;
        const __m512d idle = _mm512_set1_pd(idle_entry);
        // Idle values go in whether or not the lane is common; a NaN part also fails the ordered
        // comparison and gets them.
        _mm512_storeu_pd(g.t + k * L, _mm512_mask_blend_pd(moves, _mm512_set1_pd(idle_part), part));
        _mm512_storeu_pd(g.a + k * L, _mm512_mask_blend_pd(moves, idle, a));
        _mm512_storeu_pd(g.b + k * L, _mm512_mask_blend_pd(moves, idle, _mm512_loadu_pd(g.b + k * L)));
    }
    return common;
}

// Needs g.a, g.b and `moving` as prepare_lanes left them, since the old entries are read again
// here.
LaneMask write_lanes(const Block &g, const double *given, const double *term, LaneMask common,
                     double *out) noexcept {
    constexpr int L = block_rows;
    const __mmask8 lanes = static_cast<__mmask8>(common);
    __m512d sum = _mm512_setzero_pd(), scale = _mm512_setzero_pd();
    for (std::int64_t k = 0; k < g.pairs; ++k) {
        // Idle slots and lanes off the common route are never stored, so their entries in `out`
        // stay as they were.
        const __mmask8 moved = lanes & g.moving[k];
        const __m512d a = _mm512_loadu_pd(g.a + k * L), b = _mm512_loadu_pd(g.b + k * L);
        const __m512d new_a = _mm512_loadu_pd(given + k * L), carried = _mm512_loadu_pd(term + k * L);
        // The receiving entry gains exactly what the other lost (see write_pair).
        // Plain stores lane by lane: a scatter costs more on Zen 4.
        alignas(64) double given_of[L], taken_of[L];
        _mm512_store_pd(given_of, new_a);
        _mm512_store_pd(taken_of, _mm512_add_pd(b, _mm512_sub_pd(a, new_a)));
        const std::int64_t *give_at = g.give_at + k * L, *take_at = g.take_at + k * L;
        for (int l = 0; l < L; ++l)
            if (moved >> l & 1) {
                out[give_at[l]] = given_of[l];
                out[take_at[l]] = taken_of[l];
            }
        // Pairs that did not move add nothing, yet their negligible parts remain in the target and
        // so count towards the miss.
        sum = _mm512_mask_add_pd(sum, moved, sum, carried);
        scale = _mm512_mask_add_pd(
            scale, moved, scale,
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(3.0), a), b), _mm512_abs_pd(carried)));
    }
    const __m512d t = gather(g.target, lane_times(g.target_stride));
    // The allowance for error grows with the entries' size and the number of pairs.
    const __m512d bound = _mm512_mul_pd(scale, _mm512_set1_pd(term_error + static_cast<double>(g.pairs) * 0x1p-52));
    const __m512d tolerance = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(rtol), t), _mm512_set1_pd(atol));
    const __m512d miss = _mm512_add_pd(_mm512_abs_pd(_mm512_sub_pd(t, sum)), bound);
    // For t = 0.1 the tolerance is 1.0001e-10, so miss plus allowance may reach 5.0005e-11. A
    // common lane missing from the result has already been written to `out` but is not settled by
    // its terms.
    return _mm512_cmp_pd_mask(miss, _mm512_mul_pd(_mm512_set1_pd(0.5), tolerance), _CMP_LE_OQ) & lanes;
}

}  // namespace massdrift::solver::avx512

#pragma GCC diagnostic pop

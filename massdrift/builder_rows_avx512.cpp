// The builder's rows on AVX-512 (builder_rows.hpp): the typed loop's reads
// and checks for all pairs of a row in one vector, with the same values. A
// row with any pair the vectors cannot vouch for is left to the typed loop,
// which stops at that pair.
#include "massdrift/builder_rows.hpp"

#include <immintrin.h>

#include <cfloat>

namespace massdrift::module {

// The zero-masked forms: GCC 12's plain ones pass an undefined vector, which
// -Wmaybe-uninitialized reports.
static inline __m256 to_floats(__m512d x) { return _mm512_maskz_cvtpd_ps(0xff, x); }

int take_rows_avx512(const Float64Rows &in, const PendingColumns &pending, int row, int end, int *count_at,
                     int capacity) noexcept {
    const int pair_count = in.pair_count, width = in.width;
    const __mmask8 pair_lanes = static_cast<__mmask8>((1u << pair_count) - 1);
    // The pair entries, first and second interleaved: 2 * pair_count of them.
    const unsigned entry_bits = (1u << (2 * pair_count)) - 1;
    const __mmask8 entries_lo = static_cast<__mmask8>(entry_bits);
    const __mmask8 entries_hi = static_cast<__mmask8>(entry_bits >> 8);
    const unsigned column_bits = (1u << width) - 1;
    const __mmask8 columns_lo = static_cast<__mmask8>(column_bits);
    const __mmask8 columns_hi = static_cast<__mmask8>(column_bits >> 8);
    const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odds = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i widths = _mm512_set1_epi64(width), zero = _mm512_setzero_si512();
    const __m512d smallest = _mm512_set1_pd(DBL_MIN), largest = _mm512_set1_pd(DBL_MAX);
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff), one = _mm256_set1_epi32(1),
                  finite_nonzero = _mm256_set1_epi32(0x7f7fffff);
    int count = *count_at;
    // Below the capacity: the typed loop adds the pair that fills it, and flushes.
    for (; row < end && count + pair_count < capacity; ++row) {
        // The rows stream from memory: ask for them a few rows ahead.
        constexpr int ahead = 24;
        _mm_prefetch(in.pairs + (row + ahead) * in.pairs_step, _MM_HINT_T0);
        _mm_prefetch(in.pairs + (row + ahead) * in.pairs_step + 64, _MM_HINT_T0);
        _mm_prefetch(in.prob + (row + ahead) * in.prob_step, _MM_HINT_T0);
        _mm_prefetch(in.prob + (row + ahead) * in.prob_step + 64, _MM_HINT_T0);
        _mm_prefetch(in.share + (row + ahead) * in.share_step, _MM_HINT_T0);
        // The copy's row is written at the next flush.
        _m_prefetchw(in.out + (row + ahead) * in.out_step);
        _m_prefetchw(in.out + (row + ahead) * in.out_step + 64);
        const char *pair_row = in.pairs + row * in.pairs_step;
        const __m512i entries_a = _mm512_maskz_loadu_epi64(entries_lo, pair_row);
        const __m512i entries_b = _mm512_maskz_loadu_epi64(entries_hi, pair_row + 64);
        __m512i first = _mm512_permutex2var_epi64(entries_a, evens, entries_b);
        __m512i second = _mm512_permutex2var_epi64(entries_a, odds, entries_b);
        // numpy's negative indices, then the row's extent.
        first = _mm512_mask_add_epi64(first, _mm512_cmplt_epi64_mask(first, zero), first, widths);
        second = _mm512_mask_add_epi64(second, _mm512_cmplt_epi64_mask(second, zero), second, widths);
        __mmask8 ok = _mm512_cmplt_epu64_mask(first, widths) & _mm512_cmplt_epu64_mask(second, widths);

        const char *prob_row = in.prob + row * in.prob_step;
        const __m512d columns_a = _mm512_maskz_loadu_pd(columns_lo, prob_row);
        const __m512d columns_b = _mm512_maskz_loadu_pd(columns_hi, prob_row + 64);
        const __m256 p1 = to_floats(_mm512_permutex2var_pd(columns_a, first, columns_b));
        const __m256 p2 = to_floats(_mm512_permutex2var_pd(columns_a, second, columns_b));

        // The target as RowTarget forms and checks it.
        double divergence;
        __builtin_memcpy(&divergence, in.divergence + row * in.divergence_step, sizeof divergence);
        const __m512d share = _mm512_maskz_loadu_pd(pair_lanes, in.share + row * in.share_step);
        const __m512d product = _mm512_mul_pd(_mm512_set1_pd(divergence), share);
        const __m512d size = _mm512_abs_pd(product);
        if (!(divergence - divergence == 0.0))  // not finite
            break;
        if (divergence == 0.0)
            ok &= _mm512_cmp_pd_mask(_mm512_abs_pd(share), largest, _CMP_LE_OQ);
        else
            ok &= _mm512_cmp_pd_mask(share, _mm512_setzero_pd(), _CMP_EQ_OQ) |
                  (_mm512_cmp_pd_mask(size, smallest, _CMP_GT_OQ) & _mm512_cmp_pd_mask(size, largest, _CMP_LE_OQ));
        // groupable: both probabilities nonzero and finite, on their bits.
        auto inside = [&](__m256 p) {
            const __m256i bits = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(p), magnitude), one);
            return _mm256_cmplt_epu32_mask(bits, finite_nonzero);
        };
        ok &= inside(p1) & inside(p2);
        if ((ok & pair_lanes) != pair_lanes)
            break;

        char *out_row = in.out + row * in.out_step;
        const __m512i base = _mm512_set1_epi64(reinterpret_cast<long long>(out_row));
        _mm512_storeu_si512(pending.first + count, _mm512_add_epi64(base, _mm512_maskz_slli_epi64(0xff, first, 3)));
        _mm512_storeu_si512(pending.second + count, _mm512_add_epi64(base, _mm512_maskz_slli_epi64(0xff, second, 3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pending.row + count), _mm256_set1_epi32(row));
        _mm256_storeu_ps(pending.p1 + count, p1);
        _mm256_storeu_ps(pending.p2 + count, p2);
        _mm256_storeu_ps(pending.kldiv + count, to_floats(product));
        count += pair_count;
    }
    *count_at = count;
    return row;
}

}  // namespace massdrift::module

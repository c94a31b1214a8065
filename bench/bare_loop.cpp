// The exact bisection over C-contiguous arrays with nothing around it: the
// reference that the builder's field route is measured against. Same kernel
// header, same compiler flags as the modules.
#include "massdrift/pair_kernels.hpp"

#include <cstdint>
#include <cstring>

namespace massdrift_common {
// The benchmark's data has no zero probabilities; keep the kernels linkable.
void report_unraisable(const char *) noexcept { PyErr_Clear(); }
}  // namespace massdrift_common

namespace {

// `reference`: every pair through solve_pair, the kernels' plain composition.
template <bool reference, class P, class D>
void bare_loop(const P *prob, const D *kldiv, const D *split, const std::int64_t *pairs, P *out, long rows,
               long width, long pair_count, int max_iter, float eps) {
    std::memcpy(out, prob, sizeof(P) * static_cast<std::size_t>(rows * width));
    for (long r = 0; r < rows; ++r) {
        const P *row = prob + r * width;
        P *out_row = out + r * width;
        for (long k = 0; k < pair_count; ++k) {
            std::int64_t c1 = pairs[(r * pair_count + k) * 2], c2 = pairs[(r * pair_count + k) * 2 + 1];
            float p1 = static_cast<float>(row[c1]), p2 = static_cast<float>(row[c2]);
            float target = static_cast<float>(kldiv[r] * split[r * pair_count + k]);
            // The builder's field route takes the same two kernels.
            bool nonzero = !reference && p1 != 0.0f && p2 != 0.0f;
            massdrift_kernels::PairUpdate update =
                nonzero ? massdrift_kernels::solve_pair_nonzero(p1, p2, target, max_iter, eps)
                        : massdrift_kernels::solve_pair(p1, p2, target, max_iter, eps);
            out_row[c1] = static_cast<P>(update.first);
            out_row[c2] = static_cast<P>(update.second);
        }
    }
}

}  // namespace

#define BARE_LOOP(name, reference, T)                                                                      \
    extern "C" __attribute__((visibility("default"))) void name(                                               \
        const T *prob, const T *kldiv, const T *split, const std::int64_t *pairs, T *out, long rows, long width, \
        long pair_count, int max_iter, float eps) {                                                             \
        bare_loop<reference>(prob, kldiv, split, pairs, out, rows, width, pair_count, max_iter, eps);          \
    }

BARE_LOOP(bare_loop_f64, false, double)
BARE_LOOP(bare_loop_f32, false, float)
BARE_LOOP(bare_reference_f64, true, double)
BARE_LOOP(bare_reference_f32, true, float)

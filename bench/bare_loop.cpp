// The exact bisection over C-contiguous arrays with nothing around it: the
// reference that the builder's field route is measured against. The same
// solver library as the modules; no zero-divisor hook (the benchmark's data
// has no zero probabilities).
#include "solver/certified_solver.hpp"

#include <cstdint>
#include <cstring>

namespace {

namespace solver = massdrift::solver;

// `reference`: every pair through solve_pair, the kernels' plain composition;
// otherwise runs of groupable pairs go through solve_pairs, as in the builder,
// or, with `counts`, through solve_pairs_at(level), counting.
template <bool reference, class P, class D>
void bare_loop(const P *prob, const D *kldiv, const D *split, const std::int64_t *pairs, P *out, long rows,
               long width, long pair_count, int max_iter, float eps, int level = 0,
               solver::SolveCounts *counts = nullptr) {
    constexpr int capacity = 256;
    solver::PairInput input[capacity]{};
    solver::PairUpdate update[capacity]{};
    P *first[capacity]{}, *second[capacity]{};
    int pending = 0;
    auto flush = [&] {
        if (counts)
            solver::solve_pairs_at(level, input, update, pending, max_iter, eps, counts);
        else
            solver::solve_pairs(input, update, pending, max_iter, eps);
        for (int k = 0; k < pending; ++k) {
            *first[k] = static_cast<P>(update[k].first);
            *second[k] = static_cast<P>(update[k].second);
        }
        pending = 0;
    };
    std::memcpy(out, prob, sizeof(P) * static_cast<std::size_t>(rows * width));
    for (long r = 0; r < rows; ++r) {
        const P *row = prob + r * width;
        P *out_row = out + r * width;
        for (long k = 0; k < pair_count; ++k) {
            std::int64_t c1 = pairs[(r * pair_count + k) * 2], c2 = pairs[(r * pair_count + k) * 2 + 1];
            float p1 = static_cast<float>(row[c1]), p2 = static_cast<float>(row[c2]);
            float target = static_cast<float>(kldiv[r] * split[r * pair_count + k]);
            if (!reference && solver::groupable(p1, p2)) {
                input[pending] = solver::PairInput{p1, p2, target};
                first[pending] = out_row + c1;
                second[pending] = out_row + c2;
                if (++pending == capacity)
                    flush();
                continue;
            }
            flush();
            solver::PairUpdate single = solver::solve_pair(p1, p2, target, max_iter, eps);
            out_row[c1] = static_cast<P>(single.first);
            out_row[c2] = static_cast<P>(single.second);
        }
    }
    flush();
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

// The counts of the certified solver at `level` over the same pairs:
// counts[0..5] = pairs, certified pairs, steps, exact steps, exact updates,
// steps that evaluated bounds.
#define BARE_COUNTS(name, T)                                                                                    \
    extern "C" __attribute__((visibility("default"))) void name(                                               \
        const T *prob, const T *kldiv, const T *split, const std::int64_t *pairs, T *out, long rows, long width, \
        long pair_count, int max_iter, float eps, int level, long long *counts) {                               \
        solver::SolveCounts c;                                                                       \
        bare_loop<false>(prob, kldiv, split, pairs, out, rows, width, pair_count, max_iter, eps, level, &c);    \
        long long values[6] = {c.pairs, c.certified_pairs, c.steps, c.exact_steps, c.exact_updates, c.bound_steps}; \
        std::memcpy(counts, values, sizeof values);                                                             \
    }

BARE_COUNTS(bare_counts_f64, double)
BARE_COUNTS(bare_counts_f32, float)

extern "C" __attribute__((visibility("default"))) int bare_levels() {
    return solver::solver_level_available();
}

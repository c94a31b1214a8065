/*
 * Each function forwards to the inline pair kernels or repeats one of their expressions, so
 * results match solve_pair's steps bit for bit.
 */
#include "solver/exact_steps.hpp"

namespace massdrift::solver::certified {

// Needs a nonzero p2: unlike _f, PairResidual divides without reporting zero.
float exact_residual(const PairInput &pair, float delta, double *e) noexcept {
    return PairResidual(pair.p1, pair.p2, pair.kldiv)(delta, e);
}

float exact_first(const PairInput &pair, float delta) noexcept {
    // Multiplied in double and rounded once, as solve_pair forms its first entry.
    return static_cast<float>(std::exp(static_cast<double>(delta)) * static_cast<double>(pair.p1));
}

float exact_lower(const PairInput &pair) noexcept {
    return 2.0f * _delta_lower_bound(pair.p1, pair.p2, pair.kldiv);
}

PairUpdate exact_pair(const PairInput &pair, int max_iter, float eps) noexcept {
    return solve_pair(pair.p1, pair.p2, pair.kldiv, max_iter, eps);
}

}  // namespace massdrift::solver::certified

// The exact residual and update that the certified kernel of every level
// falls back on, compiled once for the baseline (exact_steps.cpp), so that
// the kernels of the other levels emit no copy of the inline exact kernels.
#pragma once

#include "solver/lanes.hpp"

namespace massdrift::solver::certified {

float exact_residual(const PairInput &pair, float delta, double *e) noexcept;
float exact_first(const PairInput &pair, float delta) noexcept;
float exact_lower(const PairInput &pair) noexcept;  // 2 * _delta_lower_bound
PairUpdate exact_pair(const PairInput &pair, int max_iter, float eps) noexcept;

}  // namespace massdrift::solver::certified

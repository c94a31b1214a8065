// The pair solves of the divergences other than KL, a chunk's moving pairs
// at once on the widest lanes the CPU has (divergence_lanes.hpp).
#pragma once

#include "solver/pair_equations.hpp"

#include <cstdint>

namespace massdrift::solver {

// For n pairs whose entry give[i] > 0 passes mass to take[i] >= 0 so that the
// pair carries part[i] under `kind` (0 < part[i] within what it carries):
// the new entries given[i] and taken[i] (the pair's sum kept), and term[i],
// the pair's part of the divergence computed from those rounded entries.
// given[i] is NaN for a pair left to the scalar pair_eq::drained, term[i]
// NaN for one whose part is left to the scalar pair_eq::pair_part; pending
// is scratch for n positions. Each
// pair's values depend on its own inputs only, whatever n; the lanes obey
// massdrift_frontdoor_lanes as KL's pair solve does.
void solve_divergence_pairs(Divergence kind, const double *give, const double *take, const double *part,
                            double *given, double *taken, double *term, std::int64_t *pending,
                            std::int64_t n) noexcept;

}  // namespace massdrift::solver

// The other divergences' common route on a block of rows, lane l holding
// row l (see divergence_rows.cpp); the block's layout is KL's
// (double_rows_lanes.hpp). Each lane does the scalar route's arithmetic,
// operation for operation.
#pragma once

#include "solver/double_rows_lanes.hpp"
#include "solver/pair_equations.hpp"

namespace massdrift::solver {

// A block's pairs as the pair solve left them, at k * block_rows + l.
struct Solved {
    const double *given, *taken, *term;
};

namespace avx512 {
// The lanes whose rows stay on the common route for `kind`: input checked,
// every part t * (w / total) from a normal quotient (or w = 0) and within the
// cheap bound of one of its pair's directions. g.a, g.b, g.give_at and
// g.take_at are then in the order mass moves (the first entry gives where
// its bound carries the part); g.target holds the rows' targets in the
// kind's own units. The other lanes' slots of g.a, g.b and g.t hold the idle
// pair (idle_entry, idle_part), the rest what they happened to compute.
// `past_bounds`: the lanes whose input passes and whose shares the scalar
// route's cheap bounds do not all carry (a part from a normal quotient
// within neither direction's bound), so that it takes every capacity.
LaneMask prepare_divergence_lanes(Divergence kind, const Block &g, bool &doubtful, LaneMask &past_bounds) noexcept;
// cap[i] = pair_eq::capacity(kind, from[i], to[i]) for i < n on the lanes,
// with the scalar's bits, for reverse KL and Jensen-Shannon; false (nothing
// written) for another kind.
bool capacities_on_lanes(Divergence kind, const double *from, const double *to, double *cap,
                         std::int64_t n) noexcept;
// The solved pairs of the lanes of `common` written into `out`; `clean`: the
// lanes whose pairs the lanes solved and took the parts of, their sums of
// parts in sums[l]; returned: those of them within half their tolerance.
LaneMask write_divergence_lanes(Divergence kind, const Block &g, const Solved &solved, LaneMask common,
                                double *out, LaneMask &clean, double *sums) noexcept;
}  // namespace avx512

}  // namespace massdrift::solver

// The front door's double-precision row work for the divergences other than
// KL (reverse KL, Jeffreys, Jensen-Shannon, Hellinger, total variation,
// chi-squared): the same steps as KL's row work (capacities, allocation,
// the pair solves, the check of each row on its rounded output with
// corrections), with each kind's pair equation (pair_equations.hpp).
#pragma once

#include "solver/double_rows.hpp"
#include "solver/pair_equations.hpp"

#include <cstdint>
#include <vector>

namespace massdrift::solver {

// As perturb_rows, for `kind`, with shares and pairs given (column numbers
// in range). Targets and reported capacities are in the divergence's own
// units (Hellinger's distance H, not H^2).
std::vector<RowReport> perturb_rows_divergence(Divergence kind, const RowsProblem &problem, double *out,
                                               int workers, InputFaults *faults = nullptr);

// What the pairs of each row carry together under `kind` (problem's targets
// and shares are not read), into capacity[row].
void pairing_capacity(Divergence kind, const RowsProblem &problem, double *capacity);

}  // namespace massdrift::solver

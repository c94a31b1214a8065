// The double-precision pair solve of the front door: the new value of the
// entry that gives up mass so that its pair carries a given divergence.
#pragma once

#include <cstdint>

namespace massdrift::solver {

// A part this small changes no row's divergence measurably, and its square
// root would underflow the Newton start: such a pair stays as it is.
inline constexpr double negligible_part = 1e-250;
// A receiving entry this small adds less than 1e-277 to the divergence: it
// is treated as zero and the pair solved in closed form.
inline constexpr double negligible_entry = 1e-280;

// given[i] = a[i] * e^delta with delta < 0 the root of
// -a delta - b ln(1 + a (1 - e^delta) / b) = t, for a > 1e-300, b >= 0 and
// t > negligible_part within what the pair carries; log1p_ratio[i] is
// ln(1 + a / b). Each value depends on its own inputs only, whatever n.
void drained_values(const double *a, const double *b, const double *t, const double *log1p_ratio, double *given,
                    std::int64_t n) noexcept;

// y[i] = ln x[i] and y[i] = ln(1 + x[i]), to a few units in the last place.
void logs(const double *x, double *y, std::int64_t n) noexcept;
void log1ps(const double *x, double *y, std::int64_t n) noexcept;

}  // namespace massdrift::solver

// The allocation of a row's target among its pairs, in proportion to the
// pairs' shares and within what each pair can carry. Used by every row loop
// of the front door's double precision.
#pragma once

#include <cstdint>
#include <vector>

namespace massdrift::solver {

// t * (w / total), formed so that a share whose quotient is subnormal keeps
// its bits (w / total is exact to the last place before it is scaled by t).
double share_of(double t, double w, double total) noexcept;

// One row's allocation, with its scratch for rows of `pairs` pairs.
class Allocation {
public:
    explicit Allocation(std::int64_t pairs);

    // part[k] for the row whose shares are shares[k * stride] and whose pairs
    // carry at most cap[k]; 0 < t <= the sum of cap.
    void allocate(double t, const double *shares, std::int64_t stride, const double *cap, double *part);

private:
    std::int64_t pairs_;
    std::vector<double> weight_, per_share_, suffix_;
    std::vector<std::int64_t> order_;
    std::vector<std::uint8_t> active_;
};

}  // namespace massdrift::solver

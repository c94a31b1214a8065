// The allocation of a row's target among its pairs (see allocation.hpp).
#include "solver/allocation.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace massdrift::solver {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

double share_of(double t, double w, double total) noexcept {
    const double quotient = w / total;
    if (quotient >= DBL_MIN || w == 0.0)
        return t * quotient;
    // w < 4 * total here, so w * 2^600 cannot overflow.
    return std::ldexp(t * (std::ldexp(w, 600) / total), -600);
}

Allocation::Allocation(std::int64_t pairs) : pairs_(pairs) {
    const std::size_t per_row = static_cast<std::size_t>(pairs);
    weight_.resize(per_row);
    per_share_.resize(per_row);
    order_.resize(per_row);
    suffix_.resize(per_row + 1);
    active_.resize(per_row);
}

// Each pair's part of the row's target, in proportion to the shares. A
// pair whose part would exceed what it can carry gives its share up to
// the other pairs, until every part fits; pairs leave in the order of
// what they carry per unit of share, so a sort finds the pairs that stay.
// A row whose shares all end up given away takes parts in proportion to
// what the pairs carry; the caller has ensured t <= the row's capacity.
void Allocation::allocate(double t, const double *shares, std::int64_t stride, const double *cap, double *part) {
    const std::int64_t pairs = pairs_;
    double total = 0.0;
    for (std::int64_t k = 0; k < pairs; ++k) {
        weight_[k] = shares[k * stride];
        total += weight_[k];
    }
    if (!(total < infinity)) {
        total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += weight_[k] *= 0x1p-64;
    }
    bool fits = total > 0.0;
    for (std::int64_t k = 0; k < pairs && fits; ++k) {
        part[k] = share_of(t, weight_[k], total);
        fits = part[k] <= cap[k];
    }
    if (fits)
        return;
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < pairs; ++k) {
        part[k] = 0.0;
        if (cap[k] > 0.0 && weight_[k] > 0.0) {
            order_[count++] = k;
            per_share_[k] = cap[k] / weight_[k];
        }
    }
    // cap / w rises along the order; ties keep the column order.
    std::sort(order_.begin(), order_.begin() + count, [&](std::int64_t i, std::int64_t j) {
        return per_share_[i] < per_share_[j] || (per_share_[i] == per_share_[j] && i < j);
    });
    suffix_[count] = 0.0;
    for (std::int64_t m = count - 1; m >= 0; --m)
        suffix_[m] = suffix_[m + 1] + weight_[order_[m]];
    std::int64_t stay = 0;
    while (stay < count && share_of(t, weight_[order_[stay]], suffix_[stay]) > cap[order_[stay]])
        ++stay;
    // The pairs left fit in exact arithmetic; any that rounding puts over
    // leave too, as they would one pass at a time.
    std::fill(active_.begin(), active_.begin() + pairs, std::uint8_t{0});
    for (std::int64_t m = stay; m < count; ++m)
        active_[order_[m]] = 1;
    total = suffix_[stay];
    for (bool over = true; over && total > 0.0;) {
        over = false;
        for (std::int64_t m = stay; m < count; ++m) {
            const std::int64_t k = order_[m];
            if (active_[k] && share_of(t, weight_[k], total) > cap[k]) {
                active_[k] = 0;
                over = true;
            }
        }
        if (over) {
            total = 0.0;
            for (std::int64_t m = stay; m < count; ++m)
                if (active_[order_[m]])
                    total += weight_[order_[m]];
        }
    }
    if (total > 0.0) {
        for (std::int64_t k = 0; k < pairs; ++k)
            part[k] = active_[k] ? share_of(t, weight_[k], total) : 0.0;
        return;
    }
    double cap_total = 0.0;
    for (std::int64_t k = 0; k < pairs; ++k)
        cap_total += cap[k];
    for (std::int64_t k = 0; k < pairs; ++k)
        part[k] = share_of(t, cap[k], cap_total);
}

}  // namespace massdrift::solver

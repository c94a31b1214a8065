// The front door's double-precision row work, free of Python: capacities of
// the pairs, allocation of each row's target among them, the per-pair Newton
// solve, and the check of each row on its rounded output with corrections.
#pragma once

#include "solver/row_draws.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace massdrift::solver {

// Every row must come within this of its target: |achieved - target| <=
// rtol * target + atol.
inline constexpr double rtol = 1e-9;
inline constexpr double atol = 1e-14;
// Every row of the input must sum to 1 within this.
inline constexpr double row_sum_tolerance = 1e-6;

// A row copied into `out` on the way in, as both row loops take it: false
// unless every entry is finite and nonnegative; `sum` its entries' sum.
inline bool copy_row(const double *in, std::int64_t step, std::int64_t columns, double *__restrict out,
                     double &sum) noexcept {
    bool ok = true;
    double total = 0.0;
    if (step == 1)
        for (std::int64_t c = 0; c < columns; ++c) {
            const double v = in[c];
            out[c] = v;
            ok &= (v >= 0.0) & (v < std::numeric_limits<double>::infinity());
            total += v;
        }
    else
        for (std::int64_t c = 0; c < columns; ++c) {
            const double v = in[c * step];
            out[c] = v;
            ok &= (v >= 0.0) & (v < std::numeric_limits<double>::infinity());
            total += v;
        }
    sum = total;
    return ok;
}

// numpy sums in another order: a row whose sum comes this near the
// tolerance's edge is left to its check.
inline bool sum_near_edge(double sum, std::int64_t columns) noexcept {
    const double margin = 2.0 * static_cast<double>(columns + 1) * 0x1p-53 * sum + 0x1p-60;
    return !(std::fabs(sum - 1.0) <= row_sum_tolerance - margin);
}

// Whether columns c1 and c2 of a pair are both new to the row (its pairs
// disjoint so far): bits of `met` for rows of at most 64 columns, else
// stamps row + 1 in `seen`.
inline bool columns_new(std::int64_t c1, std::int64_t c2, std::int64_t row, bool narrow, std::uint64_t &met,
                        std::int64_t *seen) noexcept {
    bool ok = true;
    if (narrow) {
        const std::uint64_t b1 = std::uint64_t{1} << c1, b2 = std::uint64_t{1} << c2;
        ok &= !(met & b1);
        met |= b1;
        ok &= !(met & b2);
        met |= b2;
    } else {
        ok &= seen[c1] != row + 1;
        seen[c1] = row + 1;
        ok &= seen[c2] != row + 1;
        seen[c2] = row + 1;
    }
    return ok;
}

// A row's pairs (column numbers cols[2k cstep], cols[(2k + 1) cstep])
// gathered: their flat places in the output (offset + column) and their
// entries in out_row. A column out of range refuses the row (false) and
// reads column 0 meanwhile; with `check`, so does a column met twice.
inline bool gather_pairs(const std::int64_t *cols, std::int64_t cstep, std::int64_t pairs, std::int64_t columns,
                         std::int64_t row, bool check, const double *out_row, double *__restrict x,
                         double *__restrict y, std::int64_t *__restrict first_at, std::int64_t *__restrict second_at,
                         std::int64_t *seen) noexcept {
    bool ok = true;
    // Columns met so far in this row: bits for a narrow row, stamps otherwise.
    std::uint64_t met = 0;
    const bool narrow = columns <= 64;
    const std::int64_t offset = row * columns;
    for (std::int64_t k = 0; k < pairs; ++k) {
        const std::int64_t c1 = cols[2 * k * cstep], c2 = cols[(2 * k + 1) * cstep];
        const bool inside = static_cast<std::uint64_t>(c1) < static_cast<std::uint64_t>(columns) &&
                            static_cast<std::uint64_t>(c2) < static_cast<std::uint64_t>(columns);
        const std::int64_t i1 = inside ? c1 : 0, i2 = inside ? c2 : 0;
        if (check && inside)
            ok &= columns_new(i1, i2, row, narrow, met, seen);
        ok &= inside;
        first_at[k] = offset + i1;
        second_at[k] = offset + i2;
        x[k] = out_row[i1];
        y[k] = out_row[i2];
    }
    return ok;
}

// A strided view of a two-dimensional array (strides in elements).
template <class T>
struct Matrix {
    const T *data = nullptr;
    std::int64_t row_stride = 0;
    std::int64_t column_stride = 0;
    const T &at(std::int64_t row, std::int64_t column) const noexcept {
        return data[row * row_stride + column * column_stride];
    }
};

struct RowsProblem {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t pairs = 0;
    Matrix<double> prob;          // rows x columns
    const double *target = nullptr;
    std::int64_t target_stride = 0;  // 0 for one target for every row
    Matrix<double> shares;        // rows x pairs
    Matrix<std::int64_t> cols;    // rows x (2 * pairs): pair k is columns 2k, 2k + 1
    // Rows whose shares.data or cols.data is null draw them as
    // draw_row_shares(split, key, first_row + row, ...) and, with
    // draw_order, draw_row_order (else columns 0, 1, 2, ... in order); a
    // chunk of rows at once, with the same draws.
    DrawKey key{};
    SplitDraw split = SplitDraw::equal;
    bool draw_order = false;
    std::uint64_t first_row = 0;
    // Whether each row's input is checked on the way (entries finite and
    // nonnegative, its sum, its target, its shares, its pairs disjoint);
    // column numbers are always checked against the row's width.
    bool check_inputs = false;
};

// What the checks on the way found. A refused row (an entry, target or share
// out of its range, a column number out of range, pairs sharing a column) is
// copied unchanged and not solved; a row whose sum lies near the tolerance's
// edge or beyond it is solved as any other, and only flagged: the caller
// decides on its exact sum.
struct InputFaults {
    bool refused = false;
    bool doubtful_sum = false;
};

enum class RowOutcome : std::uint8_t {
    reached = 0,
    // The target exceeds what the row's pairs carry together: the row carries
    // all of it.
    unreachable = 1,
    // The corrections did not bring the row within tolerance; a row whose
    // output is not finite is given back unchanged.
    missed = 2,
};

// A row that did not reach its target, with what its pairs carry together.
struct RowReport {
    std::int64_t row;
    RowOutcome outcome;
    double capacity;
};

// Writes every row's result into `out` (rows x columns, C order) and returns
// the rows that did not reach their target, in row order. Rows are split
// over `workers` threads; each row's result depends on that row only, so
// the output is the same for every number of workers. Throws std::bad_alloc
// (and std::system_error when no thread can be started).
std::vector<RowReport> perturb_rows(const RowsProblem &problem, double *out, int workers,
                                    InputFaults *faults = nullptr);

// The first column number outside [0, columns) (flat index into the rows x
// width array), and the first row whose pairs share a column; -1 for none.
struct PairFault {
    std::int64_t out_of_range = -1;
    std::int64_t shared_row = -1;
};
PairFault find_pair_fault(const Matrix<std::int64_t> &cols, std::int64_t rows, std::int64_t width,
                          std::int64_t columns);

}  // namespace massdrift::solver

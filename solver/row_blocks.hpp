// What both row loops (KL's and the other divergences') do to put a block of
// rows on the lanes of the common route: the rows copied into the output and
// read ahead, their entries, shares and column numbers lane by lane, the
// lanes of wide rows whose pairs share no column, and the idle pairs of the
// lanes that leave the route. Problem and Matrix stand for double_rows.hpp's
// RowsProblem and Matrix (this sits below it).
#pragma once

#include "solver/double_rows_lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace massdrift::solver {

// Whether the common route's blocks run here: on AVX-512, and within the
// lanes that the tests allow the pair solves (the scalar route otherwise,
// with the same bits).
bool block_lanes() noexcept;

// Blocks of rows whose inputs are asked of memory before they are read.
inline constexpr std::int64_t prefetch_ahead = 6;

// The inputs of a block of rows from `first` on asked of memory ahead.
template <class Problem>
void prefetch_rows(const Problem &p, std::int64_t first) noexcept {
    auto lines = [](const void *from, std::int64_t bytes) {
        const char *at = static_cast<const char *>(from);
        for (std::int64_t b = 0; b < bytes; b += 64)
            __builtin_prefetch(at + b);
    };
    const std::int64_t rows = std::min<std::int64_t>(block_rows, p.rows - first);
    if (p.prob.column_stride == 1)
        lines(&p.prob.at(first, 0), rows * p.prob.row_stride * 8);
    if (p.shares.data && p.shares.column_stride == 1)
        lines(&p.shares.at(first, 0), rows * p.shares.row_stride * 8);
    if (p.cols.data && p.cols.column_stride == 1)
        lines(&p.cols.at(first, 0), rows * p.cols.row_stride * 8);
}

// The block's rows from `first` on copied into `rows` (C order).
template <class Matrix>
void copy_block_rows(const Matrix &prob, std::int64_t first, std::int64_t columns, double *rows) noexcept {
    if (prob.column_stride == 1 && prob.row_stride == columns)
        std::memcpy(rows, &prob.at(first, 0), static_cast<std::size_t>(block_rows * columns) * sizeof(double));
    else
        for (std::int64_t l = 0; l < block_rows; ++l)
            for (std::int64_t c = 0; c < columns; ++c)
                rows[l * columns + c] = prob.at(first + l, c);
}

// Columns [0, count) of the block's rows of m, lane by lane into `to`.
template <class Matrix, class T>
void lanes_of_matrix(const Matrix &m, std::int64_t first, std::int64_t count, T *to) noexcept {
    if (m.column_stride == 1)
        avx512::lanes_of_rows(&m.at(first, 0), m.row_stride, count, to);
    else
        for (std::int64_t l = 0; l < block_rows; ++l)
            for (std::int64_t j = 0; j < count; ++j)
                to[j * block_rows + l] = m.at(first + l, j);
}

// The lanes of a block of wide rows whose pairs (column numbers lane by
// lane in lane_cols) share no column; those with a column out of range too:
// they are refused on the way. The stamps in `seen` are negative, so that
// the scalar route's (row + 1) never match them.
inline LaneMask disjoint_lanes(const std::int64_t *lane_cols, std::int64_t pairs, std::int64_t columns,
                               std::int64_t first, std::int64_t *seen) noexcept {
    LaneMask disjoint = 0;
    for (int l = 0; l < block_rows; ++l) {
        const std::int64_t stamp = -(first + l + 1);
        bool ok = true;
        for (std::int64_t j = 0; j < 2 * pairs; ++j) {
            const std::int64_t c = lane_cols[j * block_rows + l];
            if (static_cast<std::uint64_t>(c) < static_cast<std::uint64_t>(columns)) {
                std::int64_t &last = seen[c];
                ok &= last != stamp;
                last = stamp;
            }
        }
        disjoint |= static_cast<LaneMask>(ok) << l;
    }
    return disjoint;
}

// The slots of the block's lanes outside `common` (their rows left the
// common route) given the idle pair to solve: give, take and part at
// k * block_rows + l.
inline void idle_lanes(LaneMask common, std::int64_t pairs, double *give, double *take, double *part) noexcept {
    if (common == all_lanes)
        return;
    for (int l = 0; l < block_rows; ++l)
        if (!(common >> l & 1))
            for (std::int64_t k = 0; k < pairs; ++k) {
                give[k * block_rows + l] = take[k * block_rows + l] = idle_entry;
                part[k * block_rows + l] = idle_part;
            }
}

}  // namespace massdrift::solver

// The common route of the front door's double-precision row loop: a block of
// rows prepared and written with lane l holding row l (see double_rows.cpp).
// Each lane does the scalar route's arithmetic, operation for operation.
#pragma once

#include <cstdint>

namespace massdrift::solver {

// Rows of one block; a block's pair k of lane l sits at k * block_rows + l.
inline constexpr int block_rows = 8;
using LaneMask = unsigned;
inline constexpr LaneMask all_lanes = (1u << block_rows) - 1;
// capacity_floor's (double_rows.cpp): the least entry it bounds, ln 2 rounded
// down, and the margin it takes off.
inline constexpr double floor_least_entry = 0x1p-900, floor_ln2 = 0x1.62e42fefa39efp-1, floor_margin = 1.0 - 0x1p-30;
// The harmless pair that a block's slot solves when its pair does not move.
inline constexpr double idle_entry = 0.5, idle_part = 1e-3;

// What a block reads and fills.
struct Block {
    const double *rows;  // the block's rows as copied into the output, row l at l * columns
    std::int64_t columns, pairs;
    std::int64_t offset;  // flat position of the block's first entry in the output
    const double *target;
    std::int64_t target_stride;
    // Lane by lane (lane l's entry j at j * block_rows + l): the rows, the
    // shares, the column numbers.
    const double *entries, *shares;
    const std::int64_t *cols;
    bool check, check_shares;  // the row loop's input checks, and those of given shares
    LaneMask disjoint;         // with check, rows wider than 64 columns: the lanes whose pairs share no column
    double floor_offset;       // -ln(drain floor) - 1, of capacity_floor
    // Filled at k * block_rows + l: give, take, part, and their flat positions
    // (a pair that does not move: the idle pair).
    double *a, *b, *t;
    std::int64_t *give_at, *take_at;
    std::uint8_t *moving;  // moving[k]: the lanes whose pair k moves
};

namespace avx512 {
// to[j * block_rows + l] = from[l * row_stride + j] for j < count, l <
// block_rows: eight-byte elements, copied bit for bit.
void lanes_of_rows(const void *from, std::int64_t row_stride, std::int64_t count, void *to) noexcept;
// The block's input checked lane by lane (entries, sum, target, shares,
// column numbers, disjoint pairs, as check and check_shares ask), the pairs'
// entries and flat positions gathered into a, b, give_at and take_at, and
// each lane's sum of shares in total[l]: the lanes whose input passes.
// `doubtful` set when a row's sum is near the tolerance's edge.
LaneMask gather_lanes(const Block &g, bool &doubtful, double *total) noexcept;
// The lanes whose rows stay on the common route: input checked, every part
// within its first entry's cheap capacity bound, and t * (w / total) from a
// normal quotient (or w = 0). `doubtful` set when a row's sum is near the
// tolerance's edge. The other lanes' slots hold what they happened to compute.
LaneMask prepare_lanes(const Block &g, bool &doubtful) noexcept;
// The solved pairs of the lanes of `common` written into `out`, and those of
// them that the solve's own terms settle within half their tolerance.
LaneMask write_lanes(const Block &g, const double *given, const double *term, LaneMask common,
                     double *out) noexcept;
}  // namespace avx512

}  // namespace massdrift::solver

// Whole rows of the builder's typed pair loop at once, on AVX-512: float64
// rows of at most 16 columns, 1 to 8 pairs per row, every array contiguous
// along its rows. Python-free; the builder checks the layout first.
#pragma once

#include <cstdint>

namespace massdrift::module {

// Where the pending pairs go, each column with room for 8 entries beyond
// the capacity (a row's lanes are stored whole).
struct PendingColumns {
    char **first, **second;
    int *row;
    float *p1, *p2, *kldiv;
};

// The fields of the builder's inputs and copy, rows apart by their steps.
struct Float64Rows {
    const char *prob, *divergence, *share, *pairs;
    char *out;
    std::intptr_t prob_step, divergence_step, share_step, pairs_step, out_step;
    int width, pair_count;
};

// Adds rows from `row` on to the pending columns from *count on, as the
// typed loop would, while every pair of a row passes the loop's checks and
// the row leaves *count below `capacity`; returns the first row it did not add.
int take_rows_avx512(const Float64Rows &rows, const PendingColumns &pending, int row, int end, int *count,
                     int capacity) noexcept;

}  // namespace massdrift::module

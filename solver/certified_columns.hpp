// Where a run's pairs come from and where their updates go: the records of
// solve_pairs, or the columns the builder keeps. The kernel reads a pair
// through these only on its rare exact paths; the lanes carry the rest.
#pragma once

#include "solver/lanes.hpp"

namespace massdrift::solver {

// n pairs as columns, and the columns their updates go to.
struct PairColumns {
    const float *p1, *p2, *kldiv;
    float *first, *second;
};

namespace certified {

struct Records {
    const PairInput *in;
    PairUpdate *out;
    PairInput pair(int k) const noexcept { return in[k]; }
    void put(int k, float first, float second) const noexcept { out[k] = PairUpdate{first, second}; }
    Records from(int start) const noexcept { return Records{in + start, out + start}; }
};

struct Columns {
    PairColumns c;
    PairInput pair(int k) const noexcept { return PairInput{c.p1[k], c.p2[k], c.kldiv[k]}; }
    void put(int k, float first, float second) const noexcept {
        c.first[k] = first;
        c.second[k] = second;
    }
    Columns from(int start) const noexcept {
        return Columns{{c.p1 + start, c.p2 + start, c.kldiv + start, c.first + start, c.second + start}};
    }
};

// The root-first kernels on columns (certified_solver_*.cpp).
using ColumnKernel = void (*)(Lanes &, int count, const Columns &, int max_iter, float eps, SolveCounts &counts);
void kernel_rootfirst_baseline_columns(Lanes &, int, const Columns &, int, float, SolveCounts &);
void kernel_rootfirst_avx2_columns(Lanes &, int, const Columns &, int, float, SolveCounts &);
void kernel_rootfirst_avx512_columns(Lanes &, int, const Columns &, int, float, SolveCounts &);

}  // namespace certified
}  // namespace massdrift::solver

// Where a run's pairs come from and where their updates go: the records of
// solve_pairs, or the columns the builder keeps. The kernel reads a pair
// through these only on its rare exact paths; the lanes carry the rest.
#pragma once

#include "solver/lanes.hpp"

#include <cfloat>
#include <cmath>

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

// Each file's own copy (compiled for its instruction set), as in the kernel.
namespace {

// The pairs the kernel takes: normal positive p1 and p2 with a finite ratio
// r = p1 / p2, kldiv +0 or positive (+0 or positive and finite: the targets
// of tiny shares are subnormal or 0). Written with & so that a run's check
// has no branch.
inline bool in_kernel_domain(const PairInput &pair, float r) noexcept {
    return (pair.p1 >= FLT_MIN) & (pair.p1 <= FLT_MAX) & (pair.p2 >= FLT_MIN) & (pair.p2 <= FLT_MAX) &
           (pair.kldiv >= 0.0f) & (pair.kldiv <= FLT_MAX) & !std::signbit(pair.kldiv) & (std::fabs(r) <= FLT_MAX);
}

// Fills the lanes with a run's `count` pairs, one lane each, in order; true
// when all of them are in the kernel's domain. One branch-free pass: usually
// every pair is.
template <class IO>
bool fill_lanes(Lanes &l, int count, const IO &io) noexcept {
    int outside = 0;
    for (int k = 0; k < count; ++k) {
        const PairInput pair = io.pair(k);
        const float r = pair.p1 / pair.p2;
        outside |= !in_kernel_domain(pair, r);
        l.neg_p1[k] = -pair.p1;
        l.r[k] = static_cast<double>(r);
        l.p2[k] = static_cast<double>(pair.p2);
        l.kldiv[k] = static_cast<double>(pair.kldiv);
        l.index[k] = k;
    }
    return outside == 0;
}

}  // namespace

// The kernels on columns (certified_solver_*.cpp). With `fill`,
// they fill the lanes from the run's columns themselves (in their own
// instruction set) and run only when every pair is in the domain, returning
// whether they ran; without it they run the lanes as filled.
using ColumnKernel = bool (*)(Lanes &, int count, const Columns &, bool fill, int max_iter, float eps,
                              SolveCounts &counts);
bool kernel_baseline_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);
bool kernel_avx2_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);
bool kernel_avx512_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);
bool kernel_rootfirst_baseline_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);
bool kernel_rootfirst_avx2_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);
bool kernel_rootfirst_avx512_columns(Lanes &, int, const Columns &, bool, int, float, SolveCounts &);

}  // namespace certified
}  // namespace massdrift::solver

// The certified pair solver: the same bits as solve_pair for every pair, with
// most bisection steps decided from proven bounds on the residual instead of
// the C library's exp and log (see certified_kernel.hpp for the argument).
// Vector code for several instruction sets, chosen at run time.
#pragma once

#include "massdrift/pair_kernels.hpp"

namespace massdrift_kernels {

// Solver levels, in increasing order. level_exact is the lockstep exact
// solver without bounds; the others run the certified kernel.
enum SolverLevel : int { level_exact = 0, level_baseline = 1, level_avx2 = 2, level_avx512 = 3 };

// Highest level this CPU runs.
int solver_level_available() noexcept;
// The level solve_pairs uses: the available one, capped by
// massdrift_kernel_level.
int solver_level_active() noexcept;

// What a call did: pairs through the kernel, bisection steps it took, and
// how many of those steps and updates needed the exact exp and log.
struct SolveCounts {
    long long pairs = 0, certified_pairs = 0, steps = 0, exact_steps = 0, exact_updates = 0;
};

// solve_pairs at a given level (clamped to the available one); counts may be
// null.
void solve_pairs_at(int level, const PairInput *in, PairUpdate *out, int n, int max_iter, float eps,
                    SolveCounts *counts) noexcept;

namespace certified {

// The pairs of one run in the kernel's layout, one lane per pair.
struct Lanes {
    static constexpr int capacity = 256 + 32;  // a run, padded to the widest chunk
    alignas(64) float lo[capacity], hi[capacity], neg_p1[capacity];
    alignas(64) double r[capacity], p2[capacity], kldiv[capacity];
    alignas(64) int index[capacity], alive[capacity];
};

// One kernel per level; each fills out[index] for its `count` lanes.
using Kernel = void (*)(Lanes &, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                        SolveCounts &counts);
void kernel_baseline(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_avx2(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_avx512(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);

// The exact residual and update, compiled once for the baseline, so that the
// kernels of the other levels emit no copy of the inline exact kernels.
float exact_residual(const PairInput &pair, float delta, double *e) noexcept;
float exact_first(const PairInput &pair, float delta) noexcept;
float exact_lower(const PairInput &pair) noexcept;  // 2 * _delta_lower_bound
PairUpdate exact_pair(const PairInput &pair, int max_iter, float eps) noexcept;

}  // namespace certified
}  // namespace massdrift_kernels

// Highest level solve_pairs may use (a SolverLevel; default: the highest).
// Tests lower it through ctypes to reach every level the CPU has.
extern "C" int massdrift_kernel_level;

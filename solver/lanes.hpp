// The certified kernel's interface to its dispatcher: the pairs of one run in
// the kernel's layout, the counts a call keeps, and one kernel per level.
#pragma once

#include "solver/pair_equation.hpp"

extern "C" double massdrift_zone_reach;  // certified_solver.hpp

namespace massdrift::solver {

// What a call did: pairs through the kernel, bisection steps it took, how
// many of those steps evaluated bounds on the residual (every one on the
// step-by-step levels, only those near the root on the root-first ones), and
// how many steps and updates needed the exact exp and log.
struct SolveCounts {
    long long pairs = 0, certified_pairs = 0, steps = 0, exact_steps = 0, exact_updates = 0, bound_steps = 0;
};

namespace certified {

// The pairs of one run in the kernel's layout, one lane per pair.
struct Lanes {
    static constexpr int capacity = 256 + 32;  // a run, padded to the widest chunk
    alignas(64) float lo[capacity], hi[capacity], neg_p1[capacity];
    alignas(64) double r[capacity], p2[capacity], kldiv[capacity];
    alignas(64) int index[capacity], alive[capacity];
    // Per lane: the steps taken and those that evaluated bounds, and the root's zone: every midpoint m <= left
    // has a residual >= eps, every m >= right one <= -eps (-inf and +inf when
    // nothing is known, as on the step-by-step levels).
    alignas(64) int steps[capacity], evaluated[capacity];
    alignas(64) float left[capacity], right[capacity];
    alignas(64) double log_r1[capacity];  // log_approx(r + 1), from the first lower end
};

// One kernel per level (certified_solver_*.cpp); each fills out[index] for
// its `count` lanes.
using Kernel = void (*)(Lanes &, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                        SolveCounts &counts);
void kernel_baseline(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_avx2(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_avx512(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
// The same bisection with each pair's root located first (certified_rootfirst.hpp).
void kernel_rootfirst_baseline(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_rootfirst_avx2(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);
void kernel_rootfirst_avx512(Lanes &, int, const PairInput *, PairUpdate *, int, float, SolveCounts &);

}  // namespace certified
}  // namespace massdrift::solver

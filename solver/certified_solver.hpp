// The certified pair solver: the same bits as solve_pair for every pair, with
// most bisection steps decided from proven bounds on the residual instead of
// the C library's exp and log (see certified_kernel.hpp for the argument).
// Vector code for several instruction sets, chosen at run time.
#pragma once

#include "solver/lanes.hpp"

namespace massdrift::solver {

// Solver levels, in increasing order. level_exact is the lockstep exact
// solver without bounds; the others run the certified kernel, step by step
// (1 to 3) or root first (4 to 6), for the baseline, AVX2 and AVX-512.
enum SolverLevel : int {
    level_exact = 0,
    level_baseline = 1,
    level_avx2 = 2,
    level_avx512 = 3,
    level_rootfirst_baseline = 4,
    level_rootfirst_avx2 = 5,
    level_rootfirst_avx512 = 6,
};

// Highest level this CPU runs.
int solver_level_available() noexcept;
// The level that runs for `level`: itself, or when the CPU lacks its
// instruction set, the same kind of level for the best set it has.
int solver_level_runnable(int level) noexcept;
// The level solve_pairs uses: massdrift_kernel_level, as it runs here.
int solver_level_active() noexcept;

// solve_pairs at a given level (as it runs here); counts may be null.
void solve_pairs_at(int level, const PairInput *in, PairUpdate *out, int n, int max_iter, float eps,
                    SolveCounts *counts) noexcept;

// solve_pair for n groupable pairs at the active level: the builder's solver.
void solve_pairs(const PairInput *in, PairUpdate *out, int n, int max_iter, float eps) noexcept;

struct PairColumns;  // certified_columns.hpp
// The same for pairs kept as columns, their updates written to columns; the
// certified levels fill their lanes from the columns directly.
void solve_pair_columns(const PairColumns &pairs, int n, int max_iter, float eps) noexcept;

}  // namespace massdrift::solver

// Highest level solve_pairs may use (a SolverLevel; default: the highest).
// Tests lower it through ctypes to reach every level the CPU has.
extern "C" int massdrift_kernel_level;

// How far past their proven margins the root-first zones' ends are aimed
// (a factor on the margins; default 1.25). Whether an end is used depends
// on its check alone; tests aim at or inside the margins so that the check is
// all that keeps the bits.
extern "C" double massdrift_zone_reach;

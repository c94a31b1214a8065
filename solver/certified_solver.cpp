// Dispatch of the certified solver: the pairs of the kernel's domain to the
// kernel of the active level, the others to the exact lockstep solver.
#include "solver/certified_solver.hpp"

#include "solver/certified_columns.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

// Solves batches of pairs by routing each to a vector kernel or to the exact lockstep solver. An
// entry point first turns the requested level into one the CPU can run, then picks that level's
// kernel and hands it to solve_runs, which works through the input in runs of 256. A run wholly
// inside the kernel's domain goes through in one call; otherwise its pairs are split between the
// two solvers and the updates put back at their own positions. Level 0, an unusable eps or a
// non-positive max_iter bypasses the kernels altogether. The level variable is read on each call,
// while the CPU's abilities are detected once and kept.
__attribute__((visibility("default"))) int massdrift_kernel_level = massdrift::solver::level_rootfirst_avx512;
__attribute__((visibility("default"))) double massdrift_zone_reach = 1.25;

namespace massdrift::solver {

using certified::Columns;
using certified::Records;

namespace {

// Returns 1, 2 or 3, never a root-first level; the callers below shift the result into the 4 to 6
// range. The wider set is tested first because a CPU with AVX-512 would also pass the AVX2 test.
int detect() noexcept {
#if defined(MASSDRIFT_CERTIFIED_X86)
    __builtin_cpu_init();
    // All four extensions must be present; a CPU with only some of them falls through to the AVX2
    // test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
        return level_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return level_avx2;
#endif
    return level_baseline;
}

int instruction_set() noexcept {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const int level = detect();
    return level;
}

// The pairs in runs of 256 through `kernel`, those outside its domain through
// the exact lockstep solver. IO reads the pairs and takes their updates
// (certified_columns.hpp); kernel(lanes, count, part, fill, ...) runs the
// lanes, and with `fill` first fills them from the run and returns false,
// running nothing, when a pair is outside the domain.
template <class IO, class KernelFor>
void solve_runs(KernelFor kernel, const IO &io, int n, int max_iter, float eps, SolveCounts &local) noexcept {
    constexpr int run = 256;
    certified::Lanes lanes;
    PairInput rest[run];
    PairUpdate rest_out[run];
    int rest_index[run];
    for (int start = 0; start < n; start += run) {
        const int end = std::min(n, start + run);
        // Positions in `part` count from the start of the run, so k below is both the pair's place
        // in the run and the place its update is written to.
        const IO part = io.from(start);
        // The fast path: the kernel fills its own lanes and runs them. On false it has written no
        // updates, and the lanes are filled again from scratch below.
        if (kernel(lanes, end - start, part, true, max_iter, eps, local))
            continue;
        int count = 0, others = 0;
        for (int k = 0; k < end - start; ++k) {
            const PairInput pair = part.pair(k);
            // The kernel's domain; the exact solver takes the rest.
            if (certified::in_kernel_domain(pair, pair.p1 / pair.p2)) {
                lanes.neg_p1[count] = -pair.p1;
                // The quotient is taken in the fields' own type and only then widened, so the lane
                // holds the same ratio that the domain test has just seen.
                lanes.r[count] = static_cast<double>(pair.p1 / pair.p2);
                lanes.p2[count] = static_cast<double>(pair.p2);
                lanes.kldiv[count] = static_cast<double>(pair.kldiv);
                // Lanes are packed without gaps, so each carries its pair's position. If pair 1 of
                // three is outside the domain, lanes 0 and 1 hold index 0 and 2, and rest_index[0]
                // is 1.
                lanes.index[count] = k;
                ++count;
                continue;
            }
            rest[others] = pair;
            rest_index[others++] = k;
        }
        // The lanes are already filled, hence `fill` is false; the result needs no check, since a
        // kernel refuses only while filling.
        if (count > 0)
            kernel(lanes, count, part, false, max_iter, eps, local);
        if (others > 0) {
            solve_pairs_lockstep(rest, rest_out, others, max_iter, eps);
            for (int k = 0; k < others; ++k)
                part.put(rest_index[k], rest_out[k].first, rest_out[k].second);
        }
    }
}

// Adds rather than assigns, so one SolveCounts can gather totals over several calls; a null
// pointer skips the work.
void add_counts(SolveCounts *counts, const SolveCounts &local) noexcept {
    if (counts) {
        counts->pairs += local.pairs;
        counts->certified_pairs += local.certified_pairs;
        counts->steps += local.steps;
        counts->exact_steps += local.exact_steps;
        counts->exact_updates += local.exact_updates;
        counts->bound_steps += local.bound_steps;
    }
}

}  // namespace

// Shifts the detected set into the root-first range: AVX2 is 2, giving 4 - 1 + 2 = 5.
int solver_level_available() noexcept { return level_rootfirst_baseline - level_baseline + instruction_set(); }

int solver_level_runnable(int level) noexcept {
    if (level <= level_exact)
        return level_exact;
    const int first = level >= level_rootfirst_baseline ? level_rootfirst_baseline : level_baseline;
    // Both terms are offsets within a family of three levels, and the smaller one wins. With AVX2
    // only, level 6 gives 4 + min(2, 1) = 5 and level 3 gives 1 + min(2, 1) = 2. Levels above 6
    // are taken as 6.
    return first + std::min(std::min<int>(level, level_rootfirst_avx512) - first, instruction_set() - level_baseline);
}

int solver_level_active() noexcept { return solver_level_runnable(massdrift_kernel_level); }

void solve_pairs_at(int level, const PairInput *in, PairUpdate *out, int n, int max_iter, float eps,
                    SolveCounts *counts) noexcept {
    SolveCounts local;
    local.pairs = n;
    level = solver_level_runnable(level);
    // Written as a negated range so that a NaN eps, for which both comparisons are false, also
    // takes the exact solver. On this route only the pair count is recorded here.
    if (level <= level_exact || !(eps > 0.0f && eps <= FLT_MAX) || max_iter <= 0) {
        solve_pairs_lockstep(in, out, n, max_iter, eps);
    } else {
        certified::Kernel kernel = level >= level_rootfirst_baseline ? certified::kernel_rootfirst_baseline
                                                                     : certified::kernel_baseline;
#if defined(MASSDRIFT_CERTIFIED_X86)
        // Indexed by the SolverLevel value, so the order must follow the enum. A null entry keeps
        // the baseline kernel chosen above.
        constexpr certified::Kernel by_level[] = {
            nullptr, nullptr, certified::kernel_avx2, certified::kernel_avx512,
            nullptr, certified::kernel_rootfirst_avx2, certified::kernel_rootfirst_avx512};
        if (by_level[level])
            kernel = by_level[level];
#endif
        // Gives the record kernels, which expect filled lanes, the fill-or-refuse form that
        // solve_runs calls.
        auto on_records = [kernel](certified::Lanes &l, int count, const Records &io, bool fill, int iter, float e,
                                   SolveCounts &c) {
            if (fill && !certified::fill_lanes(l, count, io))
                return false;
            kernel(l, count, io.in, io.out, iter, e, c);
            return true;
        };
        solve_runs(on_records, Records{in, out}, n, max_iter, eps, local);
    }
    add_counts(counts, local);
}

void solve_pairs(const PairInput *in, PairUpdate *out, int n, int max_iter, float eps) noexcept {
    solve_pairs_at(solver_level_active(), in, out, n, max_iter, eps, nullptr);
}

void solve_pair_columns(const PairColumns &pairs, int n, int max_iter, float eps) noexcept {
    const int level = solver_level_active();
    if (level <= level_exact || !(eps > 0.0f && eps <= FLT_MAX) || max_iter <= 0) {
        // The exact lockstep solver takes records: packed here, run by run.
        constexpr int run = 256;
        PairInput in[run];
        PairUpdate out[run];
        for (int start = 0; start < n; start += run) {
            const int count = std::min(n - start, run);
            // The whole run is packed before it is solved, and the updates are unpacked
            // afterwards; 600 pairs make runs of 256, 256 and 88.
            for (int k = 0; k < count; ++k)
                in[k] = PairInput{pairs.p1[start + k], pairs.p2[start + k], pairs.kldiv[start + k]};
            solve_pairs_lockstep(in, out, count, max_iter, eps);
            for (int k = 0; k < count; ++k) {
                pairs.first[start + k] = out[k].first;
                pairs.second[start + k] = out[k].second;
            }
        }
        return;
    }
    certified::ColumnKernel kernel = level >= level_rootfirst_baseline
                                         ? certified::kernel_rootfirst_baseline_columns
                                         : certified::kernel_baseline_columns;
#if defined(MASSDRIFT_CERTIFIED_X86)
    constexpr certified::ColumnKernel by_level[] = {nullptr,
                                                    nullptr,
                                                    certified::kernel_avx2_columns,
                                                    certified::kernel_avx512_columns,
                                                    nullptr,
                                                    certified::kernel_rootfirst_avx2_columns,
                                                    certified::kernel_rootfirst_avx512_columns};
    if (by_level[level])
        kernel = by_level[level];
#endif
    // solve_runs needs somewhere to count, but this entry point reports nothing.
    SolveCounts unused;
    solve_runs(kernel, Columns{pairs}, n, max_iter, eps, unused);
}

}  // namespace massdrift::solver

// The certified kernel for the baseline: eight lanes, as 32-byte vectors the
// compiler splits (into SSE2 on x86-64).
#include "solver/certified_rootfirst.hpp"

namespace massdrift::solver::certified {
// Instantiates the shared kernel with two 32-byte vectors of four doubles, hence eight lanes,
// either step by step or with RootZones. These wrappers keep the signatures of the AVX2 ones, so
// the dispatcher can swap them through one pointer type.
void kernel_baseline(Lanes &l, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                     SolveCounts &counts) {
    run<Lane<32, 2>>(l, count, Records{in, out}, max_iter, eps, counts);
}
void kernel_rootfirst_baseline(Lanes &l, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                               SolveCounts &counts) {
    run<Lane<32, 2>, RootZones>(l, count, Records{in, out}, max_iter, eps, counts);
}
bool kernel_rootfirst_baseline_columns(Lanes &l, int count, const Columns &io, bool fill, int max_iter, float eps,
                                       SolveCounts &counts) {
    // With `fill` false the lanes must already hold `count` pairs; with it true, a refusal returns
    // before anything is solved.
    if (fill && !fill_lanes(l, count, io))
        return false;
    run<Lane<32, 2>, RootZones>(l, count, io, max_iter, eps, counts);
    return true;
}
bool kernel_baseline_columns(Lanes &l, int count, const Columns &io, bool fill, int max_iter, float eps,
                             SolveCounts &counts) {
    if (fill && !fill_lanes(l, count, io))
        return false;
    run<Lane<32, 2>>(l, count, io, max_iter, eps, counts);
    return true;
}
}  // namespace massdrift::solver::certified

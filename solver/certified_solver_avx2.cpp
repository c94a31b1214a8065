// The certified kernel for AVX2: sixteen lanes, four vectors per double operation.
#define MASSDRIFT_CERTIFIED_FMA256
#include <immintrin.h>

#include "solver/certified_rootfirst.hpp"

namespace massdrift::solver::certified {
// Instantiates the shared kernel with four 32-byte vectors of four doubles, hence sixteen lanes,
// either step by step or with RootZones. The record wrappers expect lanes their caller has filled,
// while the column wrappers can fill them first.
void kernel_avx2(Lanes &l, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                 SolveCounts &counts) {
    run<Lane<32, 4>>(l, count, Records{in, out}, max_iter, eps, counts);
}
void kernel_rootfirst_avx2(Lanes &l, int count, const PairInput *in, PairUpdate *out, int max_iter, float eps,
                           SolveCounts &counts) {
    run<Lane<32, 4>, RootZones>(l, count, Records{in, out}, max_iter, eps, counts);
}
bool kernel_rootfirst_avx2_columns(Lanes &l, int count, const Columns &io, bool fill, int max_iter, float eps,
                                   SolveCounts &counts) {
    // Returning before `run` leaves the updates unwritten, so solve_runs can split the pairs and
    // call again with `fill` false.
    if (fill && !fill_lanes(l, count, io))
        return false;
    run<Lane<32, 4>, RootZones>(l, count, io, max_iter, eps, counts);
    return true;
}
bool kernel_avx2_columns(Lanes &l, int count, const Columns &io, bool fill, int max_iter, float eps,
                         SolveCounts &counts) {
    if (fill && !fill_lanes(l, count, io))
        return false;
    run<Lane<32, 4>>(l, count, io, max_iter, eps, counts);
    return true;
}
}  // namespace massdrift::solver::certified

// The exact pair kernels instantiated for a target with fused multiply-add; the
// test suite disassembles this object and expects no contraction in it.
#include "massdrift/pair_kernels.hpp"

namespace massdrift_common {
void report_unraisable(const char *) noexcept {}
}  // namespace massdrift_common

extern "C" __attribute__((visibility("default"))) void kernels_with_fma(const massdrift_kernels::PairInput *in,
                                                                         massdrift_kernels::PairUpdate *out, int n,
                                                                         int max_iter, float eps) {
    massdrift_kernels::solve_pairs_lockstep(in, out, n, max_iter, eps);
    out[0] = massdrift_kernels::solve_pair(in[0].p1, in[0].p2, in[0].kldiv, max_iter, eps);
    for (int k = 0; k < n; ++k)
        out[k].first += massdrift_kernels::_df(in[k].p1, in[k].p2, in[k].kldiv);
}

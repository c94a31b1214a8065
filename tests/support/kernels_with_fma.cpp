// The exact pair kernels instantiated for a target with fused multiply-add; the
// test suite disassembles this object and expects no contraction in it.
#include "solver/pair_equation.hpp"

namespace solver = massdrift::solver;

extern "C" __attribute__((visibility("default"))) void kernels_with_fma(const solver::PairInput *in,
                                                                         solver::PairUpdate *out, int n,
                                                                         int max_iter, float eps) {
    solver::solve_pairs_lockstep(in, out, n, max_iter, eps);
    out[0] = solver::solve_pair(in[0].p1, in[0].p2, in[0].kldiv, max_iter, eps);
    for (int k = 0; k < n; ++k)
        out[k].first += solver::_df(in[k].p1, in[k].p2, in[k].kldiv);
}

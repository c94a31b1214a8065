"""Accuracy and cost of the tolerance: achieved divergence and time per pair
for targets 1e-6 ... 1 against eps 1e-3 ... 1e-9.

    python bench/eps_table.py [--rows 20000] [--repeats 3]

Rows of 10 columns, float64, 0.9 x Dirichlet(1) + 0.01 (smallest mass 0.01),
random disjoint pairs, equal shares, every row at the same target,
KLMassDriftConstruct with max_iter 100. Prints Markdown tables: the relative
error of the row divergences, ns per pair (best of --repeats), the smallest
max_iter that gives the same result, and per eps the time against the bare
loop and the numpy bisection over the same cells. Run it pinned to one core,
e.g. `taskset -c 2 python bench/eps_table.py`. Nothing is asserted.
"""
import argparse
import os
import pathlib
import sys
import time

import numpy as np
from scipy.special import rel_entr

import massdrift

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_bisection  # noqa: E402
from run import build_bare_loop  # noqa: E402

TARGETS = (1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0)
EPSILONS = (1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9)
MAX_ITER = 100
COLUMNS = 10


def inputs(rows, seed=1):
    rng = np.random.default_rng(seed)
    prob = 0.9 * rng.dirichlet(np.ones(COLUMNS), rows) + 0.1 / COLUMNS
    pair_count = COLUMNS // 2
    split = np.full((rows, pair_count), 1.0 / pair_count)
    pairs = np.argsort(rng.random((rows, COLUMNS)), axis=1).reshape(rows, pair_count, 2)
    return prob, split, np.ascontiguousarray(pairs, np.int64)


def best(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def iterations_needed(run, reference):
    """The smallest max_iter whose result is bit for bit `reference` (the result at MAX_ITER)."""
    low, high = 1, MAX_ITER
    while low < high:
        middle = (low + high) // 2
        if run(middle).tobytes() == reference.tobytes():
            high = middle
        else:
            low = middle + 1
    return low


def table(title, cells, form):
    print(f"\n{title}\n")
    print("| target | " + " | ".join(f"eps {eps:.0e}" for eps in EPSILONS) + " |")
    print("|---:|" + "---:|" * len(EPSILONS))
    for target in TARGETS:
        print(f"| {target:g} | " + " | ".join(form(cells[target, eps]) for eps in EPSILONS) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    rows = options.rows
    prob, split, pairs = inputs(rows)
    pair_total = rows * split.shape[1]
    bare_loop = build_bare_loop()[prob.dtype][0]

    def bare(kldiv, eps):
        out = np.empty_like(prob)
        bare_loop(prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, rows,
                  COLUMNS, split.shape[1], MAX_ITER, eps)
        return out

    print(f"{rows} rows x {COLUMNS} columns ({pair_total} pairs), max_iter {MAX_ITER}; numpy {np.__version__}, "
          f"Python {sys.version.split()[0]}, affinity {sorted(os.sched_getaffinity(0))}")
    errors, ns, needed = {}, {}, {}
    totals = {eps: [0.0, 0.0, 0.0, True] for eps in EPSILONS}  # fast, bare, numpy seconds; bits equal
    bound_held = True
    for target in TARGETS:
        kldiv = np.full(rows, target)
        for eps in EPSILONS:
            def run(max_iter):
                return massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, max_iter, eps)

            fast_time, result = best(lambda: run(MAX_ITER), options.repeats)
            bare_time, bare_out = best(lambda: bare(kldiv, eps), options.repeats)
            numpy_time, _ = best(lambda: numpy_bisection.klmassdrift(prob, kldiv, split, pairs, MAX_ITER, eps),
                                 options.repeats)
            deviation = np.abs(rel_entr(prob, result).sum(axis=1) - target)
            # What docs/verifying.md states: within pair_count * eps of the target, plus single-precision rounding.
            bound_held &= bool(np.all(deviation <= split.shape[1] * eps + 2e-7 + 1e-6 * target))
            relative = deviation / target
            errors[target, eps] = (relative.max(), np.median(relative))
            ns[target, eps] = fast_time / pair_total * 1e9
            needed[target, eps] = iterations_needed(run, result)
            total = totals[eps]
            total[0] += fast_time
            total[1] += bare_time
            total[2] += numpy_time
            total[3] &= bare_out.tobytes() == result.tobytes()

    table(f"Relative error of the row divergence, |achieved - target| / target: largest (median) over {rows} rows",
          errors, lambda cell: f"{cell[0]:.1e} ({cell[1]:.0e})")
    table(f"ns per pair, max_iter {MAX_ITER} (best of {options.repeats})", ns, lambda cell: f"{cell:.0f}")
    table(f"Smallest max_iter with the same result as max_iter {MAX_ITER}", needed, lambda cell: f"{cell}")
    print(f"\nEvery row within pair_count * eps + 2e-7 + 1e-6 * target of its target: {bound_held}")
    print("\nPer eps, all targets together: the builder against the bare loop and the numpy bisection\n")
    print("| eps | builder ns/pair | bare ns/pair | builder/bare | numpy ns/pair | numpy/builder | same bits as bare |")
    print("|---:|---:|---:|---:|---:|---:|---|")
    count = pair_total * len(TARGETS)
    for eps, (fast, bare_seconds, numpy_seconds, same) in totals.items():
        print(f"| {eps:.0e} | {fast / count * 1e9:.0f} | {bare_seconds / count * 1e9:.0f} | {fast / bare_seconds:.2f} "
              f"| {numpy_seconds / count * 1e9:.0f} | {numpy_seconds / fast:.2f} | {same} |")


if __name__ == "__main__":
    main()

"""What zero probabilities cost: time and standard-error output of one call.

    python bench/zero_reports.py [--rows 100000] [--columns 10] [--zeros 0.3]

Every pair with a zero entry is left unchanged and reported through the
interpreter's error printer and the unraisable-exception hook. Each variant
runs in a child process of its own with standard error sent to a file; the
child times only the call, the parent counts what reached the file. Targets
0.05, equal split, neighbouring pairs, max_iter 100, eps 1e-6. Nothing is
asserted; run it pinned to one core, e.g. `taskset -c 2 python bench/zero_reports.py`.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MAX_ITER, EPS, TARGET = 100, 1e-6, 0.05

VARIANTS = {
    "default": "zeros, default hooks",
    "quiet-unraisable": "zeros, sys.unraisablehook silenced",
    "quiet-both": "zeros, sys.unraisablehook and sys.excepthook silenced",
    "mixed": "no zeros: 1 % of the uniform distribution mixed in",
    "nonzero-pairs": "zeros kept: KLMassDriftConstruct on pairs of nonzero entries",
}


def matrix(rows, columns, zeros, seed=3):
    rng = np.random.default_rng(seed)
    prob = rng.uniform(0.05, 1.0, (rows, columns))
    prob[rng.random((rows, columns)) < zeros] = 0.0
    prob[(prob == 0).all(axis=1), 0] = 1.0
    return prob / prob.sum(axis=1, keepdims=True)


def drift_keeping_zeros(massdrift, prob, targets, max_iter, eps, seed=0):
    """Random disjoint pairs of each row's nonzero entries, rows grouped by their number of nonzero entries."""
    rng = np.random.default_rng(seed)
    nonzero = prob != 0
    counts = nonzero.sum(axis=1)
    order = np.argsort(~nonzero + rng.random(prob.shape) / 2, axis=1)  # nonzero columns first, shuffled
    result = prob.copy()
    for count in np.unique(counts):
        pair_count = int(count) // 2
        rows = np.flatnonzero(counts == count)
        if pair_count == 0:
            continue  # a single nonzero entry has no partner
        pairs = order[rows, : 2 * pair_count].reshape(len(rows), pair_count, 2)
        split = np.full((len(rows), pair_count), 1 / pair_count)
        result[rows] = massdrift.KLMassDriftConstruct(prob[rows], targets[rows], split, pairs, max_iter, eps)
    return result


def child(variant, rows, columns, zeros):
    import massdrift
    from scipy.special import rel_entr

    prob = matrix(rows, columns, zeros)
    if variant == "mixed":
        prob = 0.99 * prob + 0.01 / columns
    if variant in ("quiet-unraisable", "quiet-both"):
        sys.unraisablehook = lambda unraisable: None
    if variant == "quiet-both":
        sys.excepthook = lambda *exc_info: None
    targets = np.full(rows, TARGET)
    start = time.perf_counter()
    if variant == "nonzero-pairs":
        result = drift_keeping_zeros(massdrift, prob, targets, MAX_ITER, EPS)
    else:
        result = massdrift.KLMassDrift(prob, targets, "equal", None, "equal", None, MAX_ITER, EPS)
    seconds = time.perf_counter() - start
    missed = int((np.abs(rel_entr(prob, result).sum(axis=1) - targets) > 1e-5).sum())
    print(seconds, missed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--zeros", type=float, default=0.3, help="fraction of entries set to 0")
    parser.add_argument("--child", choices=VARIANTS, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        child(options.child, options.rows, options.columns, options.zeros)
        return

    prob = matrix(options.rows, options.columns, options.zeros)
    pairs = prob[:, : options.columns // 2 * 2].reshape(options.rows, -1, 2)
    with_zero = int((pairs == 0).any(axis=2).sum())
    print(f"{options.rows} x {options.columns}, {options.zeros:.0%} zeros: {with_zero} of {pairs.shape[0] * pairs.shape[1]} "
          f"neighbouring pairs have a zero entry; Python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"affinity {sorted(os.sched_getaffinity(0))}\n")
    print("| variant | seconds | stderr lines | stderr MiB | rows off target by > 1e-5 |")
    print("|---|---:|---:|---:|---:|")
    for variant, title in VARIANTS.items():
        with tempfile.TemporaryFile() as err:
            done = subprocess.run([sys.executable, __file__, "--child", variant, "--rows", str(options.rows),
                                   "--columns", str(options.columns), "--zeros", str(options.zeros)],
                                  stdout=subprocess.PIPE, stderr=err, text=True, check=True)
            err.seek(0)
            lines = size = 0
            for line in err:
                lines += 1
                size += len(line)
        seconds, missed = done.stdout.split()
        print(f"| {title} | {float(seconds):.2f} | {lines} | {size / 2**20:.1f} | {missed} |", flush=True)


if __name__ == "__main__":
    main()

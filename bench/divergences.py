"""Time per pair of each divergence's row work against KL's, on the same rows.

    python bench/divergences.py [--rows N] [--columns N] [--repeats N]

Dirichlet rows with drawn shares and pairs given; KL's targets in [0.01, 0.2],
and each other divergence's target the value it takes at KL's result, so
every kind makes moves of the same size. Prints ns per pair (one thread,
best of the repeats) and the ratio to KL in one run. Nothing is asserted
about timings."""

import argparse
import os
import pathlib
import platform
import time

import numpy as np

import massdrift_api


def cpu_name():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def best_time(function, repeats):
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()
    rows, columns = options.rows, options.columns
    rng = np.random.default_rng(2026)
    prob = rng.dirichlet(np.ones(columns), rows)
    pair_count = columns // 2
    split = rng.dirichlet(np.full(pair_count, 1.0 / pair_count), rows)
    order = np.argsort(rng.random((rows, columns)), axis=1)[:, :2 * pair_count]
    pairs = order.reshape(rows, pair_count, 2)
    kl_target = rng.uniform(0.01, 0.2, rows)
    moved = massdrift_api.perturb(prob, kl_target, split=split, pairs=pairs)
    targets = {kind: massdrift_api.divergence(prob, moved, kind) for kind in massdrift_api.DIVERGENCES}

    def call(kind):
        return lambda: massdrift_api.perturb(prob, targets[kind], divergence=kind, split=split, pairs=pairs)

    kinds = massdrift_api.DIVERGENCES
    seconds = {kind: best_time(call(kind), options.repeats) for kind in kinds}
    # Side by side: a second round in reverse order, the best of both kept.
    for kind in reversed(kinds):
        seconds[kind] = min(seconds[kind], best_time(call(kind), options.repeats))
    print(f"{cpu_name()}; affinity {len(os.sched_getaffinity(0))} CPUs; load {os.getloadavg()[0]:.1f}")
    print(f"\n{rows:.0e} x {columns} Dirichlet rows, shares and pairs given, one thread, ns per pair "
          f"(best of {2 * options.repeats})\n")
    print("| divergence | ns per pair | x KL | largest miss / tolerance |")
    print("|---|---:|---:|---:|")
    total = rows * pair_count
    for kind in kinds:
        out = call(kind)()
        goal = targets[kind]
        miss = np.max(np.abs(massdrift_api.divergence(prob, out, kind) - goal)
                      / (massdrift_api.RTOL * goal + massdrift_api.ATOL))
        ns = seconds[kind] / total * 1e9
        print(f"| {kind} | {ns:.1f} | {seconds[kind] / seconds['kl']:.2f} | {miss:.2g} |", flush=True)


if __name__ == "__main__":
    main()

"""Scale-out on Dask: a rows x columns matrix whose inputs are made in the
workers, perturbed block by block and written to disk (`to_npy_stack`), on
local clusters of worker processes against the same graph run in this one
process.

    python bench/dask_scale.py [--rows 10000000] [--columns 10] [--workers 15] [--blocks 60] [--repeats 3]

For `massdrift_dask.KLMassDrift` (Dirichlet split, uniform pairs) and
`massdrift_dask.perturb` (the front door's defaults), prints the wall time
on one core (the synchronous scheduler, here) and on each cluster:
`massdrift_dask.local_cluster` and a `distributed.LocalCluster` with Dask's
defaults for the same workers, one thread each. The figure that matters is
wall / (one core / workers): 1.0 would be a perfect spread. Best of
--repeats; the clusters are warmed up first. Nothing is asserted.
"""
import argparse
import logging
import os
import platform
import shutil
import tempfile
import time

import dask
import dask.array as da
import distributed

import constants
import massdrift_dask


def cpu_name():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


def inputs(rows, columns, blocks):
    rng = da.random.default_rng(0)
    chunk = -(-rows // blocks)
    weights = rng.uniform(0.05, 1.0, size=(rows, columns), chunks=(chunk, -1))
    return weights / weights.sum(axis=1, keepdims=True), rng.uniform(0.001, 0.2, size=rows, chunks=chunk)


METHODS = {
    "KLMassDrift": lambda prob, targets: massdrift_dask.KLMassDrift(
        prob, targets, constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None, constants.PARTNERING_UNIFORM, None, 100,
        1e-6, rng=1),
    "perturb": lambda prob, targets: massdrift_dask.perturb(prob, targets, rng=1),
}


def write_once(method, rows, columns, blocks):
    """Seconds for the whole graph: inputs, the method, the blocks on disk."""
    out = tempfile.mkdtemp(prefix="massdrift-bench-")
    try:
        result = METHODS[method](*inputs(rows, columns, blocks))
        start = time.perf_counter()
        da.to_npy_stack(out, result)
        return time.perf_counter() - start
    finally:
        shutil.rmtree(out)


def best(repeats, method, rows, columns, blocks):
    return min(write_once(method, rows, columns, blocks) for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--workers", type=int, default=15)
    parser.add_argument("--blocks", type=int, default=60)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    shape = (args.rows, args.columns, args.blocks)
    block_bytes = -(-args.rows // args.blocks) * args.columns * 8
    print(f"{args.rows} x {args.columns} in {args.blocks} blocks, {args.workers} workers; {cpu_name()}, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")

    single = {}
    with dask.config.set(scheduler="synchronous"):
        for method in METHODS:
            single[method] = best(1, method, *shape)
    # No dashboard, and no report of the workers' last heartbeats at shutdown.
    quiet = {"dashboard_address": None, "silence_logs": logging.CRITICAL}
    clusters = {
        "local_cluster": lambda: massdrift_dask.local_cluster(args.workers, block_bytes=block_bytes, **quiet),
        "Dask defaults": lambda: distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                                          processes=True, host="127.0.0.1", **quiet),
    }
    rows = []
    for name, start in clusters.items():
        with start() as cluster, distributed.Client(cluster):
            for method in METHODS:
                write_once(method, args.workers * 1000, args.columns, args.workers)  # imports in every worker
                rows.append((method, name, best(args.repeats, method, *shape)))
    print()
    print("| method | run | wall s | one core s / workers | ratio |")
    print("|---|---|---:|---:|---:|")
    for method in METHODS:
        ideal = single[method] / args.workers
        print(f"| {method} | one core | {single[method]:.2f} | | |")
        for row_method, name, wall in rows:
            if row_method == method:
                print(f"| {method} | {name} | {wall:.2f} | {ideal:.2f} | {wall / ideal:.2f} |")


if __name__ == "__main__":
    main()

"""Mass Drift at scale: a 10^7 x 10 matrix made in the workers of a local
dask.distributed cluster, perturbed block by block by the front door, and
written to disk block by block, so that no process ever holds all of it.

    python examples/dask_job.py [--rows 10000000] [--columns 10] [--workers N] [--out DIR]

The cluster is `massdrift_dask.local_cluster`: one single-threaded worker
per core, its malloc tuned for block-sized arrays. The result is persisted
(its blocks stay in the workers that made them) under a progress bar, then
each worker writes its own blocks with `dask.array.to_npy_stack`; the check
at the end reads them back from disk, again block by block.
"""
import argparse
import pathlib
import tempfile

import dask.array as da
import numpy as np
from distributed import Client, progress

import massdrift_dask

SEED = 2026
# Blocks of 10^7 / 60 rows (13 MB at 10 columns): four for each of 15
# workers, so that none waits long for the last one.
BLOCKS = 60


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--workers", type=int, default=None, help="worker processes (default: one per core)")
    parser.add_argument("--out", type=pathlib.Path, default=None, help="directory for the result (default: a new one)")
    args = parser.parse_args()
    out = args.out or pathlib.Path(tempfile.mkdtemp(prefix="massdrift-"))

    block_rows = -(-args.rows // BLOCKS)
    with massdrift_dask.local_cluster(args.workers, block_bytes=block_rows * args.columns * 8) as cluster, \
            Client(cluster):
        # Made in the graph, block by block, so in the workers: random rows
        # normalised to sum to 1, every mass at least 0.05 / columns of its
        # row's total, and one target per row.
        rng = da.random.default_rng(0)
        weights = rng.uniform(0.05, 1.0, size=(args.rows, args.columns), chunks=(block_rows, -1))
        prob = weights / weights.sum(axis=1, keepdims=True)
        targets = rng.uniform(0.001, 0.2, size=args.rows, chunks=block_rows)
        perturbed = massdrift_dask.perturb(prob, targets, rng=SEED).persist()
        progress(perturbed)
        da.to_npy_stack(out, perturbed)
        # Read back from disk: the achieved divergence of every row.
        stored = da.from_npy_stack(out)
        error = float(abs((prob * np.log(prob / stored)).sum(axis=1) - targets).max().compute())
        workers = len(cluster.workers)
    print(f"\n{args.rows} x {args.columns} in {perturbed.numblocks[0]} blocks on {workers} workers, written to "
          f"{out}; largest |achieved - target|: {error:.2e}")


if __name__ == "__main__":
    main()

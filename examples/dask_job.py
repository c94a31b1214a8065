"""Mass Drift at scale: a row-chunked Dask array perturbed block by block,
first on Dask's local processes scheduler with its progress bar, then on a
dask.distributed cluster of two worker processes; both give the same matrix.

    python examples/dask_job.py [rows]
"""
import sys
from typing import Any

import dask.array as da
import numpy as np
from dask.diagnostics.progress import ProgressBar
from distributed import Client, LocalCluster

import constants
import massdrift_dask

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
COLUMNS, ROWS_PER_BLOCK, SEED = 10, 20_000, 2026


def main() -> None:
    # Made in the graph, block by block: random rows normalised to sum to 1,
    # every mass at least 0.05 / COLUMNS of its row's total.
    rng = da.random.default_rng(0)
    weights = rng.uniform(0.05, 1.0, size=(ROWS, COLUMNS), chunks=(ROWS_PER_BLOCK, COLUMNS))
    prob = weights / weights.sum(axis=1, keepdims=True)
    targets = rng.uniform(0.001, 0.2, size=ROWS, chunks=ROWS_PER_BLOCK)

    perturbed = massdrift_dask.KLMassDrift(prob, targets, constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                           constants.PARTNERING_UNIFORM, None, 100, 1e-6, seed=SEED)
    # The achieved divergence of every row, computed in the same graph.
    achieved = (prob * np.log(prob / perturbed)).sum(axis=1)

    with ProgressBar():
        local: Any = da.compute(perturbed, achieved, targets, scheduler="processes", num_workers=4)
    print(f"{ROWS} rows in {prob.numblocks[0]} blocks; largest |achieved - target|: "
          f"{np.abs(local[1] - local[2]).max():.2e}")

    # Loopback only, no dashboard: a cluster for this script alone.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        distributed_result = client.compute(perturbed).result()
    print("dask.distributed gives the same matrix:", bool(np.array_equal(distributed_result, local[0])))


if __name__ == "__main__":
    main()

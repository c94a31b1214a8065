"""Mass Drift on Dask arrays chunked along rows.

`KLMassDrift` and `KLMassDriftConstruct` take the arguments of their
counterparts in `massdrift`, with Dask (or numpy) arrays in place of numpy
arrays, and return a lazy Dask array with the chunks of `prob_matrix`. Every
block of rows is perturbed by one call of the `massdrift` function in
whichever process runs the block.

The random methods draw from numpy's legacy global generator. Before block i
runs, that generator is seeded with `block_seed(seed, i)`, derived from the
one user seed (`rng`) and the block's position alone, and the caller's generator
state is restored afterwards. Blocks that run in threads of one process take
turns at the generator, so the result does not depend on the scheduler, the
number of workers or the order in which blocks run; it does depend on where
the chunk boundaries lie. (Other code drawing from numpy's global generator
in another thread while blocks run still changes their draws.)

`perturb` runs the front door, `massdrift_api.perturb`, block by block. It
never touches numpy's global generator: the front door draws each row from
streams keyed by two words taken once from the caller's `rng` and by the
row's number, so every block gets the same key and draws its rows by their
numbers in the whole matrix; the result is that of `massdrift_api.perturb`
on the whole matrix, whatever the chunks, and blocks need no lock.

`local_cluster` starts a local `dask.distributed` cluster set up for this
work: one single-threaded worker process per core, each with glibc's malloc
tuned for block-sized arrays and a memory limit that holds its blocks.
"""
from __future__ import annotations

import os
import threading
import warnings
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex, SupportsInt

import dask.array as da
import numpy as np

import massdrift
import massdrift_api
import massdrift_api._perturb
import massdrift_api._validation
from massdrift_api._draws import draw_key, draws

if TYPE_CHECKING:
    from distributed import LocalCluster

__all__ = ["KLMassDrift", "KLMassDriftConstruct", "WORKER_MALLOC_ENVIRON", "block_seed", "local_cluster", "perturb"]

Seed = int | np.random.SeedSequence | None
# Tells a `seed=None` given (deprecated, as any seed=) from no seed= at all.
_NOT_GIVEN = object()

# Seeding, the call and the restore must not interleave with another block's:
# the threads of one worker share numpy's global generator.
_generator_lock = threading.Lock()


def block_seed(seed: int | np.random.SeedSequence, block_index: int) -> np.ndarray[Any, np.dtype[np.uint32]]:
    """The words that seed numpy's global generator for row block `block_index`.

    Equal to `np.random.SeedSequence(seed).spawn(n)[block_index].generate_state(4)`
    for any n > block_index, so a run without Dask can reproduce any block:
    `np.random.seed(block_seed(seed, i))`, then call `massdrift.KLMassDrift` on
    the block's rows.
    """
    root = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
    child = np.random.SeedSequence(root.entropy, spawn_key=(*root.spawn_key, block_index),
                                   pool_size=root.pool_size)
    words: np.ndarray[Any, np.dtype[np.uint32]] = np.asarray(child.generate_state(4, dtype=np.uint32), np.uint32)
    return words


def _row_chunked(prob_matrix: Any, name: str = "prob_matrix") -> da.Array:
    prob: da.Array = prob_matrix if isinstance(prob_matrix, da.Array) else da.from_array(np.asarray(prob_matrix), chunks=-1)
    if prob.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got {prob.ndim} dimension(s)")
    if prob.numblocks[1] != 1:
        raise ValueError(
            f"{name} must be chunked along rows only, with one chunk spanning all {prob.shape[1]} columns; "
            f"it has column chunks {prob.chunks[1]}: use {name}.rechunk({{1: -1}})")
    return prob


def _aligned(array: Any, name: str, ndim: int, prob: da.Array, of: str = "prob_matrix") -> da.Array:
    """`array` as a Dask array with the row chunks of `prob` and whole other axes."""
    arr: da.Array = array if isinstance(array, da.Array) else da.from_array(np.asarray(array), chunks=-1)
    if arr.ndim != ndim or arr.shape[0] != prob.shape[0]:
        raise ValueError(f"{name} must have {ndim} dimension(s) and {prob.shape[0]} rows, one per row of "
                         f"{of}; got shape {arr.shape}")
    aligned: da.Array = arr.rechunk((prob.chunks[0],) + (-1,) * (ndim - 1))
    return aligned


def _drift_block(prob: np.ndarray[Any, Any], kldiv: np.ndarray[Any, Any], splitting: str, splitting_params: Any,
                 partnering: str, partnering_params: Any, max_iter: Any, eps: Any, seed: np.random.SeedSequence,
                 block_id: tuple[int, ...]) -> np.ndarray[Any, Any]:
    with _generator_lock:
        saved = np.random.get_state()
        np.random.seed(block_seed(seed, block_id[0]))
        try:
            return massdrift.KLMassDrift(prob, kldiv.ravel(), splitting, splitting_params, partnering,
                                         partnering_params, max_iter, eps)
        finally:
            np.random.set_state(saved)


def _construct_block(prob: np.ndarray[Any, Any], kldiv: np.ndarray[Any, Any], split: np.ndarray[Any, Any],
                     pairs: np.ndarray[Any, Any], max_iter: Any, eps: Any) -> np.ndarray[Any, Any]:
    return massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, max_iter, eps)


def KLMassDrift(prob_matrix: Any, kldiv_vect: Any, kldiv_splitting_method: str,
                kldiv_splitting_method_params: dict[Any, Any] | None, partnering_method: str,
                partnering_method_params: dict[Any, Any] | None, max_iter: SupportsInt,
                eps: SupportsFloat | SupportsIndex, *, rng: Seed = None, seed: Seed | object = _NOT_GIVEN) -> da.Array:
    """`massdrift.KLMassDrift` applied block by block to a row-chunked matrix.

    `prob_matrix` is a Dask array with a single chunk along its columns (a
    numpy array is taken as one block); `kldiv_vect` is rechunked to its row
    chunks. `rng` (an int or a `numpy.random.SeedSequence`) fixes every
    block's random draws; with None, fresh entropy is drawn once here, so the
    returned graph is still the same whenever it is computed. `seed` is the
    former name of `rng`: still taken, with a DeprecationWarning.

    The arguments are checked now, by a call of `massdrift.KLMassDrift` on no
    rows, so a wrong method or type raises the same error as the core function
    before anything is scheduled.
    """
    if seed is not _NOT_GIVEN:
        if rng is not None:
            raise TypeError("KLMassDrift() takes rng or its former name seed, not both")
        warnings.warn("KLMassDrift(seed=...) is deprecated: pass rng=... instead", DeprecationWarning, stacklevel=2)
        rng = seed  # type: ignore[assignment]
    prob = _row_chunked(prob_matrix)
    kldiv = _aligned(kldiv_vect, "kldiv_vect", 1, prob)
    root = rng if isinstance(rng, np.random.SeedSequence) else np.random.SeedSequence(rng)
    # No rows: every check of the core function runs, and nothing is drawn.
    meta = massdrift.KLMassDrift(np.empty((0, prob.shape[1]), prob.dtype), np.empty(0, kldiv.dtype),
                                 kldiv_splitting_method, kldiv_splitting_method_params, partnering_method,
                                 partnering_method_params, max_iter, eps)
    # The targets as a column, so that their blocks line up with the rows.
    perturbed: da.Array = da.map_blocks(_drift_block, prob, kldiv[:, None], kldiv_splitting_method, kldiv_splitting_method_params,
                         partnering_method, partnering_method_params, max_iter, eps, root,
                         dtype=meta.dtype, meta=meta, chunks=prob.chunks, token="klmassdrift")
    return perturbed


def KLMassDriftConstruct(prob_matrix: Any, kldiv_vect: Any, kldiv_vect_split: Any, pair_array: Any,
                         max_iter: SupportsInt, eps: SupportsFloat | SupportsIndex) -> da.Array:
    """`massdrift.KLMassDriftConstruct` applied block by block to a row-chunked matrix.

    `prob_matrix` is a Dask array with a single chunk along its columns;
    `kldiv_vect`, the split matrix (rows x pairs) and the pair array
    (rows x pairs x 2), Dask or numpy arrays, are rechunked to its row chunks.
    Nothing random is drawn, so the result equals the core function's on the
    whole matrix, whatever the chunking.
    """
    prob = _row_chunked(prob_matrix)
    kldiv = _aligned(kldiv_vect, "kldiv_vect", 1, prob)
    split = _aligned(kldiv_vect_split, "kldiv_vect_split", 2, prob)
    pairs = _aligned(pair_array, "pair_array", 3, prob)
    meta = massdrift.KLMassDriftConstruct(np.empty((0, prob.shape[1]), prob.dtype), np.empty(0, kldiv.dtype),
                                          np.empty((0, split.shape[1]), split.dtype),
                                          np.empty((0,) + pairs.shape[1:], pairs.dtype), max_iter, eps)
    # Blockwise alignment by index: the extra axes of the split matrix and the
    # pair array are contracted, as each block sees them whole.
    perturbed: da.Array = da.blockwise(_construct_block, "ij", prob, "ij", kldiv, "i", split, "ik", pairs, "ikl",
                        max_iter, None, eps, None, dtype=meta.dtype, meta=meta, concatenate=True,
                        token="klmassdriftconstruct")
    return perturbed


def _block_number(target: np.ndarray[Any, Any], block_id: tuple[int, ...]) -> np.ndarray[Any, Any]:
    return np.full(target.shape, block_id[0], np.int64)


def _perturb_block(prob: np.ndarray[Any, Any], target: np.ndarray[Any, Any], number: np.ndarray[Any, Any],
                   split: Any, pairs: Any, key: tuple[int, int], starts: list[int],
                   precision: massdrift_api.Precision, on_unreachable: massdrift_api.OnUnreachable,
                   workers: int, divergence: massdrift_api.Divergence) -> np.ndarray[Any, Any]:
    if prob.shape[0] == 0:
        return np.empty(prob.shape)
    # Rows are drawn, and named in refusals and warnings, by their number in the whole matrix.
    return massdrift_api._perturb.run(prob, target[:, 0], split, pairs, None, precision, on_unreachable,
                                      first_row=starts[int(number[0, 0])], stacklevel=2, workers=workers, key=key,
                                      divergence=divergence)


def perturb(prob: Any, target: Any, *,
            split: massdrift_api.SplitMethod | massdrift_api.SharesLike | da.Array = "dirichlet",
            pairs: massdrift_api.PairMethod | massdrift_api.PairsLike | da.Array = "uniform",
            rng: massdrift_api.RNGLike = None,
            precision: massdrift_api.Precision = "double",
            on_unreachable: massdrift_api.OnUnreachable = "raise", workers: int = 1,
            divergence: massdrift_api.Divergence = "kl") -> da.Array:
    """`massdrift_api.perturb` applied block by block to a row-chunked matrix.

    `prob` is a Dask array with a single chunk along its columns (a numpy
    array or array-like is one block); `target` is a number or one value per
    row (Dask or numpy), and explicit `split` (rows x pairs) and `pairs`
    (rows x pairs x 2) arrays are rechunked to `prob`'s row chunks. The key
    of the draws is taken from `rng` once, here (two 64-bit words, when
    anything is drawn), and every block draws its rows by their numbers in
    the whole matrix, so the result equals `massdrift_api.perturb` on the
    whole matrix with the same `rng`, whatever the chunks; with `rng=None`
    fresh entropy is drawn once, here. The returned float64 array is lazy:
    a row that cannot reach its target raises when its block is computed,
    naming the row by its number in the whole matrix. `workers` is the
    threads of each block's call; the compiled row work releases the
    interpreter lock, so blocks also run in parallel on Dask's threaded
    scheduler. `divergence` names the divergence `target` is, as for
    `massdrift_api.perturb`.

    The method names are checked now, by a call on no rows, and so are
    `rng` and a single-number target; the entries of `prob` and of array
    arguments are checked block by block, naming rows as above.
    """
    matrix = _row_chunked(prob, "prob")
    rows = matrix.shape[0]
    generator = massdrift_api._validation.make_generator(rng)
    if np.ndim(target) == 0:
        # Checked now, as the front door checks it: float() would take a string.
        value = float(massdrift_api._validation.check_target(target, 1)[0])
        goal = da.full((rows, 1), value, chunks=(matrix.chunks[0], 1))
    else:
        goal = _aligned(target, "target", 1, matrix, "prob")[:, None]
    columns = matrix.shape[1]
    number = da.map_blocks(_block_number, goal, dtype=np.int64)
    args: list[Any] = [matrix, "ij", goal, "ik", number, "ik"]
    empty_split: Any = split
    empty_pairs: Any = pairs
    if not isinstance(split, str):
        split_array = _aligned(split, "split", 2, matrix, "prob")
        args += [split_array, "il"]
        empty_split = np.empty((0, split_array.shape[1]))
    else:
        args += [split, None]
    if not isinstance(pairs, str):
        pair_array = _aligned(pairs, "pairs", 3, matrix, "prob")
        args += [pair_array, "imn"]
        empty_pairs = np.empty((0,) + pair_array.shape[1:], np.int64)
    else:
        args += [pairs, None]
    # No rows: the names and keywords are checked, nothing is drawn.
    massdrift_api.perturb(np.empty((0, columns)), np.empty(0), split=empty_split, pairs=empty_pairs,
                          precision=precision, on_unreachable=on_unreachable, workers=workers,
                          divergence=divergence)
    # Taken as the front door takes it, after the checks.
    key = draw_key(generator) if draws(split, pairs) else (0, 0)
    meta = np.empty((0, columns))
    starts = [0, *np.cumsum(matrix.chunks[0][:-1]).tolist()]
    result: da.Array = da.blockwise(_perturb_block, "ij", *args, key, None, starts, None, precision, None,
                                    on_unreachable, None, workers, None, divergence, None, dtype=np.float64,
                                    meta=meta, concatenate=True, token="massdrift-perturb")
    return result


# glibc's malloc in the workers. Dask's default trim threshold (64 KiB) hands
# a freed block's memory back at once, so the next block faults it in again,
# page by page; at 1 GiB the heap keeps it for reuse. Arrays of 32 MiB and
# more still get mappings of their own, returned whole when freed.
WORKER_MALLOC_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": str(1 << 30), "MALLOC_MMAP_THRESHOLD_": str(32 << 20)}

# What one worker holds while it runs a block, beyond the interpreter with
# numpy and dask (about a quarter of a GiB): the block's inputs, the
# call's working arrays (about two blocks), the result, and a block on its way
# to disk or to another worker.
_WORKER_BASE_BYTES = 256 << 20
_BLOCKS_PER_WORKER = 6


def _worker_plan(n_workers: int | None, block_bytes: int | None, memory_limit: int | None,
                 total_memory: int, cores: int, target_fraction: float) -> tuple[int, int]:
    """(workers, memory limit per worker in bytes) for `local_cluster`.

    Without `memory_limit` the machine's memory is shared evenly among the
    workers. With `block_bytes`, a worker needs `_WORKER_BASE_BYTES` plus
    `_BLOCKS_PER_WORKER` blocks below the fraction of its limit at which Dask
    starts to spill (`target_fraction`); when `n_workers` is not given, fewer
    than `cores` workers are started if the memory cannot give each that much.
    Raises ValueError when the requested workers or limit cannot hold a block.
    """
    need = 0
    if block_bytes is not None:
        if block_bytes < 0:
            raise ValueError(f"block_bytes must be at least 0, got {block_bytes}")
        need = int((_WORKER_BASE_BYTES + _BLOCKS_PER_WORKER * block_bytes) / target_fraction)
    if n_workers is None:
        n_workers = max(1, min(cores, total_memory // need if need else cores))
    elif n_workers < 1:
        raise ValueError(f"n_workers must be at least 1, got {n_workers}")
    limit = memory_limit if memory_limit is not None else total_memory // n_workers
    if block_bytes is not None and limit < need:
        raise ValueError(
            f"blocks of {block_bytes / 2**20:.0f} MiB need {need / 2**30:.2f} GiB per worker, and {n_workers} "
            f"worker(s) get {limit / 2**30:.2f} GiB each: use smaller row chunks or fewer workers")
    return n_workers, limit


def local_cluster(n_workers: int | None = None, *, block_bytes: int | None = None, memory_limit: int | None = None,
                  **cluster_kwargs: Any) -> LocalCluster:
    """A local `distributed.LocalCluster` set up for Mass Drift blocks.

    - One worker process per core (`n_workers`, by default the cores this
      process may run on), each with a single thread: the toolkit's calls
      hold the interpreter lock, so more threads per worker would only take
      turns (the front door releases it; its `workers` spreads a block over
      threads instead).
    - The workers start with `WORKER_MALLOC_ENVIRON` in their environment
      (`MALLOC_TRIM_THRESHOLD_` at 1 GiB, `MALLOC_MMAP_THRESHOLD_` at 32 MiB,
      through the config key `distributed.nanny.pre-spawn-environ`, whatever
      this process's own environment holds): a worker then reuses the memory
      of its last block instead of faulting in every page of the next one
      anew. This process's environment and Dask's config are as they were
      when it returns (a nanny that restarts a dead worker later puts the
      variables there again, as it does Dask's own).
    - The machine's memory is shared evenly among the workers, as the
      `memory_limit` of each (in bytes; Dask's own default would give each
      worker 1/cores of it, whatever their number). With `block_bytes`, the
      bytes of one block of the matrix (e.g. `prob.nbytes // prob.numblocks[0]`),
      each worker's limit must hold several blocks below the point where
      Dask starts to spill them to disk; without `n_workers`, fewer workers
      than cores are started when the memory cannot give each that much, and
      ValueError is raised when even the given workers or limit cannot.

    The cluster listens on the loopback interface only; `cluster_kwargs` go
    to `LocalCluster` (e.g. `dashboard_address=":0"`) and override these
    settings. Use it as a context manager, with a `distributed.Client`:

        with massdrift_dask.local_cluster() as cluster, Client(cluster):
            da.to_npy_stack("out", massdrift_dask.perturb(prob, 0.1, rng=1))
    """
    import dask
    import distributed
    from distributed.system import MEMORY_LIMIT

    target = dask.config.get("distributed.worker.memory.target") or dask.config.get(
        "distributed.worker.memory.spill") or 1.0
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    workers, limit = _worker_plan(n_workers, block_bytes, memory_limit, MEMORY_LIMIT, cores, float(target))
    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ"), **WORKER_MALLOC_ENVIRON}
    settings: dict[str, Any] = {"n_workers": workers, "threads_per_worker": 1, "processes": True,
                                "memory_limit": limit, "host": "127.0.0.1", **cluster_kwargs}
    # The nannies read the environment when they are made, here, preferring
    # this process's own variables to the config (where an earlier cluster's
    # nannies leave Dask's values), and put it into this process's before
    # they spawn a worker: ours go there for the while, then it is put back.
    saved = {name: os.environ.get(name) for name in environ}
    try:
        os.environ.update(WORKER_MALLOC_ENVIRON)
        with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            cluster: LocalCluster = distributed.LocalCluster(**settings)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    return cluster


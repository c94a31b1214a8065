"""The Dask helper: block-by-block results equal the core functions applied to
the same blocks with the same per-block seeds, on every scheduler; its local
cluster's workers are set up for the work, and the example writes its result
block by block."""
import os
import pathlib

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import constants  # noqa: E402
import massdrift  # noqa: E402
import massdrift_api  # noqa: E402
import massdrift_dask  # noqa: E402
from conftest import run_python_file  # noqa: E402

ROW_CHUNKS = (5, 7, 1, 11)
COLUMNS = 7  # odd: one column per row stays out of the pairs
SEED = 12345


@pytest.fixture(scope="module")
def prob():
    rng = np.random.default_rng(7)
    weights = rng.uniform(0.05, 1.0, (sum(ROW_CHUNKS), COLUMNS))
    return weights / weights.sum(axis=1, keepdims=True)


@pytest.fixture(scope="module")
def targets(prob):
    return np.random.default_rng(8).uniform(0.001, 0.3, prob.shape[0])


def reference(prob, targets, splitting, partnering):
    """The core function on each block, numpy's global generator seeded from
    SeedSequence(SEED).spawn: what the helper documents, done without Dask."""
    children = np.random.SeedSequence(SEED).spawn(len(ROW_CHUNKS))
    bounds = np.cumsum((0,) + ROW_CHUNKS)
    blocks = []
    for child, start, stop in zip(children, bounds[:-1], bounds[1:]):
        np.random.seed(child.generate_state(4))
        blocks.append(massdrift.KLMassDrift(prob[start:stop], targets[start:stop], splitting, None, partnering,
                                            None, 100, 1e-6))
    return np.concatenate(blocks)


def drift(prob, targets, splitting, partnering):
    return massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(ROW_CHUNKS, -1)), targets, splitting, None,
                                      partnering, None, 100, 1e-6, rng=SEED)


METHODS = [
    (constants.DIVERG_RANDOM_SPLITTING_UNIFORM, constants.PARTNERING_UNIFORM),
    (constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, constants.PARTNERING_EQUAL),
    (constants.APPORTION_EQUAL, constants.PARTNERING_UNIFORM),
]


@pytest.fixture(scope="module")
def cluster_client():
    # Loopback only, no dashboard, two single-threaded worker processes.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", death_timeout=30) as cluster:
        with distributed.Client(cluster, timeout=30) as client:
            yield client


@pytest.mark.parametrize("splitting, partnering", METHODS)
def test_local_schedulers_match_the_blockwise_reference(prob, targets, splitting, partnering):
    expected = reference(prob, targets, splitting, partnering)
    lazy = drift(prob, targets, splitting, partnering)
    for scheduler in ("synchronous", "threads", "processes"):
        np.testing.assert_array_equal(lazy.compute(scheduler=scheduler, num_workers=2), expected,
                                      err_msg=scheduler)


@pytest.mark.parametrize("splitting, partnering", METHODS)
def test_distributed_cluster_matches_the_blockwise_reference(cluster_client, prob, targets, splitting, partnering):
    expected = reference(prob, targets, splitting, partnering)
    # Targets as a Dask array with other chunks than the matrix: rechunked to its rows.
    lazy = massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(ROW_CHUNKS, -1)), da.from_array(targets, chunks=4),
                                      splitting, None, partnering, None, 100, 1e-6, rng=SEED)
    got = cluster_client.compute(lazy).result(timeout=60)
    np.testing.assert_array_equal(got, expected)
    # Several blocks ran in the workers, not in this process.
    assert len(cluster_client.scheduler_info()["workers"]) == 2


def test_blocks_are_seeded_apart_and_the_caller_state_is_kept():
    # Two identical blocks: equal results would mean one seed for all blocks.
    row = np.array([[0.1, 0.2, 0.3, 0.4]])
    prob = da.from_array(np.repeat(row, 2, axis=0), chunks=(1, -1))
    np.random.seed(99)
    before = np.random.get_state()[1].copy()
    out = massdrift_dask.KLMassDrift(prob, np.array([0.05, 0.05]), constants.DIVERG_RANDOM_SPLITTING_UNIFORM, None,
                                     constants.PARTNERING_UNIFORM, None, 100, 1e-6, rng=SEED).compute(
                                         scheduler="synchronous")
    assert not np.array_equal(out[0], out[1])
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    np.testing.assert_array_equal(massdrift_dask.block_seed(SEED, 1),
                                  np.random.SeedSequence(SEED).spawn(2)[1].generate_state(4))


def test_seed_fixes_the_result_and_other_seeds_change_it(prob, targets):
    def run(seed):
        return massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(ROW_CHUNKS, -1)), targets,
                                          constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                          constants.PARTNERING_UNIFORM, None, 100, 1e-6, rng=seed).compute()

    np.testing.assert_array_equal(run(SEED), run(np.random.SeedSequence(SEED)))
    assert not np.array_equal(run(SEED), run(SEED + 1))
    unseeded = massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(ROW_CHUNKS, -1)), targets,
                                          constants.DIVERG_RANDOM_SPLITTING_UNIFORM, None,
                                          constants.PARTNERING_UNIFORM, None, 100, 1e-6, rng=None)
    np.testing.assert_array_equal(unseeded.compute(), unseeded.compute(scheduler="processes", num_workers=2))


def test_seed_is_the_deprecated_name_of_rng(prob, targets):
    def run(**seeding):
        return massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(ROW_CHUNKS, -1)), targets,
                                          constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                          constants.PARTNERING_UNIFORM, None, 100, 1e-6, **seeding)

    with pytest.warns(DeprecationWarning, match=r"KLMassDrift\(seed=...\) is deprecated: pass rng=") as caught:
        old = run(seed=SEED)
    assert caught[0].filename == __file__  # the caller's line, not the library's
    np.testing.assert_array_equal(old.compute(), run(rng=SEED).compute())
    with pytest.raises(TypeError, match="takes rng or its former name seed, not both"):
        run(rng=SEED, seed=SEED)


@pytest.mark.parametrize("chunks", [(ROW_CHUNKS, -1), (3, -1), (-1, -1)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_construct_equals_the_core_function_on_the_whole_matrix(prob, targets, chunks, dtype):
    rows, pairs = prob.shape[0], COLUMNS // 2
    rng = np.random.default_rng(3)
    split = rng.dirichlet(np.ones(pairs), rows)
    pair_array = np.stack([np.random.default_rng(r).permutation(COLUMNS)[:2 * pairs].reshape(pairs, 2)
                           for r in range(rows)])
    typed = prob.astype(dtype)
    expected = massdrift.KLMassDriftConstruct(typed, targets, split, pair_array, 100, 1e-6)
    lazy = massdrift_dask.KLMassDriftConstruct(da.from_array(typed, chunks=chunks), targets,
                                               da.from_array(split, chunks=(4, -1)), pair_array, 100, 1e-6)
    assert lazy.dtype == dtype
    np.testing.assert_array_equal(lazy.compute(scheduler="processes", num_workers=2), expected)


def test_equal_methods_do_not_depend_on_the_chunking(prob, targets):
    expected = massdrift.KLMassDrift(prob, targets, constants.APPORTION_EQUAL, None, constants.PARTNERING_EQUAL,
                                     None, 100, 1e-6)
    for chunks in ((ROW_CHUNKS, -1), (1, -1)):
        lazy = massdrift_dask.KLMassDrift(da.from_array(prob, chunks=chunks), targets, constants.APPORTION_EQUAL,
                                          None, constants.PARTNERING_EQUAL, None, 100, 1e-6, rng=SEED)
        np.testing.assert_array_equal(lazy.compute(), expected)


@pytest.mark.parametrize("call, error, match", [
    # Column chunks would cut pairs apart.
    (lambda p, t: massdrift_dask.KLMassDrift(da.from_array(p, chunks=(5, 3)), t, "equal", None, "equal", None,
                                             100, 1e-6), ValueError, "chunked along rows only"),
    (lambda p, t: massdrift_dask.KLMassDriftConstruct(da.from_array(p, chunks=(5, 3)), t, None, None, 100, 1e-6),
     ValueError, "chunked along rows only"),
    (lambda p, t: massdrift_dask.KLMassDrift(da.from_array(p[0]), t, "equal", None, "equal", None, 100, 1e-6),
     ValueError, "two-dimensional"),
    (lambda p, t: massdrift_dask.KLMassDrift(p, t[:-1], "equal", None, "equal", None, 100, 1e-6),
     ValueError, "kldiv_vect must have 1 dimension"),
    (lambda p, t: massdrift_dask.KLMassDriftConstruct(p, t, np.ones((p.shape[0] - 1, 3)), None, 100, 1e-6),
     ValueError, "kldiv_vect_split must have 2 dimension"),
    # The core function's own checks, before anything is scheduled.
    (lambda p, t: massdrift_dask.KLMassDrift(p, t, "stick", None, "equal", None, 100, 1e-6),
     Exception, "unknown KL-divergence splitting method"),
    (lambda p, t: massdrift_dask.KLMassDrift(p, t, "equal", None, constants.PARTNERING_DIRICHLET, None, 100, 1e-6),
     NotImplementedError, "draws no pair array"),
    (lambda p, t: massdrift_dask.KLMassDrift(p, t, "equal", None, "equal", None, 2**31, 1e-6),
     OverflowError, "value too large to convert to int"),
])
def test_wrong_arguments_are_refused_when_the_graph_is_built(prob, targets, call, error, match):
    with pytest.raises(error, match=match):
        call(prob, targets)


def test_blocks_in_threads_take_turns_at_the_global_generator():
    # Many small blocks on many threads: interleaved seeding would mix draws.
    rng = np.random.default_rng(9)
    weights = rng.uniform(0.05, 1.0, (120, 6))
    prob = weights / weights.sum(axis=1, keepdims=True)
    targets = rng.uniform(0.001, 0.2, 120)
    chunks = (3,) * 40
    lazy = massdrift_dask.KLMassDrift(da.from_array(prob, chunks=(chunks, -1)), targets,
                                      constants.DIVERG_RANDOM_SPLITTING_UNIFORM, None, constants.PARTNERING_UNIFORM,
                                      None, 100, 1e-6, rng=SEED)
    expected = lazy.compute(scheduler="synchronous")
    for _ in range(5):
        np.testing.assert_array_equal(lazy.compute(scheduler="threads", num_workers=8), expected)


@pytest.mark.parametrize("options", [
    {},
    {"split": "uniform", "pairs": "neighbours"},
    {"split": "equal"},
    {"precision": "single"},
    {"split": "explicit", "pairs": "explicit"},
], ids=["defaults", "stick-breaking, neighbours", "equal, drawn pairs", "single", "explicit arrays"])
def test_front_door_block_by_block_is_the_whole_matrix_call(prob, targets, options):
    if options.get("split") == "explicit":
        rng = np.random.default_rng(3)
        options = {"split": rng.dirichlet(np.ones(3), len(prob)),
                   "pairs": np.argsort(rng.random((len(prob), COLUMNS)), axis=1)[:, :6].reshape(-1, 3, 2)}
    caller = np.random.default_rng(SEED)
    expected = massdrift_api.perturb(prob, targets, rng=caller, **options)
    for chunks in (ROW_CHUNKS, (24,), (1,) * 24, (10, 3, 11)):
        lazy_options = {k: (da.from_array(v, chunks=4) if isinstance(v, np.ndarray) else v)
                        for k, v in options.items()}
        generator = np.random.default_rng(SEED)
        lazy = massdrift_dask.perturb(da.from_array(prob, chunks=(chunks, -1)), da.from_array(targets, chunks=6),
                                      rng=generator, **lazy_options)
        # The caller's generator is advanced as by the call on the whole matrix, once.
        assert generator.bit_generator.state == caller.bit_generator.state
        for scheduler in ("synchronous", "threads", "processes"):
            np.testing.assert_array_equal(lazy.compute(scheduler=scheduler, num_workers=2), expected,
                                          err_msg=f"{scheduler} {chunks}")
        # Computing again draws the same.
        np.testing.assert_array_equal(lazy.compute(scheduler="threads"), expected)


def test_front_door_checks_names_at_once_and_raises_unreachable_rows_on_compute(prob):
    chunked = da.from_array(prob, chunks=(ROW_CHUNKS, -1))
    with pytest.raises(ValueError, match="split must be"):
        massdrift_dask.perturb(chunked, 0.1, split="stick")
    lazy = massdrift_dask.perturb(chunked, 1e6, rng=SEED)
    # Whichever block runs first refuses its rows, by their numbers in the whole matrix.
    bounds = np.cumsum((0,) + ROW_CHUNKS)
    blocks = [", ".join(map(str, range(lo, min(hi, lo + 10)))) + (", ..." if hi - lo > 10 else "")
              for lo, hi in zip(bounds[:-1], bounds[1:])]
    with pytest.raises(ValueError, match="cannot reach their target in double precision: "
                                         f"({'|'.join(blocks)})\n  row "):
        lazy.compute(scheduler="synchronous")


@pytest.mark.parametrize("precision, cause", [
    ("double", "row 3: target 400, its pairs carry at most 344.695, but another pairing carries up to 690.082"),
    ("single", "row 3: target 400, but pair (1, 3) holds an entry that is 0"),
])
def test_front_door_names_the_global_rows_of_a_block(precision, cause):
    prob = np.full((6, 4), 0.25)
    prob[3] = [0.5, 0.0, 0.5, 0.0]
    goal = np.where(np.arange(6) == 3, 400.0, 0.1)
    chunked = da.from_array(prob, chunks=(2, -1))
    pairs = np.tile([[[0, 2], [1, 3]]], (6, 1, 1))
    lazy = massdrift_dask.perturb(chunked, goal, split="equal", pairs=pairs, precision=precision)
    with pytest.raises(ValueError, match=r"cannot reach their target in (double|single) precision: 3[ \n](.*\n)?  "
                                         + cause.replace("(", r"\(").replace(")", r"\)")):
        lazy.compute(scheduler="synchronous")
    lazy = massdrift_dask.perturb(chunked, goal, split="equal", pairs=pairs, precision=precision,
                                  on_unreachable="warn")
    with pytest.warns(RuntimeWarning, match=r"^1 row\(s\) cannot reach their target .*: rows 3\b"):
        out = lazy.compute(scheduler="synchronous")
    assert (out[3] != prob[3]).any() == (precision == "double")  # carrying what it can, or unchanged


@pytest.mark.parametrize("change, message", [
    (dict(prob=[[0.5, 0.5]] * 3 + [[0.5, np.nan]]), r"prob\[3, 1\] is nan"),
    (dict(prob=[[0.5, 0.5]] * 3 + [[0.5, 0.6]]), r"row 3 sums to 1\.1"),
    (dict(target=[0.1, 0.1, 0.1, -1.0]), r"the target of row 3 is -1\.0"),
    (dict(split=[[1.0]] * 3 + [[-1.0]]), r"split\[3, 0\] is -1\.0"),
    (dict(pairs=[[[0, 1]]] * 3 + [[[0, 2]]]), r"pairs\[3, 0, 1\] is 2"),
])
def test_front_door_input_errors_name_the_global_row(change, message):
    arguments = dict(prob=[[0.5, 0.5]] * 4, target=0.1)
    arguments.update(change)
    prob = da.from_array(np.array(arguments.pop("prob")), chunks=(2, -1))
    lazy = massdrift_dask.perturb(prob, arguments.pop("target"), **arguments)
    with pytest.raises(ValueError, match=message):
        lazy.compute(scheduler="synchronous")


@pytest.mark.parametrize("target, rng, error, message", [
    ("0.1", None, TypeError, r"target must hold real numbers, got an array of dtype <U3"),
    (None, None, TypeError, r"target must hold real numbers, got an array of dtype object"),
    (-1.0, None, ValueError, r"the target of row 0 is -1\.0"),
    (0.1, -1, ValueError, r"^rng must be None, a nonnegative int .* got -1: "),
])
def test_front_door_scalar_target_and_rng_are_checked_at_once(target, rng, error, message):
    with pytest.raises(error, match=message):
        massdrift_dask.perturb(np.full((4, 4), 0.25), target, rng=rng)


def test_front_door_column_chunks_are_refused_by_the_parameter_name():
    with pytest.raises(ValueError, match=r"^prob must be chunked along rows only, .* use prob\.rechunk\(\{1: -1\}\)"):
        massdrift_dask.perturb(da.from_array(np.full((4, 4), 0.25), chunks=(2, 2)), 0.1)
    with pytest.raises(ValueError, match=r"target must have 1 dimension\(s\) and 4 rows, one per row of prob;"):
        massdrift_dask.perturb(np.full((4, 4), 0.25), np.ones(3))


GIB, MIB = 1 << 30, 1 << 20


@pytest.mark.parametrize("n_workers, block_bytes, memory_limit, total, cores, expected", [
    # The memory shared evenly among one worker per core, or the given number.
    (None, None, None, 15 * GIB, 15, (15, GIB)),
    (4, None, None, 16 * GIB, 15, (4, 4 * GIB)),
    (3, None, 2 * GIB, 16 * GIB, 15, (3, 2 * GIB)),
    # Blocks that fit beside each other on every core.
    (None, 10 * MIB, None, 15 * GIB, 15, (15, GIB)),
    # 100 MiB blocks need (256 MiB + 6 blocks) / 0.6 = 1.39 GiB: 8 GiB holds 5 such workers, not 15.
    (None, 100 * MIB, None, 8 * GIB, 15, (5, 8 * GIB // 5)),
    (None, 0, None, 2 * GIB, 2, (2, GIB)),
])
def test_worker_plan_shares_the_memory_and_fits_the_blocks(n_workers, block_bytes, memory_limit, total, cores,
                                                           expected):
    assert massdrift_dask._worker_plan(n_workers, block_bytes, memory_limit, total, cores, 0.6) == expected


@pytest.mark.parametrize("n_workers, block_bytes, memory_limit, match", [
    (15, 100 * MIB, None, r"blocks of 100 MiB need 1\.39 GiB per worker, and 15 worker\(s\) get 0\.53 GiB each"),
    (None, 2 * GIB, None, r"blocks of 2048 MiB need 20\.42 GiB per worker, and 1 worker\(s\) get 8\.00 GiB each"),
    (2, 100 * MIB, GIB, r"and 2 worker\(s\) get 1\.00 GiB each: use smaller row chunks or fewer workers"),
    (0, None, None, "n_workers must be at least 1, got 0"),
    (None, -1, None, "block_bytes must be at least 0, got -1"),
])
def test_worker_plan_refuses_workers_that_cannot_hold_a_block(n_workers, block_bytes, memory_limit, match):
    with pytest.raises(ValueError, match=match):
        massdrift_dask._worker_plan(n_workers, block_bytes, memory_limit, 8 * GIB, 15, 0.6)


def test_local_cluster_starts_single_threaded_workers_with_the_malloc_settings(monkeypatch, prob, targets):
    # As an earlier cluster with Dask's defaults leaves it in this process.
    monkeypatch.setenv("MALLOC_TRIM_THRESHOLD_", "65536")
    names = [*massdrift_dask.WORKER_MALLOC_ENVIRON, "OMP_NUM_THREADS"]
    before = {name: os.environ.get(name) for name in names}
    config_before = distributed.config.get("distributed.nanny.pre-spawn-environ")
    with massdrift_dask.local_cluster(2, block_bytes=MIB, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        assert sorted(client.nthreads().values()) == [1, 1]
        environments = client.run(lambda: {name: os.environ.get(name) for name in names})
        # Dask's own worker settings are kept beside the two added.
        dask_own = {"OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "1")}
        assert list(environments.values()) == [{**massdrift_dask.WORKER_MALLOC_ENVIRON, **dask_own}] * 2
        limits = [worker["memory_limit"] for worker in client.scheduler_info()["workers"].values()]
        assert limits == [distributed.system.MEMORY_LIMIT // 2] * 2
        # The blocks run in the workers and give the same result as here.
        lazy = drift(prob, targets, *METHODS[0])
        np.testing.assert_array_equal(client.compute(lazy).result(), lazy.compute(scheduler="synchronous"))
    # Neither this process's environment nor Dask's config keeps the settings.
    assert {name: os.environ.get(name) for name in names} == before
    assert distributed.config.get("distributed.nanny.pre-spawn-environ") == config_before


def test_the_example_writes_the_result_block_by_block(tmp_path):
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "dask_job.py"
    # One worker: no block travels between processes, where it may arrive unaligned.
    proc = run_python_file(example, "--rows", "3000", "--columns", "6", "--workers", "1", "--out", str(tmp_path))
    assert "3000 x 6 in 60 blocks on 1 workers" in proc.stdout
    assert float(proc.stdout.rsplit("largest |achieved - target|: ", 1)[1]) < 1e-12
    stored = da.from_npy_stack(tmp_path)
    assert stored.shape == (3000, 6) and stored.numblocks == (60, 1)
    np.testing.assert_allclose(stored.sum(axis=1).compute(), 1.0, rtol=1e-12)

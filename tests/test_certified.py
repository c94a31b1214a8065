"""The certified pair solver against the exact one, bit for bit, on every
solver level the CPU has, and the bisection's early stop.

MASSDRIFT_CERTIFIED_PAIRS sets the size of the long differential run
(default 10^7 pairs; the sanitized script lowers it)."""
import ctypes
import math
import os
import time

import numpy as np
import pytest

import massdrift
from conftest import SOLVER_LEVELS, c_variable, capi_function, solver_level
from test_fast_path import kernel_inputs

# Some inputs lose first entries to underflow on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:.*lost (their first|an) entry:RuntimeWarning")

PAIRS = int(os.environ.get("MASSDRIFT_CERTIFIED_PAIRS", "10000000"))
ROOT_FIRST = 4  # the first root-first level
CHUNK = 200_000
f32 = np.float32


@pytest.fixture(scope="module")
def levels(kernel_probe):
    """The certified levels this CPU runs, step by step and root first."""
    return kernel_probe.levels()


def benchmark_like(rng, n):
    probabilities = rng.dirichlet(np.ones(10), n)
    return (f32(probabilities[:, 0]), f32(probabilities[:, 1]), f32(rng.uniform(0.01, 0.1, n) / 5))


def wide(rng, n):
    """Masses from near FLT_MIN to near FLT_MAX, targets across decades."""
    p1, p2 = (f32(10.0 ** rng.uniform(-37.9, 38.4, n)) for _ in range(2))
    target = f32(10.0 ** rng.uniform(-37.9, 38.4, n))
    return p1, p2, target


def mixed(rng, n):
    """The differential test's pairs: a third each of plain, wide and
    anything-goes pairs, with targets of both signs across decades."""
    parts = [benchmark_like(rng, n // 3), wide(rng, n // 3), kernel_inputs(rng, n - 2 * (n // 3))]
    p1, p2, target = (np.concatenate(column) for column in zip(*parts))
    flip = rng.random(n) < 0.05
    target[flip] = -target[flip]
    return p1, p2, target


def chunk_parameters(rng, chunks):
    """(max_iter, eps) per chunk: 1 to 250, eps from 1e-2 down to 0 and below,
    the tiny ones driving the bisection to the residual's noise floor."""
    special = [(1, 1e-6), (2, 1e-6), (250, 1e-6), (100, 0.0), (100, -1e-6), (100, math.nan), (100, math.inf),
               (100, 1e-45), (100, 1e-38), (250, 1e-30), (60, 1e-12), (100, 3.4e38)]
    drawn = [(int(rng.integers(1, 251)), float(10.0 ** rng.uniform(-9, -2))) for _ in range(chunks - len(special))]
    return (special + drawn)[:chunks]


def test_certified_kernel_has_the_reference_bits_on_every_level(kernel_probe, levels):
    rng = np.random.default_rng(13)
    chunks = max(1, PAIRS // CHUNK)
    checked = certified = exact_steps = 0
    for max_iter, eps in chunk_parameters(rng, chunks):
        p1, p2, target = mixed(rng, CHUNK)
        results = kernel_probe.certified(p1.tobytes(), p2.tobytes(), target.tobytes(), max_iter, eps, levels)
        for level, result in zip(levels, results):
            first = result["first"]
            assert result["differing"] == 0, (level, max_iter, eps, p1[first], p2[first], target[first])
        checked += results[0]["pairs"]
        certified += results[0]["certified_pairs"]
        exact_steps += results[0]["exact_steps"]
    assert checked >= 0.9 * chunks * CHUNK
    # Many pairs went through the bounds (the chunks with eps <= 0, NaN or
    # infinite and the unusual pairs do not), and some steps through the
    # fallback: both paths were compared.
    assert certified > checked / 4 and exact_steps > 0


@pytest.mark.parametrize("source", [benchmark_like, wide])
def test_residuals_next_to_eps_take_the_exact_step(kernel_probe, levels, source):
    p1, p2, target = source(np.random.default_rng(14), 1500)
    for level in levels:
        result = kernel_probe.near_eps(p1.tobytes(), p2.tobytes(), target.tobytes(), 60, 0.0, level)
        first = result["first"]
        assert result["differing"] == 0, (level, p1[first], p2[first], target[first])
        assert result["cases"] > 50_000 and result["exact_steps"] > 1000


# Root first, bound steps per pair at most: about one at eps 1e-6; with tiny
# eps a zone is a few floats wide (about 3.4 of 26.4 steps), and ends rounded
# to the nearest float instead of outwards would fail their checks (6.4).
@pytest.mark.parametrize("eps, root_first_bound_steps", [(1e-6, 1.5), (1e-12, 4.5)])
def test_the_bounds_decide_nearly_every_step_of_plain_pairs(kernel_probe, levels, eps, root_first_bound_steps):
    p1, p2, target = benchmark_like(np.random.default_rng(15), 100_000)
    for level, result in zip(levels, kernel_probe.certified(p1.tobytes(), p2.tobytes(), target.tobytes(), 100, eps,
                                                            levels)):
        assert result["differing"] == 0
        assert result["certified_pairs"] == 100_000
        assert result["steps"] > 10 * 100_000
        assert result["exact_steps"] < result["steps"] / 1000, level
        assert result["exact_updates"] < 100_000 / 1000, level
        # Step by step every step evaluates bounds; root first only near the root.
        if level >= ROOT_FIRST:
            assert result["bound_steps"] < root_first_bound_steps * 100_000, level
        else:
            assert result["bound_steps"] == result["steps"], level


@pytest.fixture(scope="module")
def roots_at_midpoints(kernel_probe):
    """Pairs whose residual changes sign within 3 float ulps of one of the
    first 24 midpoints of their bisection: the steps that the root-first
    levels must leave to the bounds."""
    sources = [benchmark_like(np.random.default_rng(18), 150), wide(np.random.default_rng(19), 150)]
    tables = [kernel_probe.roots_at_midpoints(*(column.tobytes() for column in source), 24, 0.0, 3)
              for source in sources]
    return tuple(b"".join(column) for column in zip(*tables))


@pytest.mark.parametrize("max_iter, eps", [(100, 1e-6), (100, 1e-9), (60, 1e-30), (12, 1e-30), (100, 3e38)])
def test_roots_next_to_a_midpoint_keep_the_reference_bits(kernel_probe, levels, roots_at_midpoints, max_iter, eps):
    p1, p2, target = (np.frombuffer(column, f32) for column in roots_at_midpoints)
    assert len(p1) > 20_000  # the shifts mostly found their fixed point
    results = kernel_probe.certified(*roots_at_midpoints, max_iter, eps, levels)
    for level, result in zip(levels, results):
        first = result["first"]
        assert result["differing"] == 0, (level, p1[first], p2[first], target[first])
    if eps < 1e-6:
        # The steps next to the roots went to the exact residual.
        assert all(result["exact_steps"] > 100 for result in results)


def zone_reach(module, reach):
    """Aims the root-first zones' ends of `module`'s solver at `reach` times
    their margins."""
    return c_variable(module.__file__, "massdrift_zone_reach", ctypes.c_double, reach)


@pytest.mark.parametrize("reach", [1.0, 0.9])
def test_zone_ends_aimed_at_their_margins_count_only_where_proven(kernel_probe, levels, roots_at_midpoints, reach):
    # Ends placed at or inside the margins: their check alone keeps the bits.
    root_first = tuple(level for level in levels if level >= ROOT_FIRST)
    rng = np.random.default_rng(20)
    with zone_reach(kernel_probe, reach):
        for source in (benchmark_like, wide):
            p1, p2, target = source(rng, 1000)
            for level in root_first:
                result = kernel_probe.near_eps(p1.tobytes(), p2.tobytes(), target.tobytes(), 60, 0.0, level)
                assert result["differing"] == 0, (level, p1[result["first"]], p2[result["first"]])
        for max_iter, eps in ((100, 1e-6), (100, 1e-9), (60, 1e-30)):
            for level, result in zip(root_first, kernel_probe.certified(*roots_at_midpoints, max_iter, eps, root_first)):
                assert result["differing"] == 0, (level, max_iter, eps)
        p1, p2, target = mixed(rng, 500_000)
        for max_iter, eps in ((100, 1e-6), (250, 1e-30)):
            for level, result in zip(root_first, kernel_probe.certified(p1.tobytes(), p2.tobytes(), target.tobytes(),
                                                                        max_iter, eps, root_first)):
                assert result["differing"] == 0, (level, max_iter, eps, p1[result["first"]], p2[result["first"]])


@pytest.mark.parametrize("max_iter, eps", [(100, 1e-6), (100, 1e-12), (250, 1e-30)])
@pytest.mark.parametrize("target", [0.0, 1e-45, 1e-40, 1.1e-38])
def test_zero_and_subnormal_targets_go_through_the_bounds(kernel_probe, levels, target, max_iter, eps):
    # The targets of the tiny shares that wide rows draw: the residual's root
    # sits at or next to delta = 0.
    p1, p2, _ = benchmark_like(np.random.default_rng(17), 20_000)
    targets = np.full_like(p1, target)
    for level, result in zip(levels, kernel_probe.certified(p1.tobytes(), p2.tobytes(), targets.tobytes(), max_iter,
                                                            eps, levels)):
        assert result["differing"] == 0, (level, p1[result["first"]], p2[result["first"]])
        assert result["certified_pairs"] == 20_000


def construct_inputs(rng, rows, width, dtype):
    prob = rng.dirichlet(np.ones(width), rows).astype(dtype)
    kldiv = rng.uniform(0.001, 0.1, rows).astype(dtype)
    pair_count = width // 2
    split = rng.dirichlet(np.ones(pair_count), rows).astype(dtype)
    pairs = np.argsort(rng.random((rows, width)), axis=1)[:, : 2 * pair_count].reshape(rows, pair_count, 2)
    return prob, kldiv, split, pairs


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("max_iter, eps", [(100, 1e-6), (7, 1e-6), (100, 1e-9), (100, 0.0), (40, 1e-30)])
def test_every_solver_level_of_the_builder_gives_the_same_bytes(dtype, max_iter, eps):
    prob, kldiv, split, pairs = construct_inputs(np.random.default_rng(16), 700, 9, dtype)
    prob[3, :4] = [1e-40, 3e38, 1e-30, 0.5]  # subnormal in float, huge, tiny
    kldiv[5] = -0.01
    results = {}
    with np.errstate(all="ignore"):
        for level in SOLVER_LEVELS:
            with solver_level(level):
                results[level] = massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, max_iter, eps).tobytes()
    assert all(result == results[0] for result in results.values())


# The builder hands its pending pairs to the certified kernels as columns;
# the kernel's rare paths (exact first ends, steps and updates) read and
# write those columns too. (p1 = 0 reports the bound's zero divisor.)
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("max_iter, eps", [(100, 1e-6), (1, 1e-6), (60, 1e-12), (250, 1e-30), (100, 1e-45)])
def test_the_builder_s_pair_columns_give_the_exact_level_s_bytes(dtype, max_iter, eps):
    p1, p2, target = mixed(np.random.default_rng(23), 150_000)
    prob = np.stack([p1, p2], axis=1).astype(dtype)
    split = np.ones((len(p1), 1), dtype)
    pairs = np.zeros((len(p1), 1, 2), np.int64)
    pairs[:, 0, 1] = 1
    results = {}
    with np.errstate(all="ignore"):
        for level in SOLVER_LEVELS:
            with solver_level(level):
                out = massdrift.KLMassDriftConstruct(prob, target.astype(dtype), split, pairs, max_iter, eps)
            results[level] = out
    for level, out in results.items():
        differing = np.flatnonzero((out.view(np.uint8).reshape(len(p1), -1) != results[0].view(np.uint8).reshape(
            len(p1), -1)).any(axis=1))
        assert differing.size == 0, (level, p1[differing[:3]], p2[differing[:3]], target[differing[:3]])


ROOTFINDER = capi_function(massdrift, "_rootfinder", *([ctypes.c_float] * 4), ctypes.c_int, ctypes.c_float)


# p1 = 0 reports the bound's zero divisor once.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("p1, p2, kldiv, max_iter, eps", [
    (0.5, 0.5, 0.01, 100, 0.0),          # the interval collapses
    (0.5, 0.5, 0.01, 10**5, 0.0),
    (0.1, 0.2, 0.05, 10**5, 1e-12),      # a tolerance below the residual's rounding
    (0.3, 0.4, 0.05, 10**4, -1.0),
    (0.3, 0.4, 0.05, 10**4, math.nan),
    (0.5, 0.5, -0.01, 10**4, 1e-6),      # every residual positive: up to 0
    (0.5, 0.5, 0.0, 10**4, 0.0),
    (0.0, 0.5, 0.01, 10**4, 1e-6),       # [0, 0]: every midpoint 0
    (0.0, 0.5, 0.0, 10**4, 1e-6),
    (1e-30, 0.9, 1e-3, 10**4, 0.0),      # a first end far below
    (3e38, 0.5, 0.01, 10**4, 0.0),       # the ratio overflows
    (0.5, 0.5, math.inf, 10**4, 1e-6),
    (0.5, 0.5, math.nan, 10**4, 1e-6),
    (math.nan, 0.5, 0.01, 10**4, 1e-6),
    (0.2, 1e-45, 0.01, 10**4, 0.0),      # subnormal second mass
    (0.5, 0.5, 0.01, 1, 0.0),
    (0.5, 0.5, 0.01, 0, 0.0),
])
def test_stopping_once_the_interval_stays_gives_the_bits_of_running_on(
        kernel_probe, p1, p2, kldiv, max_iter, eps):
    early = ROOTFINDER(p1, p2, kldiv, max_iter, eps)
    full = kernel_probe.full_rootfinder(p1, p2, kldiv, max_iter, eps)
    assert np.float32(early).tobytes() == np.float32(full).tobytes()


def test_an_unmeetable_tolerance_returns_at_once_with_the_bits_of_running_on(kernel_probe):
    args = (np.array([[0.1, 0.2, 0.3, 0.4]]), np.array([0.05]), np.array([[0.5, 0.5]]), np.array([[[0, 1], [2, 3]]]))
    start = time.perf_counter()
    out = massdrift.KLMassDriftConstruct(*args, 2**31 - 1, 1e-12)
    elapsed = time.perf_counter() - start
    assert elapsed < 30  # every iteration took 165 s
    # The reference runs 2^22 iterations, far past the point where the
    # interval stops changing.
    expected = []
    for p1, p2 in ((0.1, 0.2), (0.3, 0.4)):
        p1, p2 = f32(p1), f32(p2)
        delta = kernel_probe.full_rootfinder(float(p1), float(p2), float(f32(0.025)), 2**22, 1e-12)
        first = f32(math.exp(float(f32(delta))) * float(p1))
        expected += [first, (p1 + p2) - first]
    assert out.tobytes() == np.array([expected], dtype=np.float64).tobytes()

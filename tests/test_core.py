"""The compiled core of the front door's double precision: it keeps every
guarantee of the numpy reference path (tolerance, mass, entries >= 0, which
rows are refused and how), also where the reference fails (cancelling
capacities, subnormal shares), gives the same bits for every `workers`
value, and shares a row's target among its pairs as the reference does."""
import ctypes
import pathlib
import warnings

import mpmath
import numpy as np
import pytest

import massdrift_api
from massdrift_api import ATOL, RTOL, _compiled, _double, divergence, perturb

pytestmark = pytest.mark.skipif(not _compiled.use_core, reason="the compiled core is not built")


@pytest.fixture(params=["core", "reference"])
def path(request, monkeypatch):
    monkeypatch.setattr(_compiled, "use_core", request.param == "core")
    return request.param


def softmax_rows(rng, rows, columns, scale):
    logits = rng.normal(0.0, scale, (rows, columns))
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def one_hot(rows, columns, rng):
    prob = np.zeros((rows, columns))
    prob[np.arange(rows), rng.integers(0, columns, rows)] = 1.0
    return prob


def with_zeros(rows, columns, rng):
    prob = rng.dirichlet(np.ones(columns), rows)
    prob[rng.random((rows, columns)) < 0.4] = 0.0
    prob[:, 0] += 1e-3
    return prob / prob.sum(axis=1, keepdims=True)


def check_guarantees(prob, out, goal):
    """Every row within tolerance, entries >= 0 and finite, row sums kept."""
    prob = np.asarray(prob)
    assert out.shape == prob.shape and out.dtype == np.float64
    assert np.isfinite(out).all() and (out >= 0).all()
    ulp = np.spacing(1.0)
    assert (np.abs(out.sum(axis=1) - prob.sum(axis=1)) <= 4 * prob.shape[1] * ulp).all()
    goal = np.broadcast_to(goal, out.shape[:1])
    miss = np.abs(divergence(prob, out) - goal) / (RTOL * goal + ATOL)
    assert (miss <= 1).all(), f"largest miss/limit {miss.max():.3g} at row {miss.argmax()}"


# (make prob from a generator, target, keywords): rows of the kinds that meet
# the capacity, allocation and closed-form corners.
CASES = {
    "dirichlet 10": (lambda g: g.dirichlet(np.ones(10), 3000), lambda g, n: g.uniform(0.01, 0.2, n), {}),
    "two columns": (lambda g: g.dirichlet(np.ones(2), 500), lambda g, n: g.uniform(1e-12, 5.0, n), {}),
    "odd width": (lambda g: g.dirichlet(np.ones(7), 500), 0.05, {"split": "uniform"}),
    "zeros": (lambda g: with_zeros(1000, 12, g), lambda g, n: g.uniform(1e-9, 2.0, n), {}),
    "one-hot": (lambda g: one_hot(300, 6, g), lambda g, n: g.uniform(1e-6, 50.0, n), {"split": "equal"}),
    "softmax": (lambda g: softmax_rows(g, 1000, 10, 30.0), 1.0, {}),
    "wide": (lambda g: g.dirichlet(np.full(10_000, 0.3), 3), lambda g, n: g.uniform(0.01, 3.0, n), {}),
    "tiny targets": (lambda g: g.dirichlet(np.ones(4), 500), lambda g, n: 10.0 ** g.uniform(-16, -8, n),
                     {"pairs": "neighbours"}),
}


@pytest.fixture(params=[8, 4, 1], ids=["lanes8", "lanes4", "scalar"])
def lanes(request):
    """Caps the lanes of the core's pair solve (a CPU without them runs its widest)."""
    import massdrift_api._core as core

    cap = ctypes.c_int.in_dll(ctypes.CDLL(core.__file__), "massdrift_frontdoor_lanes")
    old, cap.value = cap.value, request.param
    yield request.param
    cap.value = old


@pytest.mark.parametrize("case", ["dirichlet 10", "zeros", "one-hot", "softmax", "tiny targets"])
def test_every_kernel_width_keeps_the_guarantees(case, lanes):
    run_case(case, "error")


@pytest.mark.parametrize("case", CASES)
def test_core_and_reference_keep_every_guarantee(case, path):
    # The reference's allocation overflows a quotient on wide rows and says so.
    run_case(case, "ignore" if path == "reference" and case == "wide" else "error")


def run_case(case, warning_action):
    make_prob, make_goal, keywords = CASES[case]
    g = np.random.default_rng(len(case))
    prob = make_prob(g)
    goal = make_goal(g, len(prob)) if callable(make_goal) else make_goal
    with warnings.catch_warnings():
        warnings.simplefilter(warning_action)
        out = perturb(prob, goal, rng=7, **keywords)
    check_guarantees(prob, out, goal)
    return out


# The reference path misses the first two (capacities whose y ln y terms
# cancel, a share whose part rounds to 0); the third has a subnormal entry
# beside an ordinary one and an empty one.
REPRODUCERS = [
    ([[3e-20, 0.7, 0.15, 0.15 - 3e-20]], 1.0, [[2.75e-17, 1 - 2.75e-17]], [[[0, 1], [2, 3]]]),
    ([[1e-40, 1e-40, 0.5, 0.5 - 2e-40]], 0.1, [[1.0, 5e-324]], [[[0, 1], [2, 3]]]),
    ([[1e-310, 0.3, 0.7 - 1e-310, 0.0]], 2.0, [[1e-300, 1.0]], [[[0, 1], [2, 3]]]),
]


@pytest.mark.parametrize("prob, goal, split, pairs", REPRODUCERS)
def test_rows_the_reference_misses_reach_their_target(prob, goal, split, pairs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = perturb(prob, goal, split=split, pairs=pairs)
    check_guarantees(prob, out, goal)


def test_classifier_rows_raise_no_floating_point_warning():
    g = np.random.default_rng(0)
    prob = softmax_rows(g, 100, 1000, 3.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = perturb(prob, 5.0, rng=0)
    check_guarantees(prob, out, 5.0)


def pair_divergences(prob, out, pairs):
    """Each pair's own part of its row's divergence."""
    rows = np.arange(len(prob))[:, None, None]
    p, q = prob[rows, pairs], out[rows, pairs]
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(p > 0, p * np.log(p / q), 0.0)
    return terms.sum(axis=2)


@pytest.mark.parametrize("columns", [4, 10, 64, 2000])
def test_the_target_is_shared_as_the_reference_shares_it(columns):
    # Capacities spread over many decades: pairs drop out at every stage of the allocation.
    g = np.random.default_rng(columns)
    rows = 200
    prob = g.dirichlet(np.full(columns, 0.05), rows)
    pairs = np.stack([g.permutation(columns) for _ in range(rows)]).reshape(rows, columns // 2, 2)
    shares = g.dirichlet(np.ones(columns // 2), rows)
    first, second = prob[np.arange(rows)[:, None], pairs[:, :, 0]], prob[np.arange(rows)[:, None], pairs[:, :, 1]]
    _, cap = _double.capacities(first, second)
    goal = cap.sum(axis=1) * g.uniform(0.05, 0.9, rows)
    expected = _double.allocate(goal, shares, cap)
    out = perturb(prob, goal, split=shares, pairs=pairs)
    check_guarantees(prob, out, goal)
    carried = pair_divergences(prob, out, pairs)
    # The largest part also takes the corrections; every part is near its share.
    np.testing.assert_allclose(carried, expected, rtol=1e-6, atol=1e-12 * goal.max())


@pytest.mark.parametrize("prob, goal, pairs, rows, short", [
    ([[1.0]], 0.1, "uniform", "0", [0]),
    ([[0.5, 0.5], [1.0, 0.0]], [0.1, 1e4], "neighbours", "1", [1]),
    ([[0.3, 0.7, 0.0], [0.0, 0.0, 1.0]], 0.2, "neighbours", "1", [1]),
    (np.tile([[0.5, 0.5]], (30, 1)), np.where(np.arange(30) % 2 == 1, 1e4, 0.1), "neighbours",
     "1, 3, 5, 7, 9, 11, 13, 15, 17, 19, ...", list(range(1, 30, 2))),
])
def test_refusals_match_the_reference(prob, goal, pairs, rows, short, monkeypatch):
    messages = {}
    for core in (True, False):
        monkeypatch.setattr(_compiled, "use_core", core)
        with pytest.raises(ValueError, match="cannot reach their target in double precision") as raised:
            perturb(prob, goal, pairs=pairs, rng=0)
        with pytest.warns(RuntimeWarning) as warned:
            out = perturb(prob, goal, pairs=pairs, rng=0, on_unreachable="warn")
        messages[core] = (str(raised.value), [str(w.message) for w in warned])
        assert str(warned[0].message).endswith(f"rows {rows}")
        reached = np.ones(len(out), bool)
        reached[short] = False
        check_guarantees(np.asarray(prob)[reached], out[reached], np.broadcast_to(goal, (len(out),))[reached])
        # An unreachable row carries all that its pairs can: below its target, finite.
        assert np.isfinite(out).all()
        assert (divergence(prob, out)[short] < np.broadcast_to(goal, (len(out),))[short]).all()
    assert messages[True] == messages[False]


@pytest.mark.parametrize("shape, keywords", [
    ((20_000, 10), {}),
    ((3000, 9), {"split": "uniform", "pairs": "neighbours"}),
    ((40, 2000), {}),
])
def test_every_workers_value_gives_the_same_bits(shape, keywords):
    g = np.random.default_rng(5)
    prob = g.dirichlet(np.full(shape[1], 0.5), shape[0])
    goal = g.uniform(1e-6, 2.0, shape[0])
    results = [perturb(prob, goal, rng=11, workers=workers, **keywords) for workers in (1, 4, 15, -1)]
    check_guarantees(prob, results[0], goal)
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])


def route_case(kind, g):
    """(prob, target, keywords) whose rows mix the core's common route (blocks of rows in lanes) with
    rows that leave it at every point: zeros and one-hot rows, tiny and zero shares, parts beyond the
    cheap capacity bound, unreachable targets, a row count that leaves a tail out of the blocks."""
    rows = 2003
    prob = with_zeros(rows, 10, g)
    prob[::7] = one_hot(len(prob[::7]), 10, g)
    goal = g.uniform(0.01, 0.2, rows)
    goal[::13] = g.uniform(1.0, 40.0, len(goal[::13]))
    goal[::29] = 1e4
    goal[::101] = 0.0
    split = g.dirichlet(np.full(5, 0.2), rows)
    split[::11, 2] = 0.0
    split[::17, 1] = 1e-300
    pairs = g.permuted(np.tile(np.arange(10), (rows, 1)), axis=1).reshape(rows, 5, 2)
    if kind == "given":
        return prob, goal, {"split": split, "pairs": pairs}
    if kind == "strided":
        wide = np.zeros((rows, 10))
        wide[:, ::2] = split
        return np.asfortranarray(prob), goal, {"split": wide[:, ::2], "pairs": pairs[:, ::-1]}
    if kind == "drawn":
        return prob, goal, {"rng": 3}
    if kind == "equal, neighbours":
        return prob, goal, {"split": "equal", "pairs": "neighbours", "rng": 3}
    if kind == "one pair":
        return g.dirichlet(np.ones(3), rows), 0.05, {"rng": 4}
    if kind == "64 columns":
        return g.dirichlet(np.ones(64), 300), g.uniform(0.01, 3.0, 300), {"rng": 5}
    wide = g.dirichlet(np.ones(100), 300)
    order = g.permuted(np.tile(np.arange(100), (300, 1)), axis=1).reshape(300, 50, 2)
    if kind == "100 columns, a shared column":
        order[203, 7, 1] = order[203, 30, 0]
    return wide, g.uniform(0.01, 3.0, 300), {"split": g.dirichlet(np.ones(50), 300), "pairs": order}


@pytest.fixture
def row_blocks():
    """The core's switch for its blocks of rows, which run on AVX-512 only."""
    import massdrift_api._core as core

    info = pathlib.Path("/proc/cpuinfo")
    text = info.read_text() if info.exists() else ""
    flags = next((line.split() for line in text.splitlines() if line.startswith("flags")), [])
    if not {"avx512f", "avx512dq"} <= set(flags):
        pytest.skip("no AVX-512 here: the rows go one by one only")

    flag = ctypes.c_int.in_dll(ctypes.CDLL(core.__file__), "massdrift_frontdoor_row_blocks")
    old = flag.value
    yield flag
    flag.value = old


@pytest.mark.parametrize("kind", ["given", "strided", "drawn", "equal, neighbours", "one pair", "64 columns",
                                  "100 columns", "100 columns, a shared column"])
def test_rows_in_blocks_give_the_bits_of_rows_one_by_one(kind, row_blocks):
    results = {}
    for blocks in (1, 0):
        row_blocks.value = blocks
        prob, goal, keywords = route_case(kind, np.random.default_rng(len(kind)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                out = perturb(prob, goal, on_unreachable="warn", **keywords).view(np.uint64)
            except ValueError as error:
                out = str(error)
        results[blocks] = out, [str(w.message) for w in caught]
    if kind.endswith("shared column"):
        assert "row 203 does" in results[1][0]
        assert results[1] == results[0]
        return
    np.testing.assert_array_equal(results[1][0], results[0][0])
    assert results[1][1] == results[0][1]
    if kind == "given":
        assert results[1][1], "the case meets no unreachable row"


def core_switch(name):
    import massdrift_api._core as core

    return ctypes.c_int.in_dll(ctypes.CDLL(core.__file__), name)


def machine_case(kind, g):
    """(prob, target, keywords) for the lanes' bits: route_case's mixes, and rows of tiny and subnormal
    entries, targets up to what the rows carry."""
    if kind in ("given", "drawn", "equal, neighbours", "strided", "100 columns"):
        return route_case(kind, g)
    rows = 1001
    prob = g.dirichlet(np.full(8, 0.3), rows)
    if kind == "tiny entries":
        tiny = g.random((rows, 8)) < 0.3
        prob[tiny] = 10.0 ** g.uniform(-323, -200, tiny.sum())
        prob[::5, 3] = 5e-324
        return prob / prob.sum(axis=1, keepdims=True), g.uniform(1e-3, 5.0, rows), {"rng": 6}
    # Targets around what each row carries: some reached at its edge, the others carried in full.
    return prob, g.uniform(50.0, 900.0, rows), {"split": g.dirichlet(np.ones(4), rows), "rng": 7}


@pytest.mark.parametrize("kind", ["given", "drawn", "equal, neighbours", "strided", "100 columns", "tiny entries",
                                  "up to capacity"])
def test_every_lane_width_gives_the_same_bytes(kind):
    """The result of a seed does not depend on the machine's lanes (AVX-512, AVX2, none) or the route."""
    lanes, blocks = core_switch("massdrift_frontdoor_lanes"), core_switch("massdrift_frontdoor_row_blocks")
    old = lanes.value, blocks.value
    results = {}
    try:
        for cap, block in [(8, 1), (8, 0), (4, 1), (1, 1)]:
            lanes.value, blocks.value = cap, block
            prob, goal, keywords = machine_case(kind, np.random.default_rng(len(kind)))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                out = perturb(prob, goal, on_unreachable="warn", **keywords)
            results[cap, block] = out.tobytes(), [str(w.message) for w in caught]
    finally:
        lanes.value, blocks.value = old
    first = results[8, 1]
    assert all(other == first for other in results.values()), [key for key in results if results[key] != first]
    if kind == "up to capacity":
        assert first[1], "the case meets no unreachable row"
        reached = np.abs(divergence(prob, out) - goal) <= RTOL * goal + ATOL
        assert 0.2 < reached.mean() < 0.95, reached.mean()


def own_maths(which, x):
    import massdrift_api._core as core

    f = ctypes.CDLL(core.__file__).massdrift_frontdoor_maths
    f.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.empty_like(x)
    f(which, x.ctypes.data, y.ctypes.data, len(x))
    return y


def maths_grid(name):
    """Arguments over each function's range: random magnitudes, the edges of its reductions, near 1,
    subnormals, huge values."""
    g = np.random.default_rng(len(name))
    magnitudes = 10.0 ** g.uniform(-323, 308, 600)
    edges = [5e-324, 1e-310, 2.2250738585072014e-308, 0.5, 1.0, 2.0, 2 ** 0.5, 2 ** -0.5, 1.7976931348623157e308]
    if name == "log":
        return np.concatenate([magnitudes, 1 + g.uniform(-1e-3, 1e-3, 300), 1 + g.uniform(-1e-13, 1e-13, 100),
                               g.uniform(0.5, 2.0, 300), edges])
    if name == "log1p":
        return np.concatenate([magnitudes, -(10.0 ** g.uniform(-323, -1e-15, 400)), g.uniform(-0.6, 1.5, 300),
                               edges, np.negative(edges[:4]), [0.41421356237309503, -0.2928932188134524,
                                                               -0.9999999999999999, 1e-17, -1e-17]])
    ln2 = np.log(2.0)
    reductions = np.array([0.5, 1.0, 1.5, 2.0, 19.5, 20.5, 56.0, 57.0]) * ln2
    tiny = np.concatenate([10.0 ** g.uniform(-323, 0, 300), -(10.0 ** g.uniform(-323, 0, 300))])
    if name == "exp":
        return np.concatenate([g.uniform(-745.1, 709.78, 600), tiny, reductions, -reductions,
                               [709.78, -708.39, -744.4, -745.13, 5e-324, -5e-324]])
    # Just above ln 2 / 2, where 2^k doubles the reduced result's error.
    return np.concatenate([g.uniform(-45.0, 709.78, 600), g.uniform(-1.2, 1.2, 300), g.uniform(0.3466, 0.41, 300), tiny,
                           np.nextafter(reductions, 0), np.nextafter(reductions, 1), -reductions,
                           [709.78, -38.8, -40.0, -41.0, 5e-324, -5e-324, 2 ** -54, -(2 ** -54)]])


# name: (the core's number for it, the reference, the proven bound in ulps; own_maths.hpp).
MATHS = {"log": (0, mpmath.log, 1.0), "log1p": (1, mpmath.log1p, 1.0), "exp": (2, mpmath.exp, 1.0),
         "expm1": (3, mpmath.expm1, 3.0)}


@pytest.mark.parametrize("name", MATHS)
def test_own_maths_are_within_their_bound_at_every_lane_width(name):
    which, reference, bound = MATHS[name]
    x = maths_grid(name)
    lanes = core_switch("massdrift_frontdoor_lanes")
    old = lanes.value
    try:
        got = {}
        for cap in (8, 4, 1):
            lanes.value = cap
            got[cap] = own_maths(which, x)
    finally:
        lanes.value = old
    np.testing.assert_array_equal(got[4].view(np.uint64), got[8].view(np.uint64))
    np.testing.assert_array_equal(got[1].view(np.uint64), got[8].view(np.uint64))
    worst = 0.0
    with mpmath.workprec(120):
        for v, y in zip(x, got[1]):
            exact = reference(mpmath.mpf(float(v)))
            if abs(exact) > mpmath.mpf(np.finfo(np.float64).max):
                assert y == np.inf, (v, y)
                continue
            # One ulp at the exact value's binade (the subnormals' spacing below the normals).
            binade = max(int(mpmath.floor(mpmath.log(abs(exact), 2))), -1022) if exact != 0 else -1022
            error = float(abs(mpmath.mpf(float(y)) - exact) / mpmath.ldexp(1, binade - 52))
            assert error <= bound, (name, v, y, error)
            worst = max(worst, error)
    assert worst > 0.0  # the references are the exact values, not the results read back


@pytest.mark.parametrize("name, x, expected", [
    ("log", [0.0, -0.0, -1.0, np.inf, -np.inf, np.nan, 1.0], [-np.inf, -np.inf, np.nan, np.inf, np.nan, np.nan, 0.0]),
    ("log1p", [0.0, -0.0, -1.0, -2.0, np.inf, np.nan], [0.0, -0.0, -np.inf, np.nan, np.inf, np.nan]),
    ("exp", [0.0, -0.0, np.inf, -np.inf, np.nan, 710.0, -746.0], [1.0, 1.0, np.inf, 0.0, np.nan, np.inf, 0.0]),
    ("expm1", [0.0, -0.0, np.inf, -np.inf, np.nan, 710.0, -50.0], [0.0, -0.0, np.inf, -1.0, np.nan, np.inf, -1.0]),
])
def test_own_maths_at_their_special_values(name, x, expected):
    got = own_maths(MATHS[name][0], x)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(expected))


def finite_grid(name):
    """The full function's arguments within its finite variant's range, and that range's edges."""
    x = maths_grid(name)
    if name == "log1p":
        return np.concatenate([x[np.isfinite(x) & (x > -1.0)], [0.0, -0.0, -0.9999999999999999, 1.7976931348623157e308]])
    if name == "exp":
        return np.concatenate([x[x <= 709.78], [709.782712893384, -745.1332191019411, -745.1332191019412, -746.0,
                                                -746.1, -1e300, 0.0, -0.0]])
    return np.concatenate([x[x <= 37.0], [37.0, 36.7, np.nextafter(-40.0, 0), -40.0, np.nextafter(-40.0, -41), -1e300,
                                          0.0, -0.0, 5e-324, -5e-324]])


@pytest.mark.parametrize("name, finite", [("log1p", 4), ("exp", 5), ("expm1", 6)])
def test_finite_maths_give_the_full_functions_bits_on_their_ranges(name, finite):
    """The pair solve's iterate takes the variants without the cases outside its arguments' ranges: the bits
    stay those of the full functions, at every lane width."""
    x = finite_grid(name)
    full = own_maths(MATHS[name][0], x)
    lanes = core_switch("massdrift_frontdoor_lanes")
    old = lanes.value
    try:
        for cap in (8, 4, 1):
            lanes.value = cap
            np.testing.assert_array_equal(own_maths(finite, x).view(np.uint64), full.view(np.uint64), err_msg=str(cap))
    finally:
        lanes.value = old


def misaligned(array):
    """A copy of `array` whose data starts off its elements' alignment, as a
    block read from a byte buffer can."""
    raw = np.frombuffer(bytearray(array.nbytes + 8), np.uint8)[1:1 + array.nbytes]
    view = raw.view(array.dtype).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


def test_misaligned_inputs_are_read_as_aligned_ones():
    g = np.random.default_rng(8)
    prob = g.dirichlet(np.ones(6), 50)
    goal = g.uniform(0.01, 0.5, 50)
    shares = g.dirichlet(np.ones(3), 50)
    pairs = np.stack([g.permutation(6).reshape(3, 2) for _ in range(50)])
    want = perturb(prob, goal, split=shares, pairs=pairs)
    got = perturb(misaligned(prob), misaligned(goal), split=misaligned(shares), pairs=misaligned(pairs))
    np.testing.assert_array_equal(got, want)


def test_workers_on_refused_rows_name_the_same_rows():
    prob = np.tile([[0.5, 0.5]], (5000, 1))
    goal = np.where(np.arange(5000) % 997 == 3, 1e4, 0.1)
    with pytest.warns(RuntimeWarning) as one:
        perturb(prob, goal, on_unreachable="warn", workers=1)
    with pytest.warns(RuntimeWarning) as many:
        perturb(prob, goal, on_unreachable="warn", workers=8)
    assert str(one[0].message) == str(many[0].message)
    assert str(one[0].message).endswith("rows 3, 1000, 1997, 2994, 3991, 4988")


@pytest.mark.parametrize("workers, error, message", [
    (0, ValueError, "workers must not be 0"),
    (-10_000, ValueError, "workers value out of range"),
    (1.5, TypeError, "workers must be an int, got float"),
    (True, TypeError, "workers must be an int, got True"),
])
def test_bad_workers_are_refused_before_any_draw(workers, error, message):
    rng = np.random.default_rng(3)
    state = rng.bit_generator.state
    with pytest.raises(error, match=message):
        perturb([[0.5, 0.5]], 0.1, rng=rng, workers=workers)
    assert rng.bit_generator.state == state


def test_dask_passes_workers_through():
    da = pytest.importorskip("dask.array")
    import dask

    import massdrift_dask

    g = np.random.default_rng(2)
    prob = g.dirichlet(np.ones(6), 4000)
    matrix = da.from_array(prob, chunks=(1000, 6))
    with dask.config.set(scheduler="threads"):
        one = massdrift_dask.perturb(matrix, 0.1, rng=4).compute()
        four = massdrift_dask.perturb(matrix, 0.1, rng=4, workers=4).compute()
    np.testing.assert_array_equal(one, four)
    check_guarantees(prob, four, 0.1)


@pytest.mark.parametrize("pairs, message", [
    ([[[0, 1], [2, 4]]], r"pairs\[0, 1, 1\] is 4"),
    ([[[0, 1], [2, 3]], [[-1, 1], [2, 3]]], r"pairs\[1, 0, 0\] is -1"),
    (np.array([[[0, 1], [2, 2**63 + 5]]], np.uint64), r"pairs\[0, 1, 1\] is 9223372036854775813"),
    ([[[0, 1], [2, 3]], [[0, 1], [1, 3]]], r"share a column; row 1 does"),
    ([[[0, 1], [2, 3]], [[3, 1], [2, 3]]], r"share a column; row 1 does"),
])
def test_bad_pairs_are_named_alike_on_both_paths(pairs, message, path):
    prob = np.full((len(pairs), 4), 0.25)
    with pytest.raises(ValueError, match=message):
        perturb(prob, 0.1, pairs=pairs)


@pytest.mark.parametrize("columns, keywords", [
    (10, {}),
    (7, {"split": "uniform"}),
    (6, {"split": "equal"}),
    (9, {"pairs": "neighbours"}),
    (12, {"split": "shares"}),
])
def test_drawing_row_by_row_gives_the_bits_of_drawing_first(columns, keywords):
    # Every other row's target is near what its best pairing carries, beyond what many drawn pairings
    # carry, so the pairing by mass and the shares redrawn for it are part of what is compared.
    g = np.random.default_rng(columns)
    rows = 3000
    prob = g.dirichlet(np.full(columns, 0.3), rows)
    most = _double.best_pairing_capacity(prob)[1]
    goal = np.where(np.arange(rows) % 2 == 0, g.uniform(0.01, 0.5, rows), 0.98 * most)
    if keywords.get("split") == "shares":
        keywords = {"split": g.dirichlet(np.ones(columns // 2), rows)}
    for workers in (1, 4):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            fused = perturb(prob, goal, rng=3, workers=workers, on_unreachable="warn", **keywords)
            plan = {}
            split, pairs = keywords.get("split", "dirichlet"), keywords.get("pairs", "uniform")
            drawn = massdrift_api._perturb.run(prob, goal, split, pairs, 3, "double", "warn", workers=workers,
                                               plan=plan)
        np.testing.assert_array_equal(fused, drawn)
        assert plan["shares"].shape == (rows, columns // 2) and plan["cols"].shape == (rows, 2 * (columns // 2))
    if keywords.get("pairs") != "neighbours":
        orders = massdrift_api._draws.draw_pairs("uniform", massdrift_api._draws.draw_key(np.random.default_rng(3)),
                                                 np.arange(rows, dtype=np.int64), columns)
        assert (plan["cols"] != orders).any(axis=1).sum() > rows // 20  # rows paired by mass
    # The plan holds what was solved: given back as shares and pairs, it gives the same result.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        given = perturb(prob, goal, split=plan["shares"], pairs=plan["cols"].reshape(rows, -1, 2),
                        on_unreachable="warn")
    np.testing.assert_array_equal(given, fused)


def faulty(kind, rows, row):
    """(prob, target, keywords) of `rows` good rows but for one fault of `kind` in `row`."""
    g = np.random.default_rng(1)
    prob = g.dirichlet(np.ones(6), rows)
    goal = np.full(rows, 0.1)
    shares = g.dirichlet(np.ones(3), rows)
    pairs = np.tile(np.arange(6).reshape(3, 2), (rows, 1, 1))
    if kind == "nan":
        prob[row, 2] = np.nan
    elif kind == "negative":
        prob[row, 1], prob[row, 0] = -1e-3, prob[row, 0] + 1e-3
    elif kind == "sum":
        prob[row] *= 1.01
    elif kind == "target":
        goal[row] = -1.0
    elif kind == "pairs":
        pairs[row, 2, 1] = 0
    elif kind == "range":
        pairs[row, 1, 0] = 6
    elif kind == "share":
        shares[row, 1] = np.inf
    elif kind == "zero shares":
        shares[row] = 0.0
    return prob, goal, {"split": shares, "pairs": pairs}


@pytest.mark.parametrize("kind, message", [
    ("nan", r"prob\[7001, 2\] is nan"),
    ("negative", r"prob\[7001, 1\] is -0\.001"),
    ("sum", r"row 7001 sums to 1\.01"),
    ("target", r"the target of row 7001 is -1\.0"),
    ("pairs", r"share a column; row 7001 does"),
    ("range", r"pairs\[7001, 1, 0\] is 6"),
    ("share", r"split\[7001, 1\] is inf"),
    ("zero shares", r"row 7001 is all zeros"),
])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("divergence", massdrift_api.DIVERGENCES)
def test_faults_found_in_the_row_loop_are_named_as_the_checks_name_them(kind, message, workers, divergence):
    prob, goal, keywords = faulty(kind, 9000, 7001)
    with pytest.raises(ValueError, match=message):
        perturb(prob, goal, workers=workers, divergence=divergence, **keywords)


def test_the_first_fault_in_the_checks_order_is_named():
    # A bad share early, a bad target later and a bad entry last: the entry is named, as the checks
    # look at prob first; with the entry mended, the target; then the share.
    prob, goal, keywords = faulty("share", 9000, 10)
    goal[5000] = np.nan
    prob[8000, 0] = np.inf
    for message in (r"prob\[8000, 0\] is inf", r"the target of row 5000 is nan", r"split\[10, 1\] is inf"):
        with pytest.raises(ValueError, match=message):
            perturb(prob, goal, workers=4, **keywords)
        if "prob" in message:
            prob[8000] = 1.0 / 6
        else:
            goal[5000] = 0.1


@pytest.mark.parametrize("offset", [1e-6 * (1 - 2**-20), 1e-6 * (1 + 2**-20)])
def test_row_sums_at_the_tolerance_edge_are_judged_as_numpy_sums_them(offset):
    prob = np.full((4, 4), 0.25)
    prob[2, 3] += offset
    numpy_sum_off = not abs(prob[2].sum() - 1.0) <= massdrift_api.ROW_SUM_TOLERANCE
    if numpy_sum_off:
        with pytest.raises(ValueError, match="row 2 sums to"):
            perturb(prob, 0.1, rng=0)
    else:
        check_guarantees(prob, perturb(prob, 0.1, rng=0), 0.1)


@pytest.mark.parametrize("divergence", ["kl", "tv"])
def test_rows_without_columns_are_refused_for_their_sum(divergence):
    with pytest.raises(ValueError, match="row 0 sums to 0.0"):
        perturb(np.empty((3, 0)), 0.1, divergence=divergence)
    assert perturb(np.empty((0, 4)), 0.1, divergence=divergence).shape == (0, 4)


@pytest.mark.parametrize("divergence", ["kl", "js"])
def test_a_refused_call_leaves_the_generator_as_it_was(divergence):
    prob, goal, _ = faulty("nan", 2000, 1500)
    rng = np.random.default_rng(9)
    state = rng.bit_generator.state
    with pytest.raises(ValueError, match="is nan"):
        perturb(prob, goal, rng=rng, divergence=divergence)
    assert rng.bit_generator.state == state

"""The divergences beyond KL: `divergence(kind=)` against scipy and 50-digit
mpmath, `perturb(divergence=)` reaching every target from 1e-12 to just
below each row's capacity on rows with zeros, one-hot rows and 2 to 10^4
columns, no mass into an entry where the divergence would be infinite, the
capacities and the by-mass pairing that carries the most, refusals, workers,
Dask and the names."""
import itertools
import re
import warnings

import mpmath
import numpy as np
import pytest
from scipy import special, stats
from scipy.spatial import distance

from massdrift_api import ATOL, DIVERGENCES, RTOL, _compiled, _divergence_rows, divergence, perturb
from test_core import core_switch, lanes, one_hot, with_zeros  # noqa: F401  (lanes: a fixture)

pytestmark = pytest.mark.skipif(not _compiled.use_core, reason="the compiled core is not built")

OTHERS = [kind for kind in DIVERGENCES if kind != "kl"]
# Kinds that are infinite when mass enters an entry that is 0 in prob.
NO_MASS_INTO_ZERO = {"reverse_kl", "jeffreys", "chi2"}


def scipy_divergence(kind, p, q):
    """Each row's divergence by scipy's functions (numpy for Hellinger, which scipy lacks as such)."""
    if kind == "kl":
        return special.rel_entr(p, q).sum(axis=1)
    if kind == "reverse_kl":
        return special.rel_entr(q, p).sum(axis=1)
    if kind == "jeffreys":
        return special.rel_entr(p, q).sum(axis=1) + special.rel_entr(q, p).sum(axis=1)
    if kind == "js":
        return distance.jensenshannon(p, q, axis=1) ** 2
    if kind == "hellinger":
        return np.array([distance.euclidean(np.sqrt(a), np.sqrt(b)) for a, b in zip(p, q)]) / np.sqrt(2.0)
    if kind == "tv":
        return np.array([distance.cityblock(a, b) for a, b in zip(p, q)]) / 2.0
    # Entries 0 in p (where q must be 0 too) left out: scipy would divide 0 by 0.
    return np.array([stats.chisquare(b[a > 0], a[a > 0]).statistic for a, b in zip(p, q)])


def exact_divergence(kind, p, q):
    """One row's divergence at 50 digits from the float64 entries."""
    with mpmath.workdps(50):
        total = mpmath.mpf(0)
        for a, b in zip(p.tolist(), q.tolist()):
            a, b = mpmath.mpf(a), mpmath.mpf(b)
            if a == b:
                continue
            if kind == "kl":
                total += a * mpmath.log(a / b) if a > 0 else 0
            elif kind == "reverse_kl":
                total += b * mpmath.log(b / a) if b > 0 else 0
            elif kind == "jeffreys":
                total += (b - a) * mpmath.log(b / a)
            elif kind == "js":
                s = a + b
                total += ((a * mpmath.log(2 * a / s) if a > 0 else 0) + (b * mpmath.log(2 * b / s) if b > 0 else 0)) / 2
            elif kind == "hellinger":
                total += (mpmath.sqrt(b) - mpmath.sqrt(a)) ** 2 / 2
            elif kind == "tv":
                total += abs(b - a) / 2
            else:
                total += (b - a) ** 2 / a
        return mpmath.sqrt(total) if kind == "hellinger" else total


ROWS = {
    "dirichlet 10": lambda g: g.dirichlet(np.ones(10), 400),
    "two columns": lambda g: g.dirichlet(np.ones(2), 200),
    "odd width": lambda g: g.dirichlet(np.ones(7), 200),
    "zeros": lambda g: with_zeros(300, 12, g),
    "one-hot": lambda g: one_hot(60, 6, g),
    "spiky": lambda g: g.dirichlet(np.full(10, 0.05), 300),
    "wide": lambda g: g.dirichlet(np.full(10_000, 0.3), 3),
}


@pytest.fixture(scope="module")
def moved():
    """(prob, a result that moved every entry a little or a lot) on rows with zeros."""
    rng = np.random.default_rng(11)
    p = with_zeros(40, 9, rng)
    q = p * np.exp(rng.normal(0.0, np.where(np.arange(40)[:, None] < 20, 1e-6, 1.0), p.shape))
    return p, q / q.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("kind", DIVERGENCES)
def test_divergence_agrees_with_scipy_and_with_50_digits(kind, moved):
    p, q = moved
    ours = divergence(p, q, kind)
    # Where mass enters a zero of p: infinite for these kinds, as scipy says.
    if kind in NO_MASS_INTO_ZERO:
        assert np.isinf(divergence(p, np.where(p == 0, 0.1, p), kind)).all()
    np.testing.assert_allclose(ours, scipy_divergence(kind, p, q), rtol=1e-9, atol=1e-15)
    # The moves of 1e-6 make the plain sums cancel; every row still holds 13 digits or more (KL's plain sum
    # only its absolute accuracy there, some 1e-16).
    exact = np.array([float(exact_divergence(kind, a, b)) for a, b in zip(p, q)])
    np.testing.assert_allclose(ours, exact, rtol=2e-13, atol=1e-15 if kind == "kl" else 0)
    assert divergence(p[0], q[0], kind).shape == () and divergence(p, p, kind).max() == 0.0


def test_divergence_edges():
    # 0 ln 0 = 0; JS of disjoint supports is ln 2, Hellinger and TV 1.
    p, q = np.array([[1.0, 0.0]]), np.array([[0.0, 1.0]])
    expected = {"kl": np.inf, "reverse_kl": np.inf, "jeffreys": np.inf, "js": np.log(2.0), "hellinger": 1.0,
                "tv": 1.0, "chi2": np.inf}
    for kind, value in expected.items():
        np.testing.assert_allclose(divergence(p, q, kind), [value], rtol=1e-15)
    # Mass leaving an entry for 0 in the result is finite for reverse KL, JS, Hellinger, TV and chi2.
    drained = divergence([[0.5, 0.5]], [[0.0, 1.0]], "reverse_kl")
    np.testing.assert_allclose(drained, [np.log(2.0)], rtol=1e-15)


@pytest.mark.parametrize("kind", DIVERGENCES)
def test_a_misspelt_kind_names_the_accepted_ones(kind):
    names = "'kl', 'reverse_kl', 'jeffreys', 'js', 'hellinger', 'tv', 'chi2'"
    with pytest.raises(ValueError, match=f"kind must be one of {names}, got '{kind.upper()}'"):
        divergence([[0.5, 0.5]], [[0.5, 0.5]], kind.upper())
    with pytest.raises(ValueError, match=f"divergence must be one of {names}, got '{kind}s'"):
        perturb([[0.5, 0.5]], 0.1, divergence=kind + "s")


def test_single_precision_takes_kl_only():
    with pytest.raises(ValueError, match="precision='single' takes divergence='kl' only, got divergence='js'"):
        perturb([[0.5, 0.5]], 0.1, divergence="js", precision="single")


def check_guarantees(kind, prob, out, goal, by_scipy=True):
    """Within tolerance (by `divergence`, and by scipy on every row), entries >= 0, row sums kept, and no
    mass into an entry that is 0 in prob where that would be infinite."""
    assert out.dtype == np.float64 and np.isfinite(out).all() and (out >= 0).all()
    assert (np.abs(out.sum(axis=1) - prob.sum(axis=1)) <= 4 * prob.shape[1] * np.spacing(1.0)).all()
    limit = RTOL * goal + ATOL
    miss = np.abs(divergence(prob, out, kind) - goal) / limit
    assert (miss <= 1).all(), f"largest miss/limit {miss.max():.3g} at row {miss.argmax()}"
    # scipy's own sums round (and its Jensen-Shannon takes a square root): a slack of 1e-15 per unit of target.
    assert not by_scipy or (np.abs(scipy_divergence(kind, prob, out) - goal) <= limit + 1e-15 * (1 + goal)).all()
    if kind in NO_MASS_INTO_ZERO:
        assert (out[prob == 0] == 0).all()


@pytest.mark.parametrize("kind", OTHERS)
@pytest.mark.parametrize("rows", ROWS)
def test_every_target_up_to_the_capacity_is_reached(kind, rows):
    rng = np.random.default_rng([OTHERS.index(kind), list(ROWS).index(rows)])
    prob = ROWS[rows](rng)
    capacity = _divergence_rows.pairing_capacity(kind, prob, _divergence_rows.best_pairing(kind, prob))
    # From 1e-12 of the capacity to just below it (every 5th row), and a few targets of 0.
    fraction = 10.0 ** rng.uniform(-12, 0, prob.shape[0])
    fraction[::5] = 1 - 1e-6
    fraction[1::17] = 0.0
    goal = capacity * fraction
    out = perturb(prob, goal, divergence=kind, rng=rng)
    check_guarantees(kind, prob, out, goal)
    # 50 digits on a sample of rows.
    for row in range(0, prob.shape[0], max(1, prob.shape[0] // 4)):
        exact = exact_divergence(kind, prob[row], out[row])
        assert abs(exact - goal[row]) <= RTOL * goal[row] + ATOL, (row, exact, goal[row])


@pytest.mark.parametrize("kind", ["reverse_kl", "jeffreys", "js"])
def test_every_kernel_width_keeps_the_guarantees(kind, lanes):
    rng = np.random.default_rng(5)
    prob = np.vstack([with_zeros(200, 8, rng), rng.dirichlet(np.full(8, 0.1), 200)])
    goal = rng.uniform(0.01, 0.2, prob.shape[0])
    check_guarantees(kind, prob, perturb(prob, goal, divergence=kind, rng=1), goal)


def test_tiny_entries_and_targets_near_the_ends():
    # Entries far below one another, subnormal ones, and targets at 1e-12 or at the capacity's last digits.
    prob = np.array([[1 - 2e-300, 1e-300, 1e-300, 0.0], [0.5, 0.5 - 1e-18, 1e-18, 0.0],
                     [1.0 - 1e-310, 1e-310, 0.0, 0.0], [0.25, 0.25, 0.25, 0.25]])
    for kind in OTHERS:
        capacity = _divergence_rows.pairing_capacity(kind, prob, _divergence_rows.best_pairing(kind, prob))
        for goal in (np.minimum(1e-12, capacity), capacity * (1 - 1e-9)):
            out = perturb(prob, goal, divergence=kind, rng=3)
            # scipy's chi-squared squares differences below the normal range: 50 digits instead.
            check_guarantees(kind, prob, out, goal, by_scipy=False)
            for row in range(prob.shape[0]):
                assert abs(exact_divergence(kind, prob[row], out[row]) - goal[row]) <= RTOL * goal[row] + ATOL


def pair_capacity_by_formula(kind, x, y):
    """What draining x into y carries, from the definitions (the floor of Jeffreys at 1e-300)."""
    if kind == "tv":
        return x
    if kind == "hellinger":
        return x + y - np.sqrt(y * (x + y))
    if kind == "js":
        return float(divergence([x, y], [0.0, x + y], "js"))
    if y == 0 or x == 0:
        return 0.0
    if kind == "chi2":
        return x + x * x / y
    if kind == "reverse_kl":
        return (x + y) * np.log1p(x / y)
    return float(divergence([x, y], [1e-300, y + x - 1e-300], "jeffreys"))


@pytest.mark.parametrize("kind", OTHERS)
def test_the_by_mass_pairing_carries_the_most_of_all_pairings(kind):
    rng = np.random.default_rng(3)
    for _ in range(40):
        columns = int(rng.integers(2, 8))
        p = rng.dirichlet(np.full(columns, rng.choice([0.1, 1.0, 5.0])))
        p[rng.random(columns) < 0.3] = 0.0
        if p.sum() == 0:
            continue
        p = (p / p.sum())[None, :]
        best = _divergence_rows.best_pairing(kind, p)
        most = _divergence_rows.pairing_capacity(kind, p, best)[0]
        # Every set of columns // 2 disjoint pairs.
        candidates = []
        for order in itertools.permutations(range(columns)):
            candidates.append(np.array(order[:2 * (columns // 2)], np.int64))
        carried = _divergence_rows.pairing_capacity(kind, np.repeat(p, len(candidates), 0), np.array(candidates))
        assert most >= carried.max() * (1 - 1e-12), (p, best, most, carried.max())
        # The core's capacity of each pair is the definitions' (the larger direction).
        x, y = p[0, best[0, 0::2]], p[0, best[0, 1::2]]
        by_formula = sum(max(pair_capacity_by_formula(kind, a, b), pair_capacity_by_formula(kind, b, a))
                         for a, b in zip(x, y))
        expected = np.sqrt(by_formula) if kind == "hellinger" else by_formula
        np.testing.assert_allclose(most, expected, rtol=1e-12)


# (prob row, divergence, its capacity): TV and Hellinger at most 1, JS at most ln 2 per row; a pair with a
# zero carries nothing where mass cannot enter a zero.
CAPACITIES = [
    ([1.0, 0.0], "tv", 1.0),
    ([1.0, 0.0], "hellinger", 1.0),
    ([1.0, 0.0], "js", np.log(2.0)),
    ([0.5, 0.5, 0.0, 0.0], "js", np.log(2.0)),
    ([1.0, 0.0, 0.0], "reverse_kl", 0.0),
    ([0.5, 0.5], "reverse_kl", np.log(2.0)),
    ([0.5, 0.5], "chi2", 1.0),
    ([0.6, 0.0, 0.4, 0.0], "chi2", 0.6 + 0.36 / 0.4),
    ([0.5, 0.5], "jeffreys", 0.5 * (np.log(2.0) + np.log(0.5 / 1e-300))),
]


@pytest.mark.parametrize("row, kind, capacity", CAPACITIES)
def test_capacities_and_the_refusal_beyond_them(row, kind, capacity):
    prob = np.array([row])
    if capacity > 0:
        out = perturb(prob, capacity * (1 - 1e-9), divergence=kind, rng=0)
        check_guarantees(kind, prob, out, np.array([capacity * (1 - 1e-9)]))
    goal = capacity * (1 + 1e-6) + 1e-6
    with pytest.raises(ValueError, match=f"row 0: target {goal:.6g}, but no pairing of this row carries more "
                                         f"than {capacity:.6g}"):
        perturb(prob, goal, divergence=kind, rng=0)
    with pytest.warns(RuntimeWarning, match="1 row"):
        out = perturb(prob, goal, divergence=kind, rng=0, on_unreachable="warn")
    np.testing.assert_allclose(divergence(prob, out, kind), [capacity], rtol=1e-9, atol=1e-14)


@pytest.mark.parametrize("kind", OTHERS)
def test_a_row_beyond_its_capacity_drains_each_pair_to_the_end(kind):
    prob = np.array([[0.7, 0.2, 0.1, 0.0], [0.5, 0.3, 0.2, 0.0]])
    with pytest.warns(RuntimeWarning, match="2 row"):
        out, plan = perturb(prob, 500.0, divergence=kind, rng=1, on_unreachable="warn", return_plan=True)
    end = 1e-300 if kind == "jeffreys" else 0.0
    for row in range(2):
        for first, second in plan.pairs[row]:
            pair = out[row, [first, second]]
            assert end in pair or (pair == prob[row, [first, second]]).all(), (row, first, second, pair)
    capacity = _divergence_rows.pairing_capacity(kind, prob, plan.pairs.reshape(2, -1))
    np.testing.assert_allclose(divergence(prob, out, kind), capacity, rtol=1e-14)


# A row whose entries but one are 0 carries nothing where mass cannot enter a zero, with drawn or given pairs.
CARRIES_NOTHING = [
    ([1.0, 0.0, 0.0], {}),
    ([0.0, 0.0, 1.0, 0.0], {}),
    ([0.0, 1.0, 0.0, 0.0], {"pairs": [[[1, 0], [2, 3]]], "split": "equal"}),
]


@pytest.mark.parametrize("kind", sorted(NO_MASS_INTO_ZERO))
@pytest.mark.parametrize("row, given", CARRIES_NOTHING)
def test_a_row_that_carries_nothing_is_told_why(kind, row, given):
    why = (f"row 0: target 0.1, but no pairing of this row carries more than 0: divergence='{kind}' moves no mass "
           "into an entry that is 0 in prob, so a pair of a zero and any entry carries 0 (lower the target, or "
           "on_unreachable='warn')")
    with pytest.raises(ValueError, match=re.escape(why)):
        perturb([row], 0.1, divergence=kind, rng=0, **given)


@pytest.mark.parametrize("kind, row, target", [("chi2", [0.6, 0.4, 0.0], 10.0), ("js", [1.0, 0.0, 0.0], 0.9),
                                               ("kl", [1.0, 0.0], 1e6)])
def test_a_row_that_carries_something_is_not_told_about_zeros(kind, row, target):
    with pytest.raises(ValueError, match="but no pairing of this row carries more than") as raised:
        perturb([row], target, divergence=kind, rng=0)
    assert "moves no mass" not in str(raised.value)


def test_given_pairs_that_fall_short_name_the_pairing_that_carries_more():
    # chi2: the pair (0.6, 0) carries nothing; paired by mass, (0.6, 0.4) carries 1.5.
    prob = np.array([[0.6, 0.0, 0.4, 0.0]])
    with pytest.raises(ValueError, match=r"its pairs carry at most 0, but another pairing carries up to 1\.5 "):
        perturb(prob, 1.0, divergence="chi2", pairs=[[[0, 1], [2, 3]]], split="equal")
    # Drawn pairs are repaired: every draw reaches the target.
    for seed in range(8):
        out = perturb(prob, 1.0, divergence="chi2", rng=seed)
        check_guarantees("chi2", prob, out, np.array([1.0]))


# A classifier's row (GaussianNB on digits): mass drawn to go from 0.99999 into 3.5e-323 moves Jeffreys by about
# 724 per unit, so one ulp of the giver steps over the tolerance of 1e-6; its other pairs carry next to nothing.
GRID_ROW = [[0.0, 5.036148692242525e-06, 6.138367797057228e-26, 2.766064732113933e-28, 0.0, 0.0, 3.4584595208887258e-323,
             0.0, 0.999994963851309, 1.8557838862294147e-32]]


def test_drawn_pairs_that_land_off_the_tolerance_are_paired_again():
    prob, goal = np.array(GRID_ROW), np.array([1e-6])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for seed in range(40):
            out, plan = perturb(prob, goal, divergence="jeffreys", rng=seed, return_plan=True)
            check_guarantees("jeffreys", prob, out, goal)
            # The plan is the pairing that reached the target.
            again = perturb(prob, goal, divergence="jeffreys", split=plan.shares, pairs=plan.pairs)
            assert again.tobytes() == out.tobytes()
    # Given pairs are used as they are.
    with pytest.raises(ValueError, match="could not be brought to their target within"):
        perturb(prob, goal, divergence="jeffreys", split="equal", pairs=[[[8, 6], [1, 7], [2, 0], [3, 4], [5, 9]]])


@pytest.mark.parametrize("kind", OTHERS)
@pytest.mark.parametrize("columns", [6, 80])
@pytest.mark.parametrize("bad, message", [(99, r"pairs\[13, 1, 0\] is 99"), (-1, r"pairs\[13, 1, 0\] is -1"),
                                          ("shared", r"must not share a column; row 13 does")])
def test_given_pairs_out_of_range_or_sharing_a_column_are_refused(kind, columns, bad, message):
    # 20 rows: the blocks' rows and the scalar route's, on narrow rows (bits) and wide ones (stamps).
    g = np.random.default_rng(9)
    prob = g.dirichlet(np.ones(columns), 20)
    pairs = g.permuted(np.tile(np.arange(columns), (20, 1)), axis=1).reshape(20, columns // 2, 2)
    pairs[13, 1, 0] = pairs[13, 0, 1] if bad == "shared" else bad
    with pytest.raises(ValueError, match=message):
        perturb(prob, 0.01, divergence=kind, split="equal", pairs=pairs)


def bits_case(kind, case, g):
    """(prob, target, keywords) for the routes' bits: drawn pairs on rows with zeros, or with tiny and subnormal
    entries and targets down to 1e-300; given pairs on spiky rows with targets up to and past what they carry
    (rows that leave the blocks' common route, deep drains, corrections); the same strided; rows of 100
    columns (their pairs' columns checked by stamps)."""
    if case == "drawn, zeros":
        return with_zeros(3000, 10, g), g.uniform(0.0, 0.3, 3000), {"rng": 4}
    if case == "tiny entries":
        prob = g.dirichlet(np.full(8, 0.3), 3000)
        tiny = g.random(prob.shape) < 0.3
        prob[tiny] = 10.0 ** g.uniform(-323, -200, tiny.sum())
        prob[::5, 3] = 5e-324
        return prob / prob.sum(axis=1, keepdims=True), 10.0 ** g.uniform(-300, -1, 3000), {"rng": 6}
    rows, columns = (600, 100) if case == "100 columns" else (3000, 10)
    prob = g.dirichlet(np.full(columns, 0.2), rows)
    split = g.dirichlet(np.ones(columns // 2), rows)
    pairs = g.permuted(np.tile(np.arange(columns), (rows, 1)), axis=1).reshape(rows, columns // 2, 2)
    # From 1e-12 of what the pairs carry to a little past it, every third row from half of it.
    fraction = 10.0 ** g.uniform(-12, 0.02, rows)
    fraction[::3] = g.uniform(0.5, 1.05, fraction[::3].size)
    goal = fraction * _divergence_rows.pairing_capacity(kind, prob, pairs.reshape(rows, -1))
    if case == "given, strided":
        prob, split = np.asfortranarray(prob), split.T.copy().T
        goal = np.repeat(goal, 2)[::2]
    return prob, goal, {"split": split, "pairs": pairs}


@pytest.mark.parametrize("case", ["drawn, zeros", "tiny entries", "given", "given, strided", "100 columns"])
@pytest.mark.parametrize("kind", OTHERS)
def test_every_workers_value_lane_width_and_route_gives_the_same_bits(kind, case):
    prob, goal, keywords = bits_case(kind, case, np.random.default_rng(8))
    switches = [core_switch(name) for name in ("massdrift_frontdoor_lanes", "massdrift_frontdoor_row_blocks",
                                               "massdrift_frontdoor_fewer_capacities")]
    old = [switch.value for switch in switches]
    results = {}
    try:
        # (workers, lanes cap, blocks, rows off the cheap bounds without the capacities that do not decide them)
        for workers, *values in [(1, 8, 1, 1), (3, 8, 1, 1), (-1, 8, 1, 1), (1, 8, 0, 1), (1, 4, 1, 1), (1, 1, 1, 1),
                                 (1, 8, 0, 0)]:
            for switch, value in zip(switches, values):
                switch.value = value
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                out = perturb(prob, goal, divergence=kind, workers=workers, on_unreachable="warn", **keywords)
            results[workers, *values] = out.tobytes(), [str(w.message) for w in caught]
    finally:
        for switch, value in zip(switches, old):
            switch.value = value
    first = results[1, 8, 1, 1]
    assert all(other == first for other in results.values()), [key for key in results if results[key] != first]
    if case == "given":
        assert first[1], "the case meets no unreachable row"
        capacity = _divergence_rows.pairing_capacity(kind, prob, keywords["pairs"].reshape(len(prob), -1))
        within = goal <= capacity * (1 - 1e-6)
        out = np.frombuffer(first[0]).reshape(prob.shape)
        check_guarantees(kind, prob[within], out[within], goal[within])


def test_dask_takes_the_divergence():
    da = pytest.importorskip("dask.array")
    import massdrift_dask

    rng = np.random.default_rng(9)
    prob = rng.dirichlet(np.ones(6), 50)
    split = rng.dirichlet(np.ones(3), 50)
    pairs = np.argsort(rng.random((50, 6)), axis=1).reshape(50, 3, 2)
    lazy = massdrift_dask.perturb(da.from_array(prob, chunks=(20, -1)), 0.05, divergence="hellinger",
                                  split=split, pairs=pairs)
    np.testing.assert_array_equal(lazy.compute(), perturb(prob, 0.05, divergence="hellinger", split=split,
                                                          pairs=pairs))
    with pytest.raises(ValueError, match="divergence must be one of"):
        massdrift_dask.perturb(da.from_array(prob, chunks=(20, -1)), 0.05, divergence="PSI")


"""The front door: perturb reaches its target on float64 output, keeps rows
and inputs intact, draws only from the caller's generator, refuses bad input
and unreachable rows with a message that names them, and hands the
single-precision route to KLMassDriftConstruct on the rows it can carry.
Every test runs with warnings as errors: a valid call warns about nothing."""
import inspect
import importlib.util
import pathlib
import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import massdrift
import massdrift_api
from massdrift_api import ATOL, RTOL, _core, divergence, perturb

ROOT = pathlib.Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.filterwarnings("error")
PROPERTY = settings(max_examples=300, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))


def assert_reached(prob, out, target):
    achieved = divergence(prob, out)
    miss = np.abs(achieved - np.broadcast_to(target, achieved.shape))
    limit = RTOL * np.asarray(target) + ATOL
    assert (miss <= limit).all(), f"largest miss/limit {np.max(miss / limit):.3g} at row {np.argmax(miss / limit)}"


def softmax_rows(rng, rows, columns, scale):
    """Classifier-like output: a few confident classes, the rest down to 1e-40 and below."""
    logits = rng.normal(0.0, scale, (rows, columns))
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


# Entries: zeros, tiny, subnormal and ordinary masses, normalised per row.
entry = st.one_of(st.just(0.0), st.floats(1e-320, 1e-20), st.floats(1e-6, 1.0))
target = st.one_of(st.just(0.0), st.floats(1e-14, 1e-6), st.floats(1e-6, 10.0))


@st.composite
def problems(draw):
    rows = draw(st.integers(1, 6))
    columns = 2 * draw(st.integers(1, 6))  # even: every column is in a pair
    weights = np.array(draw(st.lists(st.lists(entry, min_size=columns, max_size=columns), min_size=rows,
                                     max_size=rows)))
    weights[np.arange(rows), draw(st.lists(st.integers(0, columns - 1), min_size=rows, max_size=rows))] += 1.0
    prob = weights / weights.sum(axis=1, keepdims=True)
    targets = np.array(draw(st.lists(target, min_size=rows, max_size=rows)))
    split = draw(st.sampled_from(["dirichlet", "uniform", "equal"]))
    pairs = draw(st.sampled_from(["uniform", "neighbours"]))
    return prob, targets, split, pairs, draw(st.integers(0, 2**32))


@PROPERTY
@given(problems())
def test_every_row_reaches_its_target_and_keeps_its_sum(problem):
    prob, targets, split, pairs, seed = problem
    before = prob.copy()
    out = perturb(prob, targets, split=split, pairs=pairs, rng=seed)
    np.testing.assert_array_equal(prob, before)
    assert out.shape == prob.shape and out.dtype == np.float64
    assert (out >= 0).all()
    # Each pair's sum is rounded once and its new second entry once.
    columns = prob.shape[1]
    ulp = np.spacing(1.0)
    assert (np.abs(out.sum(axis=1) - prob.sum(axis=1)) <= 4 * columns * ulp).all()
    # Every row holds at least 1/12 in a pair, so targets up to 10 are in reach.
    assert_reached(prob, out, targets)
    # Rows at target 0 come back bit for bit.
    np.testing.assert_array_equal(out[targets == 0], prob[targets == 0])


@pytest.mark.parametrize("scale", [5.0, 15.0, 40.0])
@pytest.mark.parametrize("goal", [1e-4, 1e-2, 0.1, 1.0, 5.0])
def test_raw_classifier_output(scale, goal):
    rng = np.random.default_rng(int(scale))
    prob = softmax_rows(rng, 2000, 10, scale)
    prob[0] = [0.9, 0.1 - 2e-22, 1e-22, 1e-22, 0, 0, 0, 0, 0, 0]
    assert prob.min() < 1e-30 or scale == 5.0
    out = perturb(prob, goal, rng=rng)
    assert (out >= 0).all()
    assert_reached(prob, out, goal)


@pytest.mark.parametrize("split", ["dirichlet", "uniform"])
def test_wide_rows_whose_shares_vanish(split):
    # Concentrations 1/500 and stick-breaking over 500 pairs give shares of 1e-300 and below.
    rng = np.random.default_rng(21)
    prob = rng.dirichlet(np.ones(1000), 20)
    goal = rng.uniform(0.01, 1.0, 20)
    out = perturb(prob, goal, split=split, rng=rng)
    assert np.isfinite(out).all() and (out >= 0).all()
    assert_reached(prob, out, goal)


def test_a_pair_that_cannot_carry_its_share_gives_it_up():
    prob = np.array([[1e-22, 1e-22, 0.5, 0.5 - 2e-22]])
    out = perturb(prob, 0.3, split=[[0.99, 0.01]], pairs="neighbours")
    np.testing.assert_array_equal(out[0, :2], prob[0, :2])
    assert_reached(prob, out, 0.3)


@pytest.mark.parametrize("row, pairs, expected", [
    # Into an empty entry the divergence is 1 * ln(1 / p'): p' = e^-T.
    ([1.0, 0.0], [[0, 1]], lambda t: [np.exp(-t), 1 - np.exp(-t)]),
    # The first entry holds nothing: mass leaves the second instead.
    ([0.0, 1.0], [[0, 1]], lambda t: [1 - np.exp(-t), np.exp(-t)]),
    ([0.0, 0.0, 0.0, 1.0], [[0, 1], [2, 3]], lambda t: [0, 0, 1 - np.exp(-t), np.exp(-t)]),
    ([0.0, 0.5, 0.0, 0.5], [[0, 1], [2, 3]], None),
])
@pytest.mark.parametrize("goal", [1e-8, 0.1, 3.0, 300.0])
def test_zero_entries_and_one_hot_rows(row, pairs, expected, goal):
    prob = np.array([row])
    out = perturb(prob, goal, pairs=[pairs], split="equal")
    assert_reached(prob, out, goal)
    assert (out >= 0).all()
    if expected is not None:
        np.testing.assert_allclose(out[0], expected(goal), rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("prob, goal, options", [
    # Draining the tiny first entry carries 1.93e-17, less than the pair's part: mass leaves the 0.7 instead.
    ([[3e-20, 0.7, 0.15, 0.15 - 3e-20]], 1.0, dict(split=[[2.75e-17, 1 - 2.75e-17]], pairs=[[[0, 1], [2, 3]]])),
    # The first pair gives its share up to a subnormal one, which then takes the whole target.
    ([[1e-40, 1e-40, 0.5, 0.5 - 2e-40]], 0.1, dict(split=[[1.0, 5e-324]], pairs=[[[0, 1], [2, 3]]])),
    # A pair of tiny entries with a tiny part: the Newton step's products would underflow.
    ([[1.012e-114, 3.68e-118, 0.5, 0.5 - 1.012e-114 - 3.68e-118]], 1e-6,
     dict(split=[[7.77e-211, 1.0]], pairs=[[[0, 1], [2, 3]]])),
], ids=["capacity cancels", "subnormal share", "tiny pair"])
def test_tiny_entries_and_shares_keep_their_target(prob, goal, options):
    out = perturb(prob, goal, **options)
    assert np.isfinite(divergence(prob, out)).all() and not np.array_equal(out, prob)
    assert_reached(prob, out, goal)


@pytest.mark.parametrize("make, goal, seed", [
    (lambda rng: softmax_rows(rng, 100, 1000, 3.0), 5.0, 0),
    (lambda rng: softmax_rows(rng, 200, 100, 30.0), 1.0, 3),
    (lambda rng: softmax_rows(rng, 200, 100, 15.0), 5.0, 3),
    (lambda rng: softmax_rows(rng, 50, 1000, 15.0), 20.0, 0),
    (lambda rng: rng.dirichlet(np.ones(10_000), 4), 5.0, 0),
    (lambda rng: rng.dirichlet(np.full(100, 0.01), 200), 1e-3, 0),
], ids=["softmax 1000 sd 3", "softmax 100 sd 30", "softmax 100 sd 15", "softmax 1000 sd 15", "dirichlet 10^4",
        "sparse dirichlet"])
def test_wide_rows_reach_their_target_without_a_warning(make, goal, seed):
    rng = np.random.default_rng(seed)
    prob = make(rng)
    out = perturb(prob, goal, rng=rng)
    assert_reached(prob, out, goal)


@pytest.mark.parametrize("row, goal, best", [
    # Odd width: in a third of the draws the unpaired column holds all the mass.
    ([0.0, 0.0, 1.0], 1e-6, [[2, 1]]),
    # Only pairings that keep the two halves apart carry more than 345.
    ([0.5, 1e-30, 0.5 - 1e-30, 0.0], 500.0, [[0, 3], [2, 1]]),
])
def test_drawn_pairs_that_fall_short_are_paired_by_mass(row, goal, best):
    prob = np.tile([row], (40, 1))
    out = perturb(prob, goal, rng=5)
    assert_reached(prob, out, goal)
    # Rows whose draw carries the target keep it; the others get the pairing
    # that carries the most: largest entry with smallest, and so on.
    shares, drawn_pairs = drawn(5, *prob.shape, "dirichlet")
    repaired = 0
    for i in range(len(prob)):
        try:
            expected = perturb(prob[i:i + 1], goal, split=shares[i:i + 1], pairs=drawn_pairs[i:i + 1])
        except ValueError:
            expected = perturb(prob[i:i + 1], goal, split=shares[i:i + 1], pairs=[best])
            repaired += 1
        np.testing.assert_array_equal(out[i:i + 1], expected)
    assert 0 < repaired < len(prob)


def test_mass_leaves_the_first_column_of_a_pair():
    prob = np.array([[0.2, 0.3, 0.5]])
    forward = perturb(prob, 0.05, pairs=[[[0, 1]]])
    backward = perturb(prob, 0.05, pairs=[[[1, 0]]])
    assert forward[0, 0] < 0.2 and backward[0, 1] < 0.3
    for out in (forward, backward):
        assert_reached(prob, out, 0.05)


@pytest.mark.parametrize("prob, goal, pairs, rows, cause", [
    ([[1.0]], 0.1, "uniform", "0", "target 0.1, but a row of one column has no pair"),
    # Beyond ln(1 / 1e-300), whatever the pairs.
    ([[0.5, 0.5], [1.0, 0.0]], [0.1, 1e4], "neighbours", "1",
     r"target 10000, but no pairing of this row carries more than 690\.776 \(lower the target, or on_unreachable="),
    ([[0.5, 0.5], [1.0, 0.0]], [0.1, 1e4], "uniform", "1", r"target 10000, but no pairing of this row carries more"),
    # All mass in the unpaired column: another pairing would carry it.
    ([[0.3, 0.7, 0.0], [0.0, 0.0, 1.0]], 0.2, "neighbours", "1",
     r"target 0\.2, its pairs carry at most 0, but another pairing carries up to 690\.776 \(.*pairs='uniform'"),
    ([[0.3, 0.7, 0.0], [0.0, 0.0, 1.0]], 0.2, np.array([[[0, 1]], [[0, 1]]]), "1",
     r"target 0\.2, .*another pairing carries up to 690\.776"),
])
def test_unreachable_rows_raise_or_warn(prob, goal, pairs, rows, cause):
    with pytest.raises(ValueError, match=f"cannot reach their target in double precision: {rows}\n  row {rows}: "
                                         f"{cause}"):
        perturb(prob, goal, pairs=pairs, rng=0)
    with pytest.warns(RuntimeWarning, match=f"carry what their pairs can: rows {rows}$"):
        out = perturb(prob, goal, pairs=pairs, rng=0, on_unreachable="warn")
    short = int(rows)
    achieved = divergence(prob, out)
    assert achieved[short] < np.broadcast_to(goal, achieved.shape)[short]
    reached = np.arange(len(prob)) != short
    assert_reached(np.asarray(prob)[reached], out[reached], np.broadcast_to(goal, achieved.shape)[reached])


def test_the_first_unreachable_rows_are_named():
    prob = np.tile([[0.5, 0.5]], (30, 1))
    goal = np.where(np.arange(30) % 2 == 1, 1e4, 0.1)
    # The first rows, then each of the first five with its cause.
    with pytest.raises(ValueError, match=r": 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, \.\.\.\n  row 1: target 10000, but no "
                                         r"pairing of this row carries more than 344\.695 \(lower the target, or "
                                         r"on_unreachable='warn'\)\n  row 3: (.*\n){3}  row 9: [^\n]*\)$"):
        perturb(prob, goal)


GOOD = np.array([[0.5, 0.5], [0.2, 0.8]])


class NullableFrame:
    """What numpy makes of a pandas frame of the nullable dtype Float64: an array of objects."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.array(self.values, dtype=object)

    def to_numpy(self, dtype=None):
        return np.array(self.values, dtype)


@pytest.mark.parametrize("change, error, message", [
    (dict(prob=[[0.5, 0.5, 0.1]]), ValueError, r"must sum to 1 within 1e-06; row 0 sums to 1\.1"),
    (dict(prob=[[0.5, 0.5], [0.3, 0.3]]), ValueError, r"row 1 sums to 0\.6"),
    (dict(prob=[[0.5, 0.5], [1e308, 1e308]]), ValueError, r"row 1 sums to inf"),
    (dict(prob=[[0.5, 0.5], [np.nan, 1.0]]), ValueError, r"finite and nonnegative; prob\[1, 0\] is nan"),
    (dict(prob=[[0.5, 0.5], [1.0, np.inf]]), ValueError, r"prob\[1, 1\] is inf"),
    (dict(prob=[[1.2, -0.2]]), ValueError, r"prob\[0, 1\] is -0\.2"),
    (dict(prob=[0.5, 0.5]), ValueError, r"two-dimensional .* got 1 dimension"),
    (dict(prob=[[["a"]]]), TypeError, r"prob must hold real numbers"),
    (dict(prob=[[0.5, 0.5j]]), TypeError, r"prob must hold real numbers, got an array of dtype complex128"),
    (dict(target=[0.1, 0.2, 0.3]), ValueError, r"target has 3 values but prob has 2 rows"),
    (dict(target=[[0.1, 0.2]]), ValueError, r"target must be a number or one-dimensional"),
    (dict(target=[0.1, -0.2]), ValueError, r"nonnegative and finite; the target of row 1 is -0\.2"),
    (dict(target=np.nan), ValueError, r"the target of row 0 is nan"),
    (dict(target=[np.inf, 0.1]), ValueError, r"the target of row 0 is inf"),
    (dict(split="stick"), ValueError, r"split must be 'dirichlet', 'uniform', 'equal' or an array .* 'stick'"),
    (dict(split=[[1.0]]), ValueError, r"split as an array must have shape \(rows, pairs\) = \(2, 1\), got \(1, 1\)"),
    (dict(split=[[1.0], [-1.0]]), ValueError, r"split\[1, 0\] is -1\.0"),
    (dict(pairs="equal"), ValueError, r"pairs must be 'uniform', 'neighbours' or an array .* 'equal'"),
    (dict(pairs=[[[0, 1]]]), ValueError, r"shape \(rows, pairs, 2\) with 2 rows, got \(1, 1, 2\)"),
    (dict(pairs=[[[0, 1]], [[0, 2]]]), ValueError, r"column numbers from 0 to 1; pairs\[1, 0, 1\] is 2"),
    (dict(pairs=[[[0, 1]], [[1, 1]]]), ValueError, r"must not share a column; row 1 does"),
    (dict(pairs=[[[0.0, 1.0]], [[0.0, 1.0]]]), TypeError, r"integer column numbers, got dtype float64"),
    (dict(precision="half"), ValueError, r"precision must be 'double' or 'single', got 'half'"),
    (dict(on_unreachable="ignore"), ValueError, r"on_unreachable must be 'raise' or 'warn', got 'ignore'"),
    (dict(rng="seed"), TypeError, r"SeedSequence expects int or sequence of ints"),
    (dict(rng=-1), ValueError, r"^rng must be None, a nonnegative int .* got -1: "),
    (dict(rng=1.5), TypeError, r"^rng must be None, .* got 1\.5: "),
    (dict(prob=[[0.5, 0.5], [1.0]]), ValueError, r"^prob must be a rectangular array: "),
    (dict(pairs=[[[0, 1]], [[0]]]), ValueError, r"^pairs must be a rectangular array: "),
    (dict(split=[[1.0], [0.0]]), ValueError, r"every row of split needs a positive share; row 1 is all zeros"),
    (dict(prob=np.ma.masked_array(GOOD, [[0, 0], [0, 1]])), TypeError,
     r"prob is a masked array, and its mask would be ignored: fill the masked entries \(prob\.filled\(\.\.\.\)\) or "
     "drop them first"),
    (dict(target=np.ma.masked_array([0.1, 0.2], [1, 0])), TypeError, r"target is a masked array"),
    (dict(pairs=np.ma.masked_array([[[0, 1]], [[0, 1]]])), TypeError, r"pairs is a masked array"),
    (dict(prob=NullableFrame(GOOD)), TypeError,
     r"got an array of dtype object; a pandas object of a nullable dtype such as Float64 converts with "
     r"prob\.to_numpy\(float\)"),
])
def test_errors_name_what_is_wrong(change, error, message):
    arguments = dict(prob=GOOD, target=0.1)
    arguments.update(change)
    prob, goal = arguments.pop("prob"), arguments.pop("target")
    # The message, not a numpy warning on the way to it.
    with warnings.catch_warnings(), pytest.raises(error, match=message):
        warnings.simplefilter("error")
        perturb(prob, goal, **arguments)


def test_checks_come_before_any_draw():
    rng = np.random.default_rng(3)
    state = rng.bit_generator.state
    with pytest.raises(ValueError):
        perturb(GOOD, 0.1, pairs="equal", rng=rng)
    assert rng.bit_generator.state == state


@pytest.mark.parametrize("goal, precision, rows", [(1e-3, "single", "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ..."),
                                                   (0.0, "single", None), (1e-3, "double", None)])
def test_single_precision_names_the_rows_it_cannot_carry_and_stays_quiet(capfd, goal, precision, rows):
    # One-hot rows: every pair holds a zero, which the toolkit would leave as it is and report on stderr.
    prob = np.eye(4)[np.arange(1000) % 4]
    if rows:
        with pytest.raises(ValueError, match=f"single precision: {rows} \\(precision='double' reaches every target "
                                             r"their pairs can carry\)\n  row 0: target 0\.001, but pair \(\d, \d\) "
                                             "holds an entry that is 0 or below float32's normal range"):
            perturb(prob, goal, rng=1, precision=precision)
        with pytest.warns(RuntimeWarning, match=f"^1000 row\\(s\\) cannot reach .* single precision and come back "
                                                 f"unchanged: rows {re.escape(rows)}; precision='double'") as caught:
            out = perturb(prob, goal, rng=1, precision=precision, on_unreachable="warn")
        assert len(caught) == 1
        np.testing.assert_array_equal(out, prob)
    else:
        out = perturb(prob, goal, rng=1, precision=precision)
        assert_reached(prob, out, goal)
    assert capfd.readouterr().err == ""


def test_single_precision_leaves_out_zero_pairs_that_carry_nothing(capfd):
    # Row 0's pair of zeros has no share: the other pair is solved alone, as in a row without the zeros.
    # Row 1 goes to the toolkit as it is.
    prob = np.array([[0.0, 0.0, 0.4, 0.6], [0.1, 0.2, 0.3, 0.4]])
    split = np.array([[0.0, 1.0], [0.0, 1.0]])
    out = perturb(prob, 0.05, split=split, pairs="neighbours", precision="single")
    alone = massdrift.KLMassDriftConstruct(prob[:1, 2:], np.array([0.05]), np.ones((1, 1)), np.array([[[0, 1]]]), 100, 1e-6)
    whole = massdrift.KLMassDriftConstruct(prob[1:], np.array([0.05]), split[1:], np.array([[[0, 1], [2, 3]]]), 100, 1e-6)
    np.testing.assert_array_equal(out, np.vstack([np.hstack([[[0.0, 0.0]], alone]), whole]))
    assert capfd.readouterr().err == ""


@pytest.fixture
def sample():
    rng = np.random.default_rng(11)
    return rng.dirichlet(np.ones(7), 50), rng.uniform(0.0, 0.5, 50)


@pytest.mark.parametrize("make", [lambda: 7, lambda: np.int64(7), lambda: np.random.SeedSequence(7),
                                  lambda: np.random.PCG64(7), lambda: np.random.default_rng(7)],
                         ids=["int", "numpy int", "SeedSequence", "BitGenerator", "Generator"])
def test_every_seed_form_gives_the_same_draws(sample, make):
    prob, goal = sample
    np.testing.assert_array_equal(perturb(prob, goal, rng=make()), perturb(prob, goal, rng=7))


def test_a_generator_is_advanced_and_the_global_one_untouched(sample):
    prob, goal = sample
    np.random.seed(1)
    legacy = np.random.get_state()
    rng = np.random.default_rng(5)
    first, second = perturb(prob, goal, rng=rng), perturb(prob, goal, rng=rng)
    assert not np.array_equal(first, second)
    np.testing.assert_array_equal(first, perturb(prob, goal, rng=np.random.default_rng(5)))
    assert not np.array_equal(perturb(prob, goal), perturb(prob, goal))  # None: fresh entropy each call
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        perturb(prob, goal, rng=3, precision="single", on_unreachable="warn")
    after = np.random.get_state()
    assert after[0] == legacy[0] and np.array_equal(after[1], legacy[1]) and after[2:] == legacy[2:]


def drawn(seed, rows, columns, split):
    """The documented draws: one key of two words from the generator, then
    each row's shares and its column order (paired consecutively) from the
    row's own streams."""
    key = tuple(int(word) for word in np.random.default_rng(seed).bit_generator.random_raw(2))
    numbers = np.arange(rows, dtype=np.int64)
    count = columns // 2
    shares = _core.draw_shares(*key, split, numbers, count, 1)
    order = _core.draw_orders(*key, numbers, columns, 1)
    return shares, order[:, :2 * count].reshape(rows, count, 2)


@pytest.mark.parametrize("split", ["dirichlet", "uniform"])
def test_single_precision_is_klmassdriftconstruct_bit_for_bit(sample, split):
    prob, goal = sample
    shares, pairs = drawn(4, *prob.shape, split)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the toolkit's own word on the rows it drains to 0
        expected = massdrift.KLMassDriftConstruct(prob, goal, shares, pairs, 100, 1e-6)
    # Some draws hand a pair more than float32 lets its first entry give (the
    # toolkit drains it to 0 or below float32's normal range): those rows are
    # named, and come back unchanged.
    tiny = np.finfo(np.float32).tiny
    lost = ~np.isfinite(divergence(prob, expected)) | ((expected < tiny) & (prob >= tiny)).any(axis=1)
    assert lost.any() and not lost.all()
    expected[lost] = prob[lost]
    rows = ", ".join(str(r) for r in np.flatnonzero(lost))
    if lost.any():
        with pytest.raises(ValueError, match=f"cannot reach their target in single precision: {rows} "
                                             r"\(precision='double' reaches .*\n  row \d+: target [\d.]+, but pair "
                                             r"\(\d, \d\) would have to drain its first entry below float32's normal"):
            perturb(prob, goal, split=split, rng=4, precision="single")
    # Given explicitly, the same shares and pairs reach the toolkit unchanged.
    for options in (dict(split=split, rng=4), dict(split=shares, pairs=pairs)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            single = perturb(prob, goal, precision="single", on_unreachable="warn", **options)
        assert [str(w.message).split(";")[0] for w in caught] == (
            [f"{lost.sum()} row(s) cannot reach their target in single precision and come back unchanged: rows {rows}"]
            if lost.any() else [])
        np.testing.assert_array_equal(single, expected)
    # In double precision the same draws reach the same place more closely.
    double = perturb(prob, goal, split=split, rng=4)
    assert_reached(prob, double, goal)
    np.testing.assert_allclose(double[~lost], expected[~lost], atol=1e-3)


def test_explicit_shares_count_by_ratio_in_double_precision(sample):
    prob, goal = sample
    shares, pairs = drawn(9, *prob.shape, "dirichlet")
    np.testing.assert_array_equal(perturb(prob, goal, split=shares, pairs=pairs),
                                  perturb(prob, goal, split=4 * shares, pairs=pairs))
    # Shares whose sum overflows: their ratios still count, and nothing warns.
    huge = shares / shares.max(axis=1, keepdims=True) * np.finfo(float).max
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = perturb(prob, goal, split=huge, pairs=pairs)
    np.testing.assert_allclose(out, perturb(prob, goal, split=shares, pairs=pairs), rtol=1e-12, atol=1e-15)


def test_array_likes_and_scalars():
    out = perturb([[0.25, 0.25, 0.5]], 0.02, rng=1)
    assert out.shape == (1, 3)
    assert_reached(np.array([[0.25, 0.25, 0.5]]), out, 0.02)
    assert perturb(np.empty((0, 4)), []).shape == (0, 4)
    np.testing.assert_array_equal(perturb(np.float32([[0.5, 0.5]]), 0), [[0.5, 0.5]])


# Rows of three columns whose mass sits in one: a third of the uniform draws leave it unpaired, and those
# rows are paired by mass; a wide row of classifier output; a row of one column in single precision.
PLAN_CASES = {
    "repaired, double": (np.tile([[0.0, 0.0, 1.0]], (30, 1)), 1e-6, {}),
    "stick-breaking, wide": (softmax_rows(np.random.default_rng(3), 20, 11, 4.0), 0.3, dict(split="uniform")),
    "single": (np.tile([[0.1, 0.2, 0.3, 0.4]], (10, 1)), 0.01, dict(precision="single")),
}


@pytest.mark.parametrize("prob, goal, options", PLAN_CASES.values(), ids=PLAN_CASES)
def test_the_plan_replays_the_result(prob, goal, options):
    out, plan = perturb(prob, goal, rng=8, return_plan=True, **options)
    np.testing.assert_array_equal(out, perturb(prob, goal, rng=8, **options))
    rows, columns = prob.shape
    assert plan.shares.shape == (rows, columns // 2) and plan.pairs.shape == (rows, columns // 2, 2)
    replay = {key: value for key, value in options.items() if key != "split"}
    np.testing.assert_array_equal(perturb(prob, goal, split=plan.shares, pairs=plan.pairs, **replay), out)
    # The pairs are those drawn where they carry the target, by mass where they did not.
    shares, drawn_pairs = drawn(8, rows, columns, options.get("split", "dirichlet"))
    np.testing.assert_array_equal(plan.shares, shares)
    kept = (plan.pairs == drawn_pairs).all(axis=(1, 2))
    if prob[0, 2] == 1.0:
        assert 0 < kept.sum() < rows
        np.testing.assert_array_equal(plan.pairs[~kept], np.tile([[2, 1]], ((~kept).sum(), 1, 1)))
    else:
        assert kept.all()


@pytest.mark.parametrize("options", [{}, dict(precision="single"), dict(split="equal", pairs="neighbours")],
                         ids=["double", "single", "nothing drawn"])
def test_size_is_calls_with_spawned_generators(sample, options):
    prob, goal = sample[0], sample[1] / 10  # targets that single precision carries
    out, plan = perturb(prob, goal, rng=21, size=3, return_plan=True, **options)
    assert out.shape == (3, *prob.shape)
    for i, child in enumerate(np.random.default_rng(21).spawn(3)):
        one, alone = perturb(prob, goal, rng=child, return_plan=True, **options)
        np.testing.assert_array_equal(out[i], one)
        np.testing.assert_array_equal(plan.shares[i], alone.shares)
        np.testing.assert_array_equal(plan.pairs[i], alone.pairs)
    assert (not np.array_equal(out[0], out[1])) == ("split" not in options)
    # A generator is advanced: its next call spawns other children.
    rng = np.random.default_rng(21)
    np.testing.assert_array_equal(perturb(prob, goal, rng=rng, size=2, **options), out[:2])
    assert not np.array_equal(perturb(prob, goal, rng=rng, size=2), out[:2])


@pytest.mark.parametrize("size, error, message", [
    (0, ValueError, "size must be at least 1, got 0"),
    (2.0, TypeError, "size must be an int or None, got float"),
    (True, TypeError, "size must be an int or None, got True"),
])
def test_size_must_be_a_positive_count(size, error, message):
    with pytest.raises(error, match=re.escape(message)):
        perturb([[0.5, 0.5]], 0.1, size=size)


def test_a_dataframe_comes_back_with_its_index_and_columns():
    pd = pytest.importorskip("pandas")
    prob = np.array([[0.1, 0.2, 0.3, 0.4], [0.25, 0.25, 0.25, 0.25], [0.7, 0.1, 0.1, 0.1]])
    frame = pd.DataFrame(prob, index=pd.Index(["a", "b", "c"], name="id"), columns=["w", "x", "y", "z"])
    out = perturb(frame, pd.Series([0.1, 0.2, 0.3], index=frame.index), rng=4)
    assert isinstance(out, pd.DataFrame)
    pd.testing.assert_index_equal(out.index, frame.index)
    pd.testing.assert_index_equal(out.columns, frame.columns)
    np.testing.assert_array_equal(out.to_numpy(), perturb(prob, [0.1, 0.2, 0.3], rng=4))
    many, plan = perturb(frame, 0.1, rng=4, size=2, return_plan=True)
    assert many.index.names == ["draw", "id"] and list(many.columns) == list(frame.columns)
    np.testing.assert_array_equal(many.to_numpy(), perturb(prob, 0.1, rng=4, size=2).reshape(6, 4))
    assert many.loc[(1, "b"), "x"] == perturb(prob, 0.1, rng=4, size=2)[1, 1, 1]
    assert plan.shares.shape == (2, 3, 2)
    # Another array-like still gives an ndarray.
    assert type(perturb(prob.tolist(), 0.1)) is np.ndarray


def test_the_version_is_the_package_metadata():
    from importlib.metadata import version
    assert massdrift_api.__version__ == version("massdrift") and massdrift_api.__version__[0].isdigit()


def test_divergence_matches_rel_entr_and_handles_the_edges():
    special = pytest.importorskip("scipy.special")
    rng = np.random.default_rng(2)
    p, q = rng.dirichlet(np.ones(6), 20), rng.dirichlet(np.ones(6), 20)
    p[0, :3] = 0
    p[0] /= p[0].sum()
    np.testing.assert_allclose(divergence(p, q), special.rel_entr(p, q).sum(axis=1), rtol=1e-13)
    np.testing.assert_array_equal(divergence([[0.5, 0.5]], [[1.0, 0.0]]), [np.inf])
    np.testing.assert_array_equal(divergence([[0.0, 1.0]], [[0.0, 1.0]]), [0.0])
    # p / p' overflows: the logarithms are subtracted instead.
    np.testing.assert_allclose(divergence([[0.5, 0.5]], [[1e-310, 1.0]]),
                               [0.5 * (np.log(0.5) - np.log(1e-310)) + 0.5 * np.log(0.5)], rtol=1e-14)
    assert divergence([0.5, 0.5], [0.25, 0.75]).shape == ()
    # One row, and rows of a Fortran-ordered array, with zero entries: 0 ln 0 = 0, not nan.
    assert divergence([0.5, 0.5, 0.0], [0.25, 0.75, 0.0]) == divergence([[0.5, 0.5, 0.0]], [[0.25, 0.75, 0.0]])[0]
    stacked = np.stack([p[:2], q[:2]])
    stacked[:, :, 0] = 0.0
    np.testing.assert_allclose(divergence(np.asfortranarray(stacked), np.asfortranarray(stacked[::-1])),
                               special.rel_entr(stacked, stacked[::-1]).sum(axis=-1), rtol=1e-13)
    with pytest.raises(ValueError, match=r"same shape, got \(1, 2\) and \(1, 3\)"):
        divergence([[0.5, 0.5]], [[0.2, 0.3, 0.5]])


@pytest.fixture(scope="module")
def digits():
    pytest.importorskip("sklearn")
    spec = importlib.util.spec_from_file_location("digits_calibration", ROOT / "examples" / "digits_calibration.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("data, targets, smallest", [("classifier_probabilities", "TARGETS", 1e-6),
                                                    ("wine_probabilities", "WINE_TARGETS", 1e-5)])
def test_the_digits_example_reaches_every_target_on_raw_probabilities(digits, data, targets, smallest):
    prob, _ = getattr(digits, data)()
    assert prob.min() < smallest  # unsmoothed
    rng = np.random.default_rng(digits.SEED)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for goal in getattr(digits, targets):
            assert_reached(prob, perturb(prob, goal, rng=rng), goal)



@pytest.mark.parametrize("options", [{}, {"return_plan": True}, {"size": 2}, {"divergence": "tv"},
                                     {"precision": "single"}, {"pairs": [[[0, 1]]]}],
                         ids=["defaults", "plan", "size", "tv", "single", "given pairs"])
def test_the_unreachable_warning_names_the_callers_line(options):
    with pytest.warns(RuntimeWarning, match="cannot reach their target") as caught:
        line = inspect.currentframe().f_lineno + 1
        massdrift_api.perturb([[1.0, 0.0]], 5000.0, on_unreachable="warn", **options)
    assert {(w.filename, w.lineno) for w in caught} == {(__file__, line)}

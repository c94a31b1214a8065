"""Plain ndarrays are read and written through their fields; any other array
goes through Python-level indexing. The two routes must not be told apart."""

import contextlib
import io
import sys
import warnings

import numpy as np
import pytest

import massdrift
import source_lines as lines
from conftest import native_entries


class Indexed(np.ndarray):
    """An ndarray subclass: the builder must index it from Python."""


def generic(array):
    return array.view(Indexed)


def run(prob, kldiv, split, pairs, max_iter=100, eps=1e-6, hook=None):
    """(result bytes or exception summary, unraisable reports and standard
    error, warnings) of one call."""
    reports = []

    def record(u):
        reports.append((u.object, u.exc_type, str(u.exc_value)))
        if hook:
            hook()

    old_hook = sys.unraisablehook
    sys.unraisablehook = record
    stderr = io.StringIO()
    try:
        with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stderr(stderr):
            warnings.simplefilter("always")
            try:
                out = massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, max_iter, eps)
            except Exception as exc:  # noqa: BLE001 - the exception is the result
                outcome = ("raised", type(exc), str(exc), native_entries(exc))
            else:
                plain = np.asarray(out)
                outcome = ("returned", plain.dtype.str, plain.shape, plain.flags.c_contiguous, plain.tobytes())
    finally:
        sys.unraisablehook = old_hook
    return outcome, (reports, stderr.getvalue()), [(w.category, str(w.message)) for w in caught]


def both_routes(prob, kldiv, split, pairs, **kwargs):
    fast = run(prob, kldiv, split, pairs, **kwargs)
    slow = run(generic(prob), kldiv, split, pairs, **kwargs)
    assert fast == slow
    return fast


def strided(rng, array, order):
    """`array`'s values in an array of the given layout: "C", "F", or a view
    with steps, reversed axes or unaligned data."""
    if order in ("C", "F"):
        return np.asarray(array, order=order)
    if order == "step":
        padded = np.zeros(tuple(2 * n + 1 for n in array.shape), array.dtype)
        view = padded[tuple(slice(1, None, 2) for _ in array.shape)]
        view[...] = array
        return view
    if order == "reversed":
        return np.ascontiguousarray(array[(slice(None, None, -1),) * array.ndim])[(slice(None, None, -1),) * array.ndim]
    raw = np.zeros(array.nbytes + 1, np.uint8)[1:]  # unaligned
    view = raw.view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


def random_case(rng):
    rows = int(rng.integers(0, 6))
    width = int(rng.integers(0, 9))
    pair_count = int(rng.integers(0, 5))
    float_types = [np.float64, np.float32]
    prob = rng.dirichlet(np.ones(max(width, 1)), rows)[:, :width]
    prob[rng.random(prob.shape) < 0.1] = 0.0
    prob = prob.astype(rng.choice(float_types))
    kldiv = (rng.random(rows) * 0.1).astype(rng.choice(float_types))
    split = rng.random((rows, pair_count)).astype(rng.choice(float_types))
    index_type = rng.choice([np.int64, np.int32, np.int16, np.int8, np.uint8, np.uint32, np.uint64, np.intp])
    low = 0 if np.issubdtype(index_type, np.unsignedinteger) else -width
    pairs = rng.integers(low, max(width, 1), (rows, pair_count, 2)).astype(index_type)
    if rng.random() < 0.5 and width >= 2 * pair_count:
        # Disjoint pairs, as drawn by the pair drawing.
        for row in pairs:
            row[...] = rng.permutation(width)[: 2 * pair_count].reshape(pair_count, 2)
    layouts = ["C", "F", "step", "reversed", "unaligned"]
    return tuple(strided(rng, a, rng.choice(layouts)) for a in (prob, kldiv, split, pairs))


def test_random_cases_agree_byte_for_byte():
    rng = np.random.default_rng(20240611)
    raised = returned = reported = 0
    for _ in range(600):
        prob, kldiv, split, pairs = random_case(rng)
        max_iter = int(rng.choice([0, 1, 5, 100]))
        outcome, reports, _ = both_routes(prob, kldiv, split, pairs, max_iter=max_iter)
        raised += outcome[0] == "raised"
        returned += outcome[0] == "returned"
        reported += bool(reports[0]) and reports[1].count("ZeroDivisionError") >= len(reports[0])
    # The table of cases must reach all three kinds of outcome.
    assert raised > 20 and returned > 100 and reported > 100


def test_the_copy_keeps_the_inputs_precision_and_order():
    prob = np.asfortranarray([[0.25, 0.75, 0.0], [0.5, 0.25, 0.25]], np.float32)
    kldiv = np.array([0.01, 0.02], np.float32)
    split = np.array([[1.0], [1.0]], np.float32)
    pairs = np.array([[[0, 1]], [[2, -3]]])
    before = prob.copy()
    out = massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, 100, 1e-6)
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.flags.c_contiguous
    assert np.array_equal(prob, before)
    assert not np.array_equal(out, prob)
    both_routes(prob, kldiv, split, pairs)


def base():
    prob = np.array([[0.1, 0.2, 0.3, 0.4], [0.4, 0.3, 0.2, 0.1], [0.25, 0.25, 0.25, 0.25]])
    kldiv = np.array([0.01, 0.02, 0.03])
    split = np.full((3, 2), 0.5)
    pairs = np.array([[[0, 1], [2, 3]]] * 3)
    return prob, kldiv, split, pairs


def column_out_of_range(prob, kldiv, split, pairs):
    pairs[1, 1, 0] = 4
    return prob, kldiv, split, pairs


def second_column_out_of_range(prob, kldiv, split, pairs):
    pairs[1, 1, 1] = -5
    return prob, kldiv, split, pairs


def beyond_any_index(prob, kldiv, split, pairs):
    return prob, kldiv, split, pairs.astype(np.uint64) + np.uint64(2**63)


def short_divergence(prob, kldiv, split, pairs):
    return prob, kldiv[:2], split, pairs


def short_split_rows(prob, kldiv, split, pairs):
    return prob, kldiv, split[:2], pairs


def narrow_split(prob, kldiv, split, pairs):
    return prob, kldiv, split[:, :1], pairs


def short_pair_rows(prob, kldiv, split, pairs):
    return prob, kldiv, split, pairs[:2]


def one_entry_per_pair(prob, kldiv, split, pairs):
    return prob, kldiv, split, pairs[:, :, :1]


def float_pair_entries(prob, kldiv, split, pairs):
    return prob, kldiv, split, pairs.astype(np.float64)


def boolean_pair_entries(prob, kldiv, split, pairs):
    return prob, kldiv, split, pairs.astype(bool)


def swapped_probabilities(prob, kldiv, split, pairs):
    return prob.astype(">f8"), kldiv, split, pairs


def integer_shares(prob, kldiv, split, pairs):
    return prob, kldiv, np.ones((3, 2), np.int64), pairs


def two_axis_divergence(prob, kldiv, split, pairs):
    return prob, kldiv[:, None], split, pairs


def overflowing_target(prob, kldiv, split, pairs):
    kldiv = kldiv.astype(np.float32)
    kldiv[2] = 3e38
    return prob, kldiv, np.full((3, 2), 10.0, np.float32), pairs


def underflowing_target(prob, kldiv, split, pairs):
    kldiv[1] = 1e-300
    return prob, kldiv, np.full((3, 2), 1e-300), pairs


FIRST, SECOND, TARGET = lines.BUILDER_FIRST_PROBABILITY, lines.BUILDER_SECOND_PROBABILITY, lines.BUILDER_PAIR_TARGET



def _size_one_array_to_float():
    """What numpy makes of float() of a one-element array: TypeError from
    the numpy 2.x releases that removed the conversion, a DeprecationWarning
    and the value on older ones (2.0.x)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            float(np.ones(1))
        except TypeError:
            return TypeError
    return None


SIZE_ONE_ARRAY_TO_FLOAT = _size_one_array_to_float()


# Each changes one thing about the inputs of base(); the fast route must hand
# the call to Python-level indexing and end exactly as it does.
FALLBACKS = [
    (column_out_of_range, IndexError, FIRST),
    (second_column_out_of_range, IndexError, SECOND),
    (beyond_any_index, OverflowError, FIRST),
    (short_divergence, IndexError, TARGET),
    (short_split_rows, IndexError, TARGET),
    (narrow_split, IndexError, TARGET),
    (short_pair_rows, IndexError, FIRST),
    (one_entry_per_pair, IndexError, SECOND),
    (float_pair_entries, IndexError, FIRST),
    (boolean_pair_entries, TypeError, FIRST),
    (swapped_probabilities, None, None),
    (integer_shares, None, None),
    (two_axis_divergence, SIZE_ONE_ARRAY_TO_FLOAT, TARGET),
    (overflowing_target, None, None),
    (underflowing_target, None, None),
]


@pytest.mark.parametrize("change, exception, line", FALLBACKS, ids=[f[0].__name__ for f in FALLBACKS])
def test_fallbacks_end_as_indexing_does(change, exception, line):
    outcome, _, caught = both_routes(*change(*base()))
    if exception is None:
        assert outcome[0] == "returned"
    else:
        assert outcome[:2] == ("raised", exception)
        assert outcome[3][-1] == ("massdrift._klmassdrift", lines.MASSDRIFT_FILE, line)
    if change is overflowing_target:
        assert caught and caught[0][0] is RuntimeWarning


@pytest.mark.parametrize("state", ["raise", "warn", "ignore"])
def test_numpy_error_state_reaches_the_product(state):
    with np.errstate(all=state):
        outcome, _, caught = both_routes(*underflowing_target(*base()))
    if state == "raise":
        assert outcome[:2] == ("raised", FloatingPointError) and outcome[3][-1][2] == TARGET
    else:
        assert outcome[0] == "returned" and bool(caught) == (state == "warn")


@pytest.mark.parametrize("late_failure", [False, True])
def test_arrays_changed_by_the_unraisable_hook_are_read_again(late_failure):
    prob, kldiv, split, pairs = base()
    prob[0, 0] = 0.0  # the first pair reports
    outcomes = []
    for route in (lambda a: a, generic):
        q, d = pairs.copy(), kldiv.copy()

        def hook(q=q, d=d):
            q[0, 0] = [3, -4]  # the writes of the reporting pair move
            d[1] = 0.5
            if late_failure:
                q[2, 1, 1] = 7

        outcomes.append(run(route(prob), d, split, q, hook=hook))
    assert outcomes[0] == outcomes[1]
    if late_failure:
        assert outcomes[0][0][:2] == ("raised", IndexError)
        assert outcomes[0][0][3][-1] == ("massdrift._klmassdrift", lines.MASSDRIFT_FILE, SECOND)
    else:
        moved = np.frombuffer(outcomes[0][0][4]).reshape(3, 4)
        unmoved = np.frombuffer(run(prob, kldiv, split, pairs)[0][4]).reshape(3, 4)
        # Column 0 took the pair's second value, which stays where it was otherwise.
        assert moved[0, 0] == unmoved[0, 1] != unmoved[0, 0]
        assert not np.array_equal(moved[1], unmoved[1])


# The hook reinterprets an array's memory as another element type (and so
# another extent): the pairs after it must be read as that type, which the
# fields' loops pick anew, just as indexing reads them.
@pytest.mark.parametrize("changed, element_type", [("kldiv", np.float32), ("split", np.float32),
                                                   ("pairs", np.int32), ("prob", np.float32)])
def test_element_types_changed_by_the_unraisable_hook_are_read_as_such(changed, element_type):
    rng = np.random.default_rng(41)
    arrays = dict(zip(("prob", "kldiv", "split", "pairs"), long_case(rng, 400, 8, 3, np.float64)))
    arrays["prob"][:, :] = rng.dirichlet(np.ones(8), 400)
    arrays["pairs"][:] = [rng.permutation(8)[:6].reshape(3, 2) for _ in range(400)]
    arrays["prob"][100, arrays["pairs"][100, 0, 0]] = 0.0  # this pair reports, after 300 grouped pairs
    outcomes = []
    for route in (lambda a: a, generic):
        given = {name: array.copy() for name, array in arrays.items()}
        given["prob"] = route(given["prob"])
        done = []

        def hook(given=given, done=done):
            if not done:
                given[changed].dtype = element_type
                done.append(True)

        with np.errstate(all="ignore"):
            outcomes.append(run(given["prob"], given["kldiv"], given["split"], given["pairs"], hook=hook))
        assert done
    assert outcomes[0] == outcomes[1]


def long_case(rng, rows, width, pair_count, dtype):
    """Many pairs per call, so that pairs are solved in groups: some zero
    probabilities, overlapping pairs, targets and shares of all sizes."""
    prob = rng.dirichlet(np.ones(width), rows)
    prob[rng.random(prob.shape) < 0.02] = 0.0
    kldiv = rng.choice([0.0, 1e-6, 0.01, 0.5, 3.0, -0.001], rows) * rng.random(rows)
    split = rng.random((rows, pair_count))
    pairs = rng.integers(-width, width, (rows, pair_count, 2))
    return prob.astype(dtype), kldiv.astype(dtype), split.astype(dtype), pairs


@pytest.mark.parametrize("max_iter, eps", [(100, 1e-6), (1, 1e-6), (0, 1e-6), (7, 0.0), (100, 1e-3), (60, 0.0)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_long_calls_agree_byte_for_byte(max_iter, eps, dtype):
    prob, kldiv, split, pairs = long_case(np.random.default_rng(max_iter), 700, 9, 6, dtype)
    outcome, reports, _ = both_routes(prob, kldiv, split, pairs, max_iter=max_iter, eps=eps)
    assert outcome[0] == "returned" and reports[0]


# Every mix of precisions of the matrix, the targets and the shares, with 64-
# and 32-bit pair entries, and targets and shares that the fields must not
# vouch for (not finite, or a product numpy's multiply could flag) among
# ordinary ones, zeros of both signs and negative values.
@pytest.mark.parametrize("prob_type", [np.float64, np.float32])
@pytest.mark.parametrize("kldiv_type", [np.float64, np.float32])
@pytest.mark.parametrize("split_type", [np.float64, np.float32])
@pytest.mark.parametrize("index_type", [np.int64, np.int32])
def test_every_precision_mix_agrees_byte_for_byte(prob_type, kldiv_type, split_type, index_type):
    rng = np.random.default_rng(31)
    prob, kldiv, split, pairs = long_case(rng, 600, 9, 4, np.float64)
    for values, special in ((kldiv, [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e30, 1e-30]),
                            (split, [np.nan, np.inf, 0.0, -0.0, -0.5, 1e30, 1e-30, 1e-300, 1e300])):
        chosen = rng.random(values.shape) < 0.05
        values[chosen] = rng.choice(special, int(chosen.sum()))
    with np.errstate(all="ignore"):
        arrays = prob.astype(prob_type), kldiv.astype(kldiv_type), split.astype(split_type), pairs.astype(index_type)
    # numpy warns for the products it flags: the routes must warn alike.
    with np.errstate(all="warn"):
        outcome, reports, caught = both_routes(*arrays)
    assert outcome[0] == "returned" and reports[0] and caught


@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf, -0.25, 1e-45, 3e38])
def test_unusual_probabilities_agree_byte_for_byte(special):
    prob, kldiv, split, pairs = long_case(np.random.default_rng(11), 600, 8, 5, np.float64)
    prob[np.random.default_rng(12).random(prob.shape) < 0.05] = special
    prob[0, :2] = [np.nan, -np.nan]  # NaNs of both signs
    with np.errstate(all="ignore"):
        outcome, _, _ = both_routes(prob, kldiv, split, pairs)
    assert outcome[0] == "returned"


@pytest.mark.parametrize("late_pair", [0, 255, 256, 257, 1000, 2099])
@pytest.mark.parametrize("returns", [False, True])
def test_a_late_fallback_keeps_the_pairs_before_it(late_pair, returns):
    prob, kldiv, split, pairs = long_case(np.random.default_rng(late_pair), 700, 9, 3, np.float64)
    row, pair = divmod(late_pair, 3)
    if returns:
        kldiv[row], split[row, pair] = 1e-300, 1e-300  # the product underflows: indexing from here on
    else:
        pairs[row, pair, 1] = 9  # outside the row
    with np.errstate(under="ignore"):
        outcome, _, _ = both_routes(prob, kldiv, split, pairs)
    if returns:
        assert outcome[0] == "returned"
    else:
        assert outcome[:2] == ("raised", IndexError) and outcome[3][-1][2] == SECOND


# A subnormal target product at these pairs of a 2100-pair call (700 rows of
# 3 pairs): numpy's multiply may flag it, so each such pair alone is
# computed through indexing; the pairs around it stay on the fields.
SUBNORMAL_AT = {"first": (0,), "middle": (1049,), "last": (2099,), "first, middle and last": (0, 1049, 2099),
                "neighbours": (1049, 1050, 1051)}
TINY_SHARE = {np.float64: 1e-320, np.float32: 1e-40}  # subnormal in the shares' own precision


def subnormal_case(positions, dtype):
    prob, kldiv, split, pairs = long_case(np.random.default_rng(21), 700, 9, 3, dtype)
    for position in positions:
        row, pair = divmod(position, 3)
        kldiv[row], split[row, pair] = 0.3, TINY_SHARE[dtype]  # an inexact product: underflow is flagged
    return prob, kldiv, split, pairs


@pytest.mark.parametrize("state", ["ignore", "warn", "raise"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("positions", SUBNORMAL_AT.values(), ids=SUBNORMAL_AT.keys())
def test_subnormal_target_products_agree_byte_for_byte(positions, dtype, state):
    args = subnormal_case(positions, dtype)
    with np.errstate(all="ignore", under=state):
        outcome, _, caught = both_routes(*args)
    if state == "raise":
        assert outcome[:2] == ("raised", FloatingPointError) and outcome[3][-1][2] == TARGET
    else:
        assert outcome[0] == "returned"
        underflows = [message for category, message in caught if "underflow" in message]
        assert bool(underflows) == (state == "warn")


def test_arrays_changed_while_a_subnormal_product_is_flagged_are_read_again():
    # numpy calls the error callback inside the pair's multiply, on either
    # route; it moves the writes of a later pair and changes a later target.
    prob, kldiv, split, pairs = subnormal_case((1049,), np.float64)
    outcomes = []
    for route in (lambda a: a, generic):
        q, d = pairs.copy(), kldiv.copy()

        def moved(kind, flag, q=q, d=d):
            q[400, 2] = [8, -9]
            d[600] = 0.05

        old = np.seterrcall(moved)
        try:
            with np.errstate(all="ignore", under="call"):
                outcomes.append(run(route(prob), d, split, q))
        finally:
            np.seterrcall(old)
    assert outcomes[0] == outcomes[1]
    unchanged = run(prob, kldiv, split, pairs)
    assert outcomes[0][0][0] == "returned" and outcomes[0][0][4] != unchanged[0][4]


def kernel_inputs(rng, n):
    """Pairs from plain probabilities to every unusual float: tiny, subnormal,
    huge, negative, infinite and NaN entries and targets."""
    def probabilities():
        plain = rng.dirichlet(np.ones(10), n)[:, 0]
        wide = 10.0 ** rng.uniform(-46, 38.5, n)
        special = rng.choice([np.inf, -np.inf, np.nan, -0.3, 1e-45, 3.4e38, 1.0], n)
        pick = rng.random(n)
        return np.where(pick < 0.6, plain, np.where(pick < 0.9, wide, special * np.where(pick < 0.97, 1, -1)))

    pick = rng.random(n)
    target = np.where(pick < 0.5, rng.uniform(0, 0.1, n) / 5,
                      np.where(pick < 0.8, np.sign(rng.random(n) - 0.2) * 10.0 ** rng.uniform(-40, 38, n),
                               rng.choice([0.0, -0.0, np.inf, -np.inf, np.nan, -1.0, 50.0], n)))
    with np.errstate(over="ignore"):
        return tuple(a.astype(np.float32) for a in (probabilities(), probabilities(), target))


CHUNKS = 120  # of 10^4 pairs, each with its own max_iter and eps


def test_the_grouped_kernel_has_the_reference_bits(kernel_probe):
    rng = np.random.default_rng(8)
    max_iters = np.concatenate([[0, -3, 1, 2, 100, 250], rng.integers(1, 101, CHUNKS - 6)])
    eps_values = np.concatenate([[0.0, -1e-6, np.nan, np.inf, 1e-45, 1e-6],
                                 10.0 ** rng.uniform(-9, -2, CHUNKS - 6)])
    eps_values[rng.random(CHUNKS) < 0.1] = 0.0
    checked = 0
    for max_iter, eps in zip(max_iters, eps_values):
        p1, p2, target = kernel_inputs(rng, 10_000)
        differing, first = kernel_probe.compare(p1.tobytes(), p2.tobytes(), target.tobytes(), int(max_iter),
                                                float(eps))
        assert (differing, first) == (0, -1), (p1[first], p2[first], target[first], max_iter, eps)
        checked += int(np.count_nonzero((p1 != 0) & (p2 != 0) & np.isfinite(p1) & np.isfinite(p2)))
    assert checked > 1_000_000

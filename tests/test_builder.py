import ctypes
import json
import os
import sys
import warnings

import numpy as np
import pytest

import massdrift
import precision_model as model
import source_lines as lines
from conftest import capi_function, native_entries

FILE = lines.MASSDRIFT_FILE
PY_ENTRY = ("massdrift.KLMassDriftConstruct", FILE, lines.CONSTRUCT_ENTRY)
C_ENTRY = ("massdrift.KLMassDriftConstruct", FILE, lines.CONSTRUCT_CALL)

obj = ctypes.py_object
C_CALLERS = {
    "_klmassdrift": (capi_function(massdrift, "_klmassdrift", obj, obj, obj, obj, obj, ctypes.c_int, ctypes.c_float), []),
    "KLMassDriftConstruct": (
        capi_function(massdrift, "KLMassDriftConstruct", obj, obj, obj, obj, obj, ctypes.c_int, ctypes.c_float, ctypes.c_int),
        [C_ENTRY],
    ),
}


def builder_entry(line):
    return ("massdrift._klmassdrift", FILE, line)


def snapshot(arrays):
    # Base-class copies, so no subclass code runs; huge stride tricks are skipped.
    return [None if a is None or a.size > 10**6 else np.array(a) for a in arrays]


def assert_unchanged(arrays, before):
    for a, b in zip(arrays, before):
        if b is not None:
            assert a.dtype == b.dtype
            assert np.asarray(a).tobytes() == b.tobytes()


def construct(prob, kldiv, split, pairs, max_iter=100, eps=1e-6):
    """KLMassDriftConstruct, checking that no input changed, whatever happens."""
    arrays = [prob, kldiv, split, pairs]
    before = snapshot(arrays)
    try:
        return massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, max_iter, eps)
    finally:
        assert_unchanged(arrays, before)


def kl(p, q):
    p, q = np.asarray(p, float), np.asarray(q, float)
    return float(np.sum(p * np.log(p / q)))


def test_single_pair_exact():
    result = construct(np.array([[0.5, 0.5]]), np.array([0.01]), np.array([[1.0]]), np.array([[[0, 1]]]))
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.tolist() == [[0.4296405613422394, 0.570359468460083]]


@pytest.mark.parametrize(
    "row, target, shares, pairs, expected",
    [
        ([0.1, 0.2, 0.3, 0.4], 0.05, [0.5, 0.5], [[0, 1], [2, 3]], [0.0497394, 0.2502606, 0.2113629, 0.4886371]),
        # The first entry of a pair is the one that loses mass.
        ([0.2, 0.3], 0.05, [1.0], [[1, 0]], [0.3106658, 0.1893342]),
        ([0.2, 0.3], 0.05, [1.0], [[0, 1]], [0.1018912, 0.3981088]),
        # Overlapping pairs are each solved from the input; the later write wins.
        ([0.2, 0.3, 0.5], 0.02, [0.5, 0.5], [[0, 1], [1, 2]], [0.1528022, 0.2407870, 0.5592130]),
        # Negative pair entries count from the end of the row.
        ([0.2, 0.3, 0.5], 0.02, [0.5, 0.5], [[-3, -2], [-2, -1]], [0.1528022, 0.2407870, 0.5592130]),
    ],
)
def test_published_rows(row, target, shares, pairs, expected):
    args = np.array([row]), np.array([target]), np.array([shares]), np.array([pairs])
    result = construct(*args)
    assert result[0] == pytest.approx(expected, abs=5e-8)
    assert result.tobytes() == model.build(*args, 100, 1e-6).tobytes()


def test_disjoint_pairs_keep_the_total_and_reach_the_target():
    row = np.array([[0.1, 0.2, 0.3, 0.4]])
    result = construct(row, np.array([0.05]), np.array([[0.5, 0.5]]), np.array([[[0, 1], [2, 3]]]))
    assert result.sum() == pytest.approx(1.0, abs=1e-6)
    assert kl(row[0], result[0]) == pytest.approx(0.05, abs=1e-5)


@pytest.mark.parametrize("dtype, index_dtype", [(np.float64, np.int64), (np.float32, np.int32)])
@pytest.mark.parametrize("overlapping", [False, True], ids=["disjoint", "overlapping"])
def test_matches_the_precision_model(dtype, index_dtype, overlapping):
    rng = np.random.default_rng(7 + overlapping)
    rows, cols, pair_count = 8, 7, 3
    prob = rng.dirichlet(np.ones(cols), rows).astype(dtype)
    kldiv = rng.uniform(0.0, 0.3, rows).astype(dtype)
    split = rng.dirichlet(np.ones(pair_count), rows).astype(dtype)
    if overlapping:
        pairs = rng.integers(-cols, cols, (rows, pair_count, 2))
    else:
        pairs = np.stack([rng.permutation(cols)[: 2 * pair_count].reshape(pair_count, 2) for _ in range(rows)])
    pairs = pairs.astype(index_dtype)
    result = construct(prob, kldiv, split, pairs)
    assert result.dtype == dtype
    assert result.tobytes() == model.build(prob, kldiv, split, pairs, 100, 1e-6).tobytes()


class Indexed(np.ndarray):
    """Forces the builder to index the matrix from Python."""


def outcome_and_reports(monkeypatch, *args):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append((u.exc_type, str(u.exc_value))))
    with warnings.catch_warnings(record=True) as caught, np.errstate(under="ignore"):
        warnings.simplefilter("always")
        result = np.asarray(construct(*args))
    return result.tobytes(), reports, [str(w.message) for w in caught]


# Rows of at most 16 columns and 8 pairs are read a row at a time; at those
# limits, just past them, and with entries the fields refuse within a row (a
# zero or NaN probability, an infinite or zero divergence, a zero share, a
# product below the normal range), over enough pairs to fill the pending
# pairs many times, the result, the reports and the warnings are indexing's.
@pytest.mark.parametrize("width, pair_count", [(1, 1), (2, 1), (10, 5), (16, 8), (17, 8), (16, 9)])
def test_rows_read_whole_agree_with_indexing(monkeypatch, width, pair_count):
    rng = np.random.default_rng(100 * width + pair_count)
    rows = 300
    prob = rng.dirichlet(np.ones(width), rows)
    prob[rng.random(prob.shape) < 0.01] = 0.0
    prob[rng.random(prob.shape) < 0.005] = np.nan
    kldiv = rng.uniform(0.0, 0.1, rows)
    kldiv[::37], kldiv[5::41] = 0.0, np.inf
    split = rng.random((rows, pair_count))
    split[rng.random(split.shape) < 0.01] = 0.0
    kldiv[7], split[7, -1] = 1e-200, 1e-200
    pairs = rng.integers(-width, width, (rows, pair_count, 2))
    fast = outcome_and_reports(monkeypatch, prob, kldiv, split, pairs)
    assert fast == outcome_and_reports(monkeypatch, prob.view(Indexed), kldiv, split, pairs)
    assert fast[1] or not (prob == 0.0).any()


def test_zero_share_still_moves_a_little():
    prob = np.array([[0.5, 0.5]])
    result = construct(prob, np.array([0.01]), np.array([[0.0]]), np.array([[[0, 1]]]))
    # The solver stops at a small negative delta, not at 0.
    assert 0.499 < result[0, 0] < 0.5
    assert result.sum() == pytest.approx(1.0, abs=1e-7)


@pytest.mark.parametrize("max_iter", [0, -1, -2147483648])
def test_no_iterations_leave_the_pairs_unchanged(max_iter):
    prob = np.array([[0.25, 0.75, 0.5, 0.5]])
    result = construct(prob, np.array([0.1]), np.array([[0.5, 0.5]]), np.array([[[0, 1], [3, 2]]]), max_iter)
    assert result is not prob
    assert result.tolist() == prob.tolist()


def test_empty_extents():
    # No rows: the divergence arrays are never touched.
    no_rows = np.empty((0, 3))
    result = construct(no_rows, None, None, np.empty((0, 1, 2), dtype=int))
    assert result.shape == (0, 3) and result is not no_rows
    # No pairs per row: an unchanged copy.
    prob = np.array([[0.1, 0.9], [0.4, 0.6]])
    result = construct(prob, None, None, np.empty((2, 0, 2), dtype=int))
    assert result is not prob and result.tolist() == prob.tolist()


class Recorded(np.ndarray):
    """Logs every element access, with the types of the index members."""

    def _describe(self, key):
        members = key if isinstance(key, tuple) else (key,)
        return tuple((type(k).__name__, int(k)) for k in members)

    def __getitem__(self, key):
        self.log.append((self.label, "get", self._describe(key)))
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.log.append((self.label, "set", self._describe(key), type(value).__name__))
        super().__setitem__(key, value)

    def copy(self):
        self.log.append((self.label, "copy"))
        return recorded(np.array(self), self.log, "result")


def recorded(array, log, label):
    view = np.asarray(array).view(Recorded)
    view.log, view.label = log, label
    return view


def test_reads_and_writes_in_order_through_the_arrays_own_indexing():
    prob = np.array([[0.1, 0.2, 0.3, 0.4], [0.4, 0.3, 0.2, 0.1]])
    kldiv = np.array([0.05, 0.02])
    split = np.array([[0.5, 0.5], [0.25, 0.75]])
    pairs = np.array([[[1, 0], [2, 3]], [[3, 2], [0, 1]]])
    log = []
    result = construct(
        recorded(prob, log, "prob"), recorded(kldiv, log, "kldiv"),
        recorded(split, log, "split"), recorded(pairs, log, "pairs"),
    )
    assert np.array(result).tobytes() == construct(prob, kldiv, split, pairs).tobytes()

    def pair_entry(i, j, side):
        return ("pairs", "get", (("int", i), ("int", j), ("int", side)))

    expected = [("prob", "copy")]
    for i in range(2):
        for j in range(2):
            c0, c1 = (("int64", int(c)) for c in pairs[i, j])
            expected += [
                pair_entry(i, j, 0), ("prob", "get", (("int", i), c0)),
                pair_entry(i, j, 1), ("prob", "get", (("int", i), c1)),
                ("kldiv", "get", (("int", i),)), ("split", "get", (("int", i), ("int", j))),
                pair_entry(i, j, 0), ("result", "set", (("int", i), c0), "float"),
                pair_entry(i, j, 1), ("result", "set", (("int", i), c1), "float"),
            ]
    assert log == expected


def test_zero_probabilities_leave_the_pair_and_report(python):
    proc = python(
        """
        import json, sys
        import numpy as np
        import massdrift

        reports = []
        sys.unraisablehook = lambda u: reports.append([u.object, str(u.exc_value)])
        prob = np.array([[0.0, 0.5, 0.5, 0.0]])
        result = massdrift.KLMassDriftConstruct(
            prob, np.array([0.1]), np.array([[0.5, 0.5]]), np.array([[[0, 1], [2, 3]]]), 100, 1e-6)
        print(json.dumps([result.tolist(), reports]))
        """
    )
    result, reports = json.loads(proc.stdout)
    assert result == [[0.0, 0.5, 0.5, 0.0]]
    # p1 = 0: the bound only; p2 = 0: the bound and the first residual.
    assert reports == [
        ["massdrift._delta_lower_bound", "float division"],
        ["massdrift._delta_lower_bound", "float division"],
        ["massdrift._f", "float division"],
    ]


# ---------------------------------------------------------------------------
# Failures


def with_copy(array, copy):
    """A view whose class has its own `copy`."""
    return np.asarray(array).view(type("OwnCopy", (np.ndarray,), {"copy": copy}))


def _raise(exc):
    raise exc


class RefusedWrites(np.ndarray):
    def __setitem__(self, key, value):
        if key[1] == self.refused_column:
            raise RuntimeError("write refused")
        super().__setitem__(key, value)


def refusing_copy(array, column):
    def copy(self):
        result = np.array(self).view(RefusedWrites)
        result.refused_column = column
        return result

    return with_copy(array, copy)


def read_only_copy(self):
    result = np.array(self)
    result.flags.writeable = False
    return result


P = np.array([[0.2, 0.3, 0.5], [0.1, 0.6, 0.3]])
KV = np.array([0.02, 0.03])
S = np.array([[0.5, 0.5], [0.5, 0.5]])
PAIRS = np.array([[[0, 1], [1, 2]], [[2, 0], [1, 2]]])
HUGE_ROWS = np.lib.stride_tricks.as_strided(np.zeros(2), shape=(2**31, 2), strides=(0, 8), writeable=False)
HUGE_PAIRS = np.lib.stride_tricks.as_strided(
    np.zeros(2, dtype=int), shape=(1, 2**31, 2), strides=(0, 0, 8), writeable=False)
OBJECT_P = np.array([["x", 0.3, 0.5], [0.1, 0.6, 0.3]], dtype=object)

FAILURES = {
    # name: (arguments, exception, message, line)
    "prob_matrix None": ((None, KV, S, PAIRS), TypeError,
                         "prob_matrix must be a numpy.ndarray with at least 1 dimension, not NoneType", lines.BUILDER_ARGUMENTS),
    "prob_matrix without axes": ((np.array(0.5), KV, S, PAIRS), ValueError,
                                 "prob_matrix must have at least 1 dimension, got 0", lines.BUILDER_ARGUMENTS),
    "pair_array None": ((P, KV, S, None), TypeError,
                        "pair_array must be a numpy.ndarray with at least 2 dimensions, not NoneType", lines.BUILDER_ARGUMENTS),
    "pair_array of one axis": ((P, KV, S, np.array([0, 1])), ValueError,
                               "pair_array must have at least 2 dimensions, got 1", lines.BUILDER_ARGUMENTS),
    "rows beyond int": ((HUGE_ROWS, KV, S, PAIRS), OverflowError,
                        "prob_matrix has 2147483648 rows, more than a C int can hold", lines.BUILDER_ARGUMENTS),
    "pairs beyond int": ((P, KV, S, HUGE_PAIRS), OverflowError,
                         "pair_array has 2147483648 pairs per row, more than a C int can hold", lines.BUILDER_ARGUMENTS),
    "copy raises": ((with_copy(P, lambda self: _raise(RuntimeError("no copy"))), KV, S, PAIRS), RuntimeError,
                    "no copy", lines.BUILDER_COPY),
    "copy gives a list": ((with_copy(P, lambda self: [1.0]), KV, S, PAIRS), TypeError,
                          "Cannot convert list to numpy.ndarray", lines.BUILDER_COPY),
    "first column outside the row": ((P, KV, S, np.array([[[0, 1], [3, 2]], [[2, 0], [1, 2]]])), IndexError,
                                     "index 3 is out of bounds for axis 1 with size 3", lines.BUILDER_FIRST_PROBABILITY),
    "fewer pair rows": ((P, KV, S, PAIRS[:1]), IndexError, "index 1 is out of bounds for axis 0 with size 1", lines.BUILDER_FIRST_PROBABILITY),
    "probability not a number": ((OBJECT_P, KV, S, PAIRS), TypeError, "must be real number, not str", lines.BUILDER_FIRST_PROBABILITY),
    "second column outside the row": ((P, KV, S, np.array([[[0, 1], [1, -4]], [[2, 0], [1, 2]]])), IndexError,
                                      "index -4 is out of bounds for axis 1 with size 3", lines.BUILDER_SECOND_PROBABILITY),
    "one entry per pair": ((P, KV, S, PAIRS[:, :, :1]), IndexError,
                           "index 1 is out of bounds for axis 2 with size 1", lines.BUILDER_SECOND_PROBABILITY),
    "kldiv_vect None": ((P, None, S, PAIRS), TypeError, "'NoneType' object is not subscriptable", lines.BUILDER_PAIR_TARGET),
    "kldiv_vect_split None": ((P, KV, None, PAIRS), TypeError, "'NoneType' object is not subscriptable", lines.BUILDER_PAIR_TARGET),
    "fewer targets": ((P, KV[:1], S, PAIRS), IndexError, "index 1 is out of bounds for axis 0 with size 1", lines.BUILDER_PAIR_TARGET),
    "fewer share columns": ((P, KV, S[:, :1], PAIRS), IndexError,
                            "index 1 is out of bounds for axis 1 with size 1", lines.BUILDER_PAIR_TARGET),
    "target times share fails": ((P, np.array(["a", "b"], dtype=object), np.array([[1.5, 1.5]] * 2, dtype=object),
                                  PAIRS), TypeError, "can't multiply sequence by non-int of type 'float'", lines.BUILDER_PAIR_TARGET),
    "target not a number": ((P, np.array(["a", "b"], dtype=object), np.array([[2, 2]] * 2, dtype=object), PAIRS),
                            TypeError, "must be real number, not str", lines.BUILDER_PAIR_TARGET),
    "copy is None": ((with_copy(P, lambda self: None), KV, S, PAIRS), TypeError,
                     "'NoneType' object does not support item assignment", lines.BUILDER_FIRST_STORE),
    "copy read-only": ((with_copy(P, read_only_copy), KV, S, PAIRS), ValueError,
                       "assignment destination is read-only", lines.BUILDER_FIRST_STORE),
    "first write refused": ((refusing_copy(P, 0), KV, S, PAIRS), RuntimeError, "write refused", lines.BUILDER_FIRST_STORE),
    "second write refused": ((refusing_copy(P, 1), KV, S, PAIRS), RuntimeError, "write refused", lines.BUILDER_SECOND_STORE),
}


@pytest.mark.parametrize("name", FAILURES)
def test_failures_raise_with_the_builders_entries(name):
    arguments, exception, message, line = FAILURES[name]
    with pytest.raises(exception) as info:
        construct(*arguments)
    assert str(info.value) == message
    assert native_entries(info) == [PY_ENTRY, C_ENTRY, builder_entry(line)]


def test_copy_of_none_is_returned_when_nothing_is_written():
    assert construct(with_copy(np.empty((0, 2)), lambda self: None), None, None, np.empty((0, 1, 2), int)) is None


@pytest.mark.parametrize("caller", C_CALLERS)
@pytest.mark.parametrize("name", ["prob_matrix None", "pair_array of one axis", "kldiv_vect None"])
def test_c_level_callers_get_the_same_failures(caller, name):
    function, outer_entries = C_CALLERS[caller]
    arguments, exception, message, line = FAILURES[name]
    extra = (0,) if caller == "KLMassDriftConstruct" else ()
    with pytest.raises(exception) as info:
        function(*arguments, 100, 1e-6, *extra)
    assert str(info.value) == message
    assert native_entries(info) == outer_entries + [builder_entry(line)]


@pytest.mark.parametrize("caller", C_CALLERS)
def test_c_level_callers_return_the_same_result(caller):
    function, _ = C_CALLERS[caller]
    extra = (0,) if caller == "KLMassDriftConstruct" else ()
    before = snapshot([P, KV, S, PAIRS])
    result = function(P, KV, S, PAIRS, 100, 1e-6, *extra)
    assert_unchanged([P, KV, S, PAIRS], before)
    assert result.tobytes() == construct(P, KV, S, PAIRS).tobytes()


# ---------------------------------------------------------------------------
# Argument handling of the Python entry

ARGS = (P, KV, S, PAIRS, 100, 1e-6)
NAMES = ("prob_matrix", "kldiv_vect", "kldiv_vect_split", "pair_array", "max_iter", "eps")


@pytest.mark.parametrize(
    "args, kwargs, exception, message, entries",
    [
        (ARGS[:5], {}, TypeError, "KLMassDriftConstruct() takes exactly 6 positional arguments (5 given)", [PY_ENTRY]),
        (ARGS + (1,), {}, TypeError, "KLMassDriftConstruct() takes exactly 6 positional arguments (7 given)",
         [PY_ENTRY]),
        (ARGS + (1,), {"eps": 1e-6}, TypeError,
         "KLMassDriftConstruct() takes exactly 6 positional arguments (7 given)", [PY_ENTRY]),
        # max_iter is the first parameter missing.
        (ARGS[:4], {"eps": 1e-6}, TypeError, "KLMassDriftConstruct() takes exactly 6 positional arguments (4 given)",
         [PY_ENTRY]),
        (ARGS, {"eps": 0.1}, TypeError, "KLMassDriftConstruct() got multiple values for keyword argument 'eps'",
         [PY_ENTRY]),
        (ARGS, {"maxiter": 5}, TypeError, "KLMassDriftConstruct() got an unexpected keyword argument 'maxiter'",
         [PY_ENTRY]),
        (ARGS[:4] + (2**31, 1e-6), {}, OverflowError, "value too large to convert to int", [PY_ENTRY]),
        (ARGS[:4] + ("10", 1e-6), {}, TypeError, "an integer is required", [PY_ENTRY]),
        (ARGS[:5] + ("x",), {}, TypeError, "must be real number, not str", [PY_ENTRY]),
        # Scalar conversions come before the type checks.
        (([0.5],) + ARGS[1:4] + (2**31, 1e-6), {}, OverflowError, "value too large to convert to int", [PY_ENTRY]),
        # Type checks add no entry of ours, and only the first failure is reported.
        (([[0.5, 0.5]],) + ARGS[1:], {}, TypeError,
         "Argument 'prob_matrix' has incorrect type (expected numpy.ndarray, got list)", []),
        (ARGS[:2] + ((0.5,), [1]) + ARGS[4:], {}, TypeError,
         "Argument 'kldiv_vect_split' has incorrect type (expected numpy.ndarray, got tuple)", []),
        (ARGS[:3] + ({},) + ARGS[4:], {}, TypeError,
         "Argument 'pair_array' has incorrect type (expected numpy.ndarray, got dict)", []),
    ],
)
def test_argument_errors(args, kwargs, exception, message, entries):
    with pytest.raises(exception) as info:
        massdrift.KLMassDriftConstruct(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info) == entries


class Probabilities(np.ndarray):
    pass


# Ten iterations without a tolerance: the iteration count shows in the result.
TEN = (P, KV, S, PAIRS, 10, 0.0)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), dict(zip(reversed(NAMES), reversed(TEN)))),
        (TEN[:3], {"eps": 0.0, "pair_array": PAIRS, "max_iter": 10}),
        (TEN[:4] + (10.9, 0.0), {}),
        (TEN[:4] + (np.int32(10), np.float32(0.0)), {}),
        ((P.view(Probabilities),) + TEN[1:], {}),
    ],
)
def test_accepted_argument_forms(args, kwargs):
    expected = construct(*TEN)
    assert expected.tobytes() != construct(*TEN[:4], 11, 0.0).tobytes()
    assert massdrift.KLMassDriftConstruct(*args, **kwargs).tobytes() == expected.tobytes()


def test_true_as_max_iter_is_one_iteration():
    args = (np.array([[0.5, 0.5]]), np.array([0.01]), np.array([[1.0]]), np.array([[[0, 1]]]))
    one = construct(*args, True)
    assert one.tobytes() == model.build(*args, 1, 1e-6).tobytes()
    assert one.tobytes() != construct(*args, 2).tobytes()

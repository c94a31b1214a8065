"""Hostile inputs for both entry points and the six sibling functions.

Whatever goes in, a call returns an array of the input's shape or raises an
ordinary exception with a message: never a crash, never SystemError, the
inputs untouched byte for byte and no reference gained or lost on them or on
the identifiers and messages the call reads.

Runs a fixed, reproducible budget; MASSDRIFT_FUZZ_EXAMPLES raises it for a
deeper local run."""
import ctypes
import gc
import os
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import apportion
import constants
import errors
import massdrift
import partnering
from conftest import SOLVER_LEVELS, capi_function, solver_level
from sibling_helpers import partnering_with_factory, per_row_statements, same_state

# The kernels report zero divisors to the unraisable hook: expected here.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

EXAMPLES = int(os.environ.get("MASSDRIFT_FUZZ_EXAMPLES", "400"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=list(HealthCheck),
)

INT_MIN, INT_MAX = -(2**31), 2**31 - 1

# Objects the calls read through the bound slots of constants and errors.
SHARED = [getattr(constants, name) for name in (
    "APPORTION_EQUAL", "DIVERG_RANDOM_SPLITTING_UNIFORM", "DIVERG_RANDOM_SPLITTING_DIRICHLET", "APPORTION_METHODS",
    "PARTNERING_EQUAL", "PARTNERING_UNIFORM", "PARTNERING_DIRICHLET", "PARTNERING_METHODS")] + [
    getattr(errors, name) for name in dir(errors) if name.startswith("ERR_MSG_")]


# ---------------------------------------------------------------------------
# Hostile objects.

class Boom(Exception):
    pass


class BadFloat:
    def __float__(self):
        raise Boom("float")


class FloatNotFloat:
    def __float__(self):
        return "not a float"


class BadIndex:
    def __index__(self):
        raise Boom("index")


class BadEq:
    __hash__ = None

    def __eq__(self, other):
        raise Boom("eq")


class BadStr(str):
    def __eq__(self, other):
        raise Boom("str eq")

    __hash__ = str.__hash__


class BadInt:
    def __int__(self):
        raise Boom("int")


class HugeInt:
    def __int__(self):
        return 2**70


# What an overridden copy or __getitem__ hands back.
ODD_RESULTS = [None, 1.5, 2**80, "text", b"bytes", [0.5], (0, 1), {}, BadFloat(), FloatNotFloat(), BadIndex(),
               float("nan"), -1, 10**6, slice(None), Ellipsis, np.zeros((2, 2)), np.array(["x"]), np.float32(0.25)]


class RaisingCopy(np.ndarray):
    def copy(self, *args, **kwargs):
        raise Boom("copy")


class OddCopy(np.ndarray):
    odd = None

    def copy(self, *args, **kwargs):
        return self.odd


class RaisingItems(np.ndarray):
    after = 0

    def __getitem__(self, key):
        if self.after <= 0:
            raise Boom("getitem")
        self.after -= 1
        return np.ndarray.__getitem__(self, key)


class OddItems(np.ndarray):
    odd = None

    def __getitem__(self, key):
        return self.odd


class RaisingStore(np.ndarray):
    def __setitem__(self, key, value):
        raise Boom("setitem")


class StoreRejectingCopy(np.ndarray):
    def copy(self, *args, **kwargs):
        return np.ndarray.copy(self).view(RaisingStore)


@st.composite
def hostile(draw, array):
    """`array` as an instance of a misbehaving subclass."""
    kind = draw(st.sampled_from(["raising copy", "odd copy", "raising items", "odd items", "store rejected"]))
    if kind == "raising copy":
        return array.view(RaisingCopy)
    if kind == "odd copy":
        view = array.view(OddCopy)
        view.odd = draw(st.sampled_from(ODD_RESULTS + [np.zeros((1, 1), dtype=np.int8),
                                                       np.ones((3, 3)).view(RaisingStore)]))
        return view
    if kind == "raising items":
        view = array.view(RaisingItems)
        view.after = draw(st.integers(0, 6))
        return view
    if kind == "odd items":
        view = array.view(OddItems)
        view.odd = draw(st.sampled_from(ODD_RESULTS))
        return view
    return array.view(StoreRejectingCopy)


# ---------------------------------------------------------------------------
# Arrays of every element type and layout.

NUMERIC = [np.float16, np.float32, np.float64, np.longdouble, np.int8, np.int16, np.int32, np.int64, np.uint8,
           np.uint16, np.uint32, np.uint64, np.bool_, np.complex64, np.complex128]


def elements_for(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return st.floats(allow_nan=True, allow_infinity=True, width=min(64, dtype.itemsize * 8))
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        # Extremes, and small values that index well. A str or list element
        # times a 32-bit extreme is a repetition of gigabytes that may well
        # succeed; 64-bit ones fail at once, 16-bit ones stay small.
        extremes = [int(info.min), int(info.max)] if dtype.itemsize != 4 else [-(2**20), 2**20]
        return st.one_of(st.integers(-3, 12).filter(lambda v: info.min <= v <= info.max),
                         st.sampled_from([v for v in extremes if info.min <= v <= info.max]))
    if dtype.kind == "c":
        return st.complex_numbers(allow_nan=True, allow_infinity=True, width=dtype.itemsize * 8)
    return None


OBJECT_ELEMENTS = st.one_of(st.floats(), st.integers(-5, 5), st.sampled_from(
    [None, "0.5", b"0.5", 2**80, -(2**80), 1j, BadFloat(), FloatNotFloat(), BadIndex(), [0.1], np.float64(0.3)]))


@st.composite
def arrays(draw, max_dims=4):
    dims = draw(st.integers(0, max_dims))
    shape = draw(hnp.array_shapes(min_dims=dims, max_dims=dims, min_side=0, max_side=4)) if dims else ()
    kind = draw(st.sampled_from(["numeric"] * 6 + ["object", "str", "bytes"]))
    if kind == "numeric":
        dtype = draw(st.sampled_from(NUMERIC))
        array = draw(hnp.arrays(dtype, shape, elements=elements_for(dtype)))
    elif kind == "object":
        array = np.empty(shape, dtype=object)
        for index in np.ndindex(shape):
            array[index] = draw(OBJECT_ELEMENTS)
    else:
        texts = ["", "0.5", "x", "nan", "1e9"]
        dtype, texts = ("U3", texts) if kind == "str" else ("S3", [t.encode() for t in texts])
        array = draw(hnp.arrays(dtype, shape, elements=st.sampled_from(texts)))
    layout = draw(st.sampled_from(["c", "c", "fortran", "strided", "transposed", "broadcast"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim:
        array = np.repeat(array, 2, axis=0)[::2]
    elif layout == "transposed":
        array = array.T
    elif layout == "broadcast" and array.ndim and array.shape[0] == 1:
        array = np.broadcast_to(array, (3,) + array.shape[1:])
    if draw(st.booleans()):
        array.flags.writeable = False
    return array


@st.composite
def well_formed(draw):
    """A problem whose shapes fit, with odd values and dtypes here and there."""
    rows = draw(st.integers(0, 4))
    columns = draw(st.integers(0, 7))
    pairs = columns // 2
    prob = draw(st.one_of(
        hnp.arrays(np.float64, (rows, columns), elements=st.floats(-1, 2)),
        hnp.arrays(draw(st.sampled_from(NUMERIC)), (rows, columns)),
        arrays(max_dims=2)))
    kldiv = draw(st.one_of(hnp.arrays(np.float64, (rows,), elements=st.floats(-1, 1e6)), arrays(max_dims=2)))
    split = draw(st.one_of(hnp.arrays(np.float64, (rows, pairs), elements=st.floats(0, 1)), arrays(max_dims=3)))
    pair_array = draw(st.one_of(
        hnp.arrays(np.intp, (rows, pairs, 2), elements=st.integers(-columns - 2, columns + 2)),
        hnp.arrays(np.int64, (rows, pairs, 2), elements=st.sampled_from([0, 1, -1, 2**62, -(2**63)])),
        arrays()))
    return [prob, kldiv, split, pair_array]


def maybe_hostile(array_strategy):
    return st.one_of(array_strategy, array_strategy.flatmap(hostile), st.none())


# Up to 10^5: the bisection runs all max_iter steps when eps is NaN or 0.
ITERATIONS = st.one_of(st.integers(INT_MIN, 10**5), st.integers(-3, 60))
MAX_ITER = st.one_of(ITERATIONS, st.sampled_from(
    [INT_MIN - 1, INT_MAX + 1, 2**70, 10.9, -0.5, True, "10", None, BadInt(), HugeInt(), np.int64(7)]))
EPS = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(
    [0.0, -0.0, -1e-3, 1e-6, 1e40, 5, None, "0.1", BadFloat(), FloatNotFloat(), np.float32(1e-4)]))
METHODS = st.one_of(
    st.sampled_from([constants.APPORTION_EQUAL, constants.DIVERG_RANDOM_SPLITTING_UNIFORM,
                     constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, constants.PARTNERING_EQUAL,
                     constants.PARTNERING_UNIFORM, constants.PARTNERING_DIRICHLET]),
    st.text(max_size=10), st.none(),
    st.sampled_from([3, 2.5, b"equal", ["equal"], BadEq(), BadStr("equal"), float("nan"), object()]))
PARAMS = st.one_of(st.none(), st.just({}), st.just({"alpha": 1}), st.sampled_from([[], "x", 0]))


# ---------------------------------------------------------------------------
# The property.

def private(o):
    """Whether the interpreter shares `o` with everyone (small ints, None,
    one-character strings), which makes its count meaningless here."""
    if o is None or isinstance(o, bool):
        return False
    if type(o) is int:
        return not -5 <= o <= 256
    return not (type(o) in (str, bytes) and len(o) <= 1)


def refcounts(objects):
    # The attribute cache holds names, and identifiers are interned strings
    # that double as attribute names ("uniform"): emptied, it counts none.
    sys._clear_type_cache()
    return [sys.getrefcount(o) for o in objects]


def snapshot(value):
    """Bytes and metadata of an array, read without running subclass code."""
    if not isinstance(value, np.ndarray):
        return None
    base = value.view(np.ndarray)
    return (base.dtype, base.shape, base.strides, base.flags.writeable, base.tobytes(),
            [id(x) for x in base.ravel()] if base.dtype == object else None)


def check(call, inputs, prob_matrix, plain):
    """Runs `call` and asserts the property over `inputs`."""
    watched = [x for x in inputs if private(x)] + SHARED
    before_arrays = [snapshot(x) for x in inputs]
    # A collection during the call would free older garbage that counts too.
    gc.disable()
    try:
        return _check(call, inputs, prob_matrix, plain, watched, before_arrays, refcounts(watched))
    finally:
        gc.enable()


def _check(call, inputs, prob_matrix, plain, watched, before_arrays, before):
    failure = result = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = call()
        except SystemError as exc:
            raise AssertionError(f"SystemError: {exc!r}") from exc
        except Exception as exc:
            # Nothing of the exception is kept: it may hold references.
            failure = (type(exc), exc.args == (), bool(str(exc)))
    shape = None if result is None else getattr(result, "shape", "no shape")
    del result
    # The kernels' reports leave their exception in sys; nothing else may hold on.
    sys.last_value = sys.last_traceback = sys.last_type = None
    assert refcounts(watched) == before
    assert [snapshot(x) for x in inputs] == before_arrays
    if failure is None:
        if plain:
            assert shape == prob_matrix.shape
        return "ok"
    kind, no_args, has_text = failure
    # Row counts that differ are the one report without a message.
    if kind is Exception and no_args:
        return "mismatch"
    # The interpreter's MemoryError carries no text by design.
    assert has_text or kind is MemoryError, kind
    return kind.__name__


def plain_arrays(values):
    return all(type(v) is np.ndarray for v in values)


# ---------------------------------------------------------------------------
# Python entry points.

# Every solver level of the builder, so that each kernel meets the inputs.
LEVELS = st.sampled_from(SOLVER_LEVELS)


@FUZZ
@given(problem=well_formed(), hostile_at=st.sampled_from([None, 0, 1, 2, 3]), data=st.data(),
       max_iter=MAX_ITER, eps=EPS, level=LEVELS)
def test_construct_well_formed_shapes(problem, hostile_at, data, max_iter, eps, level):
    if hostile_at is not None:
        problem[hostile_at] = data.draw(st.one_of(hostile(problem[hostile_at]), st.none()))
    with solver_level(level):
        check(lambda: massdrift.KLMassDriftConstruct(*problem, max_iter, eps), problem + [max_iter, eps], problem[0],
              plain_arrays(problem))


@FUZZ
@given(prob=maybe_hostile(arrays()), kldiv=maybe_hostile(arrays()), split=maybe_hostile(arrays()),
       pairs=maybe_hostile(arrays()), max_iter=MAX_ITER, eps=EPS)
def test_construct_any_arrays(prob, kldiv, split, pairs, max_iter, eps):
    inputs = [prob, kldiv, split, pairs]
    check(lambda: massdrift.KLMassDriftConstruct(*inputs, max_iter, eps), inputs + [max_iter, eps], prob,
          plain_arrays(inputs))


@FUZZ
@given(problem=well_formed(), prob_other=maybe_hostile(arrays()), kldiv_other=maybe_hostile(arrays()),
       use_other=st.sampled_from(["none", "prob", "kldiv"]), split_method=METHODS, split_params=PARAMS,
       pair_method=METHODS, pair_params=PARAMS, max_iter=MAX_ITER, eps=EPS, level=LEVELS)
def test_klmassdrift(problem, prob_other, kldiv_other, use_other, split_method, split_params, pair_method,
                     pair_params, max_iter, eps, level):
    prob, kldiv = problem[0], problem[1]
    if use_other == "prob":
        prob = prob_other
    elif use_other == "kldiv":
        kldiv = kldiv_other
    args = [prob, kldiv, split_method, split_params, pair_method, pair_params, max_iter, eps]
    np.random.seed(7)
    with solver_level(level):
        check(lambda: massdrift.KLMassDrift(*args), args, prob, plain_arrays([prob, kldiv]))


# ---------------------------------------------------------------------------
# C level: the sibling functions and the exported entries, through their capsules.

obj = ctypes.py_object
c_int = ctypes.c_int
SIBLINGS = {
    name: capi_function(module, name, obj, c_int, c_int)
    for module, names in ((apportion, ("_diverg_split_equal", "_diverg_split_random_uniform",
                                       "_diverg_split_random_dirichlet")),
                          (partnering, ("_pair_sample_equal", "_pair_sample_uniform", "_pair_sample_dirichlet")))
    for name in names
}
C_KLMASSDRIFT = capi_function(massdrift, "KLMassDrift", obj, obj, obj, obj, obj, obj, obj, c_int, ctypes.c_float,
                              c_int)
C_CONSTRUCT = capi_function(massdrift, "KLMassDriftConstruct", obj, obj, obj, obj, obj, c_int, ctypes.c_float, c_int)

# Small extents, and extremes where the factory or numpy refuses before any
# loop runs or memory is touched.
EXTENT_PAIRS = st.one_of(
    st.tuples(st.integers(-3, 40), st.integers(-3, 40)),
    st.tuples(st.sampled_from([INT_MIN, -1]), st.sampled_from([INT_MIN, -7, 0, 1, 9])),
    st.tuples(st.sampled_from([5, 0]), st.sampled_from([INT_MIN, -3, -1])))
# Those that never allocate by the row count before the factory checks it.
HUGE_ROWS = {"_pair_sample_equal", "_pair_sample_uniform", "_pair_sample_dirichlet"}


@st.composite
def sibling_calls(draw):
    name = draw(st.sampled_from(sorted(SIBLINGS)))
    if name in HUGE_ROWS and draw(st.integers(0, 5)) == 0:
        return name, (INT_MAX, draw(st.sampled_from([INT_MIN, -3, -1])))
    return name, draw(EXTENT_PAIRS)


@FUZZ
@given(call=sibling_calls())
def test_sibling_functions(call):
    name, (first, second) = call
    np.random.seed(3)
    outcome = check(lambda: SIBLINGS[name](first, second), [], None, False)
    if outcome != "ok" or name == "_pair_sample_dirichlet":
        return
    result = SIBLINGS[name](first, second)
    assert isinstance(result, np.ndarray)
    if first >= 0 and second >= 0:
        assert result.shape == ((first, second) if name.startswith("_diverg") else (first, second // 2, 2))


ANY_OBJECT = st.one_of(arrays(max_dims=3), st.sampled_from(
    [None, [[0.5, 0.5]], {0: 1}, "abc", 3, BadEq(), np.float64(0.1)]))


@FUZZ
@given(problem=well_formed(), kldiv=ANY_OBJECT, split=ANY_OBJECT, replace=st.sampled_from([None, 1, 2]),
       split_method=METHODS, pair_method=METHODS, max_iter=ITERATIONS, eps=st.floats(width=32))
def test_c_level_entries(problem, kldiv, split, replace, split_method, pair_method, max_iter, eps):
    if replace == 1:
        problem[1] = kldiv
    elif replace == 2:
        problem[2] = split
    np.random.seed(11)
    construct_inputs = list(problem)
    check(lambda: C_CONSTRUCT(*construct_inputs, max_iter, eps, 0), construct_inputs, problem[0],
          plain_arrays(problem))
    drift_inputs = [problem[0], problem[1], split_method, None, pair_method, None]
    check(lambda: C_KLMASSDRIFT(*drift_inputs, max_iter, eps, 0), drift_inputs, problem[0],
          plain_arrays(problem[:2]))


# ---------------------------------------------------------------------------
# Pair drawing into every kind of pair array a factory may hand back: the
# direct rows for plain native integer arrays, numpy's per-row calls for the
# rest, numpy's bytes and generator state either way.

PAIR_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.longlong,
              np.ulonglong, np.dtype(">i4"), np.dtype(">u8"), np.bool_, np.float32]


@st.composite
def pair_factories(draw):
    dtype = draw(st.sampled_from(PAIR_TYPES))
    layout = draw(st.sampled_from(["C", "Fortran", "reversed", "strided", "sides first", "read-only", "subclass"]))

    def make(shape):
        count, pairs, two = shape
        if layout == "Fortran":
            return np.empty(shape, dtype, order="F")
        if layout == "reversed":
            return np.empty(shape, dtype)[::-1, :, ::-1]
        if layout == "strided":
            return np.empty((count, 2 * pairs, 3), dtype)[:, ::2, ::2]
        if layout == "sides first":
            return np.empty((count, two, pairs), dtype).transpose(0, 2, 1)
        array = np.zeros(shape, dtype)
        if layout == "read-only":
            array.flags.writeable = False
        return array.view(OddCopy) if layout == "subclass" else array

    return make


@FUZZ
@given(method=st.sampled_from(["equal", "uniform"]), count=st.integers(0, 6), length=st.integers(0, 70),
       seed=st.integers(0, 2**32 - 1), make=pair_factories())
def test_pair_drawing_into_any_factory_array(method, count, length, seed, make):
    copy, slot = partnering_with_factory()
    function = capi_function(copy, f"_pair_sample_{method}", obj, c_int, c_int)
    slot[0] = make
    try:
        np.random.seed(seed)
        try:
            got, failure = function(count, length), None
        except Exception as exc:
            got, failure = None, (type(exc), str(exc))
        state = np.random.get_state()
        np.random.seed(seed)
        try:
            want = per_row_statements(method, count, length, make((count, length // 2, 2)))
        except Exception as exc:
            assert failure == (type(exc), str(exc))
        else:
            assert failure is None
            assert (type(got), got.dtype, got.shape, got.strides) == (type(want), want.dtype, want.shape, want.strides)
            assert got.tobytes() == want.tobytes()
        assert same_state(state, np.random.get_state())
    finally:
        slot[0] = lambda shape: np.empty(shape, np.intp)


# ---------------------------------------------------------------------------
# The cases that showed faults, kept as they were found.

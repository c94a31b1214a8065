"""The compiled core's float text for .csv files: each double written as
repr writes it, and each plain decimal read as float() reads it (anything
else left to the caller)."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from massdrift_api import _compiled

pytestmark = pytest.mark.skipif(not _compiled.use_core, reason="the compiled core is not built")
core = _compiled._core

# Each side of every layout: the switch to exponents at 1e-4 and 1e16, integers, subnormals, the extremes,
# ties of the shortest digits, the signs of zero and the specials.
EDGES = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
         1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00011, 9.999999999999999e-05, 123456789012345678.0,
         0.1, 1 / 3, 1.0, 10.0, 1e22, 1e23, 9007199254740993.0, 1.5e-7, 2.0 ** 53, 2.0 ** -1074 * 3, 1e300,
         -1e-300, 0.30000000000000004, 5e-310]


def texts(values):
    return [row[0] for row in core.float_texts(np.array(values, np.float64).reshape(-1, 1))]


def test_every_layout_is_repr():
    assert texts(EDGES) == [repr(value) for value in EDGES]
    # Random bit patterns: every exponent and sign, NaNs with payloads among them.
    values = np.random.default_rng(5).integers(0, 2 ** 64, 200_000, dtype=np.uint64).view(np.float64)
    assert texts(values) == [repr(value) for value in values.tolist()]
    # A strided view, row by row.
    matrix = np.random.default_rng(6).dirichlet(np.ones(7), 5).T.copy().T[:, ::2]
    assert core.float_texts(matrix) == [[repr(value) for value in row] for row in matrix.tolist()]


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_any_double_is_repr_and_reads_back(value):
    text = texts([value])[0]
    assert text == repr(value)
    out = np.empty((1, 1))
    assert core.parse_floats([[text]], np.array([0]), out)
    assert out[0, 0] == value and np.signbit(out[0, 0]) == np.signbit(value)


# (text, what float() gives or None where the core leaves it to the caller)
CELLS = [("0.5", 0.5), (".5", 0.5), ("5.", 5.0), ("-0", -0.0), ("007", 7.0), ("1E5", 1e5), ("1e+05", 1e5),
         ("2.5e-3", 2.5e-3), ("0.1000000000000000055511151231257827", 0.1), ("4.9406564584124654e-324", 5e-324),
         ("2.4703282292062328e-324", 5e-324), ("0e-999", 0.0), ("1e-400", None), ("1e400", None),
         ("nan", None), ("inf", None), ("-Infinity", None), (" 1", None), ("1 ", None), ("+1", None),
         ("1_0", None), ("0x10", None), ("", None), ("-", None), (".", None), ("e5", None), ("1e", None),
         ("1.2.3", None), ("1e5.0", None), ("١", None), ("--1", None)]


@pytest.mark.parametrize("text, value", CELLS)
def test_plain_decimals_are_read_as_float_reads_them(text, value):
    out = np.full((1, 2), -1.0)
    ok = core.parse_floats([["id", text]], np.array([1]), out[:, 1:])
    assert ok == (value is not None)
    if ok:
        assert out[0, 1] == float(text) == value and np.signbit(out[0, 1]) == np.signbit(value)


def test_a_chunk_reads_as_floats_read_it():
    rng = np.random.default_rng(8)
    values = rng.dirichlet(np.full(6, 0.2), 2000) * 10.0 ** rng.integers(-320, 300, (2000, 1))
    cells = [[f"{k:05d}", *[repr(v) if k % 2 else f"{v:.17g}" for v in row]] for k, row in enumerate(values.tolist())]
    out = np.empty((2000, 3))
    assert core.parse_floats(cells, np.array([5, 1, 3]), out)
    np.testing.assert_array_equal(out, [[float(row[k]) for k in (5, 1, 3)] for row in cells])
    # Not a list of lists, or a column out of a row: left to the caller.
    assert not core.parse_floats([("1", "2")], np.array([0]), np.empty((1, 1)))
    assert not core.parse_floats([["1"]], np.array([1]), np.empty((1, 1)))

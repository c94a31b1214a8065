import builtins
import types

import numpy as np
import pytest

import apportion
import source_lines as lines
from conftest import capsule_signature
from signatures import SPLIT_OR_PAIRS
from sibling_helpers import Functions, memory_kept_by, numpy_with as _numpy_with, same_state

FUNCTIONS = Functions(apportion, {
    "equal": "_diverg_split_equal",
    "uniform": "_diverg_split_random_uniform",
    "dirichlet": "_diverg_split_random_dirichlet",
}, lines.APPORTION_FILE)
SPLITS = FUNCTIONS.call
equal, uniform, dirichlet = SPLITS["equal"], SPLITS["uniform"], SPLITS["dirichlet"]
entry, own_entries = FUNCTIONS.entry, FUNCTIONS.own_entries


def numpy_error(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def stick_breaking(draws):
    """The split that the uniform method must give for these draws, made with
    the same whole-column numpy operations."""
    n, m = draws.shape[0], draws.shape[1] + 1
    split = np.empty((n, m))
    split[:, : m - 1] = draws
    split[:, m - 1] = 1.0
    residual = np.ones(n) * 1.0
    for j in range(m):
        split[:, j] = residual * split[:, j]
        residual -= split[:, j]
    return split


def test_module_surface():
    assert list(apportion.__pyx_capi__) == [
        "_diverg_split_equal",
        "_diverg_split_random_uniform",
        "_diverg_split_random_dirichlet",
    ]
    assert all(capsule_signature(apportion, key) == SPLIT_OR_PAIRS for key in apportion.__pyx_capi__)
    assert apportion.np is np
    assert apportion.__test__ == {}
    assert apportion.__doc__ is None


@pytest.mark.parametrize(
    "n, m, share",
    [(2, 4, 0.25), (3, 1, 1.0), (1, 3, 1 / 3), (0, 5, 0.2)],
)
def test_equal_split(n, m, share):
    result = equal(n, m)
    assert result.dtype == np.float64 and result.shape == (n, m)
    assert (result == share).all()


@pytest.mark.parametrize("n, m", [(3, 4), (5, 2), (2, 7), (1, 3)])
def test_uniform_split_breaks_numpys_own_draws(n, m):
    np.random.seed(20240611)
    result = uniform(n, m)
    after_call = np.random.get_state()
    np.random.seed(20240611)
    draws = np.random.uniform(low=0.0, high=1.0, size=(n, m - 1))
    assert same_state(after_call, np.random.get_state())

    assert result.shape == (n, m) and result.dtype == np.float64
    assert np.array_equal(result, stick_breaking(draws))
    # The shares themselves, independently of how the residual is carried.
    left = np.cumprod(np.hstack([np.ones((n, 1)), 1.0 - draws]), axis=1)
    np.testing.assert_allclose(result, np.hstack([draws, np.ones((n, 1))]) * left, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(result.sum(axis=1), 1.0, rtol=1e-12)
    assert ((result >= 0) & (result <= 1)).all()
    if m == 2:
        assert np.array_equal(result[:, 1], 1.0 - draws[:, 0])


@pytest.mark.parametrize("n, m", [(2, 4), (3, 1), (0, 3), (4, 9)])
def test_dirichlet_split_is_numpys_draw(n, m):
    np.random.seed(7)
    result = dirichlet(n, m)
    after_call = np.random.get_state()
    np.random.seed(7)
    expected = np.random.dirichlet([1.0 / m] * m, n)
    assert same_state(after_call, np.random.get_state())
    assert result.shape == (n, m)
    assert np.array_equal(result, expected)


@pytest.mark.parametrize(
    "method, n, m",
    [("equal", 3, 4), ("uniform", 4, 1), ("uniform", 0, 5), ("dirichlet", 0, 3)],
)
def test_generator_does_not_move(method, n, m):
    np.random.seed(11)
    before = np.random.get_state()
    result = SPLITS[method](n, m)
    assert same_state(before, np.random.get_state())
    assert result.shape == (n, m)
    if method == "uniform":
        assert (result == 1.0).all()


class FailingShare(np.ndarray):
    """A residual whose product with a matrix column fails."""

    def __mul__(self, other):
        if isinstance(other, np.ndarray):
            raise RuntimeError("share failed")
        return super().__mul__(other)


class LostResidual(np.ndarray):
    """A residual whose in-place subtraction gives up the array."""

    def __isub__(self, other):
        return "spent"


def numpy_with(**attributes):
    return _numpy_with(["random", "ones", "tile"], **attributes)


def residual_of(cls):
    return numpy_with(ones=lambda n: np.ones(n).view(cls))


FAILURES = [
    # method, n, m, replacement for np, exception, message, line
    ("equal", 4, 0, None, ZeroDivisionError, "float division", lines.SPLIT_EQUAL),
    ("equal", 2, 3, numpy_with(tile=lambda *a: [0.5]), TypeError, "Cannot convert list to numpy.ndarray", lines.SPLIT_EQUAL),
    ("uniform", 2, 1, numpy_with(ones=lambda shape: [1.0]), TypeError, "Cannot convert list to numpy.ndarray",
     lines.SPLIT_UNIFORM_ONE_PAIR),
    ("uniform", -1, 3, None, *numpy_error(lambda: np.ones(-1)), lines.SPLIT_UNIFORM_RESIDUAL),
    ("uniform", 2, 3, numpy_with(ones=lambda n: 1.5), TypeError, "Cannot convert float to numpy.ndarray",
     lines.SPLIT_UNIFORM_RESIDUAL),
    ("uniform", 2, -1, None, ValueError, "array extents must not be negative, got shape (2, -1)",
     lines.SPLIT_UNIFORM_MATRIX),
    ("uniform", 3, 0, None, *numpy_error(lambda: np.random.uniform(low=0.0, high=1.0, size=(3, -1))),
     lines.SPLIT_UNIFORM_DRAW),
    ("uniform", 2, 3, residual_of(FailingShare), RuntimeError, "share failed", lines.SPLIT_UNIFORM_SHARE),
    ("uniform", 2, 3, residual_of(LostResidual), TypeError, "Cannot convert str to numpy.ndarray",
     lines.SPLIT_UNIFORM_RESIDUAL_UPDATE),
    ("dirichlet", 2, 0, None, ZeroDivisionError, "float division", lines.SPLIT_DIRICHLET),
    ("dirichlet", -1, 2, None, *numpy_error(lambda: np.random.dirichlet([0.5, 0.5], -1)), lines.SPLIT_DIRICHLET),
    (
        "dirichlet",
        2,
        2,
        numpy_with(random=types.SimpleNamespace(dirichlet=lambda alpha, n: (alpha, n))),
        TypeError,
        "Cannot convert tuple to numpy.ndarray",
        lines.SPLIT_DIRICHLET,
    ),
]


@pytest.mark.parametrize("method, n, m, fake_numpy, exception, message, line", FAILURES)
def test_failures(monkeypatch, method, n, m, fake_numpy, exception, message, line):
    if fake_numpy is not None:
        monkeypatch.setattr(apportion, "np", fake_numpy)
    np.random.seed(3)
    before = np.random.get_state()
    with pytest.raises(exception) as info:
        SPLITS[method](n, m)
    assert str(info.value) == message
    assert own_entries(info) == [entry(method, line)]
    if exception is ZeroDivisionError:
        assert same_state(before, np.random.get_state())


@pytest.mark.parametrize(
    "method, n, m, line",
    [("equal", 2, 2, lines.SPLIT_EQUAL), ("equal", 2, 0, lines.SPLIT_EQUAL), ("uniform", 2, 1, lines.SPLIT_UNIFORM_ONE_PAIR),
     ("uniform", 2, 3, lines.SPLIT_UNIFORM_RESIDUAL), ("dirichlet", 2, 0, lines.SPLIT_DIRICHLET)],
)
def test_missing_np_is_a_name_error(monkeypatch, method, n, m, line):
    monkeypatch.delattr(apportion, "np")
    with pytest.raises(NameError) as info:
        SPLITS[method](n, m)
    assert str(info.value) == "name 'np' is not defined"
    assert own_entries(info) == [entry(method, line)]


def test_np_falls_back_to_the_builtins(monkeypatch):
    monkeypatch.delattr(apportion, "np")
    monkeypatch.setattr(builtins, "np", numpy_with(tile=lambda share, shape: np.full(shape, 7.0)), raising=False)
    assert np.array_equal(equal(2, 3), np.full((2, 3), 7.0))


@pytest.mark.parametrize(
    "fake_numpy",
    [
        residual_of(FailingShare),
        numpy_with(random=types.SimpleNamespace(uniform=lambda **kw: np.random.uniform(**kw)[:, :-1])),
    ],
    ids=["share", "draw"],
)
def test_failure_releases_the_matrix(monkeypatch, fake_numpy):
    monkeypatch.setattr(apportion, "np", fake_numpy)
    n, m = 4000, 250  # an 8 MB matrix

    def fail_once():
        try:
            uniform(n, m)
        except (RuntimeError, ValueError):
            return
        raise AssertionError("the split did not fail")

    assert memory_kept_by(fail_once) < 1_000_000

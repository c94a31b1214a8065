import types

import numpy as np
import pytest

import partnering
import source_lines as lines
from conftest import capsule_signature
from signatures import SPLIT_OR_PAIRS
from sibling_helpers import Functions, memory_kept_by, numpy_with as _numpy_with, same_state

FUNCTIONS = Functions(partnering, {
    "equal": "_pair_sample_equal",
    "uniform": "_pair_sample_uniform",
    "dirichlet": "_pair_sample_dirichlet",
}, lines.PARTNERING_FILE)
PAIRINGS = FUNCTIONS.call
C_NAMES = FUNCTIONS.c_names
equal, uniform, dirichlet = PAIRINGS["equal"], PAIRINGS["uniform"], PAIRINGS["dirichlet"]
entry, own_entries = FUNCTIONS.entry, FUNCTIONS.own_entries
PAIR_ARRAY_LINE = {"equal": lines.PAIRS_EQUAL[0], "uniform": lines.PAIRS_UNIFORM[0]}
ROW_LINE = {"equal": lines.PAIRS_EQUAL[1], "uniform": lines.PAIRS_UNIFORM[1]}


def test_module_surface():
    assert list(partnering.__pyx_capi__) == list(C_NAMES.values())
    assert all(capsule_signature(partnering, key) == SPLIT_OR_PAIRS for key in partnering.__pyx_capi__)
    assert partnering.np is np
    assert partnering.__test__ == {}
    assert partnering.__doc__ is None


@pytest.mark.parametrize("count, length", [(2, 6), (1, 7), (3, 0), (3, 1), (0, 8)])
def test_equal_pairs_join_neighbours(count, length):
    result = equal(count, length)
    pairs = length // 2
    assert result.shape == (count, pairs, 2) and result.dtype == np.intp
    neighbours = [[2 * k, 2 * k + 1] for k in range(pairs)]
    assert all(row.tolist() == neighbours for row in result)


@pytest.mark.parametrize("count, length", [(3, 5), (4, 10), (3, 1), (0, 8), (2, 2)])
def test_uniform_pairs_are_numpys_permutations(count, length):
    np.random.seed(5)
    result = uniform(count, length)
    after_call = np.random.get_state()
    np.random.seed(5)
    pairs = length // 2
    rows = [np.random.permutation(length)[: 2 * pairs].reshape(pairs, 2) for _ in range(count)]
    assert same_state(after_call, np.random.get_state())
    assert result.shape == (count, pairs, 2) and result.dtype == np.intp
    assert np.array_equal(result, np.array(rows, dtype=np.intp).reshape(count, pairs, 2))


@pytest.mark.parametrize(
    "method, count, length",
    [("equal", 2, 6), ("uniform", 0, 8), ("dirichlet", 0, 0), ("dirichlet", 3, 4), ("dirichlet", -1, -5)],
)
def test_generator_does_not_move(method, count, length):
    np.random.seed(13)
    before = np.random.get_state()
    result = PAIRINGS[method](count, length)
    assert same_state(before, np.random.get_state())
    if method == "dirichlet":
        assert result is None


def numpy_with(**attributes):
    return _numpy_with(["array", "random"], **attributes)


FAILURES = [
    # method, dist_count, dist_length, replacement for np, exception, message, line
    # -1 // 2 and -3 // 2 round towards minus infinity
    ("equal", 2, -1, None, ValueError, "array extents must not be negative, got shape (2, -1, 2)",
     PAIR_ARRAY_LINE["equal"]),
    ("uniform", 2, -3, None, ValueError, "array extents must not be negative, got shape (2, -2, 2)",
     PAIR_ARRAY_LINE["uniform"]),
    ("equal", -1, 4, None, ValueError, "array extents must not be negative, got shape (-1, 2, 2)",
     PAIR_ARRAY_LINE["equal"]),
    ("equal", 2, 4, numpy_with(array=lambda sequence: 5), TypeError, "'int' object is unsliceable", ROW_LINE["equal"]),
    (
        "uniform",
        2,
        4,
        numpy_with(random=types.SimpleNamespace(permutation=lambda n: set(range(n)))),
        TypeError,
        "'set' object is unsliceable",
        ROW_LINE["uniform"],
    ),
    (
        "uniform",
        2,
        4,
        numpy_with(random=types.SimpleNamespace(permutation=lambda n: list(range(n)))),
        AttributeError,
        "'list' object has no attribute 'reshape'",
        ROW_LINE["uniform"],
    ),
]


@pytest.mark.parametrize("method, count, length, fake_numpy, exception, message, line", FAILURES)
def test_failures(monkeypatch, method, count, length, fake_numpy, exception, message, line):
    if fake_numpy is not None:
        monkeypatch.setattr(partnering, "np", fake_numpy)
    with pytest.raises(exception) as info:
        PAIRINGS[method](count, length)
    assert str(info.value) == message
    assert own_entries(info) == [entry(method, line)]


@pytest.mark.parametrize("method, line", [("equal", ROW_LINE["equal"]), ("uniform", ROW_LINE["uniform"])])
def test_missing_np_is_a_name_error(monkeypatch, method, line):
    monkeypatch.delattr(partnering, "np")
    with pytest.raises(NameError) as info:
        PAIRINGS[method](1, 4)
    assert str(info.value) == "name 'np' is not defined"
    assert own_entries(info) == [entry(method, line)]
    # No row, no look-up.
    assert PAIRINGS[method](0, 4).shape == (0, 2, 2)


def test_np_is_looked_up_for_every_row(monkeypatch):
    reversing = numpy_with(array=lambda sequence: np.array(sequence)[::-1])

    def rebinding_array(sequence):
        monkeypatch.setattr(partnering, "np", reversing)
        return np.array(sequence)

    monkeypatch.setattr(partnering, "np", numpy_with(array=rebinding_array))
    assert equal(3, 4).tolist() == [[[0, 1], [2, 3]], [[3, 2], [1, 0]], [[3, 2], [1, 0]]]


@pytest.mark.parametrize("method", ["equal", "uniform"])
def test_failure_releases_the_pair_array(monkeypatch, method):
    calls = []

    def fails_on_second_row(produce):
        def make(argument):
            calls.append(argument)
            return produce(argument) if len(calls) % 2 else 5

        return make

    fake = numpy_with(
        array=fails_on_second_row(np.array),
        random=types.SimpleNamespace(permutation=fails_on_second_row(np.random.permutation)),
    )
    monkeypatch.setattr(partnering, "np", fake)
    count, length = 2000, 500  # an 8 MB pair array

    def fail_once():
        try:
            PAIRINGS[method](count, length)
        except TypeError:
            return
        raise AssertionError("the pairing did not fail")

    assert memory_kept_by(fail_once) < 1_000_000

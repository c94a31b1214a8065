import collections
import warnings

import numpy as np
import pytest

NAMES = ("prob_matrix", "kldiv_vect", "max_iter", "eps")


def collect(probe, *args, **kwargs):
    return probe.collect("Fn", NAMES, args, kwargs if kwargs else None)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2, 3, 4), {}, (1, 2, 3, 4)),
        ((1, 2), {"eps": 4, "max_iter": 3}, (1, 2, 3, 4)),
        ((), {"eps": 4, "max_iter": 3, "kldiv_vect": 2, "prob_matrix": 1}, (1, 2, 3, 4)),
    ],
)
def test_collection_by_position_and_keyword(probe, args, kwargs, expected):
    assert collect(probe, *args, **kwargs) == expected


def test_keyword_names_need_not_be_interned(probe):
    name = "".join(["e", "ps"])
    assert probe.collect("Fn", NAMES, (1, 2, 3), {name: 4}) == (1, 2, 3, 4)


def test_empty_keyword_dict_behaves_like_none(probe):
    with pytest.raises(TypeError, match=r"^Fn\(\) takes exactly 4 positional arguments \(2 given\)$"):
        probe.collect("Fn", NAMES, (1, 2), {})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, "Fn() takes exactly 4 positional arguments (2 given)"),
        ((1, 2, 3, 4, 5), {}, "Fn() takes exactly 4 positional arguments (5 given)"),
        ((1, 2, 3, 4, 5), {"eps": 1}, "Fn() takes exactly 4 positional arguments (5 given)"),
        ((1,), {"eps": 4}, "Fn() takes exactly 4 positional arguments (1 given)"),
        ((), {"kldiv_vect": 2}, "Fn() takes exactly 4 positional arguments (0 given)"),
        ((1, 2), {"max_iter": 3, "maxiter": 5}, "Fn() takes exactly 4 positional arguments (3 given)"),
        ((1, 2, 3, 4), {"eps": 0.1}, "Fn() got multiple values for keyword argument 'eps'"),
        ((1, 2, 3, 4), {"maxiter": 5}, "Fn() got an unexpected keyword argument 'maxiter'"),
        ((1, 2, 3), {"eps": 4, "prob_matrix": 0}, "Fn() got multiple values for keyword argument 'prob_matrix'"),
    ],
)
def test_collection_errors(probe, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        collect(probe, *args, **kwargs)
    assert str(info.value) == message


def test_non_string_keyword(probe):
    with pytest.raises(TypeError, match=r"^Fn\(\) keywords must be strings$"):
        probe.collect("Fn", NAMES, (1, 2, 3, 4), {5: 1})


class Truncating:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IntSubclass(int):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, 0),
        (-2147483648, -2147483648),
        (2147483647, 2147483647),
        (-(2**30), -(2**30)),
        (2**45, None),
        (10.9, 10),
        (-10.9, -10),
        (True, 1),
        (IntSubclass(7), 7),
        (np.int64(12), 12),
        (np.float32(3.99), 3),
        (Truncating(5), 5),
    ],
)
def test_int_conversion(probe, value, expected):
    if expected is None:
        with pytest.raises(OverflowError, match="^value too large to convert to int$"):
            probe.to_int(value)
    else:
        assert probe.to_int(value) == expected


@pytest.mark.parametrize(
    "value, exception, message",
    [
        (2147483648, OverflowError, "value too large to convert to int"),
        (-2147483649, OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (-(2**70), OverflowError, "Python int too large to convert to C long"),
        (1e300, OverflowError, "Python int too large to convert to C long"),
        ("10", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (Truncating("7"), TypeError, "__int__ returned non-int (type str)"),
        (Truncating(2**40), OverflowError, "value too large to convert to int"),
    ],
)
def test_int_conversion_errors(probe, value, exception, message):
    with pytest.raises(exception) as info:
        probe.to_int(value)
    assert str(info.value) == message


def test_int_subclass_from_int_warns(probe):
    message = (
        "__int__ returned non-int (type IntSubclass).  The ability to return an instance of a strict subclass "
        "of int is deprecated, and may be removed in a future version of Python."
    )
    with pytest.warns(DeprecationWarning) as caught:
        assert probe.to_int(Truncating(IntSubclass(9))) == 9
    assert [str(w.message) for w in caught] == [message]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            probe.to_int(Truncating(IntSubclass(9)))


@pytest.mark.parametrize(
    "value, expected",
    [(1e-6, np.float32(1e-6)), (3, 3.0), (np.float64(0.1), np.float32(0.1)), (1e300, np.inf), (-1.0, -1.0)],
)
def test_float_conversion_narrows_to_single_precision(probe, value, expected):
    assert probe.to_float(value) == float(expected)


def test_float_conversion_error_is_the_interpreters(probe):
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        probe.to_float("x")


class ArraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "value, type_, exact, error",
    [
        (None, np.ndarray, False, None),
        (np.zeros(2), np.ndarray, False, None),
        (np.zeros(2).view(ArraySubclass), np.ndarray, False, None),
        ([1.0], np.ndarray, False, "Argument 'arg' has incorrect type (expected numpy.ndarray, got list)"),
        ("x", str, True, None),
        (None, dict, True, None),
        (collections.OrderedDict(), dict, True,
         "Argument 'arg' has incorrect type (expected dict, got collections.OrderedDict)"),
        (type("S", (str,), {})("x"), str, True, "Argument 'arg' has incorrect type (expected str, got S)"),
    ],
)
def test_argument_type_checks(probe, value, type_, exact, error):
    if error is None:
        assert probe.has_type(value, type_, "arg", exact) is True
    else:
        with pytest.raises(TypeError) as info:
            probe.has_type(value, type_, "arg", exact)
        assert str(info.value) == error

import numpy as np
import pytest

import constants
import errors
import utils
from conftest import capi_function, capsule_signature, run_python
from signatures import ARRAY_FACTORY, FLOAT_VARIABLE, INT_VARIABLE, OBJECT_VARIABLE

CONSTANT_SIGNATURES = {
    "DELTA_LB": FLOAT_VARIABLE,
    "MAX_SPLIT_ATTEMPTS": INT_VARIABLE,
    "PARTNERING_EQUAL": OBJECT_VARIABLE,
    "PARTNERING_UNIFORM": OBJECT_VARIABLE,
    "PARTNERING_DIRICHLET": OBJECT_VARIABLE,
    "PARTNERING_METHODS": OBJECT_VARIABLE,
    "APPORTION_EQUAL": OBJECT_VARIABLE,
    "DIVERG_RANDOM_SPLITTING_UNIFORM": OBJECT_VARIABLE,
    "DIVERG_RANDOM_SPLITTING_DIRICHLET": OBJECT_VARIABLE,
    "APPORTION_METHODS": OBJECT_VARIABLE,
}
MESSAGES = [
    "ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT",
    "ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT",
    "ERR_MSG_UNKOWN_APPORTION_METHOD",
    "ERR_MSG_UNKOWN_PARTNERING_METHOD",
    "ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX",
    "ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT",
]


def _variable(module, name, ctype):
    from conftest import capsule_address

    return ctype.from_address(capsule_address(module, name)).value


def test_constants_table_and_attributes_agree():
    assert {n: capsule_signature(constants, n) for n in constants.__pyx_capi__} == CONSTANT_SIGNATURES
    import ctypes

    assert _variable(constants, "DELTA_LB", ctypes.c_float) == constants.DELTA_LB
    assert _variable(constants, "MAX_SPLIT_ATTEMPTS", ctypes.c_int) == constants.MAX_SPLIT_ATTEMPTS
    for name, signature in CONSTANT_SIGNATURES.items():
        if signature == OBJECT_VARIABLE:
            assert _variable(constants, name, ctypes.py_object) is getattr(constants, name)


def test_method_containers_hold_their_family():
    assert constants.APPORTION_METHODS == (
        constants.APPORTION_EQUAL,
        constants.DIVERG_RANDOM_SPLITTING_UNIFORM,
        constants.DIVERG_RANDOM_SPLITTING_DIRICHLET,
    )
    assert constants.PARTNERING_METHODS == (
        constants.PARTNERING_EQUAL,
        constants.PARTNERING_UNIFORM,
        constants.PARTNERING_DIRICHLET,
    )
    for family in (constants.APPORTION_METHODS, constants.PARTNERING_METHODS):
        assert len(set(family)) == 3 and all(type(m) is str and m for m in family)


def test_messages_are_published_and_name_the_valid_methods():
    import ctypes

    assert list(errors.__pyx_capi__) == MESSAGES
    for name in MESSAGES:
        assert capsule_signature(errors, name) == OBJECT_VARIABLE
        assert _variable(errors, name, ctypes.py_object) is getattr(errors, name)
        assert isinstance(getattr(errors, name), str)
    for method in constants.APPORTION_METHODS:
        assert repr(method) in errors.ERR_MSG_UNKOWN_APPORTION_METHOD
    for method in constants.PARTNERING_METHODS:
        assert repr(method) in errors.ERR_MSG_UNKOWN_PARTNERING_METHOD


@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("_createNDArrayFloat", (3, 2), np.float64),
        ("_createNDArrayFloat", (0, 4), np.float64),
        ("_createNDArrayInt", (2, 3, 2), np.intp),
        ("_createNDArrayInt", (5, 0, 2), np.intp),
    ],
)
def test_factories(name, shape, dtype):
    import ctypes

    assert capsule_signature(utils, name) == ARRAY_FACTORY
    for factory in (getattr(utils, name), capi_function(utils, name, ctypes.py_object, ctypes.py_object)):
        array = factory(shape)
        assert type(array) is np.ndarray and array.shape == shape and array.dtype == dtype


@pytest.mark.parametrize(
    "shape, exception, message",
    [
        ([2, 3], TypeError, "shape must be a tuple of integers, got list"),
        ((2, 1.5), TypeError, "shape must be a tuple of integers, got float at position 1"),
        ((2, -1), ValueError, r"array extents must not be negative, got shape \(2, -1\)"),
    ],
)
def test_factories_refuse_bad_shapes(shape, exception, message):
    with pytest.raises(exception, match=f"^{message}$"):
        utils._createNDArrayFloat(shape)


def test_stand_ins_import_silently_under_warnings_as_errors():
    proc = run_python("import constants, errors, utils", "-W", "error")
    assert proc.stdout == proc.stderr == ""

import re

import numpy as np
import pytest

from conftest import SUPPORT, run_python, run_python_file
from source_lines import TYPE_LINES

MODULES = ["massdrift", "apportion", "partnering"]

FAKE_NUMPY_TYPE = str(SUPPORT / "programs" / "fake_numpy_type.py")


def import_with_fake_type(module, type_name, size, *mode):
    return run_python_file(FAKE_NUMPY_TYPE, module, type_name, str(size), *mode).stdout.splitlines()[0]


NUMPY_TYPES = [("dtype", TYPE_LINES["dtype"]), ("flatiter", TYPE_LINES["flatiter"]),
               ("broadcast", TYPE_LINES["broadcast"]), ("ndarray", TYPE_LINES["ndarray"]),
               ("ufunc", TYPE_LINES["ufunc"])]
SIZE_MESSAGE = re.compile(r"Expected (\d+), got (\d+)")


@pytest.fixture(scope="module")
def sizes():
    """{type name: (smallest accepted, build-time basic size)} as the installed
    modules check them, read off their own messages for a far too small and a
    far too large type (the probe may be built against another numpy)."""
    found = {}
    for type_name, _ in NUMPY_TYPES:
        small = SIZE_MESSAGE.search(import_with_fake_type("massdrift", type_name, 16)).group(2)
        large = SIZE_MESSAGE.search(import_with_fake_type("massdrift", type_name, 8000)).group(2)
        found[type_name] = (int(small), int(large))
    return found


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("type_name, line", NUMPY_TYPES)
def test_type_smaller_than_its_header_fails_the_import_at_its_declaration(sizes, module, type_name, line):
    smallest = sizes[type_name][0]
    assert import_with_fake_type(module, type_name, smallest - 8) == (
        f"ValueError numpy.{type_name} has the wrong size, try recompiling. Expected {smallest - 8}, got {smallest} "
        f"('init {module}', '__init__', {line}) False"
    )


# An older numpy 2.x may have a smaller basic size than the build's (ufunc: 232
# against 240), but never one below the public struct that the code reads
# (dtype's is far below its basic size: numpy keeps fields out of it).
@pytest.mark.parametrize("type_name", [name for name, _ in NUMPY_TYPES])
def test_sizes_from_the_header_to_the_build_are_accepted_silently(sizes, type_name):
    smallest, largest = sizes[type_name]
    # The numpy in use lies in the range; so do all sizes between the ends.
    assert smallest <= getattr(np, type_name).__basicsize__
    assert smallest <= largest
    for size in sorted({smallest, (smallest + largest) // 16 * 8, largest}):
        assert import_with_fake_type("massdrift", type_name, size) == "imported []"


def test_the_header_struct_is_what_is_checked(sizes):
    smallest, largest = sizes["dtype"]
    assert smallest < largest


# massdrift's import also initialises apportion and partnering, and each checks.
@pytest.mark.parametrize("module, checks", [("massdrift", 3), ("apportion", 1), ("partnering", 1)])
def test_type_larger_than_the_build_warns_and_imports(sizes, module, checks):
    largest = sizes["ndarray"][1]
    warning = f"numpy.ndarray size changed, may indicate binary incompatibility. Expected {largest + 320}, got {largest}"
    assert import_with_fake_type(module, "ndarray", largest + 320) == f"imported {[warning] * checks}"


def test_larger_type_under_warnings_as_errors_fails(sizes):
    largest = sizes["ufunc"][1]
    assert import_with_fake_type("massdrift", "ufunc", largest + 8, "error") == (
        f"RuntimeWarning numpy.ufunc size changed, may indicate binary incompatibility. Expected {largest + 8}, "
        f"got {largest} ('init massdrift', '__init__', {TYPE_LINES['ufunc']}) False"
    )


def test_type_that_is_no_type_object():
    out = run_python(
        """
        import sys, types, traceback, numpy
        fake = types.ModuleType("numpy"); fake.__dict__.update(numpy.__dict__); fake.dtype = 3
        sys.modules["numpy"] = fake
        try:
            import massdrift
        except TypeError as exc:
            print(exc, traceback.extract_tb(exc.__traceback__)[-1].lineno)
        """
    ).stdout
    assert out.strip() == f"numpy.dtype is not a type object {TYPE_LINES['dtype']}"


@pytest.mark.parametrize("module", MODULES)
def test_missing_builtin_fails_and_a_retry_imports(module):
    out = run_python(
        f"""
        import builtins, sys, traceback
        saved = builtins.RuntimeError
        del builtins.RuntimeError
        try:
            import {module}
        except NameError as exc:
            tb = traceback.extract_tb(exc.__traceback__)[-1]
            print(exc, (tb.name, tb.filename, tb.lineno), "{module}" in sys.modules)
        builtins.RuntimeError = saved
        import {module}
        print(bool({module}.__pyx_capi__), {module}.__test__)
        """
    ).stdout.splitlines()
    assert out == [
        f"name 'RuntimeError' is not defined ('init {module}', 'massdrift/{module}', 1) False",
        "True {}",
    ]

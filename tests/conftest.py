import contextlib
import ctypes
import importlib
import os
import pathlib
import subprocess
import sys
import textwrap
import traceback

import pytest

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def capsule_signature(module, name):
    return _get_name(module.__pyx_capi__[name]).decode()


def capsule_address(module, name):
    capsule = module.__pyx_capi__[name]
    return _get_pointer(capsule, _get_name(capsule))


def capi_function(module, name, restype, *argtypes):
    """The C function that `module` publishes as `name`, callable through ctypes.

    PYFUNCTYPE keeps the interpreter lock held and turns a null result with a
    pending exception into that exception."""
    return ctypes.PYFUNCTYPE(restype, *argtypes)(capsule_address(module, name))


# The builder's solver levels (solver/certified_solver.hpp): 0 the exact
# lockstep solver, 1 to 3 the certified kernel step by step and 4 to 6 root
# first, each for the baseline, AVX2 and AVX-512; a level the CPU lacks runs
# as the same kind of level for the best instruction set it has.
SOLVER_LEVELS = tuple(range(7))


@contextlib.contextmanager
def c_variable(library, name, ctype, value):
    """Sets the C variable `name` of the shared library at path `library` to
    `value` for the block."""
    cell = ctype.in_dll(ctypes.CDLL(library), name)
    old, cell.value = cell.value, value
    try:
        yield
    finally:
        cell.value = old


def solver_level(level):
    """Caps the level that massdrift's builder solves its pairs with."""
    import massdrift

    return c_variable(massdrift.__file__, "massdrift_kernel_level", ctypes.c_int, level)


def entries(exc_info_or_exception):
    """(name, file, line) of every traceback entry, outermost first."""
    exc = getattr(exc_info_or_exception, "value", exc_info_or_exception)
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


def native_entries(exc_info_or_exception):
    """The entries that our extension modules added: not Python, Cython or <string> code."""
    return [e for e in entries(exc_info_or_exception) if not e[1].endswith((".py", ".pyx")) and not e[1].startswith("<")]


def run_python(code, *args, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_python_file(path, *args, check=True):
    """Runs the program at `path` with `args` in a fresh interpreter."""
    proc = subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"{path} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python


_ROOT = pathlib.Path(__file__).resolve().parent.parent


SUPPORT = _ROOT / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
import support_build  # noqa: E402


@pytest.fixture(scope="session")
def support_modules():
    """The build directory of the test-support targets, built on first use."""
    return support_build.build()


def _import_support(build, name):
    path = str(support_build.module_path(build))
    sys.path.insert(0, path)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(path)


@pytest.fixture(scope="session")
def probe(support_modules):
    """The test-only module over the shared operations."""
    return _import_support(support_modules, "common_probe")


@pytest.fixture(scope="session")
def kernel_probe(support_modules):
    """The test-only module over the pair kernels, under the modules' flags."""
    return _import_support(support_modules, "kernel_probe")

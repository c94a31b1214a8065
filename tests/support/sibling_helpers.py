"""Helpers shared by the tests of apportion and partnering."""
import ctypes
import gc
import json
import tracemalloc
import types

import numpy as np

from conftest import SUPPORT, capi_function, native_entries, run_python_file


def same_state(first, second):
    """Whether two states of numpy's legacy global generator are equal."""
    return first[0] == second[0] and np.array_equal(first[1], second[1]) and first[2:] == second[2:]


def memory_kept_by(call):
    """Bytes still traced after `call` (run once before to warm caches up)."""
    call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


class Functions:
    """The C-level functions of apportion or partnering, by method, with the
    traceback entries that they add."""

    def __init__(self, module, c_names, file):
        self.module, self.c_names, self.file = module, c_names, file
        self.call = {
            method: capi_function(module, name, ctypes.py_object, ctypes.c_int, ctypes.c_int)
            for method, name in c_names.items()
        }

    def entry(self, method, line):
        return (f"{self.module.__name__}.{self.c_names[method]}", self.file, line)

    def own_entries(self, exc):
        return [e for e in native_entries(exc) if e[1] == self.file]


def numpy_with(defaults, **attributes):
    """A stand-in for numpy with the attributes `defaults` names taken from
    numpy, and `attributes` replaced."""
    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in defaults})
    for name, value in attributes.items():
        setattr(fake, name, value)
    return fake


def import_with_fake_utils(module, factory, capsule_name):
    """Imports `module` in a fresh interpreter whose `utils` publishes only
    `factory`, as a capsule named `capsule_name`. None when the import
    succeeds, else [exception name, message, traceback entries, whether the
    module stayed in sys.modules]."""
    proc = run_python_file(SUPPORT / "programs" / "import_with_fake_utils.py", module, factory, capsule_name)
    return json.loads(proc.stdout)

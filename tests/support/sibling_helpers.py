"""Helpers shared by the tests of apportion and partnering."""
import ctypes
import gc
import importlib.machinery
import importlib.util
import json
import pathlib
import shutil
import sys
import tempfile
import tracemalloc
import types

import numpy as np

from conftest import SUPPORT, capi_function, native_entries, run_python_file
from signatures import ARRAY_FACTORY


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


_FACTORY_TYPE = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)
# The capsule keeps a pointer to its name: the bytes must live as long.
_FACTORY_NAME = ARRAY_FACTORY.encode()
_copies = {}


def partnering_with_factory():
    """A second copy of partnering, loaded from its own file so that it has its
    own state, bound to a `utils` whose `_createNDArrayInt` calls the function
    in the returned list's first slot (initially numpy.empty of intp).
    Returns (module, slot); one copy per session."""
    if "copy" not in _copies:
        import partnering

        slot = [lambda shape: np.empty(shape, np.intp)]
        callback = _FACTORY_TYPE(lambda shape: slot[0](shape))
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        fake_utils = types.ModuleType("utils")
        fake_utils.__pyx_capi__ = {
            "_createNDArrayInt": new_capsule(ctypes.cast(callback, ctypes.c_void_p), _FACTORY_NAME,
                                             None)}
        directory = pathlib.Path(tempfile.mkdtemp(prefix="partnering-copy-"))
        path = directory / pathlib.Path(partnering.__file__).name
        shutil.copyfile(partnering.__file__, path)
        saved = sys.modules["utils"]
        sys.modules["utils"] = fake_utils
        try:
            loader = importlib.machinery.ExtensionFileLoader("partnering", str(path))
            spec = importlib.util.spec_from_file_location("partnering", path, loader=loader)
            module = importlib.util.module_from_spec(spec)
        finally:
            # Loading a single-phase module enters it in sys.modules.
            sys.modules["utils"] = saved
            sys.modules["partnering"] = partnering
        # The callback must outlive every call of the copy.
        _copies["copy"] = (module, slot, callback)
    return _copies["copy"][:2]


def per_row_statements(method, count, length, pair_array):
    """What partnering's per-row statements do, run in Python against the
    objects partnering would look up now; fills and returns `pair_array`."""
    import builtins

    import partnering

    pairs = length // 2
    for row in range(count):
        np_ = vars(partnering)["np"] if "np" in vars(partnering) else builtins.np
        sequence = np_.array(range(length)) if method == "equal" else np_.random.permutation(length)
        pair_array[row] = sequence[: 2 * pairs].reshape(pairs, 2)
    return pair_array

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


_IMPORT_SCRIPT = """
import ctypes, json, sys, traceback, types
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
capsule_name = {capsule_name!r}
fake = types.ModuleType("utils")
fake.__pyx_capi__ = {{{factory!r}: new_capsule(1, capsule_name, None)}}
sys.modules["utils"] = fake
try:
    import {module}
except Exception as exc:
    entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
    print(json.dumps([type(exc).__name__, str(exc), entries, {module!r} in sys.modules]))
else:
    print(json.dumps(None))
"""


def import_with_fake_utils(python, module, factory, capsule_name):
    """Imports `module` in a fresh interpreter whose `utils` publishes only
    `factory`, as a capsule named `capsule_name`. None when the import
    succeeds, else [exception name, message, traceback entries, whether the
    module stayed in sys.modules]."""
    script = _IMPORT_SCRIPT.format(module=module, factory=factory, capsule_name=capsule_name)
    return json.loads(python(script).stdout)


_FACTORY_TYPE = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)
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
            "_createNDArrayInt": new_capsule(ctypes.cast(callback, ctypes.c_void_p), b"PyArrayObject *(PyObject *)",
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

"""Helpers shared by the tests of apportion and partnering."""
import gc
import json
import tracemalloc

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

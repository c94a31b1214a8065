"""Imports a module twice after `doctor` code has broken something, then
undoes what it did, imports once more and calls the entry point; prints the
outcomes as JSON.

    python retry_import.py MODULE DOCTOR_CODE

The doctor code may call replace(name, value) to put a module into
sys.modules and module_like(name, table) to make one with a __pyx_capi__."""
import ctypes
import json
import sys
import traceback
import types

module, doctor = sys.argv[1], sys.argv[2]
SIBLINGS = ("constants", "errors", "utils", "apportion", "partnering", "massdrift")
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def module_like(name, table):
    fake = types.ModuleType(name)
    fake.__pyx_capi__ = table
    return fake


saved = {}


def replace(name, value):
    saved[name] = sys.modules.get(name)
    sys.modules[name] = value


exec(doctor)


def attempt():
    try:
        __import__(module)
    except Exception as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.name.startswith("init ")]
        return [type(exc).__name__, str(exc), names]
    return "imported"
report = [attempt(), attempt(), sorted(m for m in SIBLINGS if sys.modules.get(m) is not None)]
for name, value in saved.items():
    if value is None:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = value
report.append(attempt())
import numpy as np, massdrift
report.append(massdrift.KLMassDrift(np.full((1, 4), 0.25), np.full(1, 0.01), "equal", None, "equal", None, 100,
                                    1e-6).shape)
print(json.dumps(report))

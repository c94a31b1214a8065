"""Imports a module in a fresh interpreter whose `utils` publishes only one
factory, as a capsule of a given name, and prints the outcome as JSON.

    python import_with_fake_utils.py MODULE FACTORY CAPSULE_NAME

Prints null when the import succeeds, else [exception name, message,
traceback entries, whether the module stayed in sys.modules]."""

import ctypes
import json
import sys
import traceback
import types

module, factory, capsule_name = sys.argv[1], sys.argv[2], sys.argv[3].encode()
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
fake = types.ModuleType("utils")
fake.__pyx_capi__ = {factory: new_capsule(1, capsule_name, None)}
sys.modules["utils"] = fake
try:
    __import__(module)
except Exception as exc:
    entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
    print(json.dumps([type(exc).__name__, str(exc), entries, module in sys.modules]))
else:
    print(json.dumps(None))

"""A module imported while MODULE initialises takes the partly built module
out of sys.modules; MODULE's initialisation then fails when it imports
TRIGGER. Every entry of the grabbed module is called afterwards and the
outcomes printed as JSON lines.

    python grab_half_initialised.py MODULE TRIGGER"""

import builtins
import ctypes
import json
import os
import sys

# conftest lives two folders up, in tests/.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from conftest import capi_function  # noqa: E402

module, trigger = sys.argv[1], sys.argv[2]
import numpy as np
real_import = builtins.__import__
grabbed = []
def hooked(name, *args, **kwargs):
    if name == trigger and module in sys.modules and not grabbed:
        grabbed.append(sys.modules[module])
        raise ImportError("refused " + name)
    return real_import(name, *args, **kwargs)
builtins.__import__ = hooked
try:
    __import__(module)
except ImportError as exc:
    print(json.dumps(["failed", str(exc), module in sys.modules]), flush=True)
builtins.__import__ = real_import
half = grabbed[0]
# Reached only through a name that falls back to the built-ins.
builtins.np = np
obj, c_int, c_float = ctypes.py_object, ctypes.c_int, ctypes.c_float
P, K, S, A = np.full((2, 4), 0.25), np.full(2, 0.01), np.full((2, 2), 0.5), np.array([[[0, 1], [2, 3]]] * 2)
def outcome(call):
    try:
        result = call()
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return "shape %s" % (getattr(result, "shape", None),)
calls = {}
if module == "massdrift":
    calls["KLMassDriftConstruct"] = lambda: half.KLMassDriftConstruct(P, K, S, A, 10, 1e-6)
    calls["KLMassDrift"] = lambda: half.KLMassDrift(P, K, "equal", None, "equal", None, 10, 1e-6)
    capsules = getattr(half, "__pyx_capi__", {})
    if "_klmassdrift" in capsules:
        builder = capi_function(half, "_klmassdrift", obj, obj, obj, obj, obj, c_int, c_float)
        calls["c _klmassdrift"] = lambda: builder(P, K, S, A, 10, 1e-6)
    if "KLMassDrift" in capsules:
        drift = capi_function(half, "KLMassDrift", obj, obj, obj, obj, obj, obj, obj, c_int, c_float, c_int)
        calls["c KLMassDrift"] = lambda: drift(P, K, "equal", None, "equal", None, 10, 1e-6, 0)
else:
    for name in getattr(half, "__pyx_capi__", {}):
        calls[name] = (lambda f: lambda: f(2, 4))(capi_function(half, name, obj, c_int, c_int))
for name, call in calls.items():
    print(json.dumps([name, outcome(call)]), flush=True)

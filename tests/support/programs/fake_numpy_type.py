"""Replaces one numpy type by a class of a chosen instance size, imports a
module and prints what happened.

    python fake_numpy_type.py MODULE TYPE_NAME BASIC_SIZE [error]

Prints the outcome on the first line (imported with the warnings, or the
exception with its innermost traceback entry and whether the module stayed in
sys.modules) and the fake and real basic sizes on the second."""

import sys
import traceback
import types
import warnings

import numpy

module, type_name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = type(type_name, (), {"__slots__": ()}).__basicsize__
slots = (size - base) // 8
fake = types.ModuleType("numpy")
fake.__dict__.update(numpy.__dict__)
cls = type(type_name, (), {"__slots__": tuple(f"s{i}" for i in range(slots))})
assert cls.__basicsize__ == size, (cls.__basicsize__, size)
setattr(fake, type_name, cls)
sys.modules["numpy"] = fake
warnings.simplefilter("error" if sys.argv[4:] == ["error"] else "always")
try:
    with warnings.catch_warnings(record=True) as caught:
        __import__(module)
    print("imported", [str(w.message) for w in caught])
except Exception as exc:
    tb = traceback.extract_tb(exc.__traceback__)[-1]
    print(type(exc).__name__, exc, (tb.name, tb.filename, tb.lineno), module in sys.modules)
print(cls.__basicsize__, getattr(numpy, type_name).__basicsize__)

"""Failed imports of the three modules, each in a fresh interpreter: the
exception of the failing step, what stays imported, no half-bound module in
sys.modules, a second import that fails the same way or, once the cause is
gone, succeeds; and a module grabbed while its initialisation ran that refuses
calls instead of crashing."""
import json
import os

import pytest

from conftest import run_python

HERE = os.path.dirname(__file__)
SIBLINGS = ("constants", "errors", "utils", "apportion", "partnering", "massdrift")

# Runs `{doctor}` (which may set `fake` and `victim`) before importing
# `{module}` twice; then undoes it and imports again, and calls the entry.
RETRY = """
import sys, types, ctypes, json, traceback
sys.path.insert(0, {here!r})
from conftest import capsule_address
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
def module_like(name, table):
    fake = types.ModuleType(name)
    fake.__pyx_capi__ = table
    return fake
saved = {{}}
def replace(name, value):
    saved[name] = sys.modules.get(name)
    sys.modules[name] = value
{doctor}
def attempt():
    try:
        import {module}
    except Exception as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.name.startswith("init ")]
        return [type(exc).__name__, str(exc), names]
    return "imported"
report = [attempt(), attempt(), sorted(m for m in {siblings!r} if sys.modules.get(m) is not None)]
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
"""

# `utils` as a module whose table lacks a factory; the real one afterwards.
FAKE_UTILS = """
import utils as real_utils
table = dict(real_utils.__pyx_capi__)
del table[{factory!r}]
replace("utils", module_like("utils", table))
"""

CONSTANTS_TABLE = """
import constants as real
table = dict(real.__pyx_capi__)
{change}
replace("constants", module_like("constants", table))
"""


@pytest.mark.parametrize(
    "doctor, failure, imported",
    [
        (FAKE_UTILS.format(factory="_createNDArrayFloat"),
         ["ImportError", "utils does not export expected C function _createNDArrayFloat",
          ["init massdrift", "init apportion"]],
         ["constants", "errors", "utils"]),
        (FAKE_UTILS.format(factory="_createNDArrayInt"),
         ["ImportError", "utils does not export expected C function _createNDArrayInt",
          ["init massdrift", "init partnering"]],
         ["apportion", "constants", "errors", "utils"]),
        ("replace('apportion', None)",
         ["ModuleNotFoundError", "import of apportion halted; None in sys.modules", ["init massdrift"]],
         ["constants", "errors"]),
        (CONSTANTS_TABLE.format(change="table = list(table)"),
         ["ImportError", "constants does not export expected C variable DELTA_LB", ["init massdrift"]],
         ["constants"]),
        (CONSTANTS_TABLE.format(change="table['APPORTION_METHODS'] = 'PyObject *'"),
         ["TypeError", "C variable constants.APPORTION_METHODS has wrong signature "
          "(expected PyObject *, got str object)", ["init massdrift"]],
         ["constants"]),
        (CONSTANTS_TABLE.format(change="del table['PARTNERING_DIRICHLET']"),
         ["ImportError", "constants does not export expected C variable PARTNERING_DIRICHLET", ["init massdrift"]],
         ["constants"]),
    ],
    ids=["apportion init fails", "partnering init fails", "apportion missing", "table no dict",
         "entry no capsule", "identifier missing"],
)
def test_failed_import_retries_and_recovers(doctor, failure, imported):
    out = run_python(RETRY.format(here=HERE, doctor=doctor, module="massdrift", siblings=SIBLINGS)).stdout
    first, second, left, retried, shape = json.loads(out)
    assert first == failure
    # Nothing half-built is found by the second import: it runs again and fails again.
    assert second == failure
    # A fake in sys.modules counts as imported.
    assert left == imported
    assert (retried, shape) == ("imported", [1, 4])


@pytest.mark.parametrize("module, factory", [("apportion", "_createNDArrayFloat"), ("partnering", "_createNDArrayInt")])
def test_sibling_failed_import_retries_and_recovers(module, factory):
    out = run_python(RETRY.format(here=HERE, doctor=FAKE_UTILS.format(factory=factory), module=module,
                                  siblings=SIBLINGS)).stdout
    first, second, left, retried, shape = json.loads(out)
    failure = ["ImportError", f"utils does not export expected C function {factory}", [f"init {module}"]]
    assert first == second == failure
    assert left == ["utils"]
    assert (retried, shape) == ("imported", [1, 4])


def test_constants_with_extra_names_binds():
    out = run_python(RETRY.format(
        here=HERE, siblings=SIBLINGS, module="massdrift",
        doctor=CONSTANTS_TABLE.format(change="table['EXTRA'] = 'anything'; table[3] = None"))).stdout
    first, second, left, retried, shape = json.loads(out)
    assert first == second == retried == "imported"
    assert shape == [1, 4]


# A module imported while `{module}` initialises takes the partly built module
# out of sys.modules; `{module}`'s initialisation then fails when it imports
# `{trigger}`. Every entry of the grabbed module is called afterwards.
GRAB = """
import builtins, ctypes, json, sys
sys.path.insert(0, {here!r})
from conftest import capi_function
import numpy as np
real_import = builtins.__import__
grabbed = []
def hooked(name, *args, **kwargs):
    if name == {trigger!r} and {module!r} in sys.modules and not grabbed:
        grabbed.append(sys.modules[{module!r}])
        raise ImportError("refused " + name)
    return real_import(name, *args, **kwargs)
builtins.__import__ = hooked
try:
    import {module}
except ImportError as exc:
    print(json.dumps(["failed", str(exc), {module!r} in sys.modules]), flush=True)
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
calls = {{}}
if {module!r} == "massdrift":
    calls["KLMassDriftConstruct"] = lambda: half.KLMassDriftConstruct(P, K, S, A, 10, 1e-6)
    calls["KLMassDrift"] = lambda: half.KLMassDrift(P, K, "equal", None, "equal", None, 10, 1e-6)
    capsules = getattr(half, "__pyx_capi__", {{}})
    if "_klmassdrift" in capsules:
        builder = capi_function(half, "_klmassdrift", obj, obj, obj, obj, obj, c_int, c_float)
        calls["c _klmassdrift"] = lambda: builder(P, K, S, A, 10, 1e-6)
    if "KLMassDrift" in capsules:
        drift = capi_function(half, "KLMassDrift", obj, obj, obj, obj, obj, obj, obj, c_int, c_float, c_int)
        calls["c KLMassDrift"] = lambda: drift(P, K, "equal", None, "equal", None, 10, 1e-6, 0)
else:
    for name in getattr(half, "__pyx_capi__", {{}}):
        calls[name] = (lambda f: lambda: f(2, 4))(capi_function(half, name, obj, c_int, c_int))
for name, call in calls.items():
    print(json.dumps([name, outcome(call)]), flush=True)
"""

NOT_READY = "ImportError"


@pytest.mark.parametrize(
    "module, trigger, entries",
    [
        # Before the type checks: no ndarray type yet.
        ("massdrift", "numpy", ["KLMassDriftConstruct", "KLMassDrift", "c _klmassdrift", "c KLMassDrift"]),
        # Before any sibling is bound.
        ("massdrift", "constants", ["KLMassDriftConstruct", "KLMassDrift", "c _klmassdrift", "c KLMassDrift"]),
        # With constants, errors and apportion bound, partnering not.
        ("massdrift", "partnering", ["KLMassDriftConstruct", "KLMassDrift", "c _klmassdrift", "c KLMassDrift"]),
        ("apportion", "utils", ["_diverg_split_equal", "_diverg_split_random_uniform",
                                "_diverg_split_random_dirichlet"]),
        ("partnering", "utils", ["_pair_sample_equal", "_pair_sample_uniform", "_pair_sample_dirichlet"]),
    ],
)
def test_module_grabbed_during_a_failed_initialisation_refuses_calls(module, trigger, entries):
    proc = run_python(GRAB.format(here=HERE, module=module, trigger=trigger), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert lines[0] == ["failed", f"refused {trigger}", False]
    outcomes = dict(lines[1:])
    assert sorted(outcomes) == sorted(entries)
    for name, result in outcomes.items():
        # A function that needs nothing bound may still run; none may crash.
        assert result == [NOT_READY, f"{module} is not initialised"] or name in (
            "_diverg_split_equal", "_diverg_split_random_dirichlet", "_pair_sample_dirichlet"), (name, result)

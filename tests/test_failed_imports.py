"""Failed imports of the three modules, each in a fresh interpreter: the
exception of the failing step, what stays imported, no half-bound module in
sys.modules, a second import that fails the same way or, once the cause is
gone, succeeds; and a module grabbed while its initialisation ran that refuses
calls instead of crashing."""
import json

import pytest

import source_lines as lines
from conftest import SUPPORT, run_python_file
from signatures import ARRAY_FACTORY
from sibling_helpers import import_with_fake_utils

PROGRAMS = SUPPORT / "programs"


def retry_import(module, doctor):
    """The outcomes of retry_import.py: two failing imports, the modules left
    imported, the import after the repair and the entry point's result shape."""
    return run_python_file(PROGRAMS / "retry_import.py", module, doctor).stdout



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
    out = retry_import("massdrift", doctor)
    first, second, left, retried, shape = json.loads(out)
    assert first == failure
    # Nothing half-built is found by the second import: it runs again and fails again.
    assert second == failure
    # A fake in sys.modules counts as imported.
    assert left == imported
    assert (retried, shape) == ("imported", [1, 4])


@pytest.mark.parametrize("module, factory", [("apportion", "_createNDArrayFloat"), ("partnering", "_createNDArrayInt")])
def test_sibling_failed_import_retries_and_recovers(module, factory):
    out = retry_import(module, FAKE_UTILS.format(factory=factory))
    first, second, left, retried, shape = json.loads(out)
    failure = ["ImportError", f"utils does not export expected C function {factory}", [f"init {module}"]]
    assert first == second == failure
    assert left == ["utils"]
    assert (retried, shape) == ("imported", [1, 4])


def test_constants_with_extra_names_binds():
    out = retry_import("massdrift", CONSTANTS_TABLE.format(change="table['EXTRA'] = 'anything'; table[3] = None"))
    first, second, left, retried, shape = json.loads(out)
    assert first == second == retried == "imported"
    assert shape == [1, 4]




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
    proc = run_python_file(PROGRAMS / "grab_half_initialised.py", module, trigger, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert lines[0] == ["failed", f"refused {trigger}", False]
    outcomes = dict(lines[1:])
    assert sorted(outcomes) == sorted(entries)
    for name, result in outcomes.items():
        # A function that needs nothing bound may still run; none may crash.
        assert result == [NOT_READY, f"{module} is not initialised"] or name in (
            "_diverg_split_equal", "_diverg_split_random_dirichlet", "_pair_sample_dirichlet"), (name, result)


# Each sibling binds the factory of its own element type: the other one alone,
# or its own under a signature one character off, fails the import.
@pytest.mark.parametrize(
    "module, own, other, file",
    [("apportion", "_createNDArrayFloat", "_createNDArrayInt", lines.APPORTION_FILE),
     ("partnering", "_createNDArrayInt", "_createNDArrayFloat", lines.PARTNERING_FILE)],
)
@pytest.mark.parametrize("case", ["missing", "signature"])
def test_sibling_import_fails_without_its_factory(module, own, other, file, case):
    off_by_one = ARRAY_FACTORY.replace(" *)", "*)")
    if case == "missing":
        outcome = import_with_fake_utils(module, other, ARRAY_FACTORY)
        expected = ("ImportError", f"utils does not export expected C function {own}")
    else:
        outcome = import_with_fake_utils(module, own, off_by_one)
        expected = ("TypeError", f"C function utils.{own} has wrong signature "
                                 f"(expected {ARRAY_FACTORY}, got {off_by_one})")
    kind, text, entries, registered = outcome
    assert (kind, text) == expected
    assert [e for e in entries if e[1] == file] == [[f"init {module}", file, lines.INIT]]
    assert not registered


@pytest.mark.parametrize("module, factory", [("apportion", "_createNDArrayFloat"), ("partnering", "_createNDArrayInt")])
def test_sibling_import_binds_a_matching_fake_factory(module, factory):
    assert import_with_fake_utils(module, factory, ARRAY_FACTORY) is None

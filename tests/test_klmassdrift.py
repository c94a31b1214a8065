import numpy as np
import pytest
import scipy.special

import constants
import errors
import massdrift
import source_lines as lines
from conftest import native_entries, run_python
from signatures import MASSDRIFT_EXPORTS, SPLIT_OR_PAIRS

APPORTION = [constants.APPORTION_EQUAL, constants.DIVERG_RANDOM_SPLITTING_UNIFORM,
             constants.DIVERG_RANDOM_SPLITTING_DIRICHLET]
PAIRING = [constants.PARTNERING_EQUAL, constants.PARTNERING_UNIFORM]
FILE = lines.MASSDRIFT_FILE
ENTRY = ("massdrift.KLMassDrift", FILE, lines.DRIFT_ENTRY)


def reference_split(method, n, m):
    """The split matrix, made by the same numpy calls in the same order."""
    if method == constants.APPORTION_EQUAL:
        return np.tile(1.0 / m, (n, m))
    if method == constants.DIVERG_RANDOM_SPLITTING_DIRICHLET:
        return np.random.dirichlet([1.0 / m] * m, n)
    if m == 1:
        return np.ones((n, 1))
    residual = np.ones(n) * 1.0
    split = np.empty((n, m))
    split[:, : m - 1] = np.random.uniform(low=0.0, high=1.0, size=(n, m - 1))
    split[:, m - 1] = 1.0
    for j in range(m):
        split[:, j] = residual * split[:, j]
        residual -= split[:, j]
    return split


def reference_pairs(method, n, length):
    pairs = np.empty((n, length // 2, 2), dtype=np.intp)
    for row in range(n):
        order = np.array(range(length)) if method == constants.PARTNERING_EQUAL else np.random.permutation(length)
        pairs[row] = order[: 2 * (length // 2)].reshape(length // 2, 2)
    return pairs


def random_problem(rows, columns, seed):
    rng = np.random.default_rng(seed)
    # Concentrated enough that no pair needs a first entry below float32 range.
    prob = rng.dirichlet(np.full(columns, 5.0), rows) if columns else np.empty((rows, 0))
    return prob, rng.uniform(0.001, 0.05, rows)


@pytest.mark.parametrize("apportion_method", APPORTION)
@pytest.mark.parametrize("pair_method", PAIRING)
@pytest.mark.parametrize("rows, columns", [(5, 7), (3, 2), (4, 10), (0, 6)])
def test_equals_the_composition_of_its_pieces(apportion_method, pair_method, rows, columns):
    prob, kldiv = random_problem(rows, columns, seed=rows * 100 + columns)
    prob_before, kldiv_before = prob.copy(), kldiv.copy()
    np.random.seed(1234)
    result = massdrift.KLMassDrift(prob, kldiv, apportion_method, None, pair_method, None, 100, 1e-6)
    np.random.seed(1234)
    split = reference_split(apportion_method, rows, columns // 2)
    pairs = reference_pairs(pair_method, rows, columns)
    expected = massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, 100, 1e-6)
    assert result.dtype == expected.dtype and result.tobytes() == expected.tobytes()
    assert prob.tobytes() == prob_before.tobytes() and kldiv.tobytes() == kldiv_before.tobytes()


def test_parameter_dicts_and_equal_strings_do_not_change_the_result():
    prob, kldiv = random_problem(6, 8, seed=7)
    results = []
    for params, method in [(None, constants.APPORTION_EQUAL), ({}, "".join(["equ", "al"])),
                           ({"alpha": 3}, str(constants.APPORTION_EQUAL))]:
        np.random.seed(5)
        results.append(massdrift.KLMassDrift(prob, kldiv, method, params, constants.PARTNERING_UNIFORM, params,
                                             50, 1e-6).tobytes())
    assert results[0] == results[1] == results[2]


def test_achieved_divergence_matches_the_targets():
    prob, kldiv = random_problem(200, 10, seed=11)
    np.random.seed(3)
    for method in APPORTION:
        result = massdrift.KLMassDrift(prob, kldiv, method, None, constants.PARTNERING_UNIFORM, None, 100, 1e-7)
        achieved = scipy.special.rel_entr(prob, result).sum(axis=1)
        np.testing.assert_allclose(achieved, kldiv, rtol=2e-3, atol=2e-6)
        np.testing.assert_allclose(result.sum(axis=1), 1.0, atol=1e-6)


def _call(prob, kldiv, apportion=constants.APPORTION_EQUAL, pairing=constants.PARTNERING_EQUAL):
    return lambda: massdrift.KLMassDrift(prob, kldiv, apportion, None, pairing, None, 100, 1e-6)


P34 = np.full((3, 4), 0.25)
K3 = np.full(3, 0.01)


@pytest.mark.parametrize(
    "call, exception, args, drift_lines",
    [
        (_call(P34, np.full(2, 0.01), "nope", "nope"), Exception, (), [lines.DRIFT_ROW_COUNT]),
        (_call(P34, K3, "nope", "nope"), Exception, (errors.ERR_MSG_UNKOWN_APPORTION_METHOD,), [lines.DRIFT_APPORTION_UNKNOWN]),
        (_call(P34, K3, None, constants.PARTNERING_EQUAL), Exception, (errors.ERR_MSG_UNKOWN_APPORTION_METHOD,),
         [lines.DRIFT_APPORTION_UNKNOWN]),
        (_call(P34, K3, constants.APPORTION_EQUAL, "nope"), Exception, (errors.ERR_MSG_UNKOWN_PARTNERING_METHOD,),
         [lines.DRIFT_PARTNERING_UNKNOWN]),
        (_call(None, K3), Exception, (errors.ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX,), [lines.DRIFT_ROW_COUNT]),
        (_call(np.full(4, 0.25), K3), Exception, (errors.ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX,), [lines.DRIFT_ROW_COUNT]),
        (_call(P34, None), Exception, (errors.ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT,), [lines.DRIFT_ROW_COUNT]),
        (_call(P34, np.array(0.1)), Exception, (errors.ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT,),
         [lines.DRIFT_ROW_COUNT]),
    ],
    ids=["row counts first", "apportioning", "None method", "partnering", "prob None", "prob 1-d", "kldiv None",
         "kldiv 0-d"],
)
def test_validation_errors(call, exception, args, drift_lines):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is exception and info.value.args == args
    assert native_entries(info) == [ENTRY] + [("massdrift.KLMassDrift", FILE, line) for line in drift_lines]


@pytest.mark.parametrize(
    "method, line, entry",
    [
        (constants.APPORTION_EQUAL, lines.DRIFT_SPLIT_TESTS["equal"] + 1,
         ("apportion._diverg_split_equal", lines.APPORTION_FILE, lines.SPLIT_EQUAL)),
        (constants.DIVERG_RANDOM_SPLITTING_UNIFORM, lines.DRIFT_SPLIT_TESTS["uniform"] + 1,
         ("apportion._diverg_split_random_uniform", lines.APPORTION_FILE, lines.SPLIT_UNIFORM_DRAW)),
        (constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, lines.DRIFT_SPLIT_TESTS["dirichlet"] + 1,
         ("apportion._diverg_split_random_dirichlet", lines.APPORTION_FILE, lines.SPLIT_DIRICHLET)),
    ],
)
def test_zero_pairs_fail_in_the_apportioning_function(method, line, entry):
    with pytest.raises((ZeroDivisionError, ValueError)) as info:
        _call(np.full((2, 1), 1.0), np.full(2, 0.01), method)()
    assert native_entries(info) == [ENTRY, ("massdrift.KLMassDrift", FILE, line), entry]


def test_dirichlet_pairing_is_refused_after_the_split():
    state = np.random.get_state()[1].copy()
    with pytest.raises(NotImplementedError, match=constants.PARTNERING_DIRICHLET) as info:
        _call(P34, K3, constants.APPORTION_EQUAL, constants.PARTNERING_DIRICHLET)()
    assert native_entries(info) == [ENTRY, ("massdrift.KLMassDrift", FILE, lines.DRIFT_PAIRS_TESTS["dirichlet"] + 1)]
    assert (np.random.get_state()[1] == state).all()


def test_builder_failure_carries_all_entries():
    kldiv = np.array(["a", "b", "c"], dtype=object)
    with pytest.raises(TypeError) as info:
        _call(P34, kldiv)()
    assert native_entries(info) == [
        ENTRY,
        ("massdrift.KLMassDrift", FILE, lines.DRIFT_FINAL_CALL),
        ("massdrift._klmassdrift", FILE, lines.BUILDER_PAIR_TARGET),
    ]


def test_c_level_entry_is_published():
    from conftest import capsule_signature

    assert list(massdrift.__pyx_capi__) == [
        "_f", "_df", "_delta_lower_bound", "_rootfinder", "_klmassdrift", "KLMassDriftConstruct", "KLMassDrift"]
    assert capsule_signature(massdrift, "KLMassDrift") == MASSDRIFT_EXPORTS["KLMassDrift"]



def drift_entries(line):
    """The (name, line) pairs that the rebinding program prints for a failure at `line`."""
    return [("massdrift.KLMassDrift", lines.DRIFT_ENTRY), ("massdrift.KLMassDrift", line)]


# Rebinds a C-level variable of `constants` for the rest of the subprocess;
# massdrift reads it through its address at every use.
REBIND = """
import ctypes, sys, traceback
import numpy as np
import constants, errors, massdrift
from conftest import capsule_address
keep = []
def rebind(name, value):
    keep.append(value)
    ctypes.py_object.from_address(capsule_address(constants, name)).value = value
def entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if not f.filename.endswith(".py")
            and f.filename != "<string>"]
P, K = np.full((2, 4), 0.25), np.full(2, 0.01)
def call(a, p):
    try:
        massdrift.KLMassDrift(P, K, a, None, p, None, 100, 1e-6)
        print("ok")
    except Exception as exc:
        print(type(exc).__name__, exc.args, entries(exc))
"""


def _run_rebound(body):
    import os

    here = os.path.dirname(__file__)
    return run_python(f"import sys; sys.path.insert(0, {here!r})\n" + REBIND + body).stdout.splitlines()


def test_failing_membership_and_equality_tests_report_their_lines():
    out = _run_rebound(
        """
class Raising:
    def __contains__(self, item): raise KeyError("contains")
    def __eq__(self, other): raise KeyError("eq")
    __hash__ = None
saved = constants.APPORTION_METHODS
rebind("APPORTION_METHODS", Raising())
call("equal", "equal")
rebind("APPORTION_METHODS", saved)
rebind("PARTNERING_METHODS", Raising())
call("equal", "equal")
rebind("PARTNERING_METHODS", constants.PARTNERING_METHODS)
rebind("APPORTION_EQUAL", Raising())
call("equal", "equal")
"""
    )
    assert out == [
        f"KeyError ('contains',) {drift_entries(lines.DRIFT_APPORTION_MEMBERSHIP)}",
        f"KeyError ('contains',) {drift_entries(lines.DRIFT_PARTNERING_MEMBERSHIP)}",
        f"KeyError ('eq',) {drift_entries(lines.DRIFT_SPLIT_TESTS['equal'])}",
    ]


def test_member_matching_no_identifier_is_unbound_after_both_dispatches():
    out = _run_rebound(
        """
rebind("APPORTION_METHODS", ("equal", "uniform", "dirichlet", "other"))
np.random.seed(0); state = np.random.get_state()[1].copy()
call("other", "uniform")
print((np.random.get_state()[1] != state).any())
rebind("PARTNERING_METHODS", ("equal", "uniform", "dirichlet", "other"))
call("equal", "other")
"""
    )
    assert out == [
        "UnboundLocalError (\"local variable 'kldiv_vect_split' referenced before assignment\",) "
        f"{drift_entries(lines.DRIFT_FINAL_CALL)}",
        "True",
        "UnboundLocalError (\"local variable 'pair_array' referenced before assignment\",) "
        f"{drift_entries(lines.DRIFT_FINAL_CALL)}",
    ]


# Imports massdrift with a doctored sibling in sys.modules.
FAKE_SIBLING = """
import sys, types, ctypes, traceback
sys.path.insert(0, {here!r})
from conftest import capsule_address
import {victim} as real
fake = types.ModuleType("{victim}")
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
names = []
table = dict(real.__pyx_capi__)
{doctor}
if table is not None:
    fake.__pyx_capi__ = table
sys.modules["{victim}"] = fake
try:
    import massdrift
    print("imported")
except Exception as exc:
    tb = traceback.extract_tb(exc.__traceback__)[-1]
    print(type(exc).__name__, "|", exc, "|", (tb.name, tb.filename, tb.lineno))
print(sorted(m for m in ("constants", "errors", "apportion", "partnering", "massdrift") if m in sys.modules))
"""


def _renamed(name, signature):
    return (f"names.append(ctypes.create_string_buffer({signature!r}.encode()))\n"
            f"table[{name!r}] = new_capsule(capsule_address(real, {name!r}), names[-1], None)")


@pytest.mark.parametrize(
    "victim, doctor, exception, message, imported",
    [
        ("constants", "del table['DELTA_LB']", "ImportError", "constants does not export expected C variable DELTA_LB",
         ["constants"]),
        ("constants", _renamed("MAX_SPLIT_ATTEMPTS", "long"), "TypeError",
         "C variable constants.MAX_SPLIT_ATTEMPTS has wrong signature (expected int, got long)", ["constants"]),
        ("errors", "del table['ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT']", "ImportError",
         "errors does not export expected C variable ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT", ["constants", "errors"]),
        ("apportion", _renamed("_diverg_split_equal", SPLIT_OR_PAIRS.replace(")", ", int)")), "TypeError",
         "C function apportion._diverg_split_equal has wrong signature "
         f"(expected {SPLIT_OR_PAIRS}, got {SPLIT_OR_PAIRS.replace(')', ', int)')})",
         ["apportion", "constants", "errors"]),
        ("partnering", "del table['_pair_sample_dirichlet']", "ImportError",
         "partnering does not export expected C function _pair_sample_dirichlet",
         ["apportion", "constants", "errors", "partnering"]),
        ("errors", "table = None", "AttributeError", "module 'errors' has no attribute '__pyx_capi__'",
         ["constants", "errors"]),
    ],
    ids=["missing unread variable", "wrong variable signature", "missing message", "wrong function signature",
         "missing function", "no table"],
)
def test_sibling_binding_failures(victim, doctor, exception, message, imported):
    import os

    here = os.path.dirname(__file__)
    out = run_python(FAKE_SIBLING.format(here=here, victim=victim, doctor=doctor)).stdout.splitlines()
    assert out[0] == f"{exception} | {message} | ('init massdrift', '{FILE}', 1)"
    assert out[1] == str(sorted(imported))


def test_missing_partnering_leaves_the_earlier_modules_imported_and_a_retry_works():
    out = run_python(
        """
        import sys
        sys.modules["partnering"] = None
        try:
            import massdrift
        except ImportError as exc:
            print(type(exc).__name__, exc.name)
        print(sorted(m for m in ("constants", "errors", "apportion", "partnering", "massdrift") if m in sys.modules
                     and sys.modules[m] is not None))
        del sys.modules["partnering"]
        import massdrift
        print(massdrift.__test__, massdrift.KLMassDrift.__name__)
        """
    ).stdout.splitlines()
    assert out == ["ModuleNotFoundError partnering", "['apportion', 'constants', 'errors']", "{} KLMassDrift"]


def test_import_binds_all_siblings_silently():
    proc = run_python(
        """
        import sys, massdrift
        print(sorted(m for m in ("constants", "errors", "apportion", "partnering", "utils", "numpy")
                     if m in sys.modules))
        """,
        "-W",
        "error",
    )
    assert proc.stdout.strip() == "['apportion', 'constants', 'errors', 'numpy', 'partnering', 'utils']"
    assert proc.stderr == ""

import ctypes
import json
import math
import os
import sys

import numpy as np
import pytest

import massdrift
import precision_model as model
from conftest import capi_function

c_float, c_int = ctypes.c_float, ctypes.c_int

KERNEL_TYPES = {
    "_f": (c_float, c_float, c_float, c_float, c_float),
    "_df": (c_float, c_float, c_float, c_float),
    "_delta_lower_bound": (c_float, c_float, c_float, c_float),
    "_rootfinder": (c_float, c_float, c_float, c_float, c_int, c_float),
}


@pytest.fixture(scope="module")
def kernel():
    functions = {name: capi_function(massdrift, name, *types) for name, types in KERNEL_TYPES.items()}
    return lambda name, *args: functions[name](*args)


def single(x):
    return float(np.float32(x))


MINUS_LN2 = single(-math.log(2.0))


@pytest.mark.parametrize(
    "name, args, expected",
    [
        # At delta = 0 the residual is exactly -kldiv and the derivative 0.
        ("_f", (0.0, 0.3, 0.7, 0.05), -single(0.05)),
        ("_f", (0.0, 0.5, 0.5, -0.2), single(0.2)),
        ("_df", (0.0, 0.3, 0.7), 0.0),
        ("_df", (0.0, 1e-3, 0.9), 0.0),
        ("_delta_lower_bound", (0.5, 0.5, 0.0), MINUS_LN2),
        ("_delta_lower_bound", (0.1, 0.1, 0.0), MINUS_LN2),
        ("_delta_lower_bound", (3e-5, 3e-5, 0.0), MINUS_LN2),
        # Without iterations no midpoint exists: delta 0 leaves the pair as it is.
        ("_rootfinder", (0.5, 0.5, 0.01, 0, 1e-6), 0.0),
        ("_rootfinder", (0.5, 0.5, 0.01, -3, 1e-6), 0.0),
    ],
)
def test_exact_values(kernel, name, args, expected):
    assert kernel(name, *args) == expected


@pytest.mark.parametrize(
    "name, args, approx",
    [
        ("_delta_lower_bound", (0.5, 0.5, 0.01), -0.7131472),
        # The 17th midpoint is the first within eps.
        ("_rootfinder", (0.5, 0.5, 0.01, 100, 1e-6), -0.1516591),
        # One iteration: the first midpoint is the bound itself.
        ("_rootfinder", (0.5, 0.5, 0.01, 1, 1e-6), -0.7131472),
        # eps 0 never stops early; the midpoint repeats once the interval
        # cannot be halved any further.
        ("_rootfinder", (0.5, 0.5, 0.01, 30, 0.0), -0.1516572),
        ("_rootfinder", (0.5, 0.5, 0.01, 100, 0.0), -0.1516572),
        ("_rootfinder", (0.25, 0.25, 0.0, 100, 1e-6), -0.0013538),
    ],
)
def test_published_values(kernel, name, args, approx):
    value = kernel(name, *args)
    assert value == pytest.approx(approx, abs=5e-8)
    assert model.bits(value) == model.bits(getattr(model, name.lstrip("_"))(*args))


def test_single_iteration_returns_the_bound(kernel):
    assert kernel("_rootfinder", 0.5, 0.5, 0.01, 1, 1e-6) == kernel("_delta_lower_bound", 0.5, 0.5, 0.01)
    assert kernel("_rootfinder", 0.5, 0.5, 0.01, 30, 0.0) == kernel("_rootfinder", 0.5, 0.5, 0.01, 100, 0.0)


def test_negative_target_follows_every_midpoint_up_to_zero(kernel):
    value = kernel("_rootfinder", 0.5, 0.5, -0.01, 50, 1e-6)
    assert value < 0.0
    assert value == pytest.approx(-1.2e-15, rel=0.05)
    assert model.bits(value) == model.bits(model.rootfinder(0.5, 0.5, -0.01, 50, 1e-6))


def _random_probability(rng, size):
    # Log-uniform, so tiny and large ratios p1/p2 both occur.
    return np.float32(10.0 ** rng.uniform(-7, 0, size))


@pytest.fixture(scope="module")
def random_inputs():
    rng = np.random.default_rng(20240611)
    n = 3000
    return {
        "delta": np.float32(rng.uniform(-12.0, 1.5, n)),
        "p1": _random_probability(rng, n),
        "p2": _random_probability(rng, n),
        "kldiv": np.float32(np.where(rng.random(n) < 0.15, rng.uniform(-0.05, 0, n), rng.uniform(0, 1.0, n))),
        "maxiter": rng.integers(1, 120, n),
        "eps": np.float32(rng.choice([1e-6, 1e-7, 1e-4, 0.0], n)),
    }


@pytest.mark.parametrize(
    "name, fields, count",
    [
        ("_f", ("delta", "p1", "p2", "kldiv"), 3000),
        ("_df", ("delta", "p1", "p2"), 3000),
        ("_delta_lower_bound", ("p1", "p2", "kldiv"), 3000),
        ("_rootfinder", ("p1", "p2", "kldiv", "maxiter", "eps"), 600),
    ],
)
def test_kernels_match_the_precision_model_bit_for_bit(kernel, random_inputs, name, fields, count):
    reference = getattr(model, name.lstrip("_"))
    mismatches = []
    with np.errstate(all="ignore"):
        for i in range(count):
            args = [random_inputs[field][i].item() for field in fields]
            got, expected = kernel(name, *args), reference(*args)
            if model.bits(got) != model.bits(expected):
                mismatches.append((args, got, float(expected)))
    assert mismatches == []


ZERO_DIVISION_CASES = [
    ("_f", (0.1, 0.5, 0.0, 0.01), ["massdrift._f"]),
    ("_df", (0.1, 0.5, 0.0), ["massdrift._df"]),
    # 1 - (e^delta - 1) * p1/p2 is exactly 0 here.
    ("_df", (2.0**-30, 1.0, 2.0**-30), ["massdrift._df"]),
    ("_delta_lower_bound", (0.0, 0.5, 0.01), ["massdrift._delta_lower_bound"]),
    ("_delta_lower_bound", (0.5, 0.0, 0.01), ["massdrift._delta_lower_bound"]),
    ("_delta_lower_bound", (0.0, 0.0, 0.01), ["massdrift._delta_lower_bound"]),
    # p1 = 0: the interval is [0, 0]; only the bound reports.
    ("_rootfinder", (0.0, 0.5, 0.01, 10, 1e-6), ["massdrift._delta_lower_bound"]),
    # p2 = 0: every residual reports; eps > 0 stops after the first.
    ("_rootfinder", (0.5, 0.0, 0.01, 10, 1e-6), ["massdrift._delta_lower_bound", "massdrift._f"]),
    ("_rootfinder", (0.5, 0.0, 0.01, 10, 0.0), ["massdrift._delta_lower_bound"] + ["massdrift._f"] * 10),
    ("_rootfinder", (0.5, 0.0, 0.01, 4, -1.0), ["massdrift._delta_lower_bound"] + ["massdrift._f"] * 4),
    # The bound is computed before maxiter is looked at.
    ("_rootfinder", (0.5, 0.0, 0.01, 0, 1e-6), ["massdrift._delta_lower_bound"]),
]


def test_zero_divisors_are_reported_unraisable(python):
    proc = python(
        f"""
        import ctypes, json, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import massdrift
        from conftest import capi_function
        from test_kernels import KERNEL_TYPES, ZERO_DIVISION_CASES

        reports = []
        sys.unraisablehook = lambda u: reports.append([u.object, u.exc_type.__name__, str(u.exc_value)])
        results = []
        for name, args, _ in ZERO_DIVISION_CASES:
            del reports[:]
            value = capi_function(massdrift, name, *KERNEL_TYPES[name])(*args)
            results.append([value, list(reports)])
        print(json.dumps([results, type(sys.last_value).__name__]))
        """
    )
    results, last_value = json.loads(proc.stdout)
    for (name, args, names), (value, reports) in zip(ZERO_DIVISION_CASES, results):
        assert value == 0.0, (name, args)
        assert reports == [[n, "ZeroDivisionError", "float division"] for n in names], (name, args)
    # Each report is also printed, and recorded as the last exception.
    total = sum(len(names) for _, _, names in ZERO_DIVISION_CASES)
    assert proc.stderr.count("ZeroDivisionError: float division") == total
    assert last_value == "ZeroDivisionError"


@pytest.mark.parametrize("loop", ["bare_reference_f64", "bare_loop_f64"])
def test_without_a_hook_zero_divisors_give_the_same_bits_silently(support_modules, capfd, loop):
    # The benchmark's bare loop links the solver library and installs no
    # zero-divisor hook: the kernels return their 0.0 and nothing is printed.
    prob = np.array([[0.0, 0.5, 0.25, 0.25], [0.4, 0.0, 0.0, 0.6], [0.1, 0.2, 0.3, 0.4]])
    kldiv, split = np.array([0.01, 0.02, 0.03]), np.full((3, 2), 0.5)
    pairs = np.array([[[0, 1], [2, 3]], [[0, 1], [2, 3]], [[3, 0], [1, 2]]], np.int64)
    reports = []
    hook, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        expected = massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, 100, 1e-6)
    finally:
        sys.unraisablehook = hook
    assert len(reports) == 4 and "ZeroDivisionError" in capfd.readouterr().err
    library = ctypes.CDLL(str(next(support_modules.glob("bench/bare_loop*.so"))))
    function = getattr(library, loop)
    function.restype = None
    function.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_long] * 3 + [ctypes.c_int, ctypes.c_float]
    out = np.empty_like(prob)
    function(prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, 3, 4, 2,
             100, 1e-6)
    assert out.tobytes() == expected.tobytes()
    assert capfd.readouterr() == ("", "")

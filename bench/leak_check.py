"""Resident memory over many calls of every path, success and failure.

For each path: a warm-up, then --calls calls; prints the resident set size
after the warm-up and at the end, and the growth per path. Exits non-zero
only when a path grows by more than --bound MiB, a bound far above noise:
the figures are the point, not the assertion.

    python bench/leak_check.py [--calls 100000] [--bound 32]
"""
import argparse
import ctypes
import gc
import os
import sys
import time

import numpy as np

import apportion
import constants as c
import massdrift
import partnering

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024


def capsule(module, name, restype, *argtypes):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    entry = module.__pyx_capi__[name]
    return ctypes.PYFUNCTYPE(restype, *argtypes)(get_pointer(entry, get_name(entry)))


class RaisingCopy(np.ndarray):
    def copy(self, *args, **kwargs):
        raise RuntimeError("copy")


class Discard:
    """Standard error for the kernels' reports of zero probabilities."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


P = np.array([[0.1, 0.2, 0.3, 0.4], [0.25, 0.25, 0.25, 0.25]])
K = np.array([0.01, 0.02])
S = np.full((2, 2), 0.5)
A = np.array([[[0, 1], [2, 3]], [[1, 3], [0, 2]]])
ZERO_P = np.array([[0.0, 1.0, 0.5, 0.5]])
OUT_OF_RANGE = np.array([[[0, 9], [2, 3]], [[1, 3], [0, 2]]])
obj, c_int = ctypes.py_object, ctypes.c_int
split_equal = capsule(apportion, "_diverg_split_equal", obj, c_int, c_int)
split_uniform = capsule(apportion, "_diverg_split_random_uniform", obj, c_int, c_int)
pairs_equal = capsule(partnering, "_pair_sample_equal", obj, c_int, c_int)
pairs_uniform = capsule(partnering, "_pair_sample_uniform", obj, c_int, c_int)

PATHS = {
    "construct": lambda: massdrift.KLMassDriftConstruct(P, K, S, A, 50, 1e-6),
    "drift equal/equal": lambda: massdrift.KLMassDrift(P, K, c.APPORTION_EQUAL, None, c.PARTNERING_EQUAL, None,
                                                       50, 1e-6),
    "drift uniform/uniform": lambda: massdrift.KLMassDrift(P, K, c.DIVERG_RANDOM_SPLITTING_UNIFORM, {},
                                                           c.PARTNERING_UNIFORM, {}, 50, 1e-6),
    "drift dirichlet/equal": lambda: massdrift.KLMassDrift(P, K, c.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                                           c.PARTNERING_EQUAL, None, 50, 1e-6),
    "siblings": lambda: (split_equal(3, 4), split_uniform(3, 4), pairs_equal(3, 8), pairs_uniform(3, 8)),
    "zero probability (unraisable)": lambda: massdrift.KLMassDriftConstruct(ZERO_P, K[:1], S[:1], A[:1], 5, 1e-6),
    "argument count": lambda: massdrift.KLMassDrift(P, K),
    "unexpected keyword": lambda: massdrift.KLMassDriftConstruct(P, K, S, A, 50, 1e-6, other=1),
    "max_iter overflow": lambda: massdrift.KLMassDriftConstruct(P, K, S, A, 2**31, 1e-6),
    "argument type": lambda: massdrift.KLMassDriftConstruct([[0.5]], K, S, A, 50, 1e-6),
    "row counts differ": lambda: massdrift.KLMassDrift(P, K[:1], "equal", None, "equal", None, 50, 1e-6),
    "unknown apportioning": lambda: massdrift.KLMassDrift(P, K, "nope", None, "equal", None, 50, 1e-6),
    "unknown partnering": lambda: massdrift.KLMassDrift(P, K, "equal", None, "nope", None, 50, 1e-6),
    "dirichlet partnering": lambda: massdrift.KLMassDrift(P, K, "equal", None, "dirichlet", None, 50, 1e-6),
    "zero pairs in the split": lambda: massdrift.KLMassDrift(P[:, :1], K, "equal", None, "equal", None, 50, 1e-6),
    "pair out of range": lambda: massdrift.KLMassDriftConstruct(P, K, S, OUT_OF_RANGE, 50, 1e-6),
    "copy raises": lambda: massdrift.KLMassDriftConstruct(P.view(RaisingCopy), K, S, A, 50, 1e-6),
    "sibling failures": lambda: (split_equal(2, 0), pairs_equal(2, -4), split_uniform(-1, 3)),
}


def outcome(call):
    try:
        call()
    except Exception as exc:
        return type(exc).__name__
    return "ok"


def run(call, count):
    for _ in range(count):
        try:
            call()
        except Exception:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=2_000)
    parser.add_argument("--bound", type=float, default=32.0, help="MiB of growth per path that fails the run")
    args = parser.parse_args()

    saved_stderr, saved_hook = sys.stderr, sys.unraisablehook
    print(f"{'path':32} {'outcome':>22} {'after warm-up KiB':>18} {'after calls KiB':>16} {'growth KiB':>11} {'s':>6}")
    worst = 0
    for name, call in PATHS.items():
        sys.stderr, sys.unraisablehook = Discard(), lambda unraisable: None
        try:
            result = outcome(call)
            run(call, args.warmup)
            gc.collect()
            start, began = rss_kib(), time.perf_counter()
            run(call, args.calls)
            gc.collect()
            end, took = rss_kib(), time.perf_counter() - began
        finally:
            sys.stderr, sys.unraisablehook = saved_stderr, saved_hook
        worst = max(worst, end - start)
        print(f"{name:32} {result:>22} {start:18} {end:16} {end - start:11} {took:6.1f}", flush=True)
    print(f"largest growth over {args.calls} calls of one path: {worst} KiB (bound {args.bound:g} MiB)")
    return 1 if worst > args.bound * 1024 else 0


if __name__ == "__main__":
    sys.exit(main())

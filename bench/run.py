"""Benchmark of the builder and of KLMassDrift against the alternatives.

    python bench/run.py [--quick] [--levels] [--repeats N] [--front-door] [--only ROWSxCOLS] [--wide]

Prints Markdown tables of ns per pair (best of N runs) and peak memory; run it
pinned to one core, e.g. `taskset -c 2 python bench/run.py`. Nothing is
asserted about timings; identity of the results is checked and printed."""

import argparse
import ctypes
import os
import pathlib
import sys
import time
import tracemalloc
import types
import warnings

import numpy as np

import apportion
import constants
import massdrift
import partnering

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_bisection  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
import support_build  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Dirichlet rows have tiny entries that lose their share at these targets;
# the warning says so once per call, which would flood the tables.
warnings.filterwarnings("ignore", ".*lost (their first|an) entry", RuntimeWarning)
MAX_ITER, EPS = 100, 1e-6
GENERIC_PAIRS = 100_000  # the indexing route is timed on a prefix of rows this large


class Indexed(np.ndarray):
    """Forces the builder's Python-level indexing route."""


def exact_loop(counts):
    """The bare loop with the exact solver at level 0: the exact bisection in
    lockstep, as the builder ran before the certified solver."""
    buffer = (ctypes.c_longlong * 6)()
    return lambda *args: counts(*args, 0, ctypes.addressof(buffer))


def build_bare_loop():
    # Built by the main CMake project, with the modules' own flags.
    build = support_build.build(["bare_loop"])
    out = next(build.glob("bench/bare_loop*.so"))
    library = ctypes.PyDLL(str(out))  # keeps the interpreter lock, like the builder
    functions = {}
    for name, ctype in (("f64", ctypes.c_double), ("f32", ctypes.c_float)):
        pair = []
        for prefix in ("bare_loop", "bare_reference"):
            function = getattr(library, f"{prefix}_{name}")
            function.restype = None
            function.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_long] * 3 + [ctypes.c_int, ctypes.c_float]
            pair.append(function)
        functions[np.dtype(ctype)] = tuple(pair)  # (the builder's kernel, the reference solve_pair)
        counts = getattr(library, f"bare_counts_{name}")
        counts.restype = None
        counts.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_long] * 3 + [ctypes.c_int, ctypes.c_float, ctypes.c_int,
                                                                           ctypes.c_void_p]
        functions[("counts", np.dtype(ctype))] = counts
        functions[("exact", np.dtype(ctype))] = exact_loop(counts)
    library.bare_levels.restype = ctypes.c_int
    functions["levels"] = library.bare_levels()
    return functions


def capi(module, name, restype, *argtypes):
    capsule = module.__pyx_capi__[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ctypes.PYFUNCTYPE(restype, *argtypes)(get_pointer(capsule, get_name(capsule)))


split_equal = capi(apportion, "_diverg_split_equal", ctypes.py_object, ctypes.c_int, ctypes.c_int)
split_uniform = capi(apportion, "_diverg_split_random_uniform", ctypes.py_object, ctypes.c_int, ctypes.c_int)
split_dirichlet = capi(apportion, "_diverg_split_random_dirichlet", ctypes.py_object, ctypes.c_int, ctypes.c_int)
pair_uniform = capi(partnering, "_pair_sample_uniform", ctypes.py_object, ctypes.c_int, ctypes.c_int)
pair_equal = capi(partnering, "_pair_sample_equal", ctypes.py_object, ctypes.c_int, ctypes.c_int)


def inputs(rows, width, dtype, seed=1):
    rng = np.random.default_rng(seed)
    prob = rng.dirichlet(np.ones(width), rows).astype(dtype)
    kldiv = rng.uniform(0.01, 0.1, rows).astype(dtype)
    pair_count = width // 2
    split = np.full((rows, pair_count), 1.0 / pair_count, dtype)
    pairs = np.argsort(rng.random((rows, width)), axis=1)[:, : 2 * pair_count].reshape(rows, pair_count, 2)
    return prob, kldiv, split, np.ascontiguousarray(pairs, np.int64)


def seeded(function):
    """function() with numpy's global generator seeded, as KLMassDrift's draws use it."""
    np.random.seed(5)
    return function()


def best(function, repeats, clock=time.perf_counter):
    times, result = [], None
    for _ in range(repeats):
        start = clock()
        result = function()
        times.append(clock() - start)
    return min(times), result


def best_cpu(function, repeats):
    """best() in the process's CPU time: on a shared machine other work then
    moves the figures less (every timed call runs on this one thread)."""
    return best(function, repeats, time.process_time)


def peak_bytes(function):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = function()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    del result
    return peak


def mib(value):
    return f"{value / 2**20:.2f}"


def builder_row(rows, width, dtype, bare_loops, repeats):
    prob, kldiv, split, pairs = inputs(rows, width, dtype)
    pair_total = rows * split.shape[1]
    construct = massdrift.KLMassDriftConstruct

    fast_time, fast = best(lambda: construct(prob, kldiv, split, pairs, MAX_ITER, EPS), repeats)

    prefix = max(1, min(rows, GENERIC_PAIRS // split.shape[1]))
    args = (prob[:prefix].view(Indexed), kldiv[:prefix], split[:prefix], pairs[:prefix])
    generic_time, generic = best(lambda: construct(*args, MAX_ITER, EPS), 1)

    def bare(loop):
        out = np.empty_like(prob)
        loop(prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, rows, width,
             split.shape[1], MAX_ITER, EPS)
        return out

    bare_time, bare_out = best(lambda: bare(bare_loops[prob.dtype][0]), repeats)
    reference_time, reference_out = best(lambda: bare(bare_loops[prob.dtype][1]), repeats)
    numpy_time, numpy_out = best(lambda: numpy_bisection.klmassdrift(prob, kldiv, split, pairs, MAX_ITER, EPS),
                                 repeats)

    fast_peak = peak_bytes(lambda: construct(prob, kldiv, split, pairs, MAX_ITER, EPS))
    numpy_peak = peak_bytes(lambda: numpy_bisection.klmassdrift(prob, kldiv, split, pairs, MAX_ITER, EPS))
    ns = lambda seconds, count: seconds / count * 1e9  # noqa: E731
    return {
        "size": f"{rows:.0e} x {width}".replace("e+0", "e"), "dtype": np.dtype(dtype).name,
        "fast": ns(fast_time, pair_total), "generic": ns(generic_time, prefix * split.shape[1]),
        "numpy": ns(numpy_time, pair_total), "bare": ns(bare_time, pair_total),
        "reference": ns(reference_time, pair_total),
        "same_generic": np.asarray(generic).tobytes() == fast[:prefix].tobytes(),
        "same_bare": bare_out.tobytes() == fast.tobytes() == reference_out.tobytes(),
        "numpy_agree": float(np.mean(numpy_out == fast)),
        "output": prob.nbytes, "fast_peak": fast_peak, "numpy_peak": numpy_peak,
    }


LEVEL_NAMES = {0: "exact lockstep", 1: "baseline", 2: "AVX2", 3: "AVX-512", 4: "root first, baseline",
               5: "root first, AVX2", 6: "root first, AVX-512"}


def runnable_levels(available):
    """The levels this CPU runs as themselves: the exact one, and the
    step-by-step and root-first ones up to its instruction set."""
    sets = available - 3
    return [0, *range(1, 1 + sets), *range(4, 4 + sets)]
KERNEL_LEVEL = ctypes.c_int.in_dll(ctypes.CDLL(massdrift.__file__), "massdrift_kernel_level")


def level_rows(rows, width, dtype, bare_loops, repeats):
    """The builder at each solver level against the bare exact loop and numpy,
    all on the same inputs in one run, with the certified solver's counts."""
    prob, kldiv, split, pairs = inputs(rows, width, dtype)
    pair_total = rows * split.shape[1]
    construct = massdrift.KLMassDriftConstruct

    def bare(loop, *extra):
        out = np.empty_like(prob)
        loop(prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, rows, width,
             split.shape[1], MAX_ITER, EPS, *extra)
        return out

    reference_time, reference_out = best_cpu(lambda: bare(bare_loops[prob.dtype][1]), repeats)
    lockstep_time, _ = best_cpu(lambda: bare(bare_loops[("exact", prob.dtype)]), repeats)
    numpy_time, _ = best_cpu(lambda: numpy_bisection.klmassdrift(prob, kldiv, split, pairs, MAX_ITER, EPS), repeats)
    ns = lambda seconds: seconds / pair_total * 1e9  # noqa: E731
    result = []
    old = KERNEL_LEVEL.value
    try:
        for level in runnable_levels(bare_loops["levels"]):
            KERNEL_LEVEL.value = level
            fast_time, fast = best_cpu(lambda: construct(prob, kldiv, split, pairs, MAX_ITER, EPS), repeats)
            counts = (ctypes.c_longlong * 6)()
            bare(bare_loops[("counts", prob.dtype)], level, ctypes.addressof(counts))
            result.append({
                "dtype": np.dtype(dtype).name, "level": LEVEL_NAMES[level], "fast": ns(fast_time),
                "reference": ns(reference_time), "lockstep": ns(lockstep_time), "numpy": ns(numpy_time),
                "same": fast.tobytes() == reference_out.tobytes(),
                "steps": counts[2] / max(1, counts[1]), "exact_steps": counts[3] / max(1, counts[2]),
                "bound_steps": counts[5] / max(1, counts[2]),
                "exact_updates": counts[4] / max(1, counts[1]), "certified": counts[1] / max(1, counts[0]),
            })
    finally:
        KERNEL_LEVEL.value = old
    return result


def cpu_name():
    """The CPU's model name, as the kernel reports it."""
    try:
        with open("/proc/cpuinfo") as info:
            return next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown CPU"


def print_levels(bare_loops, repeats, rows=100_000, width=10):
    print(f"Builder by solver level on {cpu_name()} (levels up to {LEVEL_NAMES[bare_loops['levels']]}), "
          f"{rows:.0e} x {width}, CPU ns per pair (best of runs, process time); bare exact loops: "
          "solve_pair per pair, and the exact bisection in lockstep; shares over the certified pairs\n"
          .replace("e+0", "e"))
    print("| dtype | level | builder | bare exact loop | bare exact lockstep | numpy | bare/builder | lockstep/builder "
          "| numpy/builder | identical | certified pairs | steps per pair | steps with bounds "
          "| steps with exact residual | updates with exact exp |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    for dtype in (np.float64, np.float32):
        for r in level_rows(rows, width, dtype, bare_loops, repeats):
            steps = f"{r['steps']:.2f}" if r["certified"] else "-"
            share = (lambda x: f"{100 * x:.3f} %" if r["certified"] else "-")  # noqa: E731
            print(f"| {r['dtype']} | {r['level']} | {r['fast']:.0f} | {r['reference']:.0f} | {r['lockstep']:.0f} "
                  f"| {r['numpy']:.0f} | {r['reference'] / r['fast']:.2f} | {r['lockstep'] / r['fast']:.2f} "
                  f"| {r['numpy'] / r['fast']:.2f} | {r['same']} "
                  f"| {100 * r['certified']:.1f} % | {steps} | {share(r['bound_steps'])} | {share(r['exact_steps'])} "
                  f"| {share(r['exact_updates'])} |", flush=True)
    print()


def drift_row(rows, width, dtype, bare_loops, repeats):
    prob, kldiv, _, _ = inputs(rows, width, dtype)
    pair_count = width // 2
    args = (prob, kldiv, constants.APPORTION_EQUAL, None, constants.PARTNERING_UNIFORM, None, MAX_ITER, EPS)
    split_time, split = best(lambda: split_equal(rows, pair_count), repeats)
    uniform_split_time, _ = best(lambda: split_uniform(rows, pair_count), repeats)
    dirichlet_split_time, _ = best(lambda: split_dirichlet(rows, pair_count), repeats)

    pair_time, pairs = best(lambda: seeded(lambda: pair_uniform(rows, width)), repeats)
    equal_pair_time, _ = best(lambda: pair_equal(rows, width), repeats)
    # KLMassDrift and KLMassDriftConstruct on the rows that KLMassDrift drew,
    # alternating, so that both see the same machine.
    totals, builds = [], []
    for _ in range(repeats):
        seconds, result = best(lambda: seeded(lambda: massdrift.KLMassDrift(*args)), 1)
        totals.append(seconds)
        seconds, built = best(lambda: massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, MAX_ITER, EPS), 1)
        builds.append(seconds)
    total, build_time = min(totals), min(builds)
    gap = float(np.median(np.subtract(totals, builds)))
    # The bare loop reads the shares in the probabilities' precision: for
    # float32 rows its results differ from the builder's by the shares' rounding.
    split_c, pairs_c = np.ascontiguousarray(split, prob.dtype), np.ascontiguousarray(pairs, np.int64)

    def bare(loop):
        def call():
            out = np.empty_like(prob)
            loop(prob.ctypes.data, kldiv.ctypes.data, split_c.ctypes.data, pairs_c.ctypes.data, out.ctypes.data, rows,
                 width, pair_count, MAX_ITER, EPS)
            return out
        return call

    bare_time, bare_out = best(bare(bare_loops[("exact", prob.dtype)]), repeats)
    # solve_pair on each pair in turn: the slower exact baseline.
    one_time, _ = best(bare(bare_loops[prob.dtype][1]), repeats)
    np.random.seed(5)
    peak = peak_bytes(lambda: massdrift.KLMassDrift(*args))
    total_pairs = rows * pair_count
    return {
        "size": f"{rows:.0e} x {width}".replace("e+0", "e"), "dtype": np.dtype(dtype).name,
        "total": total / total_pairs * 1e9, "split": split_time / total_pairs * 1e9,
        "pairs": pair_time / total_pairs * 1e9, "build": build_time / total_pairs * 1e9,
        "bare": bare_time / total_pairs * 1e9, "one": one_time / total_pairs * 1e9, "gap": gap / total_pairs * 1e9,
        "pairs_row": pair_time / rows * 1e9, "equal_row": equal_pair_time / rows * 1e9,
        "split_rows": [t / rows * 1e9 for t in (split_time, uniform_split_time, dirichlet_split_time)],
        "same": built.tobytes() == result.tobytes(), "same_bare": bare_out.tobytes() == built.tobytes(),
        "peak": peak, "arrays": prob.nbytes + split.nbytes + pairs.nbytes,
    }


def front_door_row(rows, width, bare_loops, repeats):
    """massdrift_api.perturb in double precision against the bare loop, side by side."""
    import massdrift_api

    prob, kldiv, split, pairs = inputs(rows, width, np.float64)
    pair_total = rows * split.shape[1]

    def bare():
        out = np.empty_like(prob)
        bare_loops[("exact", prob.dtype)](prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data,
                                  out.ctypes.data, rows, width, split.shape[1], MAX_ITER, EPS)
        return out

    drawn = lambda: massdrift_api.perturb(prob, kldiv, rng=1)  # noqa: E731
    given = lambda: massdrift_api.perturb(prob, kldiv, split=split, pairs=pairs)  # noqa: E731
    bare_time, _ = best(bare, repeats)
    drawn_time, drawn_out = best(drawn, repeats)
    given_time, given_out = best(given, repeats)
    numpy_time, _ = best(lambda: numpy_bisection.klmassdrift(prob, kldiv, split, pairs, MAX_ITER, EPS), repeats)
    limit = massdrift_api.RTOL * kldiv + massdrift_api.ATOL
    miss = max(float(np.max(np.abs(massdrift_api.divergence(prob, out) - kldiv) / limit))
               for out in (drawn_out, given_out))
    ns = lambda seconds: seconds / pair_total * 1e9  # noqa: E731
    return {
        "size": f"{rows:.0e} x {width}".replace("e+0", "e"), "bare": ns(bare_time), "drawn": ns(drawn_time),
        "given": ns(given_time), "numpy": ns(numpy_time), "miss": miss, "output": prob.nbytes,
        "peak_drawn": peak_bytes(drawn), "peak_given": peak_bytes(given),
    }


def print_front_door(sizes, bare_loops, repeats):
    print("\nmassdrift_api.perturb, precision double, float64, ns per pair (best of runs); "
          "'drawn': Dirichlet split and uniform pairs drawn from a Generator, 'given': the bare loop's split "
          "and pairs\n")
    print("| rows x cols | bare exact C++ | drawn | drawn/bare | given | given/bare | numpy | largest miss/tolerance "
          "| output MiB | peak MiB drawn | peak MiB given |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for rows, width in sizes:
        r = front_door_row(rows, width, bare_loops, repeats)
        print(f"| {r['size']} | {r['bare']:.0f} | {r['drawn']:.0f} | {r['drawn'] / r['bare']:.3f} | {r['given']:.0f} "
              f"| {r['given'] / r['bare']:.3f} | {r['numpy']:.0f} | {r['miss']:.2g} | {mib(r['output'])} "
              f"| {mib(r['peak_drawn'])} | {mib(r['peak_given'])} |", flush=True)


def drift_only(size, bare_loops, repeats):
    print("KLMassDrift (equal split, uniform pairs), ns per pair by stage, best of runs\n")
    print("| rows x cols | total | split | pair drawing | builder (Construct) | bare exact C++ (lockstep) "
          "| bare exact C++, one pair at a time | total / bare | total / one pair at a time | (total - builder) / bare "
          "| median of (total - builder) over alternating runs / bare | (split + pair drawing) / bare "
          "| split ns/row (equal, uniform, Dirichlet) | identical (stages, bare) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    r = drift_row(*size, np.float64, bare_loops, repeats)
    # The per-row numpy calls, forced by an `np` that is not the numpy module.
    rows, width = size
    direct = [best(lambda: draw(rows, width), repeats)[0] / rows * 1e9 for draw in (pair_uniform, pair_equal)]
    partnering.np = types.SimpleNamespace(array=np.array, random=np.random)
    try:
        per_row = [best(lambda: draw(rows, width), 1)[0] / rows * 1e9 for draw in (pair_uniform, pair_equal)]
    finally:
        partnering.np = np
    splits = ", ".join(f"{t:.0f}" for t in r["split_rows"])
    print(f"| {r['size']} | {r['total']:.1f} | {r['split']:.1f} | {r['pairs']:.1f} | {r['build']:.1f} "
          f"| {r['bare']:.1f} | {r['one']:.1f} | {r['total'] / r['bare']:.3f} | {r['total'] / r['one']:.3f} "
          f"| {(r['total'] - r['build']) / r['bare']:.3f} | {r['gap'] / r['bare']:.3f} "
          f"| {(r['split'] + r['pairs']) / r['bare']:.3f} | {splits} | {r['same']}, {r['same_bare']} |", flush=True)
    print(f"\nPair drawing ns/row (uniform, equal): direct {direct[0]:.0f}, {direct[1]:.0f}; "
          f"per-row numpy calls {per_row[0]:.0f}, {per_row[1]:.0f}")


SPLITS = {"equal": (constants.APPORTION_EQUAL, split_equal),
          "uniform": (constants.DIVERG_RANDOM_SPLITTING_UNIFORM, split_uniform),
          "dirichlet": (constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, split_dirichlet)}


def print_wide(repeats, rows=100_000, widths=(10, 100, 1000)):
    """KLMassDrift by split on rows of 10 to 1000 columns: the Dirichlet split
    of wide rows has shares so small that some targets kldiv * share are
    subnormal, and only those pairs may take the indexing route."""
    print(f"KLMassDrift (uniform pairs) by split and width, {rows:.0e} rows, float64, ns per pair (best of "
          f"{repeats}); subnormal targets: pairs whose kldiv * share is nonzero and below the smallest normal "
          "double\n".replace("e+0", "e"))
    print("| split | columns | ns per pair | per pair / at 10 columns | subnormal targets |")
    print("|---|---:|---:|---:|---:|")
    tiny = np.finfo(np.float64).tiny
    for name, (method, draw) in SPLITS.items():
        at_ten = None
        for width in widths:
            rng = np.random.default_rng(1)
            prob = rng.dirichlet(np.ones(width), rows)
            kldiv = rng.uniform(0.01, 0.1, rows)
            args = (prob, kldiv, method, None, constants.PARTNERING_UNIFORM, None, MAX_ITER, EPS)
            # Each result is dropped at once: 10^5 x 1000 takes about 4 GB at its peak.
            seconds = best(lambda: seeded(lambda: massdrift.KLMassDrift(*args)) is None, repeats)[0]
            del args, prob
            split = seeded(lambda: draw(rows, width // 2))
            subnormal = 0
            for start in range(0, rows, 10_000):  # in blocks, to keep the peak low
                product = kldiv[start:start + 10_000, None] * split[start:start + 10_000]
                subnormal += int(np.count_nonzero((product != 0) & (np.abs(product) < tiny)))
            del split
            ns = seconds / (rows * (width // 2)) * 1e9
            at_ten = ns if at_ten is None else at_ten
            print(f"| {name} | {width} | {ns:.0f} | {ns / at_ten:.2f} | {subnormal} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--front-door", action="store_true", help="only the massdrift_api.perturb table")
    parser.add_argument("--only", metavar="ROWSxCOLS",
                        help="KLMassDrift stages at this one size, float64, best of --repeats (e.g. 100000x10)")
    parser.add_argument("--levels", action="store_true", help="only the table by solver level")
    parser.add_argument("--wide", action="store_true",
                        help="only KLMassDrift by split at 10^5 x 10, 100 and 1000 (needs about 4 GB)")
    options = parser.parse_args()
    sizes = [(1000, 4), (1000, 1000), (10_000, 100), (100_000, 10), (1_000_000, 4)]
    if options.quick:
        sizes = [(1000, 4), (1000, 100), (10_000, 10)]
    if options.only:
        rows, width = (int(v) for v in options.only.lower().split("x"))
        sizes = [(rows, width)]
    print(f"numpy {np.__version__}, Python {sys.version.split()[0]}, max_iter {MAX_ITER}, eps {EPS}; "
          f"affinity {sorted(os.sched_getaffinity(0))}\n")
    if options.wide:
        return print_wide(options.repeats)
    bare_loops = build_bare_loop()
    if options.front_door:
        import frontdoor  # the front door's own tables: drawn, given, numba peer, workers, Dask, memory

        print_front_door(sizes, bare_loops, options.repeats)
        frontdoor.report(bare_loops, options.repeats)
        return
    if options.only:
        return drift_only(sizes[0], bare_loops, options.repeats)
    print_levels(bare_loops, options.repeats, *((10_000, 10) if options.quick else ()))
    if options.levels:
        return
    print("Builder, ns per pair (best of runs); indexing route on a prefix of at most "
          f"{GENERIC_PAIRS} pairs\n")
    print("| rows x cols | dtype | fast | bare C++ | fast/bare | bare C++, solve_pair | indexing | numpy | numpy/fast "
          "| identical (indexing, bare) | numpy agrees | output MiB | peak MiB fast | peak MiB numpy |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    for dtype in (np.float64, np.float32):
        for rows, width in sizes:
            r = builder_row(rows, width, dtype, bare_loops, options.repeats)
            print(f"| {r['size']} | {r['dtype']} | {r['fast']:.0f} | {r['bare']:.0f} | {r['fast'] / r['bare']:.3f} "
                  f"| {r['reference']:.0f} | {r['generic']:.0f} | {r['numpy']:.0f} | {r['numpy'] / r['fast']:.2f} "
                  f"| {r['same_generic']}, {r['same_bare']} | {r['numpy_agree']:.4f} | {mib(r['output'])} "
                  f"| {mib(r['fast_peak'])} | {mib(r['numpy_peak'])} |", flush=True)
    print("\nKLMassDrift (equal split, uniform pairs), ns per pair by stage; KLMassDriftConstruct and the bare C++ "
          "loop on the same rows\n")
    print("| rows x cols | dtype | total | split | pair drawing | builder (Construct) | bare exact C++ "
          "| (total - builder) / bare | median of (total - builder) over alternating runs / bare "
          "| (split + pair drawing) / bare | split ns/row (equal, uniform, Dirichlet) "
          "| pair drawing ns/row (uniform, equal) | identical (stages, bare) | peak MiB | output+split+pairs MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for dtype in (np.float64, np.float32):
        for rows, width in sizes:
            r = drift_row(rows, width, dtype, bare_loops, options.repeats)
            splits = ", ".join(f"{t:.0f}" for t in r["split_rows"])
            print(f"| {r['size']} | {r['dtype']} | {r['total']:.0f} | {r['split']:.0f} | {r['pairs']:.0f} "
                  f"| {r['build']:.0f} | {r['bare']:.0f} | {(r['total'] - r['build']) / r['bare']:.3f} "
                  f"| {r['gap'] / r['bare']:.3f} | {(r['split'] + r['pairs']) / r['bare']:.3f} | {splits} "
                  f"| {r['pairs_row']:.0f}, {r['equal_row']:.0f} | {r['same']}, {r['same_bare']} "
                  f"| {mib(r['peak'])} | {mib(r['arrays'])} |", flush=True)
    print_front_door(sizes, bare_loops, options.repeats)

if __name__ == "__main__":
    main()

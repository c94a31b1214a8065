"""The front door's double precision on the compiled core, side by side.

    python bench/frontdoor.py [--repeats N] [--rows-large N] [--skip-large] [--skip-memory] [--skip-per-pair]
                              [--skip-draws] [--skip-widths]
    python bench/run.py --front-door   (the same tables)

Prints Markdown tables: ns per pair on one core for massdrift_api.perturb
(drawn and given shares/pairs, on the core and on the numpy reference path)
against the two bare exact C++ loops (solve_pair one pair at a time, and
the exact bisection four pairs in lockstep), KLMassDriftConstruct and a numba @njit
Newton peer on the same rows; the given path on narrow and wide rows
(10^5 x 3, 10^5 x 10, 10^4 x 100) against the bare loop; the draws' ns per
pair against numpy's on the same sizes; wall time of a large call for several `workers`, and through
Dask's threads (worker processes: bench/dask_scale.py); peak memory by
tracemalloc and by RSS (in fresh processes). Run it pinned (taskset -c N)
for the one-core tables; the large table then runs on that core only.
Nothing is asserted about timings."""

import argparse
import os
import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run  # noqa: E402  (the bare loop and the input rows of the main benchmark)

import massdrift  # noqa: E402
import massdrift_api  # noqa: E402
from massdrift_api import _compiled, _perturb  # noqa: E402


def cpu_name():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def numba_peer():
    """A numba @njit solve of the same rows: each pair's part of its row's target by its share, the same
    Newton iteration from the same start (scalar, libm), the output written pair by pair; no capacities,
    no allocation beyond the shares, no check. None when numba is not installed."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(fastmath=False)
    def solve(prob, target, split, pairs, out):
        rows, pair_count = split.shape
        for row in range(rows):
            total = 0.0
            for k in range(pair_count):
                total += split[row, k]
            for c in range(prob.shape[1]):
                out[row, c] = prob[row, c]
            for k in range(pair_count):
                i, j = pairs[row, k, 0], pairs[row, k, 1]
                a, b = prob[row, i], prob[row, j]
                t = target[row] * (split[row, k] / total)
                if not t > 1e-250:
                    continue
                s = a + b
                r = a / b
                va, vb, vt = a / s, b / s, t / s
                c2 = 0.5 * va * (1.0 + r)
                kt = vt * (2.0 * r + 1.0) / 3.0
                d = -(kt + np.sqrt(kt * kt + 4.0 * c2 * vt)) / (2.0 * c2)
                d = max(d, -(vt + vb * np.log1p(r)) / va)
                tolerance = 1e-7 * vt + 1e-18
                for _ in range(60):
                    m = -va * np.expm1(d)
                    f = -vb * np.log1p(m / vb) - va * d - vt
                    d += f * (vb + m) / m
                    if abs(f) <= tolerance:
                        break
                given = a * np.exp(d)
                out[row, i] = given
                out[row, j] = b + (a - given)

    return solve


# The two exact baselines: solve_pair on each pair in turn, and the exact
# bisection four pairs in lockstep (about twice as fast: the stricter one).
ONE_AT_A_TIME = "bare exact C++ loop, one pair at a time"
LOCKSTEP = "bare exact C++ lockstep, four pairs at a time"


def per_pair(rows, width, bare_loops, repeats):
    prob, kldiv, _, pairs = run.inputs(rows, width, np.float64)
    kldiv = np.random.default_rng(2).uniform(0.01, 0.2, rows)
    pair_count = width // 2
    split = np.random.default_rng(3).dirichlet(np.full(pair_count, 1.0 / pair_count), rows)
    total = rows * pair_count

    def bare(loop):
        def call():
            out = np.empty_like(prob)
            loop(prob.ctypes.data, kldiv.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, rows,
                 width, pair_count, run.MAX_ITER, run.EPS)
            return out
        return call

    def front(core, **keywords):
        def call():
            _compiled.use_core = core
            try:
                return massdrift_api.perturb(prob, kldiv, **keywords)
            finally:
                _compiled.use_core = True
        return call

    timed = {
        ONE_AT_A_TIME: bare(bare_loops[prob.dtype][1]),
        LOCKSTEP: bare(bare_loops[("exact", prob.dtype)]),
        "KLMassDriftConstruct": lambda: massdrift.KLMassDriftConstruct(prob, kldiv, split, pairs, run.MAX_ITER,
                                                                       run.EPS),
        "perturb, defaults (core, drawn in the row loop)": front(True, rng=1),
        "perturb, defaults, draws first (run(plan=...))": lambda: _perturb.run(prob, kldiv, "dirichlet", "uniform", 1,
                                                                              "double", "raise", plan={}),
        "perturb, equal shares, uniform pairs (core)": front(True, split="equal", rng=1),
        "perturb, shares and pairs given (core)": front(True, split=split, pairs=pairs),
        "perturb, defaults (numpy reference)": front(False, rng=1),
        "perturb, shares and pairs given (numpy reference)": front(False, split=split, pairs=pairs),
    }
    peer = numba_peer()
    if peer is not None:
        peer_out = np.empty_like(prob)
        peer(prob, kldiv, split, pairs, peer_out)  # compiled before it is timed
        timed["numba @njit Newton peer (same rows and shares; no capacities or check)"] = (
            lambda: peer(prob, kldiv, split, pairs, np.empty_like(prob)))
    times = {name: run.best(function, repeats)[0] for name, function in timed.items()}
    # Side by side: a second round in reverse order, the best of both kept.
    for name, function in reversed(list(timed.items())):
        times[name] = min(times[name], run.best(function, repeats)[0])
    out = massdrift_api.perturb(prob, kldiv, split=split, pairs=pairs)
    limit = massdrift_api.RTOL * kldiv + massdrift_api.ATOL
    miss = float(np.max(np.abs(massdrift_api.divergence(prob, out) - kldiv) / limit))
    return {name: seconds / total * 1e9 for name, seconds in times.items()}, miss


def print_per_pair(bare_loops, repeats, rows=100_000, width=10):
    ns, miss = per_pair(rows, width, bare_loops, repeats)
    one, lockstep = ns[ONE_AT_A_TIME], ns[LOCKSTEP]
    print(f"\nOne core, {rows:.0e} x {width} float64 Dirichlet rows, targets in [0.01, 0.2], ns per pair "
          f"(best of {2 * repeats}); largest miss/tolerance of the core {miss:.2g}\n")
    print("| | ns per pair | x bare exact loop, one pair at a time | x bare exact lockstep |")
    print("|---|---:|---:|---:|")
    for name, value in ns.items():
        print(f"| {name} | {value:.1f} | {value / one:.3f} | {value / lockstep:.3f} |", flush=True)


def print_widths(bare_loops, repeats, shapes=((100_000, 3), (100_000, 10), (10_000, 100))):
    """ns per pair of perturb with shares and pairs given against the bare exact loop, for rows of one
    pair, of five and of fifty (the per-row work against the per-pair work)."""
    print(f"\nOne core, shares and pairs given, by row width, ns per pair (best of {2 * repeats})\n")
    print("| rows x columns | bare exact C++ loop, one pair at a time | bare exact C++ lockstep | perturb, shares and "
          "pairs given (core) | x one pair at a time | x lockstep |")
    print("|---|---:|---:|---:|---:|---:|")
    for rows, width in shapes:
        prob, _, _, pairs = run.inputs(rows, width, np.float64)
        goal = np.random.default_rng(2).uniform(0.01, 0.2, rows)
        pair_count = width // 2
        split = np.random.default_rng(3).dirichlet(np.full(pair_count, 1.0 / pair_count), rows)

        def bare(loop):
            def call():
                out = np.empty_like(prob)  # held while the loop writes it
                loop(prob.ctypes.data, goal.ctypes.data, split.ctypes.data, pairs.ctypes.data, out.ctypes.data, rows,
                     width, pair_count, run.MAX_ITER, run.EPS)
                return out
            return call

        timed = (bare(bare_loops[prob.dtype][1]), bare(bare_loops[("exact", prob.dtype)]),
                 lambda: massdrift_api.perturb(prob, goal, split=split, pairs=pairs))
        # Side by side, each twice in turn.
        seconds = [float("inf")] * len(timed)
        for _ in range(2):
            for k, function in enumerate(timed):
                seconds[k] = min(seconds[k], run.best(function, repeats)[0])
        ns = [value / (rows * pair_count) * 1e9 for value in seconds]
        print(f"| {rows:.0e} x {width} | {ns[0]:.1f} | {ns[1]:.1f} | {ns[2]:.1f} | {ns[2] / ns[0]:.3f} "
              f"| {ns[2] / ns[1]:.3f} |", flush=True)


def large_inputs(rows, width):
    rng = np.random.default_rng(4)
    prob = rng.dirichlet(np.ones(width), rows)
    goal = rng.uniform(0.01, 0.2, rows)
    pair_count = width // 2
    split = rng.dirichlet(np.full(pair_count, 1.0 / pair_count), rows)
    order = np.empty((rows, width), np.int64)
    order[:] = np.arange(width)
    rng.permuted(order, axis=1, out=order)
    return prob, goal, split, order.reshape(rows, pair_count, 2)


def print_large(rows, width, repeats):
    import dask
    import dask.array as da

    import massdrift_dask

    prob, goal, split, pairs = large_inputs(rows, width)
    print(f"\nWall time, {rows:.0e} x {width}, seconds (best of {repeats}); "
          f"{os.cpu_count()} CPUs\n")
    print("| call | workers=1 | workers=4 | workers=15 | workers=-1 | 1 / 15 |")
    print("|---|---:|---:|---:|---:|---:|")
    results = {}
    for label, keywords in (("perturb, defaults (drawn in the row loop)", {"rng": 1}),
                            ("perturb, shares and pairs given", {"split": split, "pairs": pairs})):
        seconds = []
        for workers in (1, 4, 15, -1):
            elapsed, out = run.best(lambda: massdrift_api.perturb(prob, goal, workers=workers, **keywords), repeats)
            seconds.append(elapsed)
            digest = hash(out.tobytes())
            results.setdefault(label, set()).add(digest)
            del out
        print(f"| {label} | " + " | ".join(f"{s:.2f}" for s in seconds) + f" | {seconds[0] / seconds[2]:.1f} |",
              flush=True)
    print("\nbit-identical over workers: " + ", ".join(f"{k}: {len(v) == 1}" for k, v in results.items()))

    blocks = 15
    matrix = da.from_array(prob, chunks=(-(-rows // blocks), width))
    print(f"\nmassdrift_dask.perturb (defaults), {blocks} row blocks of a numpy input, seconds (best of {repeats}): "
          "compute() (Dask then joins the blocks into a fresh array, on one thread), persist() (the blocks "
          "only), and da.store into an array made beforehand\n")
    print("| scheduler | compute() | persist() | store |")
    print("|---|---:|---:|---:|")
    seconds = {}

    def store():
        out = np.empty(matrix.shape)
        da.store(massdrift_dask.perturb(matrix, 0.1, rng=1), out, lock=False)
        return out

    # Worker processes: bench/dask_scale.py (inputs made in the workers, results written to disk; here they
    # would travel both ways and hold the machine's memory several times over).
    for scheduler in ("synchronous", "threads"):
        with dask.config.set(scheduler=scheduler, num_workers=15):
            seconds[scheduler] = [run.best(function, repeats)[0] for function in (
                lambda: massdrift_dask.perturb(matrix, 0.1, rng=1).compute(),
                lambda: massdrift_dask.perturb(matrix, 0.1, rng=1).persist(),
                store)]
        print(f"| {scheduler} | " + " | ".join(f"{v:.2f}" for v in seconds[scheduler]) + " |", flush=True)
    ratios = [one / many for one, many in zip(seconds["synchronous"], seconds["threads"])]
    print("\nthreads over synchronous: compute() {:.1f}x, persist() {:.1f}x, store {:.1f}x".format(*ratios))


MEMORY_CHILD = r"""
import resource, sys, tracemalloc
import numpy as np
import massdrift_api
from massdrift_api import _compiled
rows, width, mode, core = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "core"
rng = np.random.default_rng(4)
prob = rng.dirichlet(np.ones(width), rows)
pair_count = width // 2
split = rng.dirichlet(np.ones(pair_count), rows)
order = np.empty((rows, width), np.int64)
order[:] = np.arange(width)
rng.permuted(order, axis=1, out=order)
pairs = order.reshape(rows, pair_count, 2)
keywords = {"rng": 1} if mode == "drawn" else {"split": split, "pairs": pairs}
_compiled.use_core = core
massdrift_api.perturb(prob[:10], 0.1, **({"rng": 1} if mode == "drawn" else {"split": split[:10], "pairs": pairs[:10]}))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
out = massdrift_api.perturb(prob, 0.1, workers=int(sys.argv[5]), **keywords)
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(out.nbytes, peak, (after - before) * 1024)
"""


def print_memory(rows=1_000_000, width=10):
    print(f"\nPeak memory of one call, {rows:.0e} x {width}, MiB (tracemalloc; RSS high-water mark growth, "
          "each in a fresh process)\n")
    print("| call | output | tracemalloc peak | peak / output | RSS growth |")
    print("|---|---:|---:|---:|---:|")
    for mode, core, workers in (("given", "core", 1), ("given", "core", 15), ("drawn", "core", 1),
                                ("given", "numpy", 1), ("drawn", "numpy", 1)):
        proc = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(rows), str(width), mode, core, str(workers)],
                              capture_output=True, text=True, check=True)
        output, peak, rss = (int(v) for v in proc.stdout.split())
        label = f"{'defaults' if mode == 'drawn' else 'shares and pairs given'}, {core}, workers={workers}"
        print(f"| {label} | {run.mib(output)} | {run.mib(peak)} | {peak / output:.2f} | {run.mib(rss)} |",
              flush=True)


def print_draws(repeats, rows=1_000_000, widths=(10, 100)):
    """ns per pair of the core's per-row draws against numpy's Dirichlet, stick-breaking and permuted on
    the same sizes, one thread; and the core's on every CPU."""
    from massdrift_api import _core

    cpus = len(os.sched_getaffinity(0))
    print(f"\nDraws, ns per pair (best of {repeats}); the core on 1 and {cpus} threads, numpy on one\n")
    print("| draw | columns | rows | core, 1 thread | numpy | numpy / core | "
          f"core, {cpus} threads |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for width in widths:
        n = rows * 10 // width
        numbers = np.arange(n, dtype=np.int64)
        count = width // 2

        def stick_breaking(rng):
            fractions = rng.random((n, count - 1))
            left = np.cumprod(1.0 - fractions, axis=1)
            return np.column_stack([fractions[:, :1], fractions[:, 1:] * left[:, :-1], left[:, -1:]])

        def permuted(rng):
            order = np.empty((n, width), np.int64)
            order[:] = np.arange(width)
            return rng.permuted(order, axis=1, out=order)

        cases = (
            ("Dirichlet shares", lambda w: _core.draw_shares(1, 2, "dirichlet", numbers, count, w),
             lambda rng: rng.dirichlet(np.full(count, 1.0 / count), n)),
            ("stick-breaking shares", lambda w: _core.draw_shares(1, 2, "uniform", numbers, count, w),
             stick_breaking),
            ("column order", lambda w: _core.draw_orders(1, 2, numbers, width, w), permuted),
        )
        for name, core, numpy_draw in cases:
            ns = [run.best(lambda: core(w), repeats)[0] / (n * count) * 1e9 for w in (1, cpus)]
            reference = run.best(lambda: numpy_draw(np.random.default_rng(1)), repeats)[0] / (n * count) * 1e9
            print(f"| {name} | {width} | {n:.0e} | {ns[0]:.1f} | {reference:.1f} | {reference / ns[0]:.2f} | "
                  f"{ns[1]:.2f} |", flush=True)


def report(bare_loops, repeats, rows_large=10_000_000, memory=True, large=True, per_pair=True, draws=True,
           widths=True):
    """Every table of this file, on `bare_loops` (run.build_bare_loop())."""
    print(f"{cpu_name()}; numpy {np.__version__}, Python {sys.version.split()[0]}; "
          f"affinity {len(os.sched_getaffinity(0))} CPUs; load average {os.getloadavg()[0]:.1f}")
    if per_pair:
        print_per_pair(bare_loops, repeats)
    if widths:
        print_widths(bare_loops, repeats)
    if draws:
        print_draws(repeats)
    if memory:
        print_memory()
    if large:
        print_large(rows_large, 10, repeats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows-large", type=int, default=10_000_000)
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--skip-per-pair", action="store_true")
    parser.add_argument("--skip-draws", action="store_true")
    parser.add_argument("--skip-widths", action="store_true")
    options = parser.parse_args()
    from massdrift_api import _core  # noqa: F401  (the core must be built)

    report(run.build_bare_loop(), options.repeats, options.rows_large, not options.skip_memory,
           not options.skip_large, not options.skip_per_pair, not options.skip_draws, not options.skip_widths)


if __name__ == "__main__":
    main()

"""What a row whose pairs give up their shares one after another costs the
front door, against a Dirichlet row of the same width.

    python bench/allocation.py [--columns N] [--repeats N]

The adversarial row has N / 2 pairs (x_k, 0) with equal shares; pair k
carries a little less than target / (pairs - k), so a pass-by-pass
allocation drops exactly one pair per pass (4/5 of them drop out). Prints
ms per call (best of the repeats) for both rows and their ratio; nothing is
asserted about timings."""
import argparse
import os
import platform
import time

import numpy as np

import massdrift_api

FLOOR = 1e-300


def adversarial_row(columns: int, target: float) -> np.ndarray:
    pairs = columns // 2
    dropping = 4 * pairs // 5
    k = np.arange(dropping)
    carry = target / (pairs - k + 0.5)
    # x ln(x / floor) = carry, by fixed-point iteration (ln(x / floor) changes slowly).
    x = carry / 690.0
    for _ in range(50):
        x = carry / np.log(x / FLOOR)
    rest = (1.0 - x.sum()) / (pairs - dropping)
    row = np.zeros(columns)
    row[0:2 * dropping:2] = x
    row[2 * dropping:2 * pairs:2] = rest
    return row[None, :]


def best_ms(call, repeats: int) -> float:
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return 1e3 * best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--columns", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    target = 1.0
    hard = adversarial_row(args.columns, target)
    easy = np.random.default_rng(0).dirichlet(np.ones(args.columns))[None, :]
    for prob in (hard, easy):
        out = massdrift_api.perturb(prob, target, rng=1) if prob is easy else \
            massdrift_api.perturb(prob, target, split="equal", pairs="neighbours")
        miss = abs(float(massdrift_api.divergence(prob, out)[0]) - target)
        assert miss <= massdrift_api.RTOL * target + massdrift_api.ATOL, miss
    hard_ms = best_ms(lambda: massdrift_api.perturb(hard, target, split="equal", pairs="neighbours"), args.repeats)
    easy_ms = best_ms(lambda: massdrift_api.perturb(easy, target, rng=1), args.repeats)
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"massdrift_api.perturb on one row of {args.columns} columns, target {target:g}, best of {args.repeats} "
          f"({cpu}, {os.cpu_count()} logical CPUs)")
    print(f"  adversarial row (equal shares, one pair drops out per pass): {hard_ms:8.2f} ms")
    print(f"  Dirichlet row (default split and pairs):                     {easy_ms:8.2f} ms")
    print(f"  ratio: {hard_ms / easy_ms:.2f}")


if __name__ == "__main__":
    main()

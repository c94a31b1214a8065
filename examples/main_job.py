"""The main job on a small built-in example: perturb a few distributions to
prescribed Kullback-Leibler divergences, through the front door and through
the toolkit's two entry points, and show each row before and after with the
divergence that was achieved."""
from typing import Any

import numpy as np

import constants
import massdrift
import massdrift_api

PROB = np.array(
    [
        [0.10, 0.20, 0.30, 0.40],
        [0.25, 0.25, 0.25, 0.25],
        [0.70, 0.10, 0.15, 0.05],
        [0.05, 0.05, 0.45, 0.45],
    ]
)
TARGETS = np.array([0.05, 0.01, 0.10, 0.002])
MAX_ITER, EPS = 100, 1e-6


def row_text(values: np.ndarray[Any, Any]) -> str:
    return " ".join(f"{v:.6f}" for v in values)


def show(title: str, perturbed: np.ndarray[Any, Any]) -> None:
    """Each row before and after, with its target and the divergence achieved."""
    print(title)
    print(f"  {'row':>3}  {'target':>8}  {'achieved':>8}")
    for row, (target, got) in enumerate(zip(TARGETS, massdrift_api.divergence(PROB, perturbed))):
        print(f"  {row:>3}  {target:>8.6f}  {got:>8.6f}  before [{row_text(PROB[row])}]")
        print(f"  {'':>3}  {'':>8}  {'':>8}  after  [{row_text(perturbed[row])}]")
    print()


def main() -> None:
    show("massdrift_api.perturb, double precision, Dirichlet shares, random pairs (rng=2026):",
         massdrift_api.perturb(PROB, TARGETS, rng=2026))

    rows, columns = PROB.shape
    split = np.full((rows, columns // 2), 1.0 / (columns // 2))
    pairs = np.tile(np.arange(columns).reshape(-1, 2), (rows, 1, 1))
    show("massdrift.KLMassDriftConstruct, single precision, equal shares, neighbouring pairs:",
         massdrift.KLMassDriftConstruct(PROB, TARGETS, split, pairs, MAX_ITER, EPS))

    np.random.seed(2026)
    show("massdrift.KLMassDrift, single precision, Dirichlet shares, random pairs (numpy.random.seed(2026)):",
         massdrift.KLMassDrift(PROB, TARGETS, constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                               constants.PARTNERING_UNIFORM, None, MAX_ITER, EPS))


if __name__ == "__main__":
    main()

"""The main job on a small built-in example: perturb a few distributions to
prescribed Kullback-Leibler divergences and show each row before and after,
with the divergence that was achieved."""
from typing import Any

import numpy as np

import constants
import massdrift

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


def achieved(prob: np.ndarray[Any, Any], perturbed: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Σ p·ln(p/p') of each input row from its perturbed row."""
    result: np.ndarray[Any, Any] = (prob * np.log(prob / perturbed)).sum(axis=1)
    return result


def row_text(values: np.ndarray[Any, Any]) -> str:
    return " ".join(f"{v:.6f}" for v in values)


def show(title: str, perturbed: np.ndarray[Any, Any]) -> None:
    """Each row before and after, with its target and the divergence achieved."""
    print(title)
    print(f"  {'row':>3}  {'target':>8}  {'achieved':>8}")
    for row, (target, got) in enumerate(zip(TARGETS, achieved(PROB, perturbed))):
        print(f"  {row:>3}  {target:>8.6f}  {got:>8.6f}  before [{row_text(PROB[row])}]")
        print(f"  {'':>3}  {'':>8}  {'':>8}  after  [{row_text(perturbed[row])}]")
    print()


def main() -> None:
    rows, columns = PROB.shape
    split = np.full((rows, columns // 2), 1.0 / (columns // 2))
    pairs = np.tile(np.arange(columns).reshape(-1, 2), (rows, 1, 1))
    show("KLMassDriftConstruct, equal shares, neighbouring pairs:",
         massdrift.KLMassDriftConstruct(PROB, TARGETS, split, pairs, MAX_ITER, EPS))

    for method in constants.APPORTION_METHODS:
        np.random.seed(2026)
        perturbed = massdrift.KLMassDrift(PROB, TARGETS, method, None, constants.PARTNERING_UNIFORM, None,
                                          MAX_ITER, EPS)
        show(f"KLMassDrift, apportioning {method!r}, random pairs (numpy.random.seed(2026)):", perturbed)


if __name__ == "__main__":
    main()

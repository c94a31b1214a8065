"""Draws docs/mass_drift.png: three distributions before and after Mass Drift
at several targets, and the achieved against the target divergence of many
rows for the two random splits.

    pip install ".[plot]" && python examples/plot_drift.py [output.png]
"""
import pathlib
import sys
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.special import rel_entr  # type: ignore[import-untyped]  # noqa: E402

import constants  # noqa: E402
import massdrift  # noqa: E402

OUTPUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "docs" / "mass_drift.png"
TARGETS = (0.02, 0.1, 0.5)
ROWS = (
    [0.05, 0.10, 0.20, 0.30, 0.20, 0.10, 0.05, 0.02, 0.01, 0.01],
    [0.10] * 10,
    [0.40, 0.25, 0.12, 0.08, 0.05, 0.04, 0.03, 0.01, 0.01, 0.01],
)


def kl(prob: np.ndarray[Any, Any], perturbed: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    result: np.ndarray[Any, Any] = rel_entr(prob, perturbed).sum(axis=1)
    return result


def main() -> None:
    prob = np.array(ROWS)
    prob /= prob.sum(axis=1, keepdims=True)
    fig, axes = plt.subplots(2, 3, figsize=(12, 7), layout="constrained")
    width = 0.8 / (len(TARGETS) + 1)
    columns = np.arange(prob.shape[1])
    for row, ax in enumerate(axes[0]):
        ax.bar(columns, prob[row], width, label="original", color="0.3")
        for k, target in enumerate(TARGETS, start=1):
            np.random.seed(row)  # the same pairs and shares at every target
            perturbed = massdrift.KLMassDrift(prob[row:row + 1], np.array([target]),
                                              constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                              constants.PARTNERING_UNIFORM, None, 100, 1e-6)
            ax.bar(columns + k * width, perturbed[0], width, label=f"KL = {target:g}")
        ax.set_title(f"distribution {row}")
        ax.set_xlabel("class")
        ax.set_xticks(columns + 0.4 - width / 2, [str(c) for c in columns])
    axes[0][0].set_ylabel("probability")
    axes[0][0].legend(fontsize="small")

    rng = np.random.default_rng(1)
    many = rng.dirichlet(np.full(10, 3.0), 3000) * 0.95 + 0.005
    targets = np.exp(rng.uniform(np.log(1e-4), np.log(2.0), many.shape[0]))
    for ax, method in zip(axes[1][:2], (constants.DIVERG_RANDOM_SPLITTING_UNIFORM,
                                        constants.DIVERG_RANDOM_SPLITTING_DIRICHLET)):
        np.random.seed(2026)
        perturbed = massdrift.KLMassDrift(many, targets, method, None, constants.PARTNERING_UNIFORM, None, 100, 1e-6)
        ax.loglog(targets, kl(many, perturbed), ".", ms=3, color="tab:blue", label="rows")
        ax.loglog([1e-4, 2.0], [1e-4, 2.0], "--", color="tab:red", lw=1, label="achieved = target")
        ax.set_title(f"{many.shape[0]} rows, split {method!r}, pairs 'uniform'")
        ax.set_xlabel("target KL divergence")
        ax.set_ylabel("achieved KL divergence")
        ax.legend(fontsize="small")

    # The average share of each pair: the stick-breaking favours the first pairs.
    ax = axes[1][2]
    np.random.seed(7)
    for method in (constants.DIVERG_RANDOM_SPLITTING_UNIFORM, constants.DIVERG_RANDOM_SPLITTING_DIRICHLET):
        # With one unit of divergence on a uniform row and the pairs in order,
        # each pair's divergence is its share.
        rows = np.full((4000, 10), 0.1)
        perturbed = massdrift.KLMassDrift(rows, np.full(4000, 0.05), method, None, constants.PARTNERING_EQUAL, None,
                                          100, 1e-6)
        per_pair = rel_entr(rows, perturbed).reshape(4000, 5, 2).sum(axis=2) / 0.05
        ax.plot(np.arange(5), per_pair.mean(axis=0), "o-", label=f"split {method!r}")
    ax.set_title("mean share of a row's divergence, by pair")
    ax.set_xlabel("pair")
    ax.set_xticks(range(5))
    ax.set_ylabel("mean share")
    ax.legend(fontsize="small")

    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(OUTPUT, dpi=80)
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()

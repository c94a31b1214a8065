"""Accuracy and calibration of a digit classifier when its predicted class
probabilities are moved to controlled KL divergences.

A logistic regression is trained on scikit-learn's bundled digits data (no
download); its test-set probabilities are perturbed with Mass Drift at
several targets, and for each target the script prints the achieved
divergence, the accuracy of the perturbed arg-max and the expected
calibration error (ECE, 10 equal-width confidence bins).

    pip install ".[examples]" && python examples/digits_calibration.py
"""
from typing import Any

import numpy as np
from scipy.special import rel_entr  # type: ignore[import-untyped]
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

import constants
import massdrift

TARGETS = (0.0, 0.01, 0.05, 0.1, 0.2, 0.5)
SEED = 2026


def expected_calibration_error(prob: np.ndarray[Any, Any], labels: np.ndarray[Any, Any], bins: int = 10) -> float:
    confidence = prob.max(axis=1)
    correct = prob.argmax(axis=1) == labels
    edges = np.linspace(0.0, 1.0, bins + 1)
    which = np.clip(np.digitize(confidence, edges[1:-1]), 0, bins - 1)
    error = 0.0
    for b in range(bins):
        in_bin = which == b
        if in_bin.any():
            error += in_bin.mean() * abs(float(correct[in_bin].mean()) - float(confidence[in_bin].mean()))
    return error


def main() -> None:
    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(digits.data / 16.0, digits.target, test_size=0.5,
                                                        random_state=0, stratify=digits.target)
    model = LogisticRegression(max_iter=2000).fit(x_train, y_train)
    prob = model.predict_proba(x_test)
    # A pair whose divergence exceeds about 80 times its first mass drives
    # that mass below float32's range (to 0, divergence inf). Mixing in 10 %
    # of the uniform distribution keeps every mass >= 0.01, safe up to 0.8.
    prob = 0.9 * prob + 0.01

    print(f"{len(y_test)} test images, 10 classes (5 pairs per row)")
    print(f"{'target':>7} {'achieved (mean)':>16} {'accuracy':>9} {'ECE':>7} {'mean confidence':>16}")
    for target in TARGETS:
        if target == 0.0:
            perturbed = prob
        else:
            np.random.seed(SEED)
            perturbed = massdrift.KLMassDrift(prob, np.full(len(prob), target),
                                              constants.DIVERG_RANDOM_SPLITTING_DIRICHLET, None,
                                              constants.PARTNERING_UNIFORM, None, 100, 1e-6)
        achieved = float(rel_entr(prob, perturbed).sum(axis=1).mean())
        accuracy = float((perturbed.argmax(axis=1) == y_test).mean())
        print(f"{target:>7g} {achieved:>16.4f} {accuracy:>9.3f} {expected_calibration_error(perturbed, y_test):>7.3f} "
              f"{float(perturbed.max(axis=1).mean()):>16.3f}")


if __name__ == "__main__":
    main()

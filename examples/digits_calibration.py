"""Accuracy and calibration of a digit classifier, and of a three-class wine
classifier, when their predicted class probabilities are moved to controlled
KL divergences.

A logistic regression is trained on scikit-learn's bundled digits data (no
download); its raw test-set probabilities (not smoothed; the smallest are below 1e-6) are
perturbed with `massdrift_api.perturb` at several targets, and for each
target the script prints the largest miss of the achieved divergence, the
accuracy of the perturbed arg-max, the expected calibration error (ECE, 10
equal-width confidence bins) and the mean confidence. The same follows for
the bundled wine data at targets up to 20: with three classes a row has one
pair and one column left out, and the default pairing pairs a row's largest
class whenever the drawn pair could not carry the target.

    pip install ".[examples]" && python examples/digits_calibration.py
"""
from typing import Any

import numpy as np
from sklearn.datasets import load_digits, load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import massdrift_api

TARGETS = (0.0, 1e-4, 1e-3, 0.01, 0.05, 0.1, 0.2, 0.5, 1.0)
WINE_TARGETS = (0.0, 1e-4, 0.01, 0.1, 1.0, 5.0, 20.0)
SEED = 2026


def classifier_probabilities() -> tuple[np.ndarray[Any, np.dtype[np.float64]], np.ndarray[Any, Any]]:
    """The raw `predict_proba` output on the test half, and the true labels."""
    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(digits.data / 16.0, digits.target, test_size=0.5,
                                                        random_state=0, stratify=digits.target)
    model = LogisticRegression(max_iter=2000).fit(x_train, y_train)
    prob: np.ndarray[Any, np.dtype[np.float64]] = model.predict_proba(x_test)
    return prob, y_test


def wine_probabilities() -> tuple[np.ndarray[Any, np.dtype[np.float64]], np.ndarray[Any, Any]]:
    """Three classes: the raw `predict_proba` output on the test half, and the true labels."""
    wine = load_wine()
    x_train, x_test, y_train, y_test = train_test_split(wine.data, wine.target, test_size=0.5, random_state=0,
                                                        stratify=wine.target)
    model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000)).fit(x_train, y_train)
    prob: np.ndarray[Any, np.dtype[np.float64]] = model.predict_proba(x_test)
    return prob, y_test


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


def table(prob: np.ndarray[Any, np.dtype[np.float64]], labels: np.ndarray[Any, Any],
          targets: tuple[float, ...]) -> None:
    print(f"{'target':>7} {'largest |miss|':>15} {'accuracy':>9} {'ECE':>7} {'mean confidence':>16}")
    rng = np.random.default_rng(SEED)
    for target in targets:
        perturbed = massdrift_api.perturb(prob, target, rng=rng)
        miss = float(np.abs(massdrift_api.divergence(prob, perturbed) - target).max())
        accuracy = float((perturbed.argmax(axis=1) == labels).mean())
        print(f"{target:>7g} {miss:>15.1e} {accuracy:>9.3f} {expected_calibration_error(perturbed, labels):>7.3f} "
              f"{float(perturbed.max(axis=1).mean()):>16.3f}")


def main() -> None:
    prob, labels = classifier_probabilities()
    print(f"{len(labels)} test images, 10 classes (5 pairs per row); smallest probability {prob.min():.1e}")
    table(prob, labels, TARGETS)
    prob, labels = wine_probabilities()
    print(f"\n{len(labels)} test wines, 3 classes (1 pair per row); smallest probability {prob.min():.1e}")
    table(prob, labels, WINE_TARGETS)


if __name__ == "__main__":
    main()

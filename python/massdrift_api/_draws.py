"""The shares and pairs drawn from the caller's generator: shares first, then pairs."""
from __future__ import annotations

import numpy as np

from ._types import Float64Array, Int64Array


def draw_shares(method: str, rng: np.random.Generator, rows: int, pair_count: int) -> Float64Array:
    if pair_count == 0:
        return np.empty((rows, 0))
    if method == "equal":
        return np.full((rows, pair_count), 1.0 / pair_count)
    if method == "dirichlet":
        shares: Float64Array = rng.dirichlet(np.full(pair_count, 1.0 / pair_count), size=rows)
        return shares
    if pair_count == 1:
        return np.ones((rows, 1))
    # Stick-breaking: pair k takes a uniform fraction of what pairs 0..k-1 left.
    fractions = rng.random((rows, pair_count - 1))
    left = np.cumprod(1.0 - fractions, axis=1)
    shares = np.empty((rows, pair_count))
    shares[:, :1] = fractions[:, :1]
    shares[:, 1:-1] = fractions[:, 1:] * left[:, :-1]
    shares[:, -1:] = left[:, -1:]
    return shares


def draw_pairs(method: str, rng: np.random.Generator, rows: int, columns: int) -> Int64Array:
    paired = 2 * (columns // 2)
    order = np.empty((rows, columns), np.int64)
    order[:] = np.arange(columns)
    if method == "uniform":
        rng.permuted(order, axis=1, out=order)
    return order[:, :paired] if paired < columns else order

"""Each row's Kullback-Leibler divergence, with the edges (zeros, overflowing quotients) handled."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ._types import Float64Array
from ._validation import real_array


def row_divergence(p: Float64Array, q: Float64Array) -> Float64Array:
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        # An array even for one row (a sum over a vector is a scalar), so that the rows mended below are its own.
        result: Float64Array = np.asarray((p * np.log(p / q)).sum(axis=-1))
    # Zero entries (0 ln 0 = 0) and quotients that overflow, row by row. A boolean mask, not a flattened
    # view: the sum over a Fortran-ordered array is not C-contiguous, and its reshape would be a copy.
    odd = ~np.isfinite(result)
    if odd.any():
        pr, qr = p[odd], q[odd]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            terms = np.where(pr > 0, pr * np.log(pr / qr), 0.0)
            big = np.isinf(terms) & (qr > 0)
            terms[big] = pr[big] * (np.log(pr[big]) - np.log(qr[big]))
        result[odd] = terms.sum(axis=-1)
    return result


def divergence(prob: npt.ArrayLike, perturbed: npt.ArrayLike) -> Float64Array:
    """Each row's Kullback-Leibler divergence sum(p * ln(p / p')) in float64.

    `prob` and `perturbed` are array-likes of one shape; the sum runs over
    the last axis, with 0 * ln(0 / p') = 0 and p * ln(p / 0) = inf for p > 0
    (as `scipy.special.rel_entr`). Returns an array of shape `prob.shape[:-1]`.
    """
    p = real_array(prob, "prob")
    q = real_array(perturbed, "perturbed")
    if p.shape != q.shape:
        raise ValueError(f"prob and perturbed must have the same shape, got {p.shape} and {q.shape}")
    if p.ndim == 0:
        raise ValueError("prob and perturbed must have at least one axis")
    for name, array in (("prob", p), ("perturbed", q)):
        if array.size and not (array.min() >= 0 and array.max() < np.inf):
            raise ValueError(f"{name} must be finite and nonnegative")
    result = row_divergence(p, q)
    # One row gives a numpy scalar, as numpy's reductions do.
    return result if result.ndim else result[()]

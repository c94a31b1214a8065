"""Each row's divergence of a perturbed distribution from its original (KL and the other kinds), with the edges
(zeros, overflowing quotients, entries barely moved) handled."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ._types import DIVERGENCES, Divergence, Float64Array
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


def _series(x: Float64Array, coefficients: Float64Array) -> Float64Array:
    """sum_k coefficients[k] x^k by Horner's rule."""
    total = np.zeros_like(x)
    for c in coefficients[::-1]:
        total *= x
        total += c
    return total


# (1 + x) ln(1 + x) - x = x^2 sum_k>=0 (-1)^k x^k / ((k + 2)(k + 1)) near 0, where the direct form cancels.
_PSI = np.array([(-1.0) ** k / ((k + 2) * (k + 1.0)) for k in range(13)])
# (1 + r) ln(1 + r) + (1 - r) ln(1 - r) = sum_k>=1 r^2k / (k (2k - 1)) near 0.
_JS = np.array([1.0 / (k * (2.0 * k - 1.0)) for k in range(1, 14)])


def _psi(x: Float64Array) -> Float64Array:
    """(1 + x) ln(1 + x) - x for x >= -1."""
    with np.errstate(invalid="ignore", over="ignore"):
        direct = (1.0 + x) * np.log1p(x) - x
    small = np.abs(x) < 0.0625
    result: Float64Array = np.where(small, x * x * _series(np.where(small, x, 0.0), _PSI), direct)
    result[x == -1.0] = 1.0
    return result


def _reverse_kl_terms(p: Float64Array, q: Float64Array) -> tuple[Float64Array, Float64Array]:
    """q ln(q / p) as p psi(q / p - 1) (never negative) plus q - p, whose sum over a row is small:
    summed apart, the row's terms do not cancel."""
    d = q - p
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        main = p * _psi(np.where(p > 0, d / np.where(p > 0, p, 1.0), 0.0))
        far = ~np.isfinite(main) & (p > 0)
        if far.any():  # q / p overflows
            main[far] = q[far] * (np.log(q[far]) - np.log(p[far])) - d[far]
    main[p == 0] = np.where(q[p == 0] > 0, np.inf, 0.0)
    return main, d


def _log_ratio(p: Float64Array, q: Float64Array) -> Float64Array:
    """ln(q / p) for p, q > 0, accurate also for q near p."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        near = np.abs(q - p) < 0.5 * p
        ratio = q / p
        result: Float64Array = np.where(near, np.log1p((q - p) / p), np.log(ratio))
        odd = ~near & ~((ratio >= np.finfo(np.float64).tiny) & (ratio < np.inf))
        result[odd] = np.log(q[odd]) - np.log(p[odd])
    return result


def _terms(kind: str, p: Float64Array, q: Float64Array) -> Float64Array:
    """Each entry's term of the divergence `kind` (Hellinger: of H^2; reverse KL: without q - p)."""
    d = q - p
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if kind == "jeffreys":
            finite = (p > 0) & (q > 0)
            terms = np.where(finite, d * _log_ratio(np.where(finite, p, 1.0), np.where(finite, q, 1.0)), np.inf)
        elif kind == "js":
            # Near q = p the series in r = (q - p) / (q + p); elsewhere the logarithms of 2p / (p + q) and
            # 2q / (p + q) formed from the entries (1 - r itself loses the digits of an entry near 0).
            s = p + q
            safe = np.where(s > 0, s, 1.0)
            r = d / safe
            r2 = r * r
            series = 0.25 * s * r2 * _series(np.where(r2 < 0.0625, r2, 0.0), _JS)
            direct = 0.5 * (np.where(q > 0, q * np.log(2.0 * q / safe), 0.0)
                            + np.where(p > 0, p * np.log(2.0 * p / safe), 0.0))
            terms = np.where(r2 < 0.0625, series, direct)
        elif kind == "hellinger":
            root = d / (np.sqrt(q) + np.sqrt(p))
            terms = 0.5 * root * root
        elif kind == "tv":
            terms = 0.5 * np.abs(d)
        else:  # chi2, as d * (d / p): d * d alone loses its digits below the normal range
            safe = np.where(p > 0, p, 1.0)
            scaled = d * (d / safe)
            terms = np.where(p > 0, np.where(np.isfinite(scaled), scaled, d * d / safe), np.inf)
    result: Float64Array = np.where(d == 0, 0.0, terms)
    return result


def kind_divergence(kind: str, p: Float64Array, q: Float64Array) -> Float64Array:
    """Each row's divergence `kind` of q from p, checked arrays of one shape (an array even for one row)."""
    if kind == "kl":
        return row_divergence(p, q)
    if kind == "reverse_kl":
        main, shift = _reverse_kl_terms(p, q)
        result: Float64Array = np.asarray(main.sum(axis=-1) + shift.sum(axis=-1))
        return result
    result = np.asarray(_terms(kind, p, q).sum(axis=-1))
    if kind == "hellinger":
        result = np.sqrt(result)
    return result


def check_kind(kind: object, name: str = "kind") -> str:
    if not isinstance(kind, str) or kind not in DIVERGENCES:
        raise ValueError(f"{name} must be one of {', '.join(repr(k) for k in DIVERGENCES)}, got {kind!r}")
    return kind


def divergence(prob: npt.ArrayLike, perturbed: npt.ArrayLike, kind: Divergence = "kl") -> Float64Array:
    """Each row's divergence of `perturbed` from `prob` in float64.

    `prob` (p) and `perturbed` (q) are array-likes of one shape; the sum runs
    over the last axis. `kind` is one of

    - "kl": sum(p * ln(p / q)), with 0 * ln(0 / q) = 0 and p * ln(p / 0) = inf
      for p > 0 (as `scipy.special.rel_entr`);
    - "reverse_kl": sum(q * ln(q / p));
    - "jeffreys": sum((q - p) * ln(q / p)), the population stability index;
    - "js": the Jensen-Shannon divergence in nats, sum of 1/2 * (p * ln(2p /
      (p + q)) + q * ln(2q / (p + q))), at most ln 2;
    - "hellinger": the Hellinger distance sqrt(1/2 * sum((sqrt(q) -
      sqrt(p))**2)), in [0, 1];
    - "tv": total variation 1/2 * sum(|q - p|), in [0, 1];
    - "chi2": Pearson's sum((q - p)**2 / p).

    0 * ln 0 = 0 throughout; mass on an entry that is 0 in `prob` makes
    "reverse_kl", "jeffreys" and "chi2" infinite, and so does an entry of
    `perturbed` at 0 where `prob` is not for "kl" and "jeffreys". Entries
    that are equal contribute 0. Returns an array of shape `prob.shape[:-1]`.
    """
    name = check_kind(kind)
    p = real_array(prob, "prob")
    q = real_array(perturbed, "perturbed")
    if p.shape != q.shape:
        raise ValueError(f"prob and perturbed must have the same shape, got {p.shape} and {q.shape}")
    if p.ndim == 0:
        raise ValueError("prob and perturbed must have at least one axis")
    for label, array in (("prob", p), ("perturbed", q)):
        if array.size and not (array.min() >= 0 and array.max() < np.inf):
            raise ValueError(f"{label} must be finite and nonnegative")
    result = kind_divergence(name, p, q)
    # One row gives a numpy scalar, as numpy's reductions do.
    return result if result.ndim else result[()]

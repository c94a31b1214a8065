"""Perturb probability distributions to a prescribed Kullback-Leibler divergence.

    >>> import numpy as np, massdrift_api
    >>> prob = np.array([[0.1, 0.2, 0.3, 0.4], [0.25, 0.25, 0.25, 0.25]])
    >>> out = massdrift_api.perturb(prob, [0.05, 0.01], rng=2026)
    >>> massdrift_api.divergence(prob, out).round(12)
    array([0.05, 0.01])

`perturb` is the Mass Drift method behind a numpy-style interface: array-like
inputs, keyword defaults, a SPEC 7 `rng`, clear errors, and, in double
precision, every row at its target to |achieved - target| <= 1e-9 * target +
1e-14. `divergence` is the check: each row's sum of p * ln(p / p').
`divergence="reverse_kl"`, "jeffreys" (the PSI), "js", "hellinger", "tv" or
"chi2" (`DIVERGENCES`) prescribes another divergence, with the same promise.

The toolkit's entry points `massdrift.KLMassDrift` and
`massdrift.KLMassDriftConstruct` stay the low-level interface;
`precision="single"` hands the drawn shares and pairs to the latter.
"""
from importlib.metadata import PackageNotFoundError, version as _version

from ._divergence import divergence
from ._double import ATOL, RTOL
from ._perturb import Plan, perturb
from ._types import (DIVERGENCES, Divergence, OnUnreachable, PairMethod, PairsLike, Precision, RNGLike, SharesLike,
                     SplitMethod)
from ._validation import ROW_SUM_TOLERANCE

__all__ = [
    "ATOL", "DIVERGENCES", "Divergence", "OnUnreachable", "PairMethod", "PairsLike", "Plan", "Precision", "RNGLike",
    "ROW_SUM_TOLERANCE", "RTOL", "SharesLike", "SplitMethod", "__version__", "divergence", "perturb",
]

try:
    __version__: str = _version("massdrift")
except PackageNotFoundError:  # a checkout on sys.path, not installed
    __version__ = "unknown"

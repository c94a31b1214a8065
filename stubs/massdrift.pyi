"""Mass Drift: perturb probability distributions to prescribed KL divergences."""
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeVar

import numpy as np

# The result is `prob_matrix.copy()` written over, so it keeps the input's
# array type, shape and dtype.
_ArrayT = TypeVar("_ArrayT", bound=np.ndarray[Any, Any])

# `max_iter` goes through the C int conversion (a float is truncated), `eps`
# through the float conversion.
_MaxIter = SupportsInt
_Eps = SupportsFloat | SupportsIndex

__pyx_capi__: dict[str, object]
__test__: dict[Any, Any]

def KLMassDriftConstruct(
    prob_matrix: _ArrayT,
    kldiv_vect: np.ndarray[Any, Any],
    kldiv_vect_split: np.ndarray[Any, Any],
    pair_array: np.ndarray[Any, Any],
    max_iter: _MaxIter,
    eps: _Eps,
) -> _ArrayT:
    """Perturb every row of `prob_matrix` with explicit pair shares and pairs.

    `kldiv_vect_split[r, k]` is the share of `kldiv_vect[r]` that pair k of
    row r carries; `pair_array[r, k]` holds that pair's two columns.
    """

def KLMassDrift(
    prob_matrix: _ArrayT,
    kldiv_vect: np.ndarray[Any, Any],
    kldiv_splitting_method: str,
    kldiv_splitting_method_params: dict[Any, Any] | None,
    partnering_method: str,
    partnering_method_params: dict[Any, Any] | None,
    max_iter: _MaxIter,
    eps: _Eps,
) -> _ArrayT:
    """Perturb every row of `prob_matrix` to `kldiv_vect[r]` by named methods.

    The methods are identifiers of `constants`: `kldiv_splitting_method` one
    of `constants.APPORTION_METHODS`, `partnering_method` one of
    `constants.PARTNERING_METHODS`. The two dictionaries are never read.
    """

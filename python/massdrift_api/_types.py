"""The type aliases of the front door's signatures."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

SplitMethod: TypeAlias = Literal["equal", "uniform", "dirichlet"]
PairMethod: TypeAlias = Literal["neighbours", "uniform"]
Precision: TypeAlias = Literal["double", "single"]
OnUnreachable: TypeAlias = Literal["raise", "warn"]
Divergence: TypeAlias = Literal["kl"]
#: The names that `Divergence` allows, for the command line's choices.
DIVERGENCES: tuple[Divergence, ...] = ("kl",)
# What numpy.random.default_rng accepts (SPEC 7).
RNGLike: TypeAlias = (int | np.integer[Any] | Sequence[int] | npt.NDArray[np.integer[Any]] | np.random.SeedSequence
                      | np.random.BitGenerator | np.random.Generator | None)
Float64Array: TypeAlias = npt.NDArray[np.float64]
Int64Array: TypeAlias = npt.NDArray[np.int64]
# Explicit shares and pairs; not str, so that a misspelt method name is a type error.
SharesLike: TypeAlias = npt.NDArray[Any] | Sequence[Sequence[float]]
PairsLike: TypeAlias = npt.NDArray[np.integer[Any]] | Sequence[Sequence[Sequence[int]]]

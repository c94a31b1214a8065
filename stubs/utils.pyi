"""Array factories of the Mass Drift toolkit."""
from typing import Any

import numpy as np

__pyx_capi__: dict[str, object]

def _createNDArrayFloat(shape: tuple[int, ...], /) -> np.ndarray[Any, np.dtype[np.float64]]:
    """New float64 array of the given shape; contents unset."""

def _createNDArrayInt(shape: tuple[int, ...], /) -> np.ndarray[Any, np.dtype[np.intp]]:
    """New numpy.intp array of the given shape; contents unset."""

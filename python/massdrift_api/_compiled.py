"""The front door's double precision on the compiled core.

`massdrift_api._core` does the row work with the interpreter lock released,
on `workers` threads; this module turns what it reports into the front
door's errors and warnings. `use_core` switches the double-precision path
between the core and the numpy reference, which the tests compare.
"""
from __future__ import annotations

import operator
import os
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from types import ModuleType

_core: ModuleType | None
try:
    from massdrift_api import _core
except ImportError:  # a checkout run without a build: the numpy path
    _core = None

#: Whether double precision runs on the compiled core (else the numpy reference).
use_core: bool = _core is not None

# What the core reports for a row that did not reach its target.
_UNREACHABLE = 1
_MISSED = 2


def resolve_workers(workers: Any) -> int:
    """Threads for `workers` as scipy counts them: n >= 1, or -1 for every CPU (-2 all but one, ...)."""
    if isinstance(workers, bool):
        raise TypeError(f"workers must be an int, got {workers!r}")
    try:
        count = operator.index(workers)
    except TypeError:
        raise TypeError(f"workers must be an int, got {type(workers).__name__}") from None
    cpus = os.cpu_count() or 1
    if count < 0:
        count += cpus + 1
        if count < 1:
            raise ValueError(f"workers value out of range; got {workers}, must not be less than {-cpus}")
    elif count == 0:
        raise ValueError("workers must not be 0: give a positive count, or -1 for every CPU")
    return count


def pair_fault(cols: npt.NDArray[np.int64], columns: int) -> tuple[int | None, int | None] | None:
    """(first column number out of range as a flat index, first row whose pairs share a column), each
    None when there is none; None when the core is off."""
    if not use_core:
        return None
    assert _core is not None
    fault: tuple[int | None, int | None] = _core.pair_fault(cols, columns)
    return fault


def perturb_double(p: npt.NDArray[np.float64], t: npt.NDArray[np.float64], shares: npt.NDArray[np.float64],
                   cols: npt.NDArray[np.int64], on_unreachable: str, workers: int) -> npt.NDArray[np.float64]:
    """The double-precision result of every row, raising or warning for the rows that fall short."""
    from massdrift_api import ATOL, RTOL, _row_list

    assert _core is not None
    out = np.empty(p.shape)
    reports = _core.perturb_rows(p, t, shares, cols, out, workers)
    if not reports:
        return out
    unreachable = [(row, capacity) for row, outcome, capacity in reports if outcome == _UNREACHABLE]
    if on_unreachable == "raise":
        if unreachable:
            r, capacity = unreachable[0]
            raise ValueError(f"these rows cannot reach their target in double precision: "
                             f"{_row_list(np.array([row for row, _ in unreachable]))} "
                             f"(row {r}: target {t[r]:.6g}, its pairs carry at most {capacity:.6g})")
        missed = np.array([row for row, outcome, _ in reports if outcome == _MISSED])
        raise ValueError(f"these rows could not be brought to their target within {RTOL:g} * target + "
                         f"{ATOL:g} in double precision: {_row_list(missed)}")
    short = np.array([row for row, _, _ in reports], np.intp)
    warnings.warn(f"{short.size} row(s) cannot reach their target in double precision and carry what "
                  f"their pairs can: rows {_row_list(short)}", RuntimeWarning, stacklevel=3)
    return out

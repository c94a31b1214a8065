"""The front door's double precision on the compiled core.

`massdrift_api._core` does the row work with the interpreter lock released,
on `workers` threads; this module turns what it reports into the front
door's errors and warnings. `use_core` switches the double-precision path
between the core and the numpy reference, which the tests compare.
"""
from __future__ import annotations

from types import ModuleType
from typing import Any, Callable, NamedTuple

import numpy as np
import numpy.typing as npt

_core: ModuleType | None
try:
    from massdrift_api import _core
except ImportError:  # a checkout run without a build: the numpy path
    _core = None

#: Whether double precision runs on the compiled core (else the numpy reference).
use_core: bool = _core is not None


def _aligned(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    # The core reads elements in place: a misaligned array (a view into a byte
    # buffer, as a Dask block that travelled between workers can be) is copied.
    return array if array.flags.aligned else np.require(array, requirements="A")


def pair_fault(cols: npt.NDArray[np.int64], columns: int) -> tuple[int | None, int | None] | None:
    """(first column number out of range as a flat index, first row whose pairs share a column), each
    None when there is none; None when the core is off."""
    if not use_core:
        return None
    assert _core is not None
    fault: tuple[int | None, int | None] = _core.pair_fault(_aligned(cols), columns)
    return fault


def confirm_checks(refused: bool, doubtful: bool, recheck: Callable[[], None] | None) -> None:
    """After the core's row work: `recheck` (which raises what is wrong) where the core found a fault or a
    row sum near the tolerance's edge; a row the core refused that the checks pass is our own fault."""
    if (refused or doubtful) and recheck is not None:
        recheck()
    if refused:
        raise RuntimeError("massdrift_api: the compiled core refused a row that the front door's checks accept")


class Drawn(NamedTuple):
    """What the core draws for shares or pairs not given: the key, the split and pairs methods, and the
    number of the call's first row in the whole matrix."""
    key: tuple[int, int]
    split: str
    pairs: str
    first_row: int


def perturb_double(p: npt.NDArray[np.float64], t: npt.NDArray[np.float64], shares: npt.NDArray[np.float64] | None,
                   cols: npt.NDArray[np.int64] | None, on_unreachable: str, repair: bool, first_row: int,
                   stacklevel: int, workers: int, recheck: Callable[[], None] | None = None,
                   drawn: Drawn | None = None) -> npt.NDArray[np.float64]:
    """The double-precision path of `perturb` on the core: every row moved to its target, and the rows that
    fall short repaired (with `repair`, given the pairing that carries the most) or reported as the numpy
    path reports them. With `recheck`, the core checks the entries on the way, and `recheck` (which raises
    what is wrong) runs when it finds a fault or a row sum near the tolerance's edge. Shares or pairs None
    are drawn by the core, row by row, as `drawn` says: the same bits as drawing them first."""
    from ._divergence_rows import settle
    from ._double import best_pairing_capacity
    from ._draws import draw_shares

    core = _core
    assert core is not None
    p, t = _aligned(p), _aligned(t)
    shares = None if shares is None else _aligned(shares)
    cols = None if cols is None else _aligned(cols)
    draws = None
    if shares is None or cols is None:
        assert drawn is not None
        draws = (drawn.key[0], drawn.key[1], drawn.split, drawn.pairs == "uniform", drawn.first_row)
    out = np.empty(p.shape)
    reports, refused, doubtful = core.perturb_rows(p, t, shares, cols, out, workers, recheck is not None, draws)
    confirm_checks(refused, doubtful, recheck)

    def shares_of(rows: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
        # A repaired row keeps its shares, as drawn for its number.
        if shares is not None:
            return shares[rows]
        assert drawn is not None
        return draw_shares(drawn.split, drawn.key, (rows + drawn.first_row).astype(np.int64), p.shape[1] // 2,
                           workers)

    def solve(p: npt.NDArray[np.float64], t: npt.NDArray[np.float64], shares: npt.NDArray[np.float64],
              cols: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.float64], list[tuple[int, int, float]]]:
        again = np.empty(p.shape)
        return again, core.perturb_rows(p, t, shares, cols, again, workers, False, None)[0]

    return settle(out, reports, solve, best_pairing_capacity, p, t, shares_of, cols, on_unreachable, repair,
                  first_row, stacklevel + 1)

"""The shares and pairs drawn on the compiled core, each row from its own streams.

A call that draws takes one key, two 64-bit words, from the caller's
generator; row r's shares and its column order then come from Philox4x32-10
streams keyed by that key and numbered by r (its number in the whole
matrix) and the kind of draw. A row's draws depend on the key and its number
only: not on `workers`, not on the other rows, and not on the block of a
larger matrix it is drawn in.
"""
from __future__ import annotations

from types import ModuleType

import numpy as np

from . import _compiled
from ._types import Float64Array, Int64Array

#: The key of the streams: two words drawn from the caller's generator.
DrawKey = tuple[int, int]


def draws(split: object, pairs: object) -> bool:
    """Whether a call with these `split` and `pairs` draws anything (and so takes a key)."""
    drawn_split = isinstance(split, str) and split in ("uniform", "dirichlet")
    return drawn_split or (isinstance(pairs, str) and pairs == "uniform")


def draw_key(rng: np.random.Generator) -> DrawKey:
    """The key of one call's draws. Takes exactly two 64-bit words from any Generator."""
    words = rng.integers(0, 2**64, size=2, dtype=np.uint64)
    return int(words[0]), int(words[1])


def _core() -> ModuleType:
    if _compiled._core is None:
        raise ImportError("drawn shares and pairs need the compiled core massdrift_api._core: "
                          "install the package (pip install .)")
    return _compiled._core


def draw_shares(method: str, key: DrawKey, row_numbers: Int64Array, pair_count: int,
                workers: int = 1) -> Float64Array:
    """The shares of the rows numbered `row_numbers`, (rows, pair_count)."""
    rows = row_numbers.shape[0]
    if method == "equal" or pair_count == 0:
        return np.full((rows, pair_count), 1.0 / max(pair_count, 1))
    core = _core()
    shares: Float64Array = core.draw_shares(key[0], key[1], method, row_numbers, pair_count, workers)
    return shares


def draw_pairs(method: str, key: DrawKey, row_numbers: Int64Array, columns: int, workers: int = 1) -> Int64Array:
    """Each row's columns in pair order, (rows, 2 * (columns // 2)): a drawn order with "uniform", else
    0, 1, 2, ...; with an odd number of columns the order's last column is in no pair."""
    rows = row_numbers.shape[0]
    paired = 2 * (columns // 2)
    if method == "uniform":
        order: Int64Array = _core().draw_orders(key[0], key[1], row_numbers, columns, workers)
    else:
        order = np.empty((rows, columns), np.int64)
        order[:] = np.arange(columns)
    return order[:, :paired] if paired < columns else order

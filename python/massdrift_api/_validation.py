"""Input checks: each returns the input as a float64 (or int64) array or
raises with a message naming the offending entry, its row counted from
`first_row` (a block's first row in a larger matrix)."""
from __future__ import annotations

import operator
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _compiled
from ._types import Float64Array, Int64Array

#: Every row of `prob` must sum to 1 within this (absolute) tolerance.
ROW_SUM_TOLERANCE = 1e-6
_SHOWN_ROWS = 10


def _unmasked(value: Any, name: str) -> npt.NDArray[Any]:
    # np.asarray would drop the mask and use whatever the masked entries hold.
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, and its mask would be ignored: fill the masked entries "
                        f"({name}.filled(...)) or drop them first")
    try:
        return np.asarray(value)
    except ValueError as error:  # nested lists of unequal lengths
        raise ValueError(f"{name} must be a rectangular array: {error}") from None


def make_generator(rng: Any) -> np.random.Generator:
    try:
        return np.random.default_rng(rng)
    except (TypeError, ValueError) as error:
        raise type(error)(f"rng must be None, a nonnegative int or sequence of ints, a SeedSequence, a BitGenerator "
                          f"or a Generator, got {rng!r}: {error}") from None


def whole_number(value: Any, expected: str) -> int:
    """`value` as an int (a numpy integer too, never a bool), or TypeError("{expected}, got ...")."""
    if isinstance(value, bool):
        raise TypeError(f"{expected}, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{expected}, got {type(value).__name__}") from None


def resolve_workers(workers: Any) -> int:
    """Threads for `workers` as scipy counts them: n >= 1, or -1 for every CPU (-2 all but one, ...)."""
    count = whole_number(workers, "workers must be an int")
    cpus = os.cpu_count() or 1
    if count < 0:
        count += cpus + 1
        if count < 1:
            raise ValueError(f"workers value out of range; got {workers}, must not be less than {-cpus}")
    elif count == 0:
        raise ValueError("workers must not be 0: give a positive count, or -1 for every CPU")
    return count


def real_array(value: Any, name: str) -> Float64Array:
    array = _unmasked(value, name)
    if array.dtype.kind not in "iuf":
        hint = ""
        if array.dtype == object and hasattr(value, "to_numpy"):
            hint = f"; a pandas object of a nullable dtype such as Float64 converts with {name}.to_numpy(float)"
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}{hint}")
    return array.astype(np.float64, copy=False)


def first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def row_list(rows: npt.NDArray[np.intp]) -> str:
    shown = ", ".join(str(int(r)) for r in rows[:_SHOWN_ROWS])
    return shown + (", ..." if rows.size > _SHOWN_ROWS else "")


def prob_array(prob: Any) -> Float64Array:
    """`prob` as a float64 array of two dimensions; its entries are not looked at."""
    p = real_array(prob, "prob")
    if p.ndim != 2:
        raise ValueError(f"prob must be two-dimensional (rows x columns), got {p.ndim} dimension(s); "
                         "for a single distribution use prob[None, :]")
    return p


def check_prob_values(p: Float64Array, first_row: int = 0) -> None:
    if p.size:
        low, high = p.min(), p.max()
        if not (low >= 0 and high < np.inf):
            bad = ~(np.isfinite(p) & (p >= 0))
            row, col = divmod(first(bad.ravel()), p.shape[1])
            raise ValueError(f"prob must be finite and nonnegative; "
                             f"prob[{first_row + row}, {col}] is {float(p[row, col])!r}")
    with np.errstate(over="ignore"):  # entries near the float64 maximum: the sum is inf, and refused
        sums = p.sum(axis=1)
    off = ~(np.abs(sums - 1.0) <= ROW_SUM_TOLERANCE)
    if off.any():
        row = first(off)
        raise ValueError(f"every row of prob must sum to 1 within {ROW_SUM_TOLERANCE:g}; "
                         f"row {first_row + row} sums to {float(sums[row])!r}")


def check_target(target: Any, rows: int, first_row: int = 0) -> Float64Array:
    t = target_array(target, rows)
    check_target_values(t, first_row)
    return t


def target_array(target: Any, rows: int, broadcast: bool = False) -> Float64Array:
    """One target per row; a number is repeated (as a read-only view of it with `broadcast`)."""
    t = real_array(target, "target")
    if t.ndim == 0:
        t = np.broadcast_to(t, (rows,)) if broadcast else np.full(rows, float(t))
    elif t.ndim == 1:
        if t.shape[0] != rows:
            raise ValueError(f"target has {t.shape[0]} values but prob has {rows} rows; "
                             "give one target per row or a single number")
    else:
        raise ValueError(f"target must be a number or one-dimensional, got {t.ndim} dimensions")
    return t


def check_target_values(t: Float64Array, first_row: int = 0) -> None:
    bad = ~((t >= 0) & (t < np.inf))
    if bad.any():
        row = first(bad)
        raise ValueError(f"target must be nonnegative and finite; "
                         f"the target of row {first_row + row} is {float(t[row])!r}")


def shares_array(split: Any, rows: int, pair_count: int) -> Float64Array:
    shares = real_array(split, "split")
    if shares.shape != (rows, pair_count):
        raise ValueError(f"split as an array must have shape (rows, pairs) = {(rows, pair_count)}, "
                         f"got {shares.shape}")
    return shares


def check_shares_values(shares: Float64Array, first_row: int = 0) -> None:
    rows, pair_count = shares.shape
    bad = ~((shares >= 0) & (shares < np.inf))
    if bad.any():
        row, pair = divmod(first(bad.ravel()), pair_count)
        raise ValueError(f"split must be finite and nonnegative; "
                         f"split[{first_row + row}, {pair}] is {float(shares[row, pair])!r}")
    if pair_count and rows:
        empty = ~(shares.max(axis=1) > 0)
        if empty.any():
            raise ValueError(f"every row of split needs a positive share; row {first_row + first(empty)} is all zeros")


def pairs_array(pairs: Any, rows: int) -> npt.NDArray[Any]:
    """`pairs` as integers, (rows, 2 * pairs), in their own dtype; the column numbers are not looked at."""
    array = _unmasked(pairs, "pairs")
    if array.dtype.kind not in "iu":
        raise TypeError(f"pairs as an array must hold integer column numbers, got dtype {array.dtype}")
    if array.ndim != 3 or array.shape[0] != rows or array.shape[2] != 2:
        raise ValueError(f"pairs as an array must have shape (rows, pairs, 2) with {rows} rows, got {array.shape}")
    return array.reshape(rows, 2 * array.shape[1])


def check_pairs_values(cols: npt.NDArray[Any], wide: Int64Array, columns: int, first_row: int = 0) -> None:
    """`cols` as given and as int64 (`wide`): every column number in range, no column twice in a row."""
    rows = cols.shape[0]
    fault = _compiled.pair_fault(wide, columns)
    if fault is None:
        bad = (cols < 0) | (cols >= columns)
        if bad.any():
            fault = (first(bad.ravel()), None)
        else:
            counts = np.bincount((cols + columns * np.arange(rows)[:, None]).ravel(), minlength=rows * columns)
            fault = (None, first(counts > 1) // columns if counts.size and counts.max() > 1 else None)
    out_of_range, shared = fault
    if out_of_range is not None:
        row, k = divmod(out_of_range, cols.shape[1])
        raise ValueError(f"pairs must hold column numbers from 0 to {columns - 1}; "
                         f"pairs[{first_row + row}, {k // 2}, {k % 2}] is {int(cols[row, k])}")
    if shared is not None:
        raise ValueError(f"the pairs of a row must not share a column; row {first_row + shared} does")

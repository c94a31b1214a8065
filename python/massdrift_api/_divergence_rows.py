"""The double precision of the divergences other than KL, on the compiled
core: the by-mass pairing that carries the most under each kind, and the
core's reports turned into the front door's errors and warnings."""
from __future__ import annotations

from collections.abc import Callable
from typing import TypeAlias

import numpy as np
import numpy.typing as npt

from . import _compiled
from ._double import Shortfall, report
from ._types import Float64Array, Int64Array

# Kinds that are infinite when mass enters an entry that is 0 in prob: such
# an entry takes part in no move, so the pairing that carries the most pairs
# the positive entries among themselves.
_NO_MASS_INTO_ZERO = ("reverse_kl", "jeffreys", "chi2")
# What the core reports for a row that did not reach its target.
_UNREACHABLE = 1
_MISSED = 2
# Mass entering an entry this far below the row's largest moves a kind of
# _NO_MASS_INTO_ZERO by ln(p' / p) per unit or more (over 69 here), so one
# ulp of the giver can step over the tolerance of a small target.
_TINY = 2.0 ** -100

# The core's row work on (prob, target, shares, cols): the result, and [(row, outcome, capacity), ...] for the rows
# that did not reach their target.
Solved: TypeAlias = tuple[Float64Array, list[tuple[int, int, float]]]
Solve: TypeAlias = Callable[[Float64Array, Float64Array, Float64Array, Int64Array], Solved]


def best_pairing(kind: str, p: Float64Array) -> Int64Array:
    """The pairing of each row that carries the most under `kind`: of the n
    entries that can take part (the positive ones where mass cannot enter a
    zero, else all), the n // 2 largest each with one of the others, the
    largest with the smallest, and so on; the entries left (the middle one
    of an odd n, the zeros) pair among themselves and carry nothing. For
    every kind the capacity of a pair grows with its larger entry and falls
    with its smaller one, and large meeting small is what carries the most
    (the tests check this against every pairing of small rows)."""
    rows, columns = p.shape
    pair_count = columns // 2
    order = np.argsort(-p, axis=1, kind="stable")
    if kind in _NO_MASS_INTO_ZERO:
        taking_part = np.count_nonzero(p > 0, axis=1)[:, None]
    else:
        taking_part = np.full((rows, 1), columns)
    half = taking_part // 2
    k = np.arange(columns)[None, :]
    # Rank k in the order goes to a slot of the flat pair array: the giver
    # of pair k, the taker of pair n - 1 - k, or after the n // 2 pairs.
    slot = np.where(k < half, 2 * k,
                    np.where((k >= taking_part - half) & (k < taking_part), 2 * (taking_part - 1 - k) + 1,
                             2 * half + np.where(k >= taking_part, k - 2 * half, 0)))
    cols = np.empty((rows, 2 * pair_count), np.int64)
    kept = slot < 2 * pair_count
    row_of = np.broadcast_to(np.arange(rows)[:, None], (rows, columns))
    cols[row_of[kept], slot[kept]] = order[kept]
    return cols


def gentle_pairing(kind: str, p: Float64Array) -> Int64Array:
    """The pairing by mass (best_pairing) of the entries that are not tiny
    beside their row's largest, for a row the drawn pairing brought only
    onto a grid of results coarser than the tolerance; under the kinds that
    can move mass into a zero, plain best_pairing."""
    if kind in _NO_MASS_INTO_ZERO:
        p = np.where(p >= _TINY * p.max(axis=1, keepdims=True, initial=0.0), p, 0.0)
    return best_pairing(kind, p)


def pairing_capacity(kind: str, p: Float64Array, cols: Int64Array) -> Float64Array:
    """What the pairs `cols` of each row carry together under `kind`."""
    assert _compiled._core is not None
    capacity = np.empty(p.shape[0])
    _compiled._core.pairing_capacity(kind, _compiled._aligned(p), _compiled._aligned(cols), capacity)
    return capacity


def settle(out: Float64Array, reports: list[tuple[int, int, float]], solve: Solve,
           best_pairing_capacity: Callable[[Float64Array], tuple[Int64Array, Float64Array]], p: Float64Array,
           t: Float64Array, shares_of: Callable[[npt.NDArray[np.intp]], Float64Array], cols: Int64Array | None,
           on_unreachable: str, repair: bool, first_row: int, stacklevel: int, kind: str = "kl",
           gentle: Callable[[Float64Array], Int64Array] | None = None) -> Float64Array:
    """`out` with the rows that fell short (`reports`, from the core's row work of one divergence) repaired
    (with `repair`: paired as `best_pairing_capacity` pairs them, which carries the most, and solved again by
    `solve` with their shares `shares_of(rows)`; the pairing is written into `cols` when given) or reported
    as the numpy path of KL reports them; a row of a `kind` that moves no mass into a zero is told so where it
    carries nothing. With `repair` and `gentle`, a row that the corrections could not bring within the
    tolerance is paired by `gentle` and solved again, and kept so where that reaches its target."""
    if not reports:
        return out
    short = np.array([row for row, outcome, _ in reports if outcome == _UNREACHABLE], np.intp)
    carried = np.array([capacity for _, outcome, capacity in reports if outcome == _UNREACHABLE])
    unsolved = [row for row, outcome, _ in reports if outcome == _MISSED]
    shortfall = Shortfall()
    if short.size:
        best, most = best_pairing_capacity(p[short])
        if repair:
            # The drawn pairing falls short: the row is paired by mass and solved again.
            if cols is not None:
                cols[short] = best
            again, redone = solve(p[short], t[short], shares_of(short), best)
            out[short] = again
            still = np.array([row for row, outcome, _ in redone if outcome == _UNREACHABLE], np.intp)
            carried = np.array([capacity for _, outcome, capacity in redone if outcome == _UNREACHABLE])
            unsolved += [int(short[row]) for row, outcome, _ in redone if outcome == _MISSED]
            short, most = short[still], most[still]
        shortfall.rows.append(short + first_row)
        shortfall.carried.append(carried)
        shortfall.best.append(most)
    if repair and gentle is not None and unsolved:
        missed = np.array(sorted(unsolved), np.intp)
        pairing = gentle(p[missed])
        again, redone = solve(p[missed], t[missed], shares_of(missed), pairing)
        failed = np.zeros(missed.size, bool)
        failed[[row for row, _, _ in redone]] = True
        reached = missed[~failed]
        out[reached] = again[~failed]
        if cols is not None:
            cols[reached] = pairing[~failed]
        unsolved = [int(row) for row in missed[failed]]
    shortfall.unsolved.append(np.array(sorted(unsolved), np.intp) + first_row)
    report(t, p.shape[1], shortfall, on_unreachable, repair, first_row, stacklevel + 1,
           kind if kind in _NO_MASS_INTO_ZERO else None)
    return out


def perturb_divergence(kind: str, p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array,
                       on_unreachable: str, repair: bool, first_row: int, stacklevel: int,
                       workers: int, recheck: Callable[[], None] | None = None) -> Float64Array:
    """Every row moved to its target under `kind`, the rows that fall short
    repaired (with `repair`, given the pairing that carries the most) or
    reported as for KL. With `recheck`, the core checks the entries on the
    way, and `recheck` (which raises what is wrong) runs when it finds a
    fault or a row sum near the tolerance's edge."""
    core = _compiled._core
    if core is None:
        raise RuntimeError(f"divergence={kind!r} runs on the compiled core massdrift_api._core, which is not built")

    def solve(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array) -> Solved:
        out = np.empty(p.shape)
        return out, core.perturb_rows_divergence(kind, p, t, shares, cols, out, workers, False)[0]

    def best_pairing_capacity(p: Float64Array) -> tuple[Int64Array, Float64Array]:
        best = best_pairing(kind, p)
        return best, pairing_capacity(kind, p, best)

    p, t, shares, cols = (_compiled._aligned(a) for a in (p, t, shares, cols))
    out = np.empty(p.shape)
    reports, refused, doubtful = core.perturb_rows_divergence(kind, p, t, shares, cols, out, workers,
                                                              recheck is not None)
    _compiled.confirm_checks(refused, doubtful, recheck)
    return settle(out, reports, solve, best_pairing_capacity, p, t, lambda rows: shares[rows], cols,
                  on_unreachable, repair, first_row, stacklevel + 1, kind, lambda p: gentle_pairing(kind, p))

"""The double-precision solver: what each pair can carry, each pair's part
of its row's target, the Newton solve of each pair, and the corrections
that bring each rounded row to its target."""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from ._divergence import row_divergence
from ._types import Float64Array, Int64Array
from ._validation import row_list

#: In double precision, |divergence(prob, result) - target| <= RTOL * target + ATOL for every row.
RTOL = 1e-9
ATOL = 1e-14

# The draining entry of a pair is taken no lower than this, so that p / p'
# stays finite and normal: it bounds what a pair can carry.
_FLOOR = 1e-300
_LOG_FLOOR = float(np.log(_FLOOR))
# A receiving entry this small adds less than 1e-277 to the divergence: it
# is treated as zero and the pair solved in closed form.
_NEGLIGIBLE = 1e-280
_NEGLIGIBLE_PART = 1e-250
# Pairs per block of the Newton iteration: its temporaries stay in cache.
_BLOCK = 16384
_MAX_NEWTON = 60
_MAX_CORRECTIONS = 4
_SHOWN_CAUSES = 5


def capacities(first: Float64Array, second: Float64Array,
               log_floor: float = _LOG_FLOOR) -> tuple[Float64Array, Float64Array]:
    """The most divergence each pair carries with mass leaving its first entry,
    and with mass leaving whichever entry carries more (the larger): that
    entry x drained to the floor e^log_floor, x * ln(x / floor) - y * ln(1 + x / y)
    for the other entry y. The second term is formed from logarithms of
    ratios, not as the difference of y * ln y and y * ln(x + y): for y far
    below x that difference is all rounding, and it made a tiny entry look
    able to carry what it cannot. A pair without mass carries nothing."""
    hi, lo = np.maximum(first, second), np.minimum(first, second)
    # Logarithms of zeros taken at 1e-320: 0 * ln 0 = 0.
    log_hi, log_lo = np.log(np.maximum(hi, 1e-320)), np.log(np.maximum(lo, 1e-320))
    # ln(1 + hi / lo) = ln(hi + lo) - ln(lo) >= ln 2: no cancellation.
    drain_hi = hi * (log_hi - log_floor) - lo * (np.log(np.maximum(hi + lo, 1e-320)) - log_lo)
    drain_lo = lo * (log_lo - log_floor) - hi * np.log1p(lo / np.maximum(hi, 1e-320))
    cap = np.fmax(drain_hi, 0.0)
    cap_first = np.fmax(np.where(first >= second, drain_hi, drain_lo), 0.0)
    return cap_first, cap


def best_pairing(p: Float64Array) -> Int64Array:
    """The pairing of each row that carries the most: its columns // 2
    largest entries each drained into one of the others, the largest into the
    smallest, the second largest into the second smallest, and so on; in a
    row of odd width the middle entry is left out. (Draining the top half is
    what bounds a pairing's capacity; among those pairings, what the receivers
    lose, y * ln(1 + x / y), is smallest when large meets small.)"""
    rows, columns = p.shape
    half = columns // 2
    order = np.argsort(-p, axis=1, kind="stable")
    cols = np.empty((rows, 2 * half), np.int64)
    cols[:, 0::2] = order[:, :half]
    cols[:, 1::2] = order[:, :columns - half - 1:-1] if half else order[:, :0]
    return cols


def best_pairing_capacity(p: Float64Array) -> tuple[Int64Array, Float64Array]:
    """The pairing of each row that carries the most, and what it carries in all."""
    best = best_pairing(p)
    values = pair_values(p, best)[1]
    return best, capacities(values[:, 0::2], values[:, 1::2])[1].sum(axis=1)


def allocate(targets: Float64Array, weights: Float64Array, cap: Float64Array) -> Float64Array:
    """Each pair's part of its row's target, in proportion to `weights`.

    A pair whose part would exceed what it can carry gives its weight up to
    the other pairs of its row, until every part fits. The pairs that keep
    their weight are those whose capacity per unit weight is highest: in the
    order of c / w, the first pair j with t * w_j / (w_j + w_j+1 + ...) <= c_j
    and all after it, the set that giving shares up pass by pass ends with.
    One sort finds it, in O(pairs log pairs). A row whose weights all end up
    given away takes parts in proportion to what the pairs carry; the caller
    has ensured target <= the row's total capacity.
    """
    alloc = np.zeros_like(cap)
    if cap.shape[1] == 0:
        return alloc
    t = targets[:, None]
    w = weights
    with np.errstate(over="ignore"):  # shares near the float64 maximum: their sum overflows, mended below
        total = w.sum(axis=1, keepdims=True)
    if not (total < np.inf).all():
        # Weights relative to the row's largest, so that their sum stays finite.
        w = w / w.max(axis=1, keepdims=True)
        total = w.sum(axis=1, keepdims=True)
    # Each share divided by the row's sum before the target multiplies it: t * w
    # would round a subnormal share's part to 0.
    part: Float64Array = t * (w / total)
    if (part <= cap).all():
        return part
    fits = (part <= cap).all(axis=1)
    alloc[fits] = part[fits]
    rows = np.flatnonzero(~fits)
    c, w, t = cap[rows], w[rows], t[rows]
    with np.errstate(divide="ignore", invalid="ignore"):
        key = np.where(w > 0, np.log(c) - np.log(w), np.inf)
        order = np.argsort(key, axis=1, kind="stable")
        ws, cs = np.take_along_axis(w, order, axis=1), np.take_along_axis(c, order, axis=1)
        kept_sum = np.cumsum(ws[:, ::-1], axis=1)[:, ::-1]
        # c_j / w_j >= t / (w_j + w_j+1 + ...) compared in logarithms: a quotient of
        # a tiny share by the sum would round to 0 and look as if it fit.
        fit = (np.take_along_axis(key, order, axis=1) >= np.log(t) - np.log(kept_sum)) & (ws > 0)
    start = np.argmax(fit, axis=1)
    found = fit[np.arange(rows.size), start]
    kept = np.arange(cap.shape[1]) >= start[:, None]
    total = kept_sum[np.arange(rows.size), start][:, None]
    # Only kept weights are divided: each is at most the kept sum.
    sorted_part = t * (np.where(kept, ws, 0.0) / np.where(found, total[:, 0], 1.0)[:, None])
    np.minimum(sorted_part, cs, out=sorted_part)
    share = np.empty_like(sorted_part)
    np.put_along_axis(share, order, sorted_part, axis=1)
    lost = ~found
    if lost.any():
        share[lost] = t[lost] * (c[lost] / c[lost].sum(axis=1, keepdims=True))
    alloc[rows] = share
    return alloc


def _newton(a: Float64Array, b: Float64Array, t: Float64Array) -> Float64Array:
    """delta < 0 with -a*delta - b*ln(1 + a*(1 - e^delta)/b) = t, for b > 0 and t > 0.

    The residual is convex and decreasing in delta, so from any start the
    first Newton step lands left of the root and every later step moves
    right while staying left of it: monotone convergence. The start solves
    the [2/1] Pade approximant of the divergence in delta, which is exact to
    third order at 0 and grows linearly like the divergence itself; the root
    of the asymptote, left of the root, bounds it from below.

    The equation is solved for the pair scaled to total 1 (delta does not
    change): for pairs of tiny entries the products of the step would
    otherwise underflow.
    """
    delta = np.empty_like(a)
    for lo in range(0, a.size, _BLOCK):
        block = slice(lo, lo + _BLOCK)
        sb = a[block] + b[block]
        ab, bb, tb = a[block] / sb, b[block] / sb, t[block] / sb
        r = ab / bb
        # D = c2 y^2 - c3 y^3 + ... in y = -delta; the approximant c2 y^2 / (1 + (c3 / c2) y) = t
        # is a quadratic in y. t c3 / c2 = t (2r + 1) / 3 exactly.
        c2 = 0.5 * ab * (1.0 + r)
        kt = tb * (2.0 * r + 1.0) / 3.0
        with np.errstate(over="ignore"):  # kt^2 for a vanishing b: the asymptote takes over
            d = -(kt + np.sqrt(kt * kt + 4.0 * c2 * tb)) / (2.0 * c2)
        np.maximum(d, -(tb + bb * np.log1p(r)) / ab, out=d)
        tolerance = 1e-7 * tb + 1e-18
        for k in range(_MAX_NEWTON):
            m = np.expm1(d)
            m *= -ab                       # the mass moved, a * (1 - e^delta)
            f = np.log1p(m / bb)
            f *= -bb
            f -= ab * d
            f -= tb
            d += f * (bb + m) / m          # -f / f', with f' = -m (a + b) / (b + m) and a + b = 1
            # A residual of 1e-7 before the step leaves about 1e-14 after it;
            # from the start that takes three steps.
            if k >= 2 and (np.abs(f) <= tolerance).all():
                break
        delta[block] = d
    return delta


def drained(a: Float64Array, b: Float64Array, t: Float64Array) -> Float64Array:
    """The new value of the entry `a` that gives up mass to `b` so that the pair carries `t`."""
    # A part this small changes no row's divergence measurably, and its
    # square root would underflow the Newton start.
    moving = t > _NEGLIGIBLE_PART
    closed = b <= _NEGLIGIBLE
    if moving.all() and not closed.any():
        new: Float64Array = a * np.exp(_newton(a, b, t))
        return new
    new = a.copy()
    closed &= moving
    # Into an empty entry b contributes nothing: a * ln(a / a') = t.
    new[closed] = a[closed] * np.exp(-t[closed] / a[closed])
    solve = np.flatnonzero(moving & ~closed)
    if solve.size:
        new[solve] = a[solve] * np.exp(_newton(a[solve], b[solve], t[solve]))
    return new


class Shortfall:
    """Rows of one call that cannot reach their target: their numbers in the
    call's matrix, what their pairs carry, and what their best pairing would."""

    def __init__(self) -> None:
        self.rows: list[npt.NDArray[np.intp]] = []
        self.carried: list[Float64Array] = []
        self.best: list[Float64Array] = []
        self.unsolved: list[npt.NDArray[np.intp]] = []

    def unreachable(self) -> npt.NDArray[np.intp]:
        return _joined(self.rows)

    def all_rows(self) -> npt.NDArray[np.intp]:
        return np.union1d(self.unreachable(), _joined(self.unsolved)).astype(np.intp)


def _joined(parts: list[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    return np.concatenate(parts) if parts else np.empty(0, np.intp)


def perturb_double(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array, on_unreachable: str,
                   repair: bool, first_row: int = 0, stacklevel: int = 3) -> Float64Array:
    """The rows of `p` moved to their targets. With `repair`, a row whose pairs
    (`cols`, which are then changed in place) cannot carry its target is
    given the pairing that carries the most. Rows are reported by their
    number plus `first_row`."""
    rows = p.shape[0]
    p = np.ascontiguousarray(p)
    out = p.copy()
    # Blocks of rows keep every temporary in cache.
    step = max(1, _BLOCK // max(shares.shape[1], 1))
    shortfall = Shortfall()
    for lo in range(0, rows, step):
        block = slice(lo, lo + step)
        _perturb_rows(p[block], t[block], shares[block], cols[block], out[block], repair, lo + first_row, shortfall)
    report(t, p.shape[1], shortfall, on_unreachable, repair, first_row, stacklevel + 1)
    return out


def report(t: Float64Array, columns: int, shortfall: Shortfall, on_unreachable: str, repair: bool, first_row: int,
           stacklevel: int, no_mass_into_zero: str | None = None) -> None:
    """Raises for the rows in `shortfall`, or warns once, naming them. `no_mass_into_zero` names a divergence
    that moves no mass into an entry that is 0 in prob: a row that carries nothing is told why."""
    short_rows = shortfall.all_rows()
    if not short_rows.size:
        return
    if on_unreachable == "raise":
        _refuse(t, columns, shortfall, repair, first_row, no_mass_into_zero)
    warnings.warn(f"{short_rows.size} row(s) cannot reach their target in double precision and carry what "
                  f"their pairs can: rows {row_list(short_rows)}", RuntimeWarning, stacklevel=stacklevel)


def _refuse(t: Float64Array, columns: int, shortfall: Shortfall, repair: bool, first_row: int,
            no_mass_into_zero: str | None) -> None:
    rows = shortfall.unreachable()
    if rows.size:
        carried, best = _joined(shortfall.carried), _joined(shortfall.best)
        causes = []
        for row, most, anywhere in zip(rows[:_SHOWN_CAUSES], carried, best):
            goal = t[row - first_row]
            if columns < 2:
                cause = "but a row of one column has no pair to move mass between"
            elif repair or anywhere < goal:
                why = ""
                if no_mass_into_zero is not None and anywhere == 0:
                    why = (f": divergence={no_mass_into_zero!r} moves no mass into an entry that is 0 in prob, "
                           "so a pair of a zero and any entry carries 0")
                cause = (f"but no pairing of this row carries more than {anywhere:.6g}{why} "
                         "(lower the target, or on_unreachable='warn')")
            else:
                cause = (f"its pairs carry at most {most:.6g}, but another pairing carries up to {anywhere:.6g} "
                         "(give other pairs, or pairs='uniform', which pairs such a row to carry its target)")
            causes.append(f"\n  row {row}: target {goal:.6g}, {cause}")
        raise ValueError(f"these rows cannot reach their target in double precision: {row_list(rows)}"
                         + "".join(causes))
    unsolved = _joined(shortfall.unsolved)
    raise ValueError(f"these rows could not be brought to their target within {RTOL:g} * target + "
                     f"{ATOL:g} in double precision: {row_list(unsolved)}")


def pair_values(p: Float64Array, cols: Int64Array) -> tuple[Int64Array, Float64Array]:
    # Flat positions of the pair entries: one gather, one scatter.
    at = cols + (p.shape[1] * np.arange(p.shape[0]))[:, None]
    return at, p.reshape(-1).take(at)


def _perturb_rows(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array, out: Float64Array,
                  repair: bool, offset: int, shortfall: Shortfall) -> None:
    """Perturb a block of rows into `out` (a copy of `p`); the rows that fall short go to `shortfall`."""
    at, values = pair_values(p, cols)
    cap_first, cap = capacities(values[:, 0::2], values[:, 1::2])
    row_cap = cap.sum(axis=1)
    short = np.flatnonzero(t > row_cap)
    if short.size:
        best, most = best_pairing_capacity(p[short])
        if repair:
            # The drawn pairing falls short: the row is paired by mass.
            cols[short] = best
            at, values = pair_values(p, cols)
            cap_first, cap = capacities(values[:, 0::2], values[:, 1::2])
            row_cap = cap.sum(axis=1)
        still = t[short] > row_cap[short]
        shortfall.rows.append(short[still] + offset)
        shortfall.carried.append(row_cap[short[still]])
        shortfall.best.append(most[still])
        short = short[still]
    unreachable = np.zeros(p.shape[0], bool)
    unreachable[short] = True
    first, second = values[:, 0::2], values[:, 1::2]
    alloc = allocate(np.where(unreachable, 0.0, t) if short.size else t, shares, cap)
    alloc[short] = cap[short]

    # Mass leaves the first column when that entry can carry its part.
    keep = cap_first >= alloc
    if keep.all():
        give, take = first, second
    else:
        give, take = np.where(keep, first, second), np.where(keep, second, first)
    given = drained(give.ravel(), take.ravel(), alloc.ravel()).reshape(alloc.shape)
    # The receiving entry gains exactly what the other lost (give - given is
    # exact while given >= give / 2): (a + b) - a' would round a receiving
    # entry far below a's last place away. Pairs that carry nothing stay as they were.
    taken = take + (give - given)
    # A new array: `give` and `take` may be views of `values`, and the corrections below start from them.
    moved = np.empty_like(values)
    moved[:, 0::2] = np.where(keep, given, taken)
    moved[:, 1::2] = np.where(keep, taken, given)
    out.reshape(-1)[at] = moved

    # The achieved divergence is that of the rounded output: what a row
    # misses is added to the part of the pair that carries the most.
    check = np.flatnonzero((t > 0) & ~unreachable)
    largest = np.argmax(alloc, axis=1) if alloc.shape[1] else np.zeros(p.shape[0], np.intp)
    for attempt in range(_MAX_CORRECTIONS + 1):
        every = attempt == 0 and check.size == p.shape[0]
        miss = t[check] - (row_divergence(p, out) if every else row_divergence(p[check], out[check]))
        # Corrections aim at half the tolerance; the last check is the promise.
        aim = 1.0 if attempt == _MAX_CORRECTIONS else 0.5
        failing = ~(np.abs(miss) <= aim * (RTOL * t[check] + ATOL))
        check, miss = check[failing], miss[failing]
        if attempt == _MAX_CORRECTIONS or check.size == 0:
            break
        k = largest[check]
        alloc[check, k] = np.maximum(alloc[check, k] + miss, 0.0)
        new = drained(give[check, k], take[check, k], alloc[check, k])
        kept = keep[check, k]
        received = take[check, k] + (give[check, k] - new)
        c1, c2 = cols[check, 2 * k], cols[check, 2 * k + 1]
        out[check, c1] = np.where(kept, new, received)
        out[check, c2] = np.where(kept, received, new)
    if check.size:
        broken = check[~np.isfinite(out[check]).all(axis=1)]
        out[broken] = p[broken]
    shortfall.unsolved.append(check + offset)

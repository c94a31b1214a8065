"""The double-precision solver: what each pair can carry, each pair's part
of its row's target, the Newton solve of each pair, and the corrections
that bring each rounded row to its target."""
from __future__ import annotations

import warnings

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


def _capacities(first: Float64Array, second: Float64Array,
                total: Float64Array) -> tuple[Float64Array, Float64Array]:
    """The most divergence each pair carries with mass leaving its first entry,
    and with mass leaving whichever entry carries more: that entry drained to
    the floor, a * ln(a / floor) + b * ln(b / (a + b)). A pair without mass
    carries nothing."""
    with np.errstate(divide="ignore", invalid="ignore"):
        # x * ln x with 0 * ln 0 = 0; both entries zero leave NaN, taken as 0 below.
        x_log_x = first * np.log(np.maximum(first, 1e-320))
        y_log_y = second * np.log(np.maximum(second, 1e-320))
        log_total = np.log(total)
        both = x_log_x + y_log_y
        cap_first = both - first * _LOG_FLOOR
        cap_first -= second * log_total
        cap_second = both - second * _LOG_FLOOR
        cap_second -= first * log_total
    np.fmax(cap_first, 0.0, out=cap_first)
    cap = np.fmax(cap_second, cap_first)
    return cap_first, cap


def _allocate(targets: Float64Array, weights: Float64Array, cap: Float64Array) -> Float64Array:
    """Each pair's part of its row's target, in proportion to `weights`.

    A pair whose part would exceed what it can carry gives its weight up to
    the other pairs of its row, until every part fits. A row whose weights
    all end up given away takes parts in proportion to what the pairs carry;
    the caller has ensured target <= the row's total capacity.
    """
    with np.errstate(divide="ignore", invalid="ignore"):
        part: Float64Array = targets[:, None] * (weights / weights.sum(axis=1, keepdims=True))
        if (part <= cap).all():
            return part
    rows = np.flatnonzero(targets > 0)
    alloc = np.zeros_like(cap)
    t, w, c = targets[rows, None], weights[rows], cap[rows]
    active = (c > 0) & (w > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        for _ in range(cap.shape[1] + 1):
            total = np.where(active, w, 0.0).sum(axis=1, keepdims=True)
            part = np.where(active, t * w / total, 0.0)
            over = active & (part > c)
            if not over.any():
                break
            active &= ~over
        fallback = ~(total[:, 0] > 0)
        if fallback.any():
            fc = c[fallback]
            part[fallback] = t[fallback] * fc / fc.sum(axis=1, keepdims=True)
    alloc[rows] = part
    return alloc


def _newton(a: Float64Array, b: Float64Array, t: Float64Array) -> Float64Array:
    """delta < 0 with -a*delta - b*ln(1 + a*(1 - e^delta)/b) = t, for b > 0 and t > 0.

    The residual is convex and decreasing in delta, so from any start the
    first Newton step lands left of the root and every later step moves
    right while staying left of it: monotone convergence. The start solves
    the [2/1] Pade approximant of the divergence in delta, which is exact to
    third order at 0 and grows linearly like the divergence itself; the root
    of the asymptote, left of the root, bounds it from below.
    """
    delta = np.empty_like(a)
    for lo in range(0, a.size, _BLOCK):
        block = slice(lo, lo + _BLOCK)
        ab, bb, tb = a[block], b[block], t[block]
        sb = ab + bb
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
            d += f * (bb + m) / (m * sb)   # -f / f', with f' = -m (a + b) / (b + m)
            # A residual of 1e-7 before the step leaves about 1e-14 after it;
            # from the start that takes three steps.
            if k >= 2 and (np.abs(f) <= tolerance).all():
                break
        delta[block] = d
    return delta


def _drained(a: Float64Array, b: Float64Array, t: Float64Array) -> Float64Array:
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


def perturb_double(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array,
                    on_unreachable: str) -> Float64Array:
    rows = p.shape[0]
    p = np.ascontiguousarray(p)
    out = p.copy()
    # Blocks of rows keep every temporary in cache.
    step = max(1, _BLOCK // max(shares.shape[1], 1))
    short = [_perturb_rows(p[lo:lo + step], t[lo:lo + step], shares[lo:lo + step], cols[lo:lo + step],
                           out[lo:lo + step], on_unreachable == "raise", lo) + lo
             for lo in range(0, rows, step)]
    short_rows = np.concatenate(short) if short else np.empty(0, np.intp)
    if short_rows.size:
        warnings.warn(f"{short_rows.size} row(s) cannot reach their target in double precision and carry what "
                      f"their pairs can: rows {row_list(short_rows)}", RuntimeWarning, stacklevel=3)
    return out


def _perturb_rows(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array,
                  out: Float64Array, strict: bool, offset: int) -> npt.NDArray[np.intp]:
    """Perturb a block of rows into `out` (a copy of `p`); the rows that fall short of their target."""
    # Flat positions of the pair entries: one gather, one scatter.
    at = cols + (p.shape[1] * np.arange(p.shape[0]))[:, None]
    values = p.reshape(-1).take(at)
    first, second = values[:, 0::2], values[:, 1::2]
    total = first + second
    cap_first, cap = _capacities(first, second, total)

    row_cap = cap.sum(axis=1)
    unreachable = t > row_cap
    short = np.flatnonzero(unreachable)
    if short.size and strict:
        r = int(short[0])
        raise ValueError(f"these rows cannot reach their target in double precision: {row_list(short + offset)} "
                         f"(row {r + offset}: target {t[r]:.6g}, its pairs carry at most {row_cap[r]:.6g})")
    alloc = _allocate(np.where(unreachable, 0.0, t) if short.size else t, shares, cap)
    alloc[short] = cap[short]

    # Mass leaves the first column when that entry can carry its part.
    keep = cap_first >= alloc
    if keep.all():
        give, take = first, second
    else:
        give, take = np.where(keep, first, second), np.where(keep, second, first)
    given = _drained(give.ravel(), take.ravel(), alloc.ravel()).reshape(alloc.shape)
    # The receiving entry gains exactly what the other lost (give - given is
    # exact while given >= give / 2): (a + b) - a' would round a receiving
    # entry far below a's last place away. Pairs that carry nothing stay as they were.
    taken = take + (give - given)
    values[:, 0::2] = np.where(keep, given, taken)
    values[:, 1::2] = np.where(keep, taken, given)
    out.reshape(-1)[at] = values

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
        new = _drained(give[check, k], take[check, k], alloc[check, k])
        kept = keep[check, k]
        received = take[check, k] + (give[check, k] - new)
        c1, c2 = cols[check, 2 * k], cols[check, 2 * k + 1]
        out[check, c1] = np.where(kept, new, received)
        out[check, c2] = np.where(kept, received, new)
    if check.size:
        if strict:
            raise ValueError(f"these rows could not be brought to their target within {RTOL:g} * target + "
                             f"{ATOL:g} in double precision: {row_list(check + offset)}")
        broken = check[~np.isfinite(out[check]).all(axis=1)]
        out[broken] = p[broken]
        short = np.union1d(short, check)
    return short

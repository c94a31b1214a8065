"""Perturb probability distributions to a prescribed Kullback-Leibler divergence.

    >>> import numpy as np, massdrift_api
    >>> prob = np.array([[0.1, 0.2, 0.3, 0.4], [0.25, 0.25, 0.25, 0.25]])
    >>> out = massdrift_api.perturb(prob, [0.05, 0.01], rng=2026)
    >>> massdrift_api.divergence(prob, out).round(12)
    array([0.05, 0.01])

`perturb` is the Mass Drift method behind a numpy-style interface: array-like
inputs, keyword defaults, a SPEC 7 `rng`, clear errors, and, in double
precision, every row at its target to |achieved - target| <= 1e-9 * target +
1e-14. `divergence` is the check: each row's sum of p * ln(p / p').

The toolkit's entry points `massdrift.KLMassDrift` and
`massdrift.KLMassDriftConstruct` stay the low-level interface;
`precision="single"` hands the drawn shares and pairs to the latter.
"""
from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

from massdrift_api import _compiled

__all__ = [
    "ATOL",
    "OnUnreachable",
    "PairMethod",
    "PairsLike",
    "Precision",
    "RNGLike",
    "ROW_SUM_TOLERANCE",
    "RTOL",
    "SharesLike",
    "SplitMethod",
    "divergence",
    "perturb",
]

SplitMethod: TypeAlias = Literal["equal", "uniform", "dirichlet"]
PairMethod: TypeAlias = Literal["neighbours", "uniform"]
Precision: TypeAlias = Literal["double", "single"]
OnUnreachable: TypeAlias = Literal["raise", "warn"]
# What numpy.random.default_rng accepts (SPEC 7).
RNGLike: TypeAlias = (int | np.integer[Any] | Sequence[int] | npt.NDArray[np.integer[Any]] | np.random.SeedSequence
                      | np.random.BitGenerator | np.random.Generator | None)
Float64Array: TypeAlias = npt.NDArray[np.float64]
# Explicit shares and pairs; not str, so that a misspelt method name is a type error.
SharesLike: TypeAlias = npt.NDArray[Any] | Sequence[Sequence[float]]
PairsLike: TypeAlias = npt.NDArray[np.integer[Any]] | Sequence[Sequence[Sequence[int]]]

#: Every row of `prob` must sum to 1 within this (absolute) tolerance.
ROW_SUM_TOLERANCE = 1e-6
#: In double precision, |divergence(prob, result) - target| <= RTOL * target + ATOL for every row.
RTOL = 1e-9
ATOL = 1e-14

_SPLITS = ("equal", "uniform", "dirichlet")
_PAIRS = ("neighbours", "uniform")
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
_SHOWN_ROWS = 10


def _real_array(value: Any, name: str) -> Float64Array:
    array = np.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}")
    return array.astype(np.float64, copy=False)


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def _row_list(rows: npt.NDArray[np.intp]) -> str:
    shown = ", ".join(str(int(r)) for r in rows[:_SHOWN_ROWS])
    return shown + (", ..." if rows.size > _SHOWN_ROWS else "")


def _check_prob(prob: Any) -> Float64Array:
    p = _real_array(prob, "prob")
    if p.ndim != 2:
        raise ValueError(f"prob must be two-dimensional (rows x columns), got {p.ndim} dimension(s); "
                         "for a single distribution use prob[None, :]")
    if p.size:
        low, high = p.min(), p.max()
        if not (low >= 0 and high < np.inf):
            bad = ~(np.isfinite(p) & (p >= 0))
            row, col = divmod(_first(bad.ravel()), p.shape[1])
            raise ValueError(f"prob must be finite and nonnegative; prob[{row}, {col}] is {float(p[row, col])!r}")
    sums = p.sum(axis=1)
    off = ~(np.abs(sums - 1.0) <= ROW_SUM_TOLERANCE)
    if off.any():
        row = _first(off)
        raise ValueError(f"every row of prob must sum to 1 within {ROW_SUM_TOLERANCE:g}; "
                         f"row {row} sums to {float(sums[row])!r}")
    return p


def _check_target(target: Any, rows: int) -> Float64Array:
    t = _real_array(target, "target")
    if t.ndim == 0:
        t = np.full(rows, float(t))
    elif t.ndim == 1:
        if t.shape[0] != rows:
            raise ValueError(f"target has {t.shape[0]} values but prob has {rows} rows; "
                             "give one target per row or a single number")
    else:
        raise ValueError(f"target must be a number or one-dimensional, got {t.ndim} dimensions")
    bad = ~((t >= 0) & (t < np.inf))
    if bad.any():
        row = _first(bad)
        raise ValueError(f"target must be nonnegative and finite; the target of row {row} is {float(t[row])!r}")
    return t


def _check_shares(split: Any, rows: int, pair_count: int) -> Float64Array:
    shares = _real_array(split, "split")
    if shares.shape != (rows, pair_count):
        raise ValueError(f"split as an array must have shape (rows, pairs) = {(rows, pair_count)}, "
                         f"got {shares.shape}")
    bad = ~((shares >= 0) & (shares < np.inf))
    if bad.any():
        row, pair = divmod(_first(bad.ravel()), pair_count)
        raise ValueError(f"split must be finite and nonnegative; split[{row}, {pair}] is {float(shares[row, pair])!r}")
    return shares


def _check_pairs(pairs: Any, rows: int, columns: int) -> npt.NDArray[np.int64]:
    array = np.asarray(pairs)
    if array.dtype.kind not in "iu":
        raise TypeError(f"pairs as an array must hold integer column numbers, got dtype {array.dtype}")
    if array.ndim != 3 or array.shape[0] != rows or array.shape[2] != 2:
        raise ValueError(f"pairs as an array must have shape (rows, pairs, 2) with {rows} rows, got {array.shape}")
    cols = array.reshape(rows, 2 * array.shape[1])
    wide = cols.astype(np.int64, copy=False)
    fault = _compiled.pair_fault(wide, columns)
    if fault is None:
        bad = (cols < 0) | (cols >= columns)
        if bad.any():
            fault = (_first(bad.ravel()), None)
        else:
            counts = np.bincount((cols + columns * np.arange(rows)[:, None]).ravel(), minlength=rows * columns)
            fault = (None, _first(counts > 1) // columns if counts.size and counts.max() > 1 else None)
    out_of_range, shared = fault
    if out_of_range is not None:
        row, k = divmod(out_of_range, cols.shape[1])
        raise ValueError(f"pairs must hold column numbers from 0 to {columns - 1}; "
                         f"pairs[{row}, {k // 2}, {k % 2}] is {int(cols[row, k])}")
    if shared is not None:
        raise ValueError(f"the pairs of a row must not share a column; row {shared} does")
    return wide


def _draw_shares(method: str, rng: np.random.Generator, rows: int, pair_count: int) -> Float64Array:
    if pair_count == 0:
        return np.empty((rows, 0))
    if method == "equal":
        return np.full((rows, pair_count), 1.0 / pair_count)
    if method == "dirichlet":
        shares: Float64Array = rng.dirichlet(np.full(pair_count, 1.0 / pair_count), size=rows)
        return shares
    if pair_count == 1:
        return np.ones((rows, 1))
    # Stick-breaking: pair k takes a uniform fraction of what pairs 0..k-1 left.
    fractions = rng.random((rows, pair_count - 1))
    left = np.cumprod(1.0 - fractions, axis=1)
    shares = np.empty((rows, pair_count))
    shares[:, :1] = fractions[:, :1]
    shares[:, 1:-1] = fractions[:, 1:] * left[:, :-1]
    shares[:, -1:] = left[:, -1:]
    return shares


def _draw_pairs(method: str, rng: np.random.Generator, rows: int, columns: int) -> npt.NDArray[np.int64]:
    paired = 2 * (columns // 2)
    order = np.empty((rows, columns), np.int64)
    order[:] = np.arange(columns)
    if method == "uniform":
        rng.permuted(order, axis=1, out=order)
    return order[:, :paired] if paired < columns else order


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


def _row_divergence(p: Float64Array, q: Float64Array) -> Float64Array:
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        result: Float64Array = (p * np.log(p / q)).sum(axis=-1)
    # Zero entries (0 ln 0 = 0) and quotients that overflow, row by row.
    odd = np.flatnonzero(~np.isfinite(result.reshape(-1)))
    if odd.size:
        flat = result.reshape(-1)
        pr, qr = p.reshape(-1, p.shape[-1])[odd], q.reshape(-1, q.shape[-1])[odd]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            terms = np.where(pr > 0, pr * np.log(pr / qr), 0.0)
            big = np.isinf(terms) & (qr > 0)
            terms[big] = pr[big] * (np.log(pr[big]) - np.log(qr[big]))
        flat[odd] = terms.sum(axis=-1)
    return result


def divergence(prob: npt.ArrayLike, perturbed: npt.ArrayLike) -> Float64Array:
    """Each row's Kullback-Leibler divergence sum(p * ln(p / p')) in float64.

    `prob` and `perturbed` are array-likes of one shape; the sum runs over
    the last axis, with 0 * ln(0 / p') = 0 and p * ln(p / 0) = inf for p > 0
    (as `scipy.special.rel_entr`). Returns an array of shape `prob.shape[:-1]`.
    """
    p = _real_array(prob, "prob")
    q = _real_array(perturbed, "perturbed")
    if p.shape != q.shape:
        raise ValueError(f"prob and perturbed must have the same shape, got {p.shape} and {q.shape}")
    if p.ndim == 0:
        raise ValueError("prob and perturbed must have at least one axis")
    for name, array in (("prob", p), ("perturbed", q)):
        if array.size and not (array.min() >= 0 and array.max() < np.inf):
            raise ValueError(f"{name} must be finite and nonnegative")
    return _row_divergence(p, q)


def perturb(prob: npt.ArrayLike, target: npt.ArrayLike, *, split: SplitMethod | SharesLike = "dirichlet",
            pairs: PairMethod | PairsLike = "uniform", rng: RNGLike = None, precision: Precision = "double",
            on_unreachable: OnUnreachable = "raise", workers: int = 1) -> Float64Array:
    """Move each row of `prob` to the divergence `target` from it.

    Parameters
    ----------
    prob : array-like, (rows, columns)
        One distribution per row: finite, nonnegative, each row summing to 1
        within `ROW_SUM_TOLERANCE` (1e-6). Never modified.
    target : number or array-like, (rows,)
        The divergence sum(p * ln(p / p')) of each row from its result;
        nonnegative and finite. A number applies to every row.
    split : {"dirichlet", "uniform", "equal"} or array-like, (rows, pairs)
        How a row's target is shared among its pairs: a symmetric Dirichlet
        draw with concentrations 1 / pairs, uniform stick-breaking (the first
        pairs take most), equal shares, or explicit nonnegative shares (in
        double precision only their ratios within a row matter).
    pairs : {"uniform", "neighbours"} or array-like of int, (rows, pairs, 2)
        Which columns exchange mass: a random permutation per row paired
        consecutively, columns (0, 1), (2, 3), ..., or explicit disjoint
        column pairs. A row has columns // 2 named pairs; with an odd number
        of columns one column of each row is in no pair and keeps its value.
    rng : None, int, SeedSequence, BitGenerator or Generator
        Passed to `numpy.random.default_rng`; the shares are drawn first,
        then the pairs. numpy's global generator is never used.
    precision : {"double", "single"}
        "double" reaches every target (see below). "single" hands the shares
        and pairs to `massdrift.KLMassDriftConstruct` (max_iter 100, eps
        1e-6) and returns its result unchanged: single-precision accuracy,
        mass always leaving a pair's first column, no reachability check.
    on_unreachable : {"raise", "warn"}
        What to do with rows that cannot reach their target in double
        precision: raise ValueError naming them, or warn (RuntimeWarning)
        and return them carrying as much divergence as their pairs can.
    workers : int
        Threads for the double-precision row work, as in scipy: a count, or
        -1 for every CPU (-2 all but one, ...). The result is the same for
        every value; the draws stay on the calling thread.

    Returns
    -------
    ndarray of float64, (rows, columns)
        A new array. In double precision every row satisfies
        |divergence(prob, result) - target| <= RTOL * target + ATOL
        (1e-9 and 1e-14), its entries are >= 0, and its sum equals the input
        row's sum to within a few units in the last place per pair.

    Notes
    -----
    Within a pair (i, j) mass leaves column i for column j, as in
    `KLMassDriftConstruct`, unless entry i cannot carry the pair's part
    (a zero or a tiny entry); then mass leaves column j. A pair carries at
    most the divergence of draining its larger entry to 1e-300, and a pair
    whose share exceeds what it can carry gives that share up to the other
    pairs of its row. A row can reach its target when the pairs together
    can carry it: a row with no pair holding mass (one column, or a row whose
    only nonzero entry is its unpaired column) reaches only 0.
    """
    p = _check_prob(prob)
    rows, columns = p.shape
    t = _check_target(target, rows)
    if precision not in ("double", "single"):
        raise ValueError(f"precision must be 'double' or 'single', got {precision!r}")
    if on_unreachable not in ("raise", "warn"):
        raise ValueError(f"on_unreachable must be 'raise' or 'warn', got {on_unreachable!r}")
    threads = _compiled.resolve_workers(workers)
    if isinstance(pairs, str):
        if pairs not in _PAIRS:
            raise ValueError(f"pairs must be 'uniform', 'neighbours' or an array of column pairs, got {pairs!r}")
        given_cols = None
        pair_count = columns // 2
    else:
        given_cols = _check_pairs(pairs, rows, columns)
        pair_count = given_cols.shape[1] // 2
    if isinstance(split, str):
        if split not in _SPLITS:
            raise ValueError(f"split must be 'dirichlet', 'uniform', 'equal' or an array of shares, got {split!r}")
        given_shares = None
    else:
        given_shares = _check_shares(split, rows, pair_count)
    generator = np.random.default_rng(rng)

    shares = given_shares if given_shares is not None else _draw_shares(str(split), generator, rows, pair_count)
    cols = given_cols if given_cols is not None else _draw_pairs(str(pairs), generator, rows, columns)

    if precision == "single":
        import massdrift
        result: Float64Array = massdrift.KLMassDriftConstruct(
            np.ascontiguousarray(p), t, np.ascontiguousarray(shares, np.float64),
            np.ascontiguousarray(cols.reshape(rows, pair_count, 2)), 100, 1e-6)
        return result
    if _compiled.use_core:
        return _compiled.perturb_double(p, t, shares, cols, on_unreachable, threads)
    return _perturb_double(p, t, shares, cols, on_unreachable)


def _perturb_double(p: Float64Array, t: Float64Array, shares: Float64Array, cols: npt.NDArray[np.int64],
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
                      f"their pairs can: rows {_row_list(short_rows)}", RuntimeWarning, stacklevel=3)
    return out


def _perturb_rows(p: Float64Array, t: Float64Array, shares: Float64Array, cols: npt.NDArray[np.int64],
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
        raise ValueError(f"these rows cannot reach their target in double precision: {_row_list(short + offset)} "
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
        miss = t[check] - (_row_divergence(p, out) if every else _row_divergence(p[check], out[check]))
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
                             f"{ATOL:g} in double precision: {_row_list(check + offset)}")
        broken = check[~np.isfinite(out[check]).all(axis=1)]
        out[broken] = p[broken]
        short = np.union1d(short, check)
    return short

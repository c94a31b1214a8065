"""The single-precision route: `massdrift.KLMassDriftConstruct` on the rows
it can carry, and one word about the others.

The toolkit leaves a pair with an entry that is 0 in float32 unchanged and
prints a report for every such pair; an entry below float32's normal range,
or a part that drains the first entry below it, ends at 0 or far off. Such
rows are screened out here, before the call, and every row the toolkit
returns is checked against its target."""
from __future__ import annotations

import warnings

import numpy as np

from ._divergence import row_divergence
from ._double import capacities
from ._types import Float64Array, Int64Array
from ._validation import row_list

MAX_ITER = 100
EPS = 1e-6
#: In single precision a row is on target when |achieved - target| <= SINGLE_RTOL * target + EPS * (pairs + 1):
#: the toolkit stops each pair's bisection once its residual is below EPS.
SINGLE_RTOL = 1e-5
_TINY = float(np.finfo(np.float32).tiny)
_SHOWN_CAUSES = 5


def perturb_single(p: Float64Array, t: Float64Array, shares: Float64Array, cols: Int64Array, on_unreachable: str,
                   first_row: int = 0, stacklevel: int = 3) -> Float64Array:
    import massdrift

    rows, pair_count = shares.shape
    out = np.array(p, np.float64, order="C")
    first = np.take_along_axis(p, cols[:, 0::2], axis=1)
    second = np.take_along_axis(p, cols[:, 1::2], axis=1)
    part = t[:, None] * shares
    tolerance = SINGLE_RTOL * t + EPS * (pair_count + 1)
    # Entries that float32 holds as 0 or below its normal range.
    small = (first.astype(np.float32) < _TINY) | (second.astype(np.float32) < _TINY)
    beyond = ~small & (part > capacities(first, second, float(np.log(_TINY)))[0])
    # Pairs of small entries with parts the tolerance absorbs are left as they are.
    skipped = small & (part <= 0.5 * tolerance[:, None] / max(pair_count, 1))
    cause = np.full(rows, "", object)
    for which, problem in ((~skipped & small, "holds an entry that is 0 or below float32's normal range"),
                           (beyond, "would have to drain its first entry below float32's normal range")):
        row, pair = np.nonzero(which)
        row, at = np.unique(row, return_index=True)
        for r, k in zip(row[:_SHOWN_CAUSES], pair[at]):
            if not cause[r]:
                cause[r] = f"pair ({cols[r, 2 * k]}, {cols[r, 2 * k + 1]}) {problem}"
    refused = (small & ~skipped).any(axis=1) | beyond.any(axis=1)
    usable = ~skipped
    alone = ~refused & ~usable.any(axis=1)
    # Rows with no usable pair stay unchanged: on target when their target is within the tolerance.
    refused |= alone & (t > tolerance)
    for r in np.flatnonzero(alone & refused)[:_SHOWN_CAUSES]:
        if not cause[r]:
            cause[r] = "none of its pairs can carry mass in single precision"
    sent = np.flatnonzero(~refused & ~alone)
    if sent.size:
        pairs = cols[sent].reshape(sent.size, pair_count, 2).copy()
        split = np.array(shares[sent], np.float64)
        # A skipped pair becomes a copy of a usable pair of its row with that pair's share: both write the
        # same values, and the toolkit never sees the small entries.
        swap_row, swap_pair = np.nonzero(skipped[sent])
        if swap_row.size:
            donor = np.argmax(usable[sent], axis=1)[swap_row]
            pairs[swap_row, swap_pair] = pairs[swap_row, donor]
            split[swap_row, swap_pair] = split[swap_row, donor]
        done = massdrift.KLMassDriftConstruct(np.ascontiguousarray(p[sent]), t[sent], split, pairs, MAX_ITER, EPS)
        miss = np.abs(row_divergence(p[sent], done) - t[sent])
        off = ~(miss <= tolerance[sent])
        for r, m in zip(sent[off][:_SHOWN_CAUSES], miss[off]):
            cause[r] = f"the single-precision result missed it by {m:.3g}"
        refused[sent[off]] = True
        out[sent[~off]] = done[~off]
    named = np.flatnonzero(refused)
    if not named.size:
        return out
    out[named] = p[named]
    if on_unreachable == "raise":
        lines = "".join(f"\n  row {r + first_row}: target {t[r]:.6g}, but {cause[r]}"
                        for r in named[:_SHOWN_CAUSES] if cause[r])
        raise ValueError(f"these rows cannot reach their target in single precision: {row_list(named + first_row)} "
                         f"(precision='double' reaches every target their pairs can carry){lines}")
    warnings.warn(f"{named.size} row(s) cannot reach their target in single precision and come back unchanged: "
                  f"rows {row_list(named + first_row)}; precision='double' reaches every target their pairs can "
                  "carry", RuntimeWarning, stacklevel=stacklevel)
    return out

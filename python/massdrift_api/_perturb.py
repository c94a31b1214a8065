"""`perturb`: the checks, the draws, then the double-precision solver or the toolkit."""
from __future__ import annotations

import sys
from typing import Any, Literal, NamedTuple, overload

import numpy as np
import numpy.typing as npt

from . import _compiled
from ._divergence import check_kind
from ._divergence_rows import perturb_divergence
from ._double import perturb_double
from ._single import perturb_single
from ._draws import DrawKey, draw_key, draw_pairs, draw_shares, draws
from ._types import (Divergence, Float64Array, Int64Array, OnUnreachable, PairMethod, PairsLike, Precision,
                     RNGLike, SharesLike, SplitMethod)
from ._validation import (check_pairs_values, check_prob_values, check_shares_values, check_target_values,
                          make_generator, pairs_array, prob_array, resolve_workers, shares_array, target_array,
                          whole_number)

_SPLITS = ("equal", "uniform", "dirichlet")
_PAIRS = ("neighbours", "uniform")


class Plan(NamedTuple):
    """The shares and pairs a call of `perturb` used, as `split=` and `pairs=` take them: passed back with
    the same `prob`, `target` and options they give the same result, bit for bit."""
    #: (rows, pairs), or (size, rows, pairs) with `size`.
    shares: Float64Array
    #: (rows, pairs, 2), or (size, rows, pairs, 2) with `size`; the pairing by mass where a drawn one fell short.
    pairs: Int64Array


@overload
def perturb(prob: npt.ArrayLike, target: npt.ArrayLike, *, divergence: Divergence = "kl",
            split: SplitMethod | SharesLike = "dirichlet",
            pairs: PairMethod | PairsLike = "uniform", rng: RNGLike = None, precision: Precision = "double",
            on_unreachable: OnUnreachable = "raise", workers: int = 1, size: int | None = None,
            return_plan: Literal[False] = False) -> Float64Array: ...
@overload
def perturb(prob: npt.ArrayLike, target: npt.ArrayLike, *, divergence: Divergence = "kl",
            split: SplitMethod | SharesLike = "dirichlet",
            pairs: PairMethod | PairsLike = "uniform", rng: RNGLike = None, precision: Precision = "double",
            on_unreachable: OnUnreachable = "raise", workers: int = 1, size: int | None = None,
            return_plan: Literal[True]) -> tuple[Float64Array, Plan]: ...


def perturb(prob: npt.ArrayLike, target: npt.ArrayLike, *, divergence: Divergence = "kl",
            split: SplitMethod | SharesLike = "dirichlet",
            pairs: PairMethod | PairsLike = "uniform", rng: RNGLike = None, precision: Precision = "double",
            on_unreachable: OnUnreachable = "raise", workers: int = 1, size: int | None = None,
            return_plan: bool = False) -> Any:
    """Move each row of `prob` to the divergence `target` from it.

    Parameters
    ----------
    prob : array-like or pandas DataFrame, (rows, columns)
        One distribution per row: finite, nonnegative, each row summing to 1
        within `ROW_SUM_TOLERANCE` (1e-6). Never modified. A DataFrame gives
        a DataFrame with its index and columns.
    target : number or array-like, (rows,)
        The divergence of each row's result from it (by default the
        Kullback-Leibler divergence sum(p * ln(p / p'))); nonnegative and
        finite. A number applies to every row.
    divergence : {"kl", "reverse_kl", "jeffreys", "js", "hellinger", "tv", "chi2"}
        Which divergence `target` is, as `massdrift_api.divergence` computes
        it: KL, reverse KL sum(p' * ln(p' / p)), Jeffreys (the population
        stability index) sum((p' - p) * ln(p' / p)), the Jensen-Shannon
        divergence in nats, the Hellinger distance, total variation, or
        Pearson's chi-squared sum((p' - p)**2 / p). The others than "kl" run
        in double precision only, with the same tolerance, refusals and
        repair of drawn pairs (see Notes).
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
        In double precision, a row whose uniform draw cannot carry its
        target is paired by mass instead (see Notes); "neighbours" and
        explicit pairs are used as given.
    rng : None, int, SeedSequence, BitGenerator or Generator
        Passed to `numpy.random.default_rng`. A call that draws (split
        "dirichlet" or "uniform", or pairs "uniform") takes one key of two
        64-bit words from it; each row's shares and pairs then come from
        its own Philox streams under that key, the same on every machine
        and for every `workers`. numpy's global generator is never used.
    precision : {"double", "single"}
        "double" reaches every target (see below). "single" hands the shares
        and pairs to `massdrift.KLMassDriftConstruct` (max_iter 100, eps
        1e-6): single-precision accuracy, |achieved - target| <= 1e-5 *
        target + 1e-6 * (pairs + 1), mass always leaving a pair's first
        column. Rows it cannot carry, a pair with an entry that is 0 or
        below float32's normal range (1.2e-38) and a part to carry, a part
        that would drain a first entry below that range, or a result off
        target, are not handed over (or not kept): they count as
        unreachable and come back unchanged. A pair of zeros whose part
        is within the tolerance is left as it is.
    on_unreachable : {"raise", "warn"}
        What to do with rows that cannot reach their target: raise
        ValueError naming them, each with its cause, or warn once
        (RuntimeWarning) and return them carrying as much divergence as
        their pairs can (in single precision: unchanged).
    workers : int
        Threads for the draws and the double-precision row work, as in
        scipy: a count, or -1 for every CPU (-2 all but one, ...). The
        result is the same for every value.
    size : int or None
        With k, k independent perturbations of every row: the result has
        shape (k, rows, columns), and its [i] is what a call with the i-th
        generator of `numpy.random.default_rng(rng).spawn(k)` gives. For a
        DataFrame, the k frames one after the other under a first index
        level "draw" (0 to k - 1).
    return_plan : bool
        Also return the `Plan`, the shares and pairs used: the drawn ones,
        with the pairing by mass in place of a uniform draw that fell short.

    Returns
    -------
    ndarray of float64, (rows, columns)
        A new array (a DataFrame for a DataFrame). In double precision every
        row satisfies |divergence(prob, result) - target| <= RTOL * target
        + ATOL (1e-9 and 1e-14), its entries are >= 0, and its sum equals
        the input row's sum to within a few units in the last place per pair.
        With `return_plan`, the tuple (result, plan).

    Notes
    -----
    Within a pair (i, j) mass leaves column i for column j, as in
    `KLMassDriftConstruct`, unless entry i cannot carry the pair's part
    (a zero or a tiny entry); then mass leaves column j. A pair carries at
    most the divergence of draining its larger entry a to 1e-300,
    a * ln(a / 1e-300) - b * ln(1 + a / b) with b the other entry, and a
    pair whose share exceeds what it can carry gives that share up to the
    other pairs of its row. A row can reach its target when its pairs
    together can carry it.

    With pairs="uniform" a row whose drawn pairing falls short is paired by
    mass: its columns // 2 largest entries each with one of the others, the
    largest with the smallest, the second largest with the second smallest,
    and so on (the middle entry of an odd row left out). That pairing
    carries the most of all, so a row that it cannot carry (one column, or
    a target beyond about 690 times the mass of the row's columns // 2
    largest entries) is unreachable. The pairs are then uniformly drawn for every
    row whose draw carries its target, in particular for every row whose
    target all pairings carry, and the by-mass pairing for the others; the
    draws from `rng` are the same either way.

    The other divergences move mass within pairs the same way, each pair's
    equation solved for its part (Hellinger's parts are of H^2). A pair
    carries at most what draining its larger entry carries: to 0, or for
    Jeffreys to 1e-300; reverse KL, Jeffreys and chi-squared never move mass
    into an entry that is 0 in `prob` (it would make them infinite), so a
    pair with such an entry carries nothing, and their by-mass pairing pairs
    the positive entries among themselves. A row carries at most 1 in total
    variation and Hellinger distance, and ln 2 in Jensen-Shannon.
    """
    out, plan = _planned(prob, target, split, pairs, rng, precision, on_unreachable, workers, divergence, return_plan,
                         size, 5)
    pandas = sys.modules.get("pandas")  # a DataFrame can only come from pandas already imported
    if pandas is not None and isinstance(prob, pandas.DataFrame):
        if size is None:
            out = pandas.DataFrame(out, index=prob.index, columns=prob.columns)
        else:
            out = pandas.concat([pandas.DataFrame(one, index=prob.index, columns=prob.columns) for one in out],
                                keys=range(len(out)), names=["draw", *prob.index.names])
    return (out, plan) if return_plan else out


def _planned(prob: npt.ArrayLike, target: npt.ArrayLike, split: SplitMethod | SharesLike,
             pairs: PairMethod | PairsLike, rng: RNGLike, precision: Precision, on_unreachable: OnUnreachable,
             workers: int, divergence: str, with_plan: bool, size: int | None,
             stacklevel: int) -> tuple[Float64Array, Plan | None]:
    """`perturb`'s result (`size` of them stacked), and with `with_plan` the shares and pairs it used; warnings
    name the line `stacklevel` frames up from `run`."""
    if size is not None:
        count = whole_number(size, "size must be an int or None")
        if count < 1:
            raise ValueError(f"size must be at least 1, got {count}")
        drawn = []
        # A loop, not a comprehension: warnings name the caller's line, a fixed number of frames up.
        for child in make_generator(rng).spawn(count):
            drawn.append(_planned(prob, target, split, pairs, child, precision, on_unreachable, workers, divergence,
                                  with_plan, None, stacklevel + 1))
        out = np.stack([result for result, _ in drawn])
        if not with_plan:
            return out, None
        return out, Plan(np.stack([plan.shares for _, plan in drawn if plan is not None]),
                         np.stack([plan.pairs for _, plan in drawn if plan is not None]))
    if not with_plan:
        # Without a plan the core draws each row's shares and pairs where it solves it.
        return run(prob, target, split, pairs, rng, precision, on_unreachable, stacklevel=stacklevel, workers=workers,
                   divergence=divergence), None
    used: dict[str, npt.NDArray[Any]] = {}
    out = run(prob, target, split, pairs, rng, precision, on_unreachable, stacklevel=stacklevel, workers=workers,
              divergence=divergence, plan=used)
    shares, cols = used["shares"], used["cols"]
    return out, Plan(shares, cols.reshape(*shares.shape, 2))


def run(prob: npt.ArrayLike, target: npt.ArrayLike, split: SplitMethod | SharesLike, pairs: PairMethod | PairsLike,
        rng: RNGLike, precision: Precision, on_unreachable: OnUnreachable, first_row: int = 0,
        stacklevel: int = 4, workers: int = 1, key: DrawKey | None = None,
        divergence: str = "kl", plan: dict[str, npt.NDArray[Any]] | None = None) -> Float64Array:
    """`perturb`, naming rows by their number plus `first_row` (a block's first row in a larger matrix);
    with `key`, drawing with that key instead of one from `rng`. With `plan`, the shares and pairs are
    drawn in full first and left in it ("shares", (rows, pairs); "cols", (rows, 2 * pairs), with the
    pairing by mass of the rows that needed it): the same result as drawing them row by row."""
    # On the core the entries are checked inside its row loop and the shares
    # and pairs drawn there, row by row; the checks here only look at types
    # and shapes, and the full checks run in their order whenever those or
    # the core find anything wrong.
    checked = _compiled.use_core and precision == "double"
    if checked:
        try:
            parsed = _parse(prob, target, split, pairs, rng, precision, on_unreachable, first_row, workers,
                            divergence, key is None, False)
        except Exception:
            checked = False
    if not checked:
        parsed = _parse(prob, target, split, pairs, rng, precision, on_unreachable, first_row, workers,
                        divergence, key is None, True)
    p, t, given_shares, given_cols, generator, threads, kind = parsed
    rows, columns = p.shape
    pair_count = given_cols.shape[1] // 2 if given_cols is not None else columns // 2
    state = None
    if key is None and draws(split, pairs):
        assert generator is not None
        if checked:
            state = generator.bit_generator.state
        key = draw_key(generator)
    elif key is None:
        key = (0, 0)
    repair = given_cols is None and isinstance(pairs, str) and pairs == "uniform"
    if checked:
        def recheck() -> None:
            try:
                check_prob_values(p, first_row)
                check_target_values(t, first_row)
                if given_cols is not None:
                    check_pairs_values(pairs_array(pairs, rows), given_cols, columns, first_row)
                if given_shares is not None:
                    check_shares_values(given_shares, first_row)
            except ValueError:
                if state is not None and generator is not None:  # a refused call draws nothing
                    generator.bit_generator.state = state
                raise

        drawn = _compiled.Drawn(key, split if isinstance(split, str) else "equal",
                                pairs if isinstance(pairs, str) else "neighbours", first_row)
        if plan is None and kind == "kl":
            return _compiled.perturb_double(p, t, given_shares, given_cols, on_unreachable, repair, first_row,
                                            stacklevel, threads, recheck, drawn)
    numbers = np.arange(first_row, first_row + rows, dtype=np.int64)
    shares = given_shares if given_shares is not None else draw_shares(str(split), key, numbers, pair_count, threads)
    cols = given_cols if given_cols is not None else draw_pairs(str(pairs), key, numbers, columns, threads)
    if plan is not None:
        plan["shares"], plan["cols"] = shares, cols
        if checked and kind == "kl":
            return _compiled.perturb_double(p, t, shares, cols, on_unreachable, repair, first_row, stacklevel,
                                            threads, recheck)

    if precision == "single":
        return perturb_single(p, t, shares, cols, on_unreachable, first_row, stacklevel)
    if kind != "kl":
        return perturb_divergence(kind, p, t, shares, cols, on_unreachable, repair, first_row, stacklevel, threads,
                                  recheck if checked else None)
    if _compiled.use_core:
        return _compiled.perturb_double(p, t, shares, cols, on_unreachable, repair, first_row, stacklevel, threads)
    return perturb_double(p, t, shares, cols, on_unreachable, repair, first_row, stacklevel)


def _parse(prob: npt.ArrayLike, target: npt.ArrayLike, split: SplitMethod | SharesLike,
           pairs: PairMethod | PairsLike, rng: RNGLike, precision: Precision, on_unreachable: OnUnreachable,
           first_row: int, workers: int, divergence: str, generator: bool,
           values: bool) -> tuple[Float64Array, Float64Array, Float64Array | None, Int64Array | None,
                                  np.random.Generator | None, int, str]:
    """The arguments checked in their order (`rng` made a Generator with `generator`); the entries of the
    arrays too with `values`."""
    p = prob_array(prob)
    if values:
        check_prob_values(p, first_row)
    rows, columns = p.shape
    t = target_array(target, rows, broadcast=not values)
    if values:
        check_target_values(t, first_row)
    if precision not in ("double", "single"):
        raise ValueError(f"precision must be 'double' or 'single', got {precision!r}")
    if on_unreachable not in ("raise", "warn"):
        raise ValueError(f"on_unreachable must be 'raise' or 'warn', got {on_unreachable!r}")
    threads = resolve_workers(workers)
    kind = check_kind(divergence, "divergence")
    if kind != "kl" and precision == "single":
        raise ValueError(f"precision='single' takes divergence='kl' only, got divergence={kind!r}")
    if isinstance(pairs, str):
        if pairs not in _PAIRS:
            raise ValueError(f"pairs must be 'uniform', 'neighbours' or an array of column pairs, got {pairs!r}")
        given_cols = None
        pair_count = columns // 2
    else:
        given = pairs_array(pairs, rows)
        given_cols = given.astype(np.int64, copy=False)
        if values:
            check_pairs_values(given, given_cols, columns, first_row)
        pair_count = given_cols.shape[1] // 2
    if isinstance(split, str):
        if split not in _SPLITS:
            raise ValueError(f"split must be 'dirichlet', 'uniform', 'equal' or an array of shares, got {split!r}")
        given_shares = None
    else:
        given_shares = shares_array(split, rows, pair_count)
        if values:
            check_shares_values(given_shares, first_row)
    # A call that draws nothing makes no generator from the system's entropy
    # for rng=None (about a third of a small call's time); any other rng is
    # still checked.
    made = generator and (rng is not None or draws(split, pairs))
    return p, t, given_shares, given_cols, make_generator(rng) if made else None, threads, kind

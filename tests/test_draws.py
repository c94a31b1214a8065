"""The front door's draws: per-row Philox4x32-10 streams keyed by two words
from the caller's generator. The raw words are checked against a
plain-Python Philox (itself checked against Random123's known answers), the
shares and orders bit for bit against a plain-Python version of the same
arithmetic (Python floats are IEEE doubles without fused multiply-adds), and
their distributions statistically on seeded samples."""
import ctypes
import functools
import math
import struct

import numpy as np
import pytest

import massdrift_api
from massdrift_api import _core, _draws

from conftest import c_variable

scipy_stats = pytest.importorskip("scipy.stats")

KEY = (0x243F6A8885A308D3, 0x13198A2E03707344)
SHARES, ORDER, RETRY = 0, 1, 2  # the streams of a row
MASK32, MASK64 = 2**32 - 1, 2**64 - 1


def philox4x32(counter, key):
    """Philox4x32-10 of four 32-bit counter words and two key words."""
    x0, x1, x2, x3 = counter
    k0, k1 = key
    for _ in range(10):
        p0, p1 = 0xD2511F53 * x0, 0xCD9E8D57 * x2
        x0, x1, x2, x3 = ((p1 >> 32) ^ x1 ^ k0) & MASK32, p1 & MASK32, ((p0 >> 32) ^ x3 ^ k1) & MASK32, p0 & MASK32
        k0, k1 = (k0 + 0x9E3779B9) & MASK32, (k1 + 0xBB67AE85) & MASK32
    return x0, x1, x2, x3


class Words:
    """The words of stream `stream` of row `row`: block b has the counter
    (b, stream + 2^8 (b >> 32), q, q >> 32) in 32-bit words, q = row ^ key[1],
    under the Philox key key[0]; its words x0 + 2^32 x1, x2 + 2^32 x3."""

    def __init__(self, key, row, stream):
        self.key = (key[0] & MASK32, key[0] >> 32)
        self.q = row ^ key[1]
        self.stream = stream
        self.block = 0
        self.pending = []
        self.given = 0

    def word(self):
        self.given += 1
        if not self.pending:
            b = self.block
            x = philox4x32((b & MASK32, self.stream | (b >> 32) << 8, self.q & MASK32, self.q >> 32), self.key)
            self.pending = [x[0] | x[1] << 32, x[2] | x[3] << 32]
            self.block += 1
        return self.pending.pop(0)

    def uniform(self):
        return (self.word() >> 11) * 2.0**-53

    def open_uniform(self):
        return ((self.word() >> 12) + 0.5) * 2.0**-52


def open_uniform32(h):
    return ((h & MASK32) + 0.5) * 2.0**-32


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def double_of(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


LN2_HI, LN2_LO = float.fromhex("0x1.62e42fee00000p-1"), float.fromhex("0x1.a39ef35793c76p-33")
LG = [float.fromhex(h) for h in ("0x1.5555555555593p-1", "0x1.999999997fa04p-2", "0x1.2492494229359p-2",
                                 "0x1.c71c51d8e78afp-3", "0x1.7466496cb03dep-3", "0x1.39a09d078c69fp-3",
                                 "0x1.2f112df3e5244p-3")]
P = [float.fromhex(h) for h in ("0x1.555555555553ep-3", "-0x1.6c16c16bebd93p-9", "0x1.1566aaf25de2cp-14",
                                "-0x1.bbd41c5d26bf1p-20", "0x1.6376972bea4d0p-25")]


def ref_log(x):
    if x == 0.0:
        return -math.inf
    k = 0
    if x < 2.0**-1022:
        x *= 2.0**54
        k = -54
    bits = bits_of(x)
    k += (bits >> 52) - 1023
    mantissa = bits & 0x000FFFFFFFFFFFFF
    halve = (mantissa + 0x00095F6400000000) & 0x0010000000000000
    k += halve >> 52
    f = double_of(mantissa | (halve ^ 0x3FF0000000000000)) - 1.0
    hfsq = 0.5 * f * f
    s = f / (2.0 + f)
    z = s * s
    w = z * z
    t1 = w * (LG[1] + w * (LG[3] + w * LG[5]))
    t2 = z * (LG[0] + w * (LG[2] + w * (LG[4] + w * LG[6])))
    dk = float(k)
    return s * (hfsq + (t2 + t1)) + dk * LN2_LO - hfsq + f + dk * LN2_HI


def ref_exp(x):
    if not x > float.fromhex("-0x1.74910d52d3051p+9"):
        return 0.0
    shift = 1.5 * 2.0**52
    kd = (x * float.fromhex("0x1.71547652b82fep+0") + shift) - shift
    hi = x - kd * LN2_HI
    lo = kd * LN2_LO
    r = hi - lo
    t = r * r
    c = r - t * (P[0] + t * (P[1] + t * (P[2] + t * (P[3] + t * P[4]))))
    y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi)
    k = int(kd)
    if k >= -1021:
        return y * math.ldexp(1.0, k)
    return y * math.ldexp(1.0, k + 1000) * 2.0**-1000


@functools.cache
def ref_ziggurat():
    r, v = 3.442619855899, 9.91256303526217e-3
    x, f = [v / ref_exp(-0.5 * r * r), r], [0.0, ref_exp(-0.5 * r * r)]
    for i in range(2, 128):
        x.append(math.sqrt(-2.0 * ref_log(v / x[i - 1] + f[i - 1])))
        f.append(ref_exp(-0.5 * x[i] * x[i]))
    return r, x + [0.0], f + [1.0]


def ref_normal(w, words, table):
    """A standard normal from the word w, then from `words` when w's magnitude is not taken."""
    r, x_of, f_of = table
    while True:
        i = w & 127
        sign = -1.0 if w & 128 else 1.0
        x = ((w >> 12) * 2.0**-52) * x_of[i]
        if x < x_of[i + 1]:
            return sign * x
        if i == 0:
            while True:
                tail = -ref_log(words.open_uniform()) / r
                y = -ref_log(words.open_uniform())
                if not y + y < tail * tail:
                    return sign * (r + tail)
        y = f_of[i] + words.uniform() * (f_of[i + 1] - f_of[i])
        if y < ref_exp(-0.5 * x * x):
            return sign * x
        w = words.word()


def ref_times_power(g, u, n):
    while True:
        if n & 1:
            g *= u
        n >>= 1
        if n == 0:
            return g
        u *= u


def left_to_right(terms):
    # The core's plain running sum: Python's sum() compensates its roundings since 3.12.
    total = 0.0
    for term in terms:
        total += term
    return total


def ref_dirichlet(key, row, pairs, retried=None, retry_words=None):
    """Pair k's first try from block k of the shares stream (the normal's word, then a word whose
    halves are the test's uniform and U), later tries from the retry stream; `retried` collects k for
    each try of pair k not taken, `retry_words` how many words the retry stream gave."""
    if pairs == 1:
        return [1.0]
    shares, retry = Words(key, row, SHARES), Words(key, row, RETRY)
    d = (1.0 / pairs + 1.0) - 1.0 / 3.0
    c = 1.0 / math.sqrt(9.0 * d)
    table = ref_ziggurat()

    def gamma_plus_one(w, u, k):
        while True:
            x = ref_normal(w, retry, table)
            v = 1.0 + c * x
            if v > 0.0:
                v = v * v * v
                xx = x * x
                if u < 1.0 - 0.0331 * (xx * xx) or ref_log(u) < 0.5 * xx + d * ((1.0 - v) + ref_log(v)):
                    return d * v
            if retried is not None:
                retried.append(k)
            w, u = retry.word(), retry.open_uniform()

    terms = []
    for k in range(pairs):
        w, second = shares.word(), shares.word()
        g = gamma_plus_one(w, open_uniform32(second), k)
        big_u = open_uniform32(second >> 32)
        terms.append(ref_times_power(g, big_u, pairs) if pairs <= 16 else ref_log(g) + ref_log(big_u) * pairs)
    if retry_words is not None:
        retry_words.append(retry.given)
    if pairs > 16:
        top = max(terms)
        terms = [ref_exp(x - top) for x in terms]
    scale = 1.0 / left_to_right(terms)
    return [t * scale for t in terms]


def ref_stick_breaking(key, row, pairs):
    words = Words(key, row, SHARES)
    left, shares = 1.0, []
    for _ in range(pairs - 1):
        fraction = words.uniform()
        shares.append(fraction * left)
        left = left * (1.0 - fraction)
    return shares + [left]


def ref_order(key, row, columns, rejected=None):
    """Fisher-Yates from the last column down, the bounds in groups of product at most 2^56, one word
    a group (its digits in the mixed radix of the bounds); `rejected` collects the groups taken again."""
    words = Words(key, row, ORDER)
    order = list(range(columns))
    top = columns - 1
    while top > 0:
        product, end = top + 1, top - 1
        while end > 0 and product * (end + 1) <= 2**56:
            product *= end + 1
            end -= 1
        while True:
            rest, digits = words.word(), []
            for i in range(top, end, -1):
                m = rest * (i + 1)
                digits.append(m >> 64)
                rest = m & MASK64
            if rest >= product or rest >= (2**64 - product) % product:
                break
            if rejected is not None:
                rejected.append(top)
        for i, j in zip(range(top, end, -1), digits):
            order[i], order[j] = order[j], order[i]
        top = end
    return order


def rows_of(*numbers):
    return np.array(numbers, np.int64)


@pytest.fixture(params=[8, 4, 1], ids=["lanes8", "lanes4", "one lane"])
def draw_lanes(request):
    """Caps the draws' lanes (a CPU without them takes its widest below the cap)."""
    with c_variable(_core.__file__, "massdrift_frontdoor_lanes", ctypes.c_int, request.param):
        yield request.param


@pytest.mark.parametrize("counter, key, expected", [
    ((0, 0, 0, 0), (0, 0), (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
    ((MASK32,) * 4, (MASK32,) * 2, (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
    ((0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344), (0xA4093822, 0x299F31D0),
     (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1)),
])
def test_the_reference_philox_gives_random123s_known_answers(counter, key, expected):
    assert philox4x32(counter, key) == expected


# 1 word: a single block in scalar registers; 13 and 100: batches of eight blocks (in AVX-512 lanes
# where the CPU has them).
@pytest.mark.parametrize("count", [1, 13, 100])
@pytest.mark.parametrize("row, stream", [(0, SHARES), (1, ORDER), (7, RETRY), (2**63 + 5, SHARES), (2**64 - 1, ORDER)])
def test_raw_words_are_the_reference_philox(row, stream, count):
    words = Words(KEY, row, stream)
    expected = [words.word() for _ in range(count)]
    assert _core.draw_words(*KEY, row, stream, count).tolist() == expected
    # Another key, another stream: nothing in common.
    assert not set(_core.draw_words(KEY[0] ^ 1, KEY[1], row, stream, count).tolist()) & set(expected)
    assert not set(_core.draw_words(KEY[0], KEY[1] ^ 1, row, stream, count).tolist()) & set(expected)


def test_the_reference_logarithm_and_exponential_are_within_an_ulp():
    # The core's arithmetic is the reference's, bit for bit (tests below);
    # this checks that the arithmetic itself is accurate.
    rng = np.random.default_rng(3)
    xs = np.concatenate([rng.random(2000), np.exp(rng.uniform(-740, 700, 2000)), [5e-324, 2.0**-1030, 1.0, 2.0]])
    for x in xs:
        assert abs(ref_log(x) - math.log(x)) <= math.ulp(math.log(x)), x
    for x in np.concatenate([-rng.exponential(50.0, 2000), [0.0, -1e-300, -745.0, -708.5, -744.4]]):
        assert abs(ref_exp(x) - math.exp(x)) <= math.ulp(math.exp(x)), x
    assert ref_exp(0.0) == 1.0 and ref_exp(-746.0) == 0.0 and ref_log(0.0) == -math.inf


def test_the_reference_ziggurat_draws_standard_normals():
    # The core's Gamma variates rest on these normals (bit for bit, below).
    words, table = Words(KEY, 0, SHARES), ref_ziggurat()
    x = np.array([ref_normal(words.word(), words, table) for _ in range(100_000)])
    assert scipy_stats.kstest(x, "norm").pvalue > 1e-4
    tail = int((np.abs(x) > table[0]).sum())  # beyond the ziggurat's base: the tail sampler
    expected = 2 * scipy_stats.norm.sf(table[0]) * x.size
    assert abs(tail - expected) <= 5 * math.sqrt(expected) and tail > 0


@pytest.mark.parametrize("pairs", [1, 2, 3, 5, 16, 17, 40])
@pytest.mark.parametrize("method, reference", [("dirichlet", ref_dirichlet), ("uniform", ref_stick_breaking)])
def test_shares_are_the_reference_bit_for_bit(method, reference, pairs, draw_lanes):
    numbers = rows_of(0, 1, 2, 3, 99, 2**40, 2**63 - 1)
    shares = _core.draw_shares(*KEY, method, numbers, pairs, 1)
    assert shares.shape == (len(numbers), pairs) and shares.dtype == np.float64
    for row, drawn in zip(numbers, shares):
        assert drawn.tolist() == reference(KEY, int(row), pairs)


# Up to 18 columns the bounds make one group (drawn across rows' lanes), 19
# take two; 31 columns: three groups from the first block alone, then the
# next eight blocks.
@pytest.mark.parametrize("columns", [2, 3, 10, 18, 19, 31, 33])
def test_orders_are_the_reference_bit_for_bit(columns, draw_lanes):
    numbers = rows_of(0, 1, 5, 2**50, *range(10, 31))
    orders = _core.draw_orders(*KEY, numbers, columns, 1)
    assert orders.shape == (len(numbers), columns) and orders.dtype == np.int64
    for row, drawn in zip(numbers, orders):
        assert drawn.tolist() == ref_order(KEY, int(row), columns)


@pytest.mark.parametrize("pairs, rows", [(2, 1500), (5, 1500), (17, 200), (40, 150)])
def test_dirichlet_retries_are_the_reference_bit_for_bit(pairs, rows, draw_lanes):
    # Consecutive rows in one call: the first tries run across rows and
    # batches, and the retries take every route the sample shows below.
    shares = _core.draw_shares(*KEY, "dirichlet", np.arange(rows, dtype=np.int64), pairs, 1)
    several = later = longer = False
    for row in range(rows):
        retried, words = [], []
        assert shares[row].tolist() == ref_dirichlet(KEY, row, pairs, retried, words)
        several |= len(set(retried)) >= 2  # two pairs of the row on its retry stream
        later |= len(retried) > len(set(retried))  # a later try not taken either
        longer |= words[0] % 2 == 1  # a normal that took more words
    assert several and later and longer


def test_equal_shares_draw_nothing():
    np.testing.assert_array_equal(_core.draw_shares(*KEY, "equal", rows_of(4, 9), 3, 1), np.full((2, 3), 1 / 3))


@pytest.mark.parametrize("pairs", [2, 5, 16, 17, 50])
def test_dirichlet_moments_and_marginal(pairs):
    # Symmetric Dirichlet, concentrations 1/n: each share has mean 1/n,
    # variance (1 - 1/n) / (2n), and is Beta(1/n, 1 - 1/n).
    n_rows = 40_000
    shares = _core.draw_shares(*KEY, "dirichlet", np.arange(n_rows, dtype=np.int64), pairs, 4)
    assert (shares >= 0).all() and np.isfinite(shares).all()
    assert np.abs(shares.sum(axis=1) - 1.0).max() <= 4 * pairs * np.spacing(1.0)
    first = shares[:, 0]
    mean, var = first.mean(), first.var()
    m4 = ((first - mean) ** 4).mean()
    assert abs(mean - 1 / pairs) <= 5 * math.sqrt(var / n_rows)
    assert abs(var - (1 - 1 / pairs) / (2 * pairs)) <= 5 * math.sqrt((m4 - var**2) / n_rows)
    a = 1 / pairs
    assert scipy_stats.kstest(shares[:, pairs // 2], scipy_stats.beta(a, 1 - a).cdf).pvalue > 1e-4


@pytest.mark.parametrize("pairs, together, rows", [(5, 2, 40_000), (40, 20, 20_000), (5000, 2500, 4_000)])
def test_dirichlet_shares_taken_together(pairs, together, rows):
    # m shares together are Beta(m / n, 1 - m / n). At n = 5000 most shares
    # lie below double's range (taken in logarithms) and half of them still
    # carry a Beta(1/2, 1/2) total.
    shares = _core.draw_shares(*KEY, "dirichlet", np.arange(rows, dtype=np.int64), pairs, 15)
    a = together / pairs
    assert scipy_stats.kstest(shares[:, :together].sum(axis=1), scipy_stats.beta(a, 1 - a).cdf).pvalue > 1e-4


def test_stick_breaking_takes_uniform_fractions_of_what_is_left():
    shares = _core.draw_shares(*KEY, "uniform", np.arange(20_000, dtype=np.int64), 4, 4)
    assert np.abs(shares.sum(axis=1) - 1.0).max() <= 4 * 4 * np.spacing(1.0)
    left = 1 - np.cumsum(shares[:, :2], axis=1)
    fractions = np.column_stack([shares[:, 0], shares[:, 1] / left[:, 0], shares[:, 2] / left[:, 1]])
    for column in fractions.T:
        assert scipy_stats.kstest(column, "uniform").pvalue > 1e-4
    # Consecutive fractions independent: the product of two is not correlated.
    assert abs(np.corrcoef(fractions[:, 0], fractions[:, 1])[0, 1]) < 0.03


@pytest.mark.parametrize("columns", [2, 5, 8])
def test_orders_are_uniform_permutations(columns):
    n_rows = 30_000
    orders = _core.draw_orders(*KEY, np.arange(n_rows, dtype=np.int64), columns, 4)
    np.testing.assert_array_equal(np.sort(orders, axis=1), np.broadcast_to(np.arange(columns), orders.shape))
    # Every column equally likely at every position ...
    counts = np.stack([np.bincount(orders[:, p], minlength=columns) for p in range(columns)])
    assert scipy_stats.chisquare(counts.ravel()).pvalue > 1e-4
    # ... and every ordered pair of columns equally likely as the first pair.
    first_pair = orders[:, 0] * columns + orders[:, 1]
    counts = np.bincount(first_pair, minlength=columns * columns)
    offdiagonal = counts[~np.eye(columns, dtype=bool).ravel()]
    assert counts.sum() == offdiagonal.sum()
    assert scipy_stats.chisquare(offdiagonal).pvalue > 1e-4


@pytest.mark.parametrize("draw", [
    lambda numbers, workers: _core.draw_shares(*KEY, "dirichlet", numbers, 5, workers),
    lambda numbers, workers: _core.draw_shares(*KEY, "uniform", numbers, 5, workers),
    lambda numbers, workers: _core.draw_orders(*KEY, numbers, 11, workers),
], ids=["dirichlet", "uniform", "orders"])
def test_a_row_draws_the_same_whatever_the_threads_and_the_block(draw):
    numbers = np.arange(60_000, dtype=np.int64)
    whole = draw(numbers, 1)
    for workers in (4, 15):
        np.testing.assert_array_equal(draw(numbers, workers), whole)
    np.testing.assert_array_equal(draw(numbers[12_345:40_000], 15), whole[12_345:40_000])
    subset = np.random.default_rng(1).choice(60_000, 500, replace=False)
    np.testing.assert_array_equal(draw(subset, 4), whole[subset])
    np.testing.assert_array_equal(draw(numbers[::-7], 3), whole[::-7])  # a strided view


@pytest.mark.parametrize("rows, width", [(0, 5), (3, 0), (4, 1)])
def test_empty_and_single_pair_rows(rows, width):
    numbers = np.arange(rows, dtype=np.int64)
    for method in ("dirichlet", "uniform", "equal"):
        shares = _core.draw_shares(*KEY, method, numbers, width, 2)
        assert shares.shape == (rows, width)
        np.testing.assert_array_equal(shares, np.ones((rows, width)))
    orders = _core.draw_orders(*KEY, numbers, width, 2)
    np.testing.assert_array_equal(orders, np.zeros((rows, width)))


def test_wide_rows():
    orders = _core.draw_orders(*KEY, rows_of(3, 6), 10_000, 1)
    np.testing.assert_array_equal(np.sort(orders, axis=1), np.broadcast_to(np.arange(10_000), (2, 10_000)))
    rejected = []
    assert orders[0].tolist() == ref_order(KEY, 3, 10_000)
    assert orders[1].tolist() == ref_order(KEY, 6, 10_000, rejected)
    assert rejected  # in row 6 a group's word was not uniform and the group took the next one
    # 5000 pairs: concentrations 1/5000 put most shares far below double's
    # range, and the row still sums to 1.
    shares = _core.draw_shares(*KEY, "dirichlet", rows_of(0, 1, 2), 5000, 1)
    assert np.isfinite(shares).all() and (shares >= 0).all() and (shares.max(axis=1) > 0.01).all()
    assert np.abs(shares.sum(axis=1) - 1.0).max() <= 16 * np.spacing(1.0)
    retried = []
    assert shares[0].tolist() == ref_dirichlet(KEY, 0, 5000, retried)
    assert len(retried) > 100  # first tries not taken, gone on on the retry stream


@pytest.mark.parametrize("call, error", [
    (lambda: _core.draw_shares(*KEY, "stick", rows_of(0), 2, 1), ValueError),
    (lambda: _core.draw_shares(*KEY, "uniform", np.zeros(2), 2, 1), TypeError),
    (lambda: _core.draw_shares(*KEY, "uniform", rows_of(0), -1, 1), ValueError),
    (lambda: _core.draw_orders(*KEY, rows_of(0), 3, 0), ValueError),
    (lambda: _core.draw_orders(-1, 0, rows_of(0), 3, 1), OverflowError),
    (lambda: _core.draw_orders(*KEY, np.zeros((2, 2), np.int64), 3, 1), TypeError),
], ids=["method", "float rows", "negative pairs", "no workers", "negative key", "2-d rows"])
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_perturb_draws_with_one_key_taken_from_the_generator():
    prob = np.random.default_rng(0).dirichlet(np.ones(9), 300)
    rng = np.random.default_rng(21)
    out = massdrift_api.perturb(prob, 0.2, rng=rng)
    twin = np.random.default_rng(21)
    key = tuple(int(w) for w in twin.bit_generator.random_raw(2))
    assert rng.random() == twin.random()  # advanced by exactly the key's two words
    numbers = np.arange(300, dtype=np.int64)
    shares = _draws.draw_shares("dirichlet", key, numbers, 4)
    pairs = _draws.draw_pairs("uniform", key, numbers, 9)
    np.testing.assert_array_equal(out, massdrift_api.perturb(prob, 0.2, split=shares, pairs=pairs.reshape(300, 4, 2)))


@pytest.mark.parametrize("split, pairs, takes_key", [
    ("dirichlet", "uniform", True), ("uniform", "neighbours", True), ("equal", "uniform", True),
    ("equal", "neighbours", False), (np.full((4, 2), 0.5), "neighbours", False),
    (np.full((4, 2), 0.5), "uniform", True), ("dirichlet", np.tile([[0, 1], [2, 3]], (4, 1, 1)), True),
])
def test_the_generator_moves_by_one_key_when_anything_is_drawn(split, pairs, takes_key):
    prob = np.full((4, 4), 0.25)
    rng, twin = np.random.default_rng(8), np.random.default_rng(8)
    massdrift_api.perturb(prob, 0.01, split=split, pairs=pairs, rng=rng)
    twin.bit_generator.random_raw(2 if takes_key else 0)
    assert rng.random() == twin.random()


def test_drawn_pairs_do_not_depend_on_the_split_nor_shares_on_the_pairs():
    prob = np.random.default_rng(2).dirichlet(np.ones(6), 50)
    neighbours = np.tile([[0, 1], [2, 3], [4, 5]], (50, 1, 1))
    key = tuple(int(w) for w in np.random.default_rng(4).bit_generator.random_raw(2))
    shares = _draws.draw_shares("dirichlet", key, np.arange(50, dtype=np.int64), 3)
    order = _draws.draw_pairs("uniform", key, np.arange(50, dtype=np.int64), 6).reshape(50, 3, 2)
    np.testing.assert_array_equal(massdrift_api.perturb(prob, 0.1, split=np.ones((50, 3)), rng=4),
                                  massdrift_api.perturb(prob, 0.1, split=np.ones((50, 3)), pairs=order))
    np.testing.assert_array_equal(massdrift_api.perturb(prob, 0.1, pairs=neighbours, rng=4),
                                  massdrift_api.perturb(prob, 0.1, split=shares, pairs=neighbours))

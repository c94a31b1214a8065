"""The front door's draws: per-row Philox4x64-10 streams keyed by two words
from the caller's generator. The raw words are checked against numpy's own
Philox, the shares and orders bit for bit against a plain-Python version of
the same arithmetic (Python floats are IEEE doubles without fused
multiply-adds), and their distributions statistically on seeded samples."""
import math
import struct

import numpy as np
import pytest

import massdrift_api
from massdrift_api import _core, _draws

scipy_stats = pytest.importorskip("scipy.stats")

KEY = (0x243F6A8885A308D3, 0x13198A2E03707344)
SHARES, ORDER, POWERS = 0, 1, 2  # the streams of a row


class Words:
    """The words of stream `stream` of row `row`, from numpy's Philox: block b
    at counter (b, row, stream, 0); numpy steps its counter before a block."""

    def __init__(self, key, row, stream):
        counter = ((stream << 128) + (row << 64) - 1) % 2**256
        self.bits = np.random.Philox(key=key[0] + (key[1] << 64), counter=counter)
        self.high = None

    def word(self):
        return int(self.bits.random_raw())

    def half(self):
        if self.high is not None:
            high, self.high = self.high, None
            return high
        w = self.word()
        self.high = w >> 32
        return w & 0xFFFFFFFF

    def uniform(self):
        return (self.word() >> 11) * 2.0**-53

    def open_uniform(self):
        return ((self.word() >> 12) + 0.5) * 2.0**-52

    def below(self, bound):
        m = self.half() * bound
        if m & 0xFFFFFFFF < bound:
            threshold = (2**32 - bound) % bound
            while m & 0xFFFFFFFF < threshold:
                m = self.half() * bound
        return m >> 32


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


def ref_ziggurat():
    r, v = 3.442619855899, 9.91256303526217e-3
    x, f = [v / ref_exp(-0.5 * r * r), r], [0.0, ref_exp(-0.5 * r * r)]
    for i in range(2, 128):
        x.append(math.sqrt(-2.0 * ref_log(v / x[i - 1] + f[i - 1])))
        f.append(ref_exp(-0.5 * x[i] * x[i]))
    return r, x + [0.0], f + [1.0]


def ref_normal(words, table):
    r, x_of, f_of = table
    while True:
        w = words.word()
        i = w & 127
        sign = -1.0 if w & 128 else 1.0
        x = (w >> 11) * 2.0**-53 * x_of[i]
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


def ref_power(u, n):
    result = 1.0
    while True:
        if n & 1:
            result *= u
        n >>= 1
        if n == 0:
            return result
        u *= u


def left_to_right(terms):
    # The core's plain running sum: Python's sum() compensates its roundings since 3.12.
    total = 0.0
    for term in terms:
        total += term
    return total


def ref_dirichlet(key, row, pairs):
    if pairs == 1:
        return [1.0]
    words = Words(key, row, SHARES)
    inv_a = float(pairs)
    d = (1.0 / inv_a + 1.0) - 1.0 / 3.0
    c = 1.0 / math.sqrt(9.0 * d)
    table = ref_ziggurat()

    def gamma_plus_one():
        while True:
            x = ref_normal(words, table)
            v = 1.0 + c * x
            if not v > 0.0:
                continue
            v = v * v * v
            u = words.open_uniform()
            xx = x * x
            if u < 1.0 - 0.0331 * (xx * xx) or ref_log(u) < 0.5 * xx + d * ((1.0 - v) + ref_log(v)):
                return d * v

    if pairs <= 16:  # each U right after its Gamma(a + 1), U^pairs by squaring
        terms = []
        for _ in range(pairs):
            g = gamma_plus_one()
            terms.append(g * ref_power(words.open_uniform(), pairs))
        scale = 1.0 / left_to_right(terms)
        return [t * scale for t in terms]
    gamma = [gamma_plus_one() for _ in range(pairs)]
    powers = Words(key, row, POWERS)
    logs = [ref_log(g) + ref_log(powers.open_uniform()) * inv_a for g in gamma]
    top = max(logs)
    terms = [ref_exp(x - top) for x in logs]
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


def ref_order(key, row, columns):
    words = Words(key, row, ORDER)
    order = list(range(columns))
    for i in range(columns - 1, 0, -1):
        j = words.below(i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def rows_of(*numbers):
    return np.array(numbers, np.int64)


# 100 words: batches of eight blocks (in AVX-512 lanes where the CPU has them) and a last one alone.
@pytest.mark.parametrize("count", [13, 100])
@pytest.mark.parametrize("row, stream", [(0, SHARES), (1, ORDER), (7, POWERS), (2**63 + 5, SHARES), (2**64 - 1, ORDER)])
def test_raw_words_are_numpys_philox(row, stream, count):
    words = Words(KEY, row, stream)
    expected = [words.word() for _ in range(count)]
    assert _core.draw_words(*KEY, row, stream, count).tolist() == expected
    # Another key, another stream: nothing in common.
    assert not set(_core.draw_words(KEY[0] ^ 1, KEY[1], row, stream, count).tolist()) & set(expected)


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
    x = np.array([ref_normal(words, table) for _ in range(100_000)])
    assert scipy_stats.kstest(x, "norm").pvalue > 1e-4
    tail = int((np.abs(x) > table[0]).sum())  # beyond the ziggurat's base: the tail sampler
    expected = 2 * scipy_stats.norm.sf(table[0]) * x.size
    assert abs(tail - expected) <= 5 * math.sqrt(expected) and tail > 0


@pytest.mark.parametrize("pairs", [1, 2, 3, 5, 16, 17, 40])
@pytest.mark.parametrize("method, reference", [("dirichlet", ref_dirichlet), ("uniform", ref_stick_breaking)])
def test_shares_are_the_reference_bit_for_bit(method, reference, pairs):
    numbers = rows_of(0, 1, 2, 3, 99, 2**40, 2**63 - 1)
    shares = _core.draw_shares(*KEY, method, numbers, pairs, 1)
    assert shares.shape == (len(numbers), pairs) and shares.dtype == np.float64
    for row, drawn in zip(numbers, shares):
        assert drawn.tolist() == reference(KEY, int(row), pairs)


@pytest.mark.parametrize("columns", [2, 3, 10, 33])
def test_orders_are_the_reference_bit_for_bit(columns):
    numbers = rows_of(0, 1, 5, 2**50)
    orders = _core.draw_orders(*KEY, numbers, columns, 1)
    assert orders.shape == (len(numbers), columns) and orders.dtype == np.int64
    for row, drawn in zip(numbers, orders):
        assert drawn.tolist() == ref_order(KEY, int(row), columns)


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
    order = _core.draw_orders(*KEY, rows_of(3), 10_000, 1)[0]
    np.testing.assert_array_equal(np.sort(order), np.arange(10_000))
    assert order.tolist() == ref_order(KEY, 3, 10_000)
    # 5000 pairs: concentrations 1/5000 put most shares far below double's
    # range, and the row still sums to 1.
    shares = _core.draw_shares(*KEY, "dirichlet", rows_of(0, 1, 2), 5000, 1)
    assert np.isfinite(shares).all() and (shares >= 0).all() and (shares.max(axis=1) > 0.01).all()
    assert np.abs(shares.sum(axis=1) - 1.0).max() <= 16 * np.spacing(1.0)
    assert shares[0].tolist() == ref_dirichlet(KEY, 0, 5000)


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

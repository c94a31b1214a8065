"""A pure-Python model of the pair kernels and the builder, step by step at
the same precision: numpy float32 scalars for single-precision operations,
Python floats (doubles) for the widened steps, one rounding at the end.

Zero divisors return 0.0 here without a report; the tests that count reports
check those separately."""

import math
import struct

import numpy as np

f32 = np.float32


def _exp(x):
    # The C library's exp: +inf on overflow.
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _log(x):
    # The C library's log: -inf at 0, NaN below.
    if x > 0:
        return math.log(x)
    if x == 0:
        return -math.inf
    return math.nan


def f(delta, p1, p2, kldiv):
    delta, p1, p2, kldiv = f32(delta), f32(p1), f32(p2), f32(kldiv)
    if p2 == 0:
        return f32(0.0)
    r = p1 / p2
    a = 1.0 - float(r) * (_exp(float(delta)) - 1.0)
    t = (-p1) * delta
    return f32((float(t) - float(p2) * _log(a)) - float(kldiv))


def df(delta, p1, p2):
    delta, p1, p2 = f32(delta), f32(p1), f32(p2)
    n = float(p1) * _exp(float(delta))
    if p2 == 0:
        return f32(0.0)
    r = p1 / p2
    d = 1.0 - (_exp(float(delta)) - 1.0) * float(r)
    if d == 0:
        return f32(0.0)
    return f32(float(-p1) + n / d)


def delta_lower_bound(p1, p2, kldiv):
    p1, p2, kldiv = f32(p1), f32(p2), f32(kldiv)
    if p2 == 0:
        return f32(0.0)
    r = p1 / p2
    v = -(_log(float(r) + 1.0) * float(p2) + float(kldiv))
    if p1 == 0:
        return f32(0.0)
    return f32(v / float(p1))


def rootfinder(p1, p2, kldiv, maxiter, eps):
    eps = f32(eps)
    lower = f32(2.0) * delta_lower_bound(p1, p2, kldiv)
    upper = f32(0.0)
    new = f32(0.0)
    for _ in range(maxiter):
        new = (lower + upper) / f32(2.0)
        tmp = f(new, p1, p2, kldiv)
        if abs(tmp) < eps:
            break
        if tmp > 0:
            lower = new
        else:
            upper = new
    return new


def pair_update(p1, p2, kldiv_pair, max_iter, eps):
    p1, p2 = f32(p1), f32(p2)
    delta = rootfinder(p1, p2, kldiv_pair, max_iter, eps)
    p1_new = f32(_exp(float(delta)) * float(p1))
    return p1_new, (p1 + p2) - p1_new


def build(prob, kldiv_vect, split, pairs, max_iter, eps):
    out = prob.copy()
    for i in range(prob.shape[0]):
        for j in range(pairs.shape[1]):
            c0, c1 = pairs[i, j, 0], pairs[i, j, 1]
            p1, p2 = f32(float(prob[i, c0])), f32(float(prob[i, c1]))
            # The product keeps the elements' own precision before rounding.
            target = f32(float(kldiv_vect[i] * split[i, j]))
            first, second = pair_update(p1, p2, target, max_iter, eps)
            out[i, c0] = float(first)
            out[i, c1] = float(second)
    return out


def bits(x):
    """The single-precision bit pattern; every NaN maps to one value."""
    x = float(x)
    if math.isnan(x):
        return "nan"
    return struct.pack("<f", x).hex()

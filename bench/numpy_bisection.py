"""The builder's pairwise bisection vectorised with numpy, as a competent user
would write it: every pair of the matrix at once, the same float32/float64
steps, and the still-open pairs compacted after every iteration."""

import numpy as np

f32 = np.float32


def residual(delta, p1, p2, r, target):
    a = 1.0 - r.astype(np.float64) * (np.exp(delta.astype(np.float64)) - 1.0)
    t = (-p1) * delta
    return ((t.astype(np.float64) - p2.astype(np.float64) * np.log(a)) - target.astype(np.float64)).astype(f32)


def klmassdrift(prob, kldiv, split, pairs, max_iter, eps):
    out = prob.copy()
    rows = np.arange(prob.shape[0])[:, None]
    c1, c2 = pairs[:, :, 0], pairs[:, :, 1]
    p1 = prob[rows, c1].astype(f32).ravel()
    p2 = prob[rows, c2].astype(f32).ravel()
    target = (kldiv[:, None] * split).astype(f32).ravel()
    eps = f32(eps)
    r = p1 / p2
    bound = (-(np.log(r.astype(np.float64) + 1.0) * p2.astype(np.float64) + target.astype(np.float64))
             / p1.astype(np.float64)).astype(f32)
    delta = np.zeros_like(p1)
    # The open pairs and their brackets, compacted as pairs converge.
    open_ = np.arange(p1.size)
    lo, hi = f32(2) * bound, np.zeros_like(p1)
    op1, op2, orr, otarget = p1, p2, r, target
    for _ in range(max_iter):
        if open_.size == 0:
            break
        mid = (lo + hi) / f32(2)
        delta[open_] = mid
        tmp = residual(mid, op1, op2, orr, otarget)
        positive = tmp > 0
        lo = np.where(positive, mid, lo)
        hi = np.where(positive, hi, mid)
        keep = ~(np.abs(tmp) < eps)
        if not keep.all():
            open_, lo, hi = open_[keep], lo[keep], hi[keep]
            op1, op2, orr, otarget = op1[keep], op2[keep], orr[keep], otarget[keep]
    p1_new = (np.exp(delta.astype(np.float64)) * p1.astype(np.float64)).astype(f32)
    second = (p1 + p2) - p1_new
    out[rows, c1] = p1_new.reshape(c1.shape)
    out[rows, c2] = second.reshape(c2.shape)
    return out

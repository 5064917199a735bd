#!/usr/bin/python3
"""Accuracy of the published quantisation searches of each block format, computed with numpy.

For every type, data kind (Gaussian, uniform) and with or without importance weights, quantises
ROWS x N_PER_ROW values with the published method for that format and writes the relative RMS error
sqrt(sum w (x - q(x))^2 / sum w x^2) (w = 1 without importance) to
tests/data/ggml/quant_accuracy_golden.txt as "type kind importance value" lines.

The published methods, per format:
  Q4_0, Q5_0   plain: d = signed absmax / -8 (-16); with importance: rmse-minimising scale search
               over 19 candidate inverse scales (nmax + 0.1 i) / max, weighted by qw * sqrt(sigma2 + x^2)
  Q4_1, Q5_1   plain: min / max; with importance: the 37-step minimum + scale search
  Q8_0         absmax / 127 (importance is not used)
  Q2_K         sub-blocks of 16 by the 16-step minimum + scale search minimising |x|-weighted absolute
               error; 4-bit scales and minimums from the largest; with importance: 37-step squared-error
               search and importance-weighted super-block scales
  Q3_K         sub-blocks of 16 by the x^2-weighted scale search with per-element refinement; 6-bit
               signed scales from the largest; with importance: candidate-scale search weighted by
               importance, super-block scale searched the same way over the sub-block scales
  Q4_K, Q5_K   sub-blocks of 32 by the 21 (16)-step minimum + scale search weighted by av|x| + |x|;
               6-bit scales and minimums from the largest; with importance: 37-step search and
               importance-weighted super-block scales
  Q6_K         sub-blocks of 16 by the x^2-weighted candidate-scale search; 8-bit signed scales from
               the largest; with importance: the same search with importance weights
  IQ4_NL, IQ4_XS  non-linear 4-bit grid: 15 candidate scales, weighted least squares per candidate
  MXFP4        shared exponent floor(log2 absmax) - 2, each element to its nearest E2M1 value
  Q1_0, Q2_0   no search is published beside the block formats (x = +-d; x = c d with c in {-1, 0, 1, 2}):
               the reference is the weighted least-squares optimum of the format itself (weights 1, or
               the importance), found exactly: Q1_0 d = sum w|x| / sum w with the signs of x; Q2_0 over
               every code assignment that is nearest for some d of either sign (the assignments change
               only where 1/d crosses 0.5/|x| or 1.5/x), d = sum wxc / sum wc^2 of the best one; d
               rounded to F16, codes nearest for the rounded d

Inputs use the shared 64-bit LCG of the C++ tests (uniform in [-1, 1); Gaussian by Box-Muller in double).
Run with Debian's /usr/bin/python3 (needs python3-numpy).
"""
import math
import os
import sys

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ggml", "quant_accuracy_golden.txt")
ROWS = 16
N_PER_ROW = 4096
EPS = 1e-15
KVALUES_IQ4NL = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113], dtype=np.float64)
M64 = (1 << 64) - 1


def lcg_states(seed, n):
    s = seed & M64
    out = []
    for _ in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) & M64
        out.append(s)
    return out


def uniform(seed, n):
    return np.array([np.float32((s >> 40) / 16777216.0 * 2.0 - 1.0) for s in lcg_states(seed, n)], dtype=np.float32)


def gaussian(seed, n):
    st = lcg_states(seed, 2 * n)
    out = np.empty(n, dtype=np.float32)
    for i in range(n):
        u1 = ((st[2 * i] >> 11) + 0.5) / 9007199254740992.0
        u2 = ((st[2 * i + 1] >> 11) + 0.5) / 9007199254740992.0
        out[i] = np.float32(math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2))
    return out


def importance(n):
    return np.array([np.float32(math.exp(g)) for g in gaussian(303, n).astype(np.float64)], dtype=np.float32)


def f16(v):
    return np.asarray(v, dtype=np.float64).astype(np.float16).astype(np.float64)


def rint(v):
    return np.rint(v)  # lrintf: nearest, ties to even


def signed_absmax(x):
    idx = np.argmax(np.abs(x), axis=1)
    return x[np.arange(x.shape[0]), idx]


def safe_div(a, b):
    out = np.zeros_like(a, dtype=np.float64)
    np.divide(a, b, out=out, where=b != 0)
    return out


# ---------------------------------------------------------------------------------------------
# Published searches (vectorised over blocks: x is (blocks, n))


def make_qx_quants(x, nmax, weights):
    """Symmetric grid [-nmax, nmax-1]: the largest magnitude is mapped to -nmax, then 18 more inverse
    scales -(nmax + 0.1 i) / max; keeps the one with the largest sumlx^2 / suml2. Returns (scale, L)."""
    mx = signed_absmax(x)
    zero = np.abs(mx) < EPS
    mxs = np.where(zero, 1.0, mx)

    def quant(iscale):
        l = np.clip(rint(iscale[:, None] * x), -nmax, nmax - 1)
        return l, (weights * x * l).sum(1), (weights * l * l).sum(1)

    L, sumlx, suml2 = quant(-nmax / mxs)
    scale = safe_div(sumlx, suml2)
    best = scale * sumlx
    for i in range(-9, 10):
        if i == 0:
            continue
        l, slx, sl2 = quant(-(nmax + 0.1 * i) / mxs)
        better = (sl2 > 0) & (slx * slx > best * sl2)
        L = np.where(better[:, None], l, L)
        scale = np.where(better, safe_div(slx, sl2), scale)
        best = np.where(better, scale * slx, best)
    scale = np.where(zero, 0.0, scale)
    L = np.where(zero[:, None], 0.0, L)
    return scale, L


def make_q3_quants(x, nmax):
    """x^2-weighted: start from -nmax / max, then up to 5 sweeps moving single elements to the level
    their leave-one-out least-squares scale asks for when that raises sumlx^2 / suml2."""
    mx = signed_absmax(x)
    zero = np.abs(mx) < EPS
    mxs = np.where(zero, 1.0, mx)
    w = x * x
    L = np.clip(rint((-nmax / mxs)[:, None] * x), -nmax, nmax - 1)
    sumlx = (w * x * L).sum(1)
    suml2 = (w * L * L).sum(1)
    n = x.shape[1]
    for _ in range(5):
        changed = np.zeros(x.shape[0], dtype=bool)
        for i in range(n):
            wi, xi, li = w[:, i], x[:, i], L[:, i]
            slx = sumlx - wi * xi * li
            sl2 = suml2 - wi * li * li
            ok = slx > 0
            new_l = np.clip(rint(safe_div(xi * sl2, np.where(ok, slx, 1.0))), -nmax, nmax - 1)
            slx2 = slx + wi * xi * new_l
            sl22 = sl2 + wi * new_l * new_l
            take = ok & (new_l != li) & (sl22 > 0) & (slx2 * slx2 * suml2 > sumlx * sumlx * sl22)
            L[:, i] = np.where(take, new_l, li)
            sumlx = np.where(take, slx2, sumlx)
            suml2 = np.where(take, sl22, suml2)
            changed |= take
        if not changed.any():
            break
    scale = np.where(zero, 0.0, safe_div(sumlx, suml2))
    return scale, np.where(zero[:, None], 0.0, L)


def make_qkx(x, nmax, weights, rmin, rdelta, nstep, use_mad):
    """Grid [0, nmax] with a minimum <= 0: starts from (min, max), then nstep+1 inverse scales
    (nmax + rmin + rdelta i) / (max - min), each refitted by weighted least squares for scale and
    minimum; keeps the lowest weighted error (absolute when use_mad). Returns (scale, -min, L)."""
    mn = np.minimum(x.min(1), 0.0)
    mxv = x.max(1)
    flat = mxv <= mn
    rng = np.where(flat, 1.0, mxv - mn)
    sum_w = weights.sum(1)
    sum_x = (weights * x).sum(1)

    def err_of(scale, m, l):
        d = scale[:, None] * l + m[:, None] - x
        d = np.abs(d) if use_mad else d * d
        return (weights * d).sum(1)

    iscale = nmax / rng
    scale = 1.0 / iscale
    L = np.clip(rint(iscale[:, None] * (x - mn[:, None])), 0, nmax)
    best = err_of(scale, mn, L)
    for i in range(nstep + 1):
        isc = (rmin + rdelta * i + nmax) / rng
        l = np.clip(rint(isc[:, None] * (x - mn[:, None])), 0, nmax)
        sl = (weights * l).sum(1)
        sl2 = (weights * l * l).sum(1)
        sxl = (weights * l * x).sum(1)
        D = sum_w * sl2 - sl * sl
        ok = D > 0
        Ds = np.where(ok, D, 1.0)
        this_scale = (sum_w * sxl - sum_x * sl) / Ds
        this_min = (sl2 * sum_x - sl * sxl) / Ds
        pos = this_min > 0
        this_min = np.where(pos, 0.0, this_min)
        this_scale = np.where(pos, safe_div(sxl, sl2), this_scale)
        e = err_of(this_scale, this_min, l)
        take = ok & (e < best)
        L = np.where(take[:, None], l, L)
        best = np.where(take, e, best)
        scale = np.where(take, this_scale, scale)
        mn = np.where(take, this_min, mn)
    scale = np.where(flat, 0.0, scale)
    L = np.where(flat[:, None], 0.0, L)
    return scale, -mn, L


def make_qp_quants(x, nmax, weights):
    """Positive values onto [0, nmax]: 9 candidate inverse scales (nmax + 0.1 i) / max by weighted
    squared error, then up to 5 sweeps of single-element moves. Returns (scale, L)."""
    mx = x.max(1)
    zero = mx == 0
    mxs = np.where(zero, 1.0, mx)
    iscale = nmax / mxs
    L = rint(iscale[:, None] * x)
    best = (weights * (x - (1.0 / iscale)[:, None] * L) ** 2).sum(1)
    for i in range(-4, 5):
        if i == 0:
            continue
        isc = (0.1 * i + nmax) / mxs
        l = np.minimum(nmax, rint(isc[:, None] * x))
        e = (weights * (x - (1.0 / isc)[:, None] * l) ** 2).sum(1)
        take = e < best
        best = np.where(take, e, best)
        iscale = np.where(take, isc, iscale)
    L = np.minimum(nmax, rint(iscale[:, None] * x))
    sumlx = (weights * x * L).sum(1)
    suml2 = (weights * L * L).sum(1)
    for _ in range(5):
        changed = np.zeros(x.shape[0], dtype=bool)
        for i in range(x.shape[1]):
            wi, xi, li = weights[:, i], x[:, i], L[:, i]
            slx = sumlx - wi * xi * li
            sl2 = suml2 - wi * li * li
            ok = (slx > 0) & (sl2 > 0)
            new_l = np.minimum(nmax, rint(safe_div(xi * sl2, np.where(ok, slx, 1.0))))
            slx2 = slx + wi * xi * new_l
            sl22 = sl2 + wi * new_l * new_l
            take = ok & (new_l != li) & (slx2 * slx2 * suml2 > sumlx * sumlx * sl22)
            L[:, i] = np.where(take, new_l, li)
            sumlx = np.where(take, slx2, sumlx)
            suml2 = np.where(take, sl22, suml2)
            changed |= take
        if not changed.any():
            break
    return np.where(zero, 0.0, safe_div(sumlx, suml2)), L


# ---------------------------------------------------------------------------------------------
# Types: each takes rows (R, N) and importance (N,) or None, returns the dequantised rows


def rows_sigma2(x):
    return (x * x).sum(1) / x.shape[1]


def q_sym_legacy(x, qw, nmax):
    """Q4_0 (nmax 8) / Q5_0 (nmax 16)."""
    R, N = x.shape
    xb = x.reshape(-1, 32)
    if qw is None:
        d = signed_absmax(xb) / -nmax
        idv = safe_div(np.ones_like(d), d)
        # (int8)(x * id + nmax + 0.5), capped at 2 nmax - 1
        q = np.minimum(2 * nmax - 1, np.trunc(xb * idv[:, None] + nmax + 0.5))
        return (f16(d)[:, None] * (q - nmax)).reshape(R, N)
    sigma2 = np.repeat(rows_sigma2(x), N // 32)
    w = np.tile(qw.reshape(-1, 32), (R, 1)) * np.sqrt(sigma2[:, None] + xb * xb)
    d, L = make_qx_quants(xb, nmax, w)
    return (f16(d)[:, None] * L).reshape(R, N)


def q_asym_legacy(x, qw, nmax):
    """Q4_1 (nmax 15) / Q5_1 (nmax 31)."""
    R, N = x.shape
    xb = x.reshape(-1, 32)
    if qw is None:
        mn = xb.min(1)
        mx = xb.max(1)
        d = (mx - mn) / nmax
        idv = safe_div(np.ones_like(d), d)
        q = np.trunc((xb - mn[:, None]) * idv[:, None] + 0.5)
        if nmax == 15:
            q = np.minimum(15, q)
        return (q * f16(d)[:, None] + f16(mn)[:, None]).reshape(R, N)
    sigma2 = np.repeat(rows_sigma2(x), N // 32)
    w = np.tile(qw.reshape(-1, 32), (R, 1)) * np.sqrt(sigma2[:, None] + xb * xb)
    d, negmin, L = make_qkx(xb, nmax, w, -0.9, 0.05, 36, False)
    return (L * f16(d)[:, None] + f16(-negmin)[:, None]).reshape(R, N)


def q8_0(x, qw):
    R, N = x.shape
    xb = x.reshape(-1, 32)
    amax = np.abs(xb).max(1)
    d = amax / 127
    idv = safe_div(np.ones_like(d), d)
    # roundf: half away from zero
    q = np.sign(xb * idv[:, None]) * np.floor(np.abs(xb * idv[:, None]) + 0.5)
    return (f16(d)[:, None] * q).reshape(R, N)


def superblock_weights(x, qw, factor):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    sigma2 = factor * (xs * xs).sum(1) / 256
    return np.tile(qw.reshape(-1, 256), (R, 1)) * np.sqrt(sigma2[:, None] + xs * xs)


def q2_K(x, qw):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    nsb = xs.shape[0]
    xb = xs.reshape(-1, 16)
    if qw is None:
        sc, mn, _ = make_qkx(xb, 3, np.abs(xb), -0.5, 0.1, 15, True)
        sc = sc.reshape(nsb, 16)
        mn = mn.reshape(nsb, 16)
        max_sc = sc.max(1)
        max_mn = mn.max(1)
        ls = np.where(max_sc[:, None] > 0, rint(safe_div(15.0 * np.ones_like(max_sc), max_sc)[:, None] * sc), 0)
        lm = np.where(max_mn[:, None] > 0, rint(safe_div(15.0 * np.ones_like(max_mn), max_mn)[:, None] * mn), 0)
        d = np.where(max_sc > 0, f16(max_sc / 15), 0.0)
        dmin = np.where(max_mn > 0, f16(max_mn / 15), 0.0)
    else:
        w = superblock_weights(x, qw, 1.0).reshape(-1, 16)
        sc, mn, _ = make_qkx(xb, 3, w, -0.9, 0.05, 36, False)
        sw = w.sum(1).reshape(nsb, 16)
        sc = sc.reshape(nsb, 16)
        mn = mn.reshape(nsb, 16)
        dsc, ls = make_qp_quants(sc, 15, sw)
        dmn, lm = make_qp_quants(mn, 15, sw)
        d = f16(dsc)
        dmin = f16(dmn)
    dl = (d[:, None] * ls).reshape(-1)
    ml = (dmin[:, None] * lm).reshape(-1)
    q = np.clip(rint(safe_div(xb + ml[:, None], np.broadcast_to(dl[:, None], xb.shape).copy())), 0, 3)
    q = np.where(dl[:, None] != 0, q, 0)
    y = dl[:, None] * q - ml[:, None]
    return y.reshape(R, N)


def q3_K(x, qw):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    nsb = xs.shape[0]
    xb = xs.reshape(-1, 16)
    if qw is None:
        sc, _ = make_q3_quants(xb, 4)
        sc = sc.reshape(nsb, 16)
        ms = signed_absmax(sc)
        has = ms != 0
        iscale = safe_div(-32.0 * np.ones_like(ms), ms)
        ls = np.clip(rint(iscale[:, None] * sc), -32, 31)
        d = np.where(has, f16(safe_div(np.ones_like(iscale), iscale)), 0.0)
    else:
        w = superblock_weights(x, qw, 2.0).reshape(-1, 16)
        sc, _ = make_qx_quants(xb, 4, w)
        sw = w.sum(1).reshape(nsb, 16)
        sc = sc.reshape(nsb, 16)
        dd, ls = make_qx_quants(sc, 32, sw)
        d = f16(dd)
    dl = (d[:, None] * ls).reshape(-1)
    q = np.clip(rint(safe_div(xb, np.broadcast_to(dl[:, None], xb.shape).copy())), -4, 3)
    q = np.where(dl[:, None] != 0, q, 0)
    return (dl[:, None] * q).reshape(R, N)


def q45_K(x, qw, nmax):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    nsb = xs.shape[0]
    xb = xs.reshape(-1, 32)
    if qw is None:
        av = np.sqrt((xb * xb).sum(1) / 32)
        w = av[:, None] + np.abs(xb)
        if nmax == 15:
            sc, mn, _ = make_qkx(xb, 15, w, -1.0, 0.1, 20, False)
        else:
            sc, mn, _ = make_qkx(xb, 31, w, -0.5, 0.1, 15, False)
        sc = sc.reshape(nsb, 8)
        mn = mn.reshape(nsb, 8)
        max_sc = sc.max(1)
        max_mn = mn.max(1)
        ls = np.minimum(63, rint(safe_div(63.0 * np.ones_like(max_sc), max_sc)[:, None] * sc))
        lm = np.minimum(63, rint(safe_div(63.0 * np.ones_like(max_mn), max_mn)[:, None] * mn))
        d = f16(max_sc / 63)
        dmin = f16(max_mn / 63)
    else:
        w = superblock_weights(x, qw, 2.0).reshape(-1, 32)
        sc, mn, _ = make_qkx(xb, nmax, w, -0.9, 0.05, 36, False)
        sw = w.sum(1).reshape(nsb, 8)
        sc = sc.reshape(nsb, 8)
        mn = mn.reshape(nsb, 8)
        dsc, ls = make_qp_quants(sc, 63, sw)
        dmn, lm = make_qp_quants(mn, 63, sw)
        d = f16(dsc)
        dmin = f16(dmn)
    dl = (d[:, None] * ls).reshape(-1)
    ml = (dmin[:, None] * lm).reshape(-1)
    q = np.clip(rint(safe_div(xb + ml[:, None], np.broadcast_to(dl[:, None], xb.shape).copy())), 0, nmax)
    q = np.where(dl[:, None] != 0, q, 0)
    return (dl[:, None] * q - ml[:, None]).reshape(R, N)


def q6_K(x, qw):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    nsb = xs.shape[0]
    xb = xs.reshape(-1, 16)
    if qw is None:
        w = xb * xb
    else:
        w = superblock_weights(x, qw, 1.0).reshape(-1, 16)
    sc, _ = make_qx_quants(xb, 32, w)
    sc = sc.reshape(nsb, 16)
    ms = signed_absmax(sc)
    has = np.abs(ms) >= EPS
    iscale = safe_div(-128.0 * np.ones_like(ms), ms)
    ls = np.minimum(127, rint(iscale[:, None] * sc))
    d = np.where(has, f16(safe_div(np.ones_like(iscale), iscale)), 0.0)
    dl = (d[:, None] * ls).reshape(-1)
    q = np.clip(rint(safe_div(xb, np.broadcast_to(dl[:, None], xb.shape).copy())), -32, 31)
    q = np.where(dl[:, None] != 0, q, 0)
    return (dl[:, None] * q).reshape(R, N)


def best_index(v):
    """Index of the nearest grid value (ties to the lower)."""
    dist = np.abs(v[..., None] - KVALUES_IQ4NL)
    return np.argmin(dist, axis=-1)


def iq4_blocks(xb, w, ntry=7):
    mx = signed_absmax(xb)
    zero = np.abs(mx) < EPS
    mxs = np.where(zero, 1.0, mx)
    v0 = KVALUES_IQ4NL[0]

    def fit(idv):
        q = KVALUES_IQ4NL[best_index(idv[:, None] * xb)]
        return (w * q * xb).sum(1), (w * q * q).sum(1)

    sqx, sq2 = fit(1.0 / (-mxs / v0))
    d = safe_div(sqx, sq2)
    best = d * sqx
    for i in range(-ntry, ntry + 1):
        sqx, sq2 = fit((i + v0) / mxs)
        take = (sq2 > 0) & (sqx * sqx > best * sq2)
        d = np.where(take, safe_div(sqx, sq2), d)
        best = np.where(take, d * sqx, best)
    return np.where(zero, 0.0, d)


def iq4_nl(x, qw):
    R, N = x.shape
    xb = x.reshape(-1, 32)
    if qw is None:
        w = xb * xb
    else:
        sigma2 = 2.0 * (xb * xb).sum(1) / 32
        w = np.tile(qw.reshape(-1, 32), (R, 1)) * np.sqrt(sigma2[:, None] + xb * xb)
    d = iq4_blocks(xb, w)
    idv = safe_div(np.ones_like(d), d)
    q = KVALUES_IQ4NL[best_index(idv[:, None] * xb)]
    return (f16(d)[:, None] * q).reshape(R, N)


def iq4_xs(x, qw):
    R, N = x.shape
    xs = x.reshape(-1, 256)
    nsb = xs.shape[0]
    xb = xs.reshape(-1, 32)
    if qw is None:
        w = xb * xb
    else:
        w = superblock_weights(x, qw, 2.0).reshape(-1, 32)
    sc = iq4_blocks(xb, w).reshape(nsb, 8)
    ms = signed_absmax(sc)
    d = -ms / 32
    dq = f16(d)
    idv = safe_div(np.ones_like(d), d)
    ls = np.clip(rint(idv[:, None] * sc), -32, 31)
    dl = (d[:, None] * ls).reshape(-1)  # elements are placed with the unrounded super-block scale
    idl = safe_div(np.ones_like(dl), dl)
    q = KVALUES_IQ4NL[best_index(idl[:, None] * xb)]
    return ((dq[:, None] * ls).reshape(-1)[:, None] * q).reshape(R, N)


KVALUES_MXFP4 = np.array([0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12], dtype=np.float64)


def mxfp4(x, qw):
    R, N = x.shape
    xb = x.reshape(-1, 32)
    amax = np.abs(xb).max(1)
    e = np.where(amax > 0, np.floor(np.log2(np.where(amax > 0, amax, 1.0))) - 2 + 127, 0)
    e = np.clip(e, 0, 254)
    s = np.ldexp(1.0, (e - 128).astype(np.int64))  # half the E8M0 scale: the value table is doubled
    v = xb / s[:, None]
    idx = np.argmin(np.abs(v[..., None] - KVALUES_MXFP4), axis=-1)  # first of equals, as a linear scan
    return (KVALUES_MXFP4[idx] * s[:, None]).reshape(R, N)


def q1_0(x, qw):
    R, N = x.shape
    xb = x.reshape(-1, 128)
    w = np.ones_like(xb) if qw is None else np.tile(qw.reshape(-1, 128), (R, 1))
    d = f16((w * np.abs(xb)).sum(1) / w.sum(1))
    return (np.where(xb >= 0, 1.0, -1.0) * d[:, None]).reshape(R, N)


def q2_0(x, qw):
    R, N = x.shape
    xb = x.reshape(-1, 64)
    nb = xb.shape[0]
    w = np.ones_like(xb) if qw is None else np.tile(qw.reshape(-1, 64), (R, 1))
    best_gain = np.zeros(nb)
    best_d = np.zeros(nb)
    for sign in (1.0, -1.0):
        v = sign * xb
        av = np.where(v != 0, np.abs(v), 1.0)
        # per element: the 1/d at which its nearest code leaves 0 (to 1 or -1) and, for v > 0, 1 -> 2;
        # each event adds to sum wxc and sum wc^2; inf for events that do not exist
        t = np.concatenate([np.where(v != 0, 0.5 / av, np.inf), np.where(v > 0, 1.5 / av, np.inf)], axis=1)
        dxc = np.concatenate([w * np.abs(v), np.where(v > 0, w * v, 0.0)], axis=1)
        dcc = np.concatenate([w, np.where(v > 0, 3.0 * w, 0.0)], axis=1)
        order = np.argsort(t, axis=1, kind="stable")
        live = np.isfinite(np.take_along_axis(t, order, 1))
        sxc = np.cumsum(np.take_along_axis(dxc, order, 1) * live, axis=1)
        scc = np.cumsum(np.take_along_axis(dcc, order, 1) * live, axis=1)
        ok = live & (sxc > 0) & (scc > 0)
        gain = np.where(ok, sxc * sxc / np.where(ok, scc, 1.0), 0.0)
        k = np.argmax(gain, axis=1)
        g = gain[np.arange(nb), k]
        d = sign * sxc[np.arange(nb), k] / np.where(g > 0, scc[np.arange(nb), k], 1.0)
        take = g > best_gain
        best_gain = np.where(take, g, best_gain)
        best_d = np.where(take, d, best_d)
    dq = f16(best_d)
    idv = safe_div(np.ones_like(dq), dq)
    c = np.clip(rint(xb * idv[:, None]), -1, 2)
    return (c * dq[:, None]).reshape(R, N)


TYPES = {
    "q4_0": lambda x, w: q_sym_legacy(x, w, 8),
    "q4_1": lambda x, w: q_asym_legacy(x, w, 15),
    "q5_0": lambda x, w: q_sym_legacy(x, w, 16),
    "q5_1": lambda x, w: q_asym_legacy(x, w, 31),
    "q8_0": q8_0,
    "q2_K": q2_K,
    "q3_K": q3_K,
    "q4_K": lambda x, w: q45_K(x, w, 15),
    "q5_K": lambda x, w: q45_K(x, w, 31),
    "q6_K": q6_K,
    "iq4_nl": iq4_nl,
    "iq4_xs": iq4_xs,
    "mxfp4": mxfp4,
    "q1_0": q1_0,
    "q2_0": q2_0,
}


def check_q2_0_optimum():
    """The sweep's error on some blocks is not beaten by a dense scan of scales of both signs."""
    rng = np.random.default_rng(7)
    x = rng.standard_normal((1, 64 * 16))
    w = np.exp(rng.standard_normal(64 * 16))
    ds = np.linspace(-3.0, 3.0, 60001)
    ds = ds[ds != 0]
    for qw in (None, w):
        y = q2_0(x, qw).reshape(-1, 64)
        xb = x.reshape(-1, 64)
        wb = np.ones_like(xb) if qw is None else qw.reshape(-1, 64)
        for b in range(xb.shape[0]):
            c = np.clip(rint(xb[b][None, :] / ds[:, None]), -1, 2)
            dense = (wb[b] * (xb[b][None, :] - c * ds[:, None]) ** 2).sum(1).min()
            assert (wb[b] * (xb[b] - y[b]) ** 2).sum() <= dense * (1 + 1e-3)


def main():
    check_q2_0_optimum()
    n = ROWS * N_PER_ROW
    data = {"gaussian": gaussian(202, n), "uniform": uniform(101, n)}
    qw = importance(N_PER_ROW)
    lines = []
    for name, fn in TYPES.items():
        for kind, v in data.items():
            x = v.astype(np.float64).reshape(ROWS, N_PER_ROW)
            for imp in (False, True):
                y = fn(x, qw.astype(np.float64) if imp else None)
                wt = np.tile(qw.astype(np.float64), (ROWS, 1)) if imp else np.ones_like(x)
                rel = math.sqrt((wt * (x - y) ** 2).sum() / (wt * x * x).sum())
                lines.append("%s %s %s %.6g" % (name, kind, "importance" if imp else "plain", rel))
                print(lines[-1], file=sys.stderr)
    with open(OUT, "w") as f:
        f.write("# type data importance relative-rms-error of the published quantiser\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

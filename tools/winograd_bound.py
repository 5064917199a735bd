#!/usr/bin/python3
"""Float32 error of Winograd F(2x2, 3x3) and F(4x4, 3x3) convolutions against exact float64 sums.

Runs both algorithms in numpy float32 (kernel transforms rounded once from float64, input transforms,
elementwise products summed over the channels in order, output transforms) on random inputs and
kernels, and prints per algorithm the largest |y32 - exact| / (1 + sum of |terms|) seen: the float
bound a convolution test takes for each tile, with a safety factor on top.

    /usr/bin/python3 tools/winograd_bound.py [--trials N]
"""
import argparse

import numpy as np

F2 = dict(
    BT=np.array([[1, 0, -1, 0], [0, 1, 1, 0], [0, -1, 1, 0], [0, 1, 0, -1]], np.float64),
    G=np.array([[1, 0, 0], [0.5, 0.5, 0.5], [0.5, -0.5, 0.5], [0, 0, 1]], np.float64),
    AT=np.array([[1, 1, 1, 0], [0, 1, -1, -1]], np.float64),
)
# the points 0, 1, -1, 1/2, -2 and infinity, the rows of B^T but the fourth doubled and G's halved
F4 = dict(
    BT=np.array([[2, -3, -4, 3, 2, 0], [0, -2, 1, 5, 2, 0], [0, 2, -5, 1, 2, 0], [0, -2, -1, 2, 1, 0],
                 [0, 1, -2, -1, 2, 0], [0, 2, -3, -4, 3, 2]], np.float64),
    G=np.array([[1 / 2, 0, 0], [1 / 6, 1 / 6, 1 / 6], [-1 / 6, 1 / 6, -1 / 6], [-16 / 15, -8 / 15, -4 / 15],
                [1 / 30, -1 / 15, 2 / 15], [0, 0, 1 / 2]], np.float64),
    AT=np.array([[1, 1, 1, 1, 1, 0], [0, 1, -1, 1 / 2, -2, 0], [0, 1, 1, 1 / 4, 4, 0], [0, 1, -1, 1 / 8, -8, 1]],
                np.float64),
)


def mat32(m, x):
    """m @ x with float32 roundings after each product and each sum, left to right."""
    out = np.zeros((m.shape[0],) + x.shape[1:], np.float32)
    for i in range(m.shape[0]):
        acc = None
        for k in range(m.shape[1]):
            if m[i, k] == 0:
                continue
            t = (np.float32(m[i, k]) * x[k]).astype(np.float32)
            acc = t if acc is None else (acc + t).astype(np.float32)
        out[i] = acc
    return out


def worst(alg, ic, tiles, rng, draw):
    a = alg["BT"].shape[0]
    m = a - 2
    d = draw(rng, (ic, tiles, a, a)).astype(np.float32)   # input patches
    g = draw(rng, (ic, 3, 3)).astype(np.float32)          # one output channel's kernel
    # exact sums and their terms' sizes
    win = np.lib.stride_tricks.sliding_window_view(d.astype(np.float64), (3, 3), axis=(2, 3))  # ic,t,m,m,3,3
    terms = win * g.astype(np.float64)[:, None, None, None]
    exact = terms.sum(axis=(0, 4, 5))
    mag = np.abs(terms).sum(axis=(0, 4, 5))
    # the float32 algorithm
    U = (alg["G"] @ g.astype(np.float64) @ alg["G"].T).astype(np.float32)          # ic,a,a
    V = mat32(alg["BT"], np.moveaxis(d, 2, 0))                                      # rows: a,ic,t,a
    V = np.moveaxis(mat32(alg["BT"], np.moveaxis(V, 3, 0)), 0, 3)                   # a(row),ic,t,a(col)
    Mprod = np.zeros((a, tiles, a), np.float32)
    for c in range(ic):
        Mprod = (Mprod + V[:, c] * np.moveaxis(U[c], 0, 0)[:, None, :]).astype(np.float32)
    Y = mat32(alg["AT"], Mprod)                                                     # m,t,a
    Y = np.moveaxis(mat32(alg["AT"], np.moveaxis(Y, 2, 0)), 0, 2)                   # m(row),t,m(col)
    Y = np.moveaxis(Y, 1, 0)                                                        # t,m,m
    assert Y.shape == exact.shape == (tiles, m, m)
    return float(np.max(np.abs(Y.astype(np.float64) - exact) / (1.0 + mag)))


DRAWS = {
    "uniform": lambda r, s: r.uniform(-1, 1, s) * 2.0,
    "normal": lambda r, s: r.standard_normal(s),
    "positive": lambda r, s: r.uniform(0, 1, s) * 2.0,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(71)
    for name, alg in (("F(2x2, 3x3)", F2), ("F(4x4, 3x3)", F4)):
        top = 0.0
        for dname, draw in DRAWS.items():
            w = 0.0
            for _ in range(args.trials):
                for ic in (1, 3, 16, 96):
                    w = max(w, worst(alg, ic, 256, rng, draw))
            print(f"{name} {dname:8s} max |err| / (1 + mag) = {w:.3e}")
            top = max(top, w)
        print(f"{name} overall {top:.3e}")


if __name__ == "__main__":
    main()

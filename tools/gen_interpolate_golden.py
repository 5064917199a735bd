#!/usr/bin/python3
"""Golden values for sd::ops::interpolate, computed independently with numpy.

Run by hand with Debian's python3 (python3-numpy):
    /usr/bin/python3 tools/gen_interpolate_golden.py > tests/data/interpolate_golden.txt

The input of every case is element i = ((i * 37) % 101) / 8 - 6, exact in float32, so the C++ test
rebuilds it without reading it. Filter modes are evaluated as dense per-axis weight matrices
(out = Wy @ plane @ Wx^T in float64); for bilinear and bicubic without antialias the matrices are
checked against the classic two- and four-point formulas before anything is written.
"""
import math
import sys

import numpy as np

NEAREST, NEAREST_EXACT, MAX, MIN, MEAN, BILINEAR, BICUBIC, LANCZOS = range(8)


def make_input(shape):
    n = int(np.prod(shape))
    flat = np.array([((i * 37) % 101) / 8.0 - 6.0 for i in range(n)], dtype=np.float32)
    # Dimension 0 fastest: numpy's C order wants the shape reversed.
    return flat.reshape(tuple(reversed(shape)))


def flatten(arr):
    return arr.reshape(-1)


def nearest(x, out_shape, exact):
    in_shape = list(reversed(x.shape))
    idx = []
    for d, (i, o) in enumerate(zip(in_shape, out_shape)):
        if exact:
            src = np.floor((np.arange(o) + 0.5) * (i / o))
            src = np.clip(src, 0, i - 1).astype(np.int64)
        else:
            src = (np.arange(o, dtype=np.int64) * i) // o
        idx.append(src)
    # numpy axes are reversed dimensions.
    grids = np.ix_(*reversed(idx))
    return x[grids]


def window_reduce(x, out_shape, mode):
    in_shape = list(reversed(x.shape))
    rank = len(in_shape)
    out = np.zeros(tuple(reversed(out_shape)), dtype=np.float32)
    wins = []
    for i, o in zip(in_shape, out_shape):
        wins.append([(max(0, (i * k) // o), min(i, -((-i * (k + 1)) // o))) for k in range(o)])
    for out_idx in np.ndindex(*out.shape):
        coord = list(reversed(out_idx))  # dimension order
        ranges = [range(*wins[d][coord[d]]) for d in range(rank)]
        # ndindex over (dim 0, dim 1, ...) varies the last entry fastest: the highest dimension, as
        # the single-precision mean requires.
        vals = []
        for pos in np.ndindex(*[len(r) for r in ranges]):
            c = [ranges[d][pos[d]] for d in range(rank)]
            vals.append(x[tuple(reversed(c))])
        if mode == MAX:
            acc = np.float32(-3.4028235e38)
            for v in vals:
                if acc < v:
                    acc = v
        elif mode == MIN:
            acc = np.float32(3.4028235e38)
            for v in vals:
                if v < acc:
                    acc = v
        else:
            acc = np.float32(0.0)
            for v in vals:
                acc = np.float32(acc + v)
            acc = np.float32(acc / np.float32(len(vals)))
        out[out_idx] = acc
    return out


def kernel(mode, x):
    if mode == BILINEAR:
        return 1.0 - x if x < 1.0 else 0.0
    if mode == BICUBIC:
        a = -0.75
        if x <= 1.0:
            return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0
        if x < 2.0:
            return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a
        return 0.0
    if x >= 3.0:
        return 0.0

    def sinc(u):
        return 1.0 if abs(u) < 1e-12 else math.sin(math.pi * u) / (math.pi * u)

    return sinc(x) * sinc(x / 3.0)


def weight_matrix(n_in, n_out, mode, antialias):
    scale = n_in / n_out
    support = scale if (antialias and scale > 1.0) else 1.0
    radius = {BILINEAR: 1.0, BICUBIC: 2.0, LANCZOS: 3.0}[mode] * support
    normalise = mode == LANCZOS or antialias
    m = np.zeros((n_out, n_in))
    for o in range(n_out):
        centre = (o + 0.5) * scale - 0.5
        row = np.zeros(n_in)
        total = 0.0
        for t in range(math.ceil(centre - radius), math.floor(centre + radius) + 1):
            w = kernel(mode, abs((centre - t) / support))
            if w == 0.0:
                continue
            row[min(max(t, 0), n_in - 1)] += w
            total += w
        if normalise and abs(total) > 1e-12:
            row /= total
        if not row.any() and total == 0.0:
            row[min(max(int(math.floor(centre + 0.5)), 0), n_in - 1)] = 1.0
        m[o] = row
    return m


def classic_matrix(n_in, n_out, mode):
    """Two-point bilinear and four-point cubic convolution, half-pixel centres, edges clamped."""
    scale = n_in / n_out
    m = np.zeros((n_out, n_in))
    for o in range(n_out):
        src = (o + 0.5) * scale - 0.5
        if mode == BILINEAR:
            src = max(src, 0.0)
            i0 = int(math.floor(src))
            lam = src - i0
            m[o, min(i0, n_in - 1)] += 1.0 - lam
            m[o, min(i0 + 1, n_in - 1)] += lam
        else:
            i0 = int(math.floor(src))
            t = src - i0
            a = -0.75
            ws = [
                ((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a,
                ((a + 2) * t - (a + 3)) * t * t + 1,
                ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1,
                ((a * (2 - t) - 5 * a) * (2 - t) + 8 * a) * (2 - t) - 4 * a,
            ]
            for k, w in enumerate(ws):
                m[o, min(max(i0 - 1 + k, 0), n_in - 1)] += w
    return m


def filter_resize(x, out_shape, mode, antialias):
    in_shape = list(reversed(x.shape))
    wx = weight_matrix(in_shape[0], out_shape[0], mode, antialias)
    wy = weight_matrix(in_shape[1], out_shape[1], mode, antialias)
    if mode in (BILINEAR, BICUBIC) and not antialias:
        for m, n_in, n_out in ((wx, in_shape[0], out_shape[0]), (wy, in_shape[1], out_shape[1])):
            ref = classic_matrix(n_in, n_out, mode)
            assert np.allclose(m, ref, atol=1e-12), (mode, n_in, n_out)
    planes = x.reshape(-1, in_shape[1], in_shape[0]).astype(np.float64)
    out = np.stack([wy @ p @ wx.T for p in planes]).astype(np.float32)
    return out.reshape(tuple(reversed(out_shape)))


def interpolate(x, out_shape, mode, antialias):
    in_shape = list(reversed(x.shape))
    if mode >= BILINEAR:
        return filter_resize(x, out_shape, mode, antialias)
    shrinks = any(o < i for i, o in zip(in_shape, out_shape))
    if mode in (NEAREST, NEAREST_EXACT) or not shrinks:
        return nearest(x, out_shape, mode == NEAREST_EXACT)
    return window_reduce(x, out_shape, mode)


CASES = [
    # name, mode, antialias, input shape, output shape (dimension 0 first)
    ("nearest_up", NEAREST, 0, [7, 5, 2, 1], [12, 9, 2, 1]),
    ("nearest_down", NEAREST, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("nearest_rank3_all_dims", NEAREST, 0, [4, 3, 5], [3, 5, 2]),
    ("nearest_exact_up", NEAREST_EXACT, 0, [7, 5, 2, 1], [12, 9, 2, 1]),
    ("nearest_exact_down", NEAREST_EXACT, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("max_down", MAX, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("max_mixed", MAX, 0, [8, 6, 1], [3, 9, 1]),
    ("max_up", MAX, 0, [5, 4, 1], [9, 7, 1]),
    ("min_down", MIN, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("min_mixed", MIN, 0, [8, 6, 1], [3, 9, 1]),
    ("mean_down", MEAN, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("mean_mixed", MEAN, 0, [8, 6, 3], [3, 9, 2]),
    ("bilinear_up", BILINEAR, 0, [7, 5, 2, 1], [12, 9, 2, 1]),
    ("bilinear_down", BILINEAR, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("bilinear_down_aa", BILINEAR, 1, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("bilinear_mixed_aa", BILINEAR, 1, [16, 5, 3], [6, 12, 3]),
    ("bicubic_up", BICUBIC, 0, [7, 5, 2, 1], [12, 9, 2, 1]),
    ("bicubic_down", BICUBIC, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("bicubic_down_aa", BICUBIC, 1, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("lanczos_up", LANCZOS, 0, [7, 5, 2, 1], [12, 9, 2, 1]),
    ("lanczos_down", LANCZOS, 0, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("lanczos_down_aa", LANCZOS, 1, [13, 11, 2, 1], [5, 4, 2, 1]),
    ("lanczos_rank2_aa", LANCZOS, 1, [20, 3], [7, 8]),
]


def main():
    out = sys.stdout
    out.write("# Golden values of sd::ops::interpolate; written by tools/gen_interpolate_golden.py.\n")
    out.write("# case <name> <mode> <antialias> <rank> <input extents> <output extents>, then the output values.\n")
    for name, mode, aa, ishape, oshape in CASES:
        x = make_input(ishape)
        y = flatten(interpolate(x, oshape, mode, bool(aa)))
        out.write("case %s %d %d %d %s %s\n" % (name, mode, aa, len(ishape), " ".join(map(str, ishape)),
                                               " ".join(map(str, oshape))))
        out.write(" ".join("%.9g" % float(v) for v in y) + "\n")


if __name__ == "__main__":
    main()

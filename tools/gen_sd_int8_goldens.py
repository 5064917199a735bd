#!/usr/bin/python3
"""Independent numpy reference of the int8 tensorwise product with group rotation and of the
FP8 decoders. Writes tests/data/ggml_sd/int8_goldens.txt and fp8_table.txt.

Inputs follow the tests' 32-bit LCG so only the outputs are stored.
Run with Debian's /usr/bin/python3 (needs numpy)."""
import os
import numpy as np

f32 = np.float32
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ggml_sd")


def lcg_state(seed, n):
    s = seed
    out = []
    for _ in range(n):
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(s)
    return out


def lcg_f32(seed, n):
    return np.array([f32((st >> 8) / 8388608.0 - 1.0) for st in lcg_state(seed, n)], dtype=f32)


def lcg_i8(seed, n):
    return np.array([((st >> 8) % 256) - 128 for st in lcg_state(seed, n)], dtype=np.int64)


def rotate(v, g):
    """T_g over the last axis groups of g values (float32, the stated evaluation order)."""
    v = v.astype(f32).reshape(-1, g)
    r = f32(1) / np.sqrt(f32(g))
    v = (v * r).astype(f32)
    s = 1
    while s < g:
        w = v.reshape(v.shape[0], g // (4 * s), 4, s)
        a, b, c, d = w[:, :, 0, :], w[:, :, 1, :], w[:, :, 2, :], w[:, :, 3, :]
        ab = a + b
        n0 = (ab + c) - d
        n1 = (ab - c) + d
        n2 = ((a - b) + c) + d
        n3 = ((b - a) + c) + d
        v = np.stack([n0, n1, n2, n3], axis=2).astype(f32).reshape(-1, g)
        s *= 4
    return v.reshape(-1)


def quantize_row(x, g):
    v = rotate(x, g) if g > 0 else x.astype(f32)
    amax = f32(np.max(np.abs(v))) if v.size else f32(0)
    amax = max(amax, f32(0))
    scale = f32(amax / f32(127))
    if scale == 0:
        return np.zeros(v.size, dtype=np.int64), scale
    inv = f32(f32(1) / scale)
    q = np.clip(np.rint((v * inv).astype(f32)), -127, 127).astype(np.int64)
    return q, scale


CASES = [
    # name, K, N, input extents beyond K, group, prequantised, bias
    ("g16_float_bias", 64, 24, (5, 1, 1), 16, False, True),
    ("g256_preq_bias", 256, 33, (3, 2, 1), 256, True, True),
    ("g0_float", 96, 16, (7, 1, 1), 0, False, False),
    ("g4_preq", 48, 40, (4, 1, 1), 4, True, False),
    ("g0_tail_bytes", 1003, 9, (3, 1, 1), 0, False, True),
    ("g64_tail_words", 1024 + 64 + 8 * 0, 11, (2, 1, 1), 64, True, True),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    for idx, (name, k, n, ext, g, preq, has_bias) in enumerate(CASES):
        rows = ext[0] * ext[1] * ext[2]
        seed = 1000 + 17 * idx
        x = lcg_f32(seed, k * rows).reshape(rows, k)
        w = lcg_i8(seed + 1, n * k).reshape(n, k)
        ws = (lcg_f32(seed + 2, n) * f32(0.01)).astype(f32)
        b = lcg_f32(seed + 3, n) if has_bias else None
        qs, scales = [], []
        for r in range(rows):
            q, s = quantize_row(x[r], g)
            qs.append(q)
            scales.append(s)
        y = np.zeros((rows, n), dtype=f32)
        for r in range(rows):
            for o in range(n):
                d = int(np.dot(qs[r], w[o]))
                v = f32(f32(scales[r] * f32(d)) * ws[o])
                if b is not None:
                    v = f32(v + b[o])
                y[r, o] = v
        lines.append(f"case {name} {k} {n} {ext[0]} {ext[1]} {ext[2]} {g} {int(preq)} {int(has_bias)} {seed}")
        lines.append("q " + " ".join(str(int(t)) for q in qs for t in q))
        lines.append("s " + " ".join(f"{float(s):.9g}" for s in scales))
        lines.append("y " + " ".join(f"{float(t):.9g}" for t in y.reshape(-1)))
    with open(os.path.join(OUT, "int8_goldens.txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")

    # FP8 decoders from the formats' definitions (float64 arithmetic, then float32).
    out = []
    for byte in range(256):
        s = -1.0 if byte & 0x80 else 1.0
        e, m = (byte >> 3) & 0xF, byte & 7
        if (byte & 0x7F) == 0x7F:
            v43 = float("nan")
        elif e == 0:
            v43 = s * m * 2.0 ** -9
        else:
            v43 = s * (1 + m / 8) * 2.0 ** (e - 7)
        e, m = (byte >> 2) & 0x1F, byte & 3
        if e == 31:
            v52 = s * float("inf") if m == 0 else float("nan")
        elif e == 0:
            v52 = s * m * 2.0 ** -16
        else:
            v52 = s * (1 + m / 4) * 2.0 ** (e - 15)
        b43 = int(np.array(v43, dtype=f32).view(np.uint32))
        b52 = int(np.array(v52, dtype=f32).view(np.uint32))
        out.append(f"{byte} {b43:08x} {b52:08x}")
    with open(os.path.join(OUT, "fp8_table.txt"), "w") as fh:
        fh.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

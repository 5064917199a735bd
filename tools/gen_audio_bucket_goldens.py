#!/usr/bin/python3
"""Golden values of the audio buckets of speech-driven video (tests/data/pipeline/audio_buckets.txt).

A numpy recomputation of the method: the feature frames of every layer are interpolated linearly
over the whole span to R = trunc(frames / input_rate * resample_rate) frames (single precision, the
second product rounded, the rest one fused multiply-add, computed exactly here and rounded once);
the video gets trunc(R / (resample_rate / video_rate * frames_per_bucket)) + 1 buckets; video frame j
takes resampled frame rint(resample_rate * j / video_rate) (ties to even) while that is below R,
zeros after.

Records ("<name> <count> <values...>", tests/support/golden_file.h), per case:
    <case>.args    layers frames dim frames_per_bucket input_rate resample_rate video_rate
    <case>.input   the features, layer-major
    <case>.plan    R, frames_per_bucket, resample_rate, video_fps, bucket_count, padded frames,
                   required audio frames
    <case>.output  padded frames x layers x dim, frame-major

Run: /usr/bin/python3 tools/gen_audio_bucket_goldens.py
"""
import math
import os
from fractions import Fraction

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "pipeline",
                   "audio_buckets.txt")


def fill(n, seed):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * np.sin(0.7 * i + seed) + 0.25 * np.cos(1.3 * i + 2 * seed)).astype(np.float32)


def round_f32(exact):
    """The float32 nearest to a rational, ties to the even mantissa."""
    f = np.float32(float(exact))
    best = f
    for c in (np.nextafter(f, np.float32(-np.inf)), np.nextafter(f, np.float32(np.inf))):
        dc, db = abs(Fraction(float(c)) - exact), abs(Fraction(float(best)) - exact)
        if dc < db or (dc == db and (int(c.view(np.uint32)) & 1) == 0):
            best = c
    return best


def fma32(a, b, c):
    return round_f32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def buckets(features, layers, frames, dim, fpb, in_rate, rs_rate, v_rate):
    x = features.reshape(layers, frames, dim)
    R = int(frames / in_rate * rs_rate)
    assert R > 0
    step = 0.0 if R == 1 else (frames - 1) / (R - 1)
    res = np.zeros((layers, R, dim), dtype=np.float32)
    for k in range(R):
        pos = step * k
        i = min(int(pos), frames - 1)
        nxt = min(i + 1, frames - 1)
        frac = np.float32(pos - i)
        keep = np.float32(1.0) - frac
        for l in range(layers):
            for d in range(dim):
                tail = x[l, nxt, d] * frac
                res[l, k, d] = fma32(x[l, i, d], keep, tail)
    count = int(R / (rs_rate / v_rate * fpb)) + 1
    padded = count * fpb
    required = math.ceil(padded / v_rate * rs_rate)
    out = np.zeros((padded, layers, dim), dtype=np.float32)
    for j in range(padded):
        w = int(np.rint(rs_rate * j / v_rate))
        if w < R:
            out[j] = res[:, w, :]
    return [R, fpb, rs_rate, v_rate, count, padded, required], out


def record(name, values, fmt="%.9g"):
    values = list(values)
    return "%s %d %s" % (name, len(values), " ".join(fmt % v for v in values))


CASES = [
    # name, layers, frames, dim, frames per bucket, rates, mean added to layer 1
    ("frames100", 2, 100, 3, 81, (50, 30, 16), 500.0),
    ("frames1000", 2, 1000, 2, 81, (50, 30, 16), 0.0),
    ("frames2", 3, 2, 2, 81, (50, 30, 16), 0.0),
    ("upsampled", 2, 37, 3, 5, (25, 30, 24), -2000.0),
    ("onebucket", 1, 7, 4, 1, (7, 7, 7), 0.0),
]


def main():
    lines = []
    for name, layers, frames, dim, fpb, (ir, rr, vr), mean in CASES:
        f = fill(layers * frames * dim, len(name)).reshape(layers, frames, dim)
        if layers > 1:
            f[1] += np.float32(mean)
        f = f.reshape(-1)
        plan, out = buckets(f, layers, frames, dim, fpb, ir, rr, vr)
        lines.append(record(name + ".args", [layers, frames, dim, fpb, ir, rr, vr], "%d"))
        lines.append(record(name + ".input", f))
        lines.append(record(name + ".plan", plan, "%d"))
        lines.append(record(name + ".output", out.reshape(-1)))
    with open(OUT, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

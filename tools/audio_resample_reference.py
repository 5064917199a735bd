#!/usr/bin/python3
"""Reference outputs for the windowed-sinc polyphase resampler (numpy, vectorised, float64).

Writes tests/data/audio/resample_reference.txt: for each case a line "case IN_RATE OUT_RATE N",
then the N input samples on one line and the output samples on the next.
Run with Debian's /usr/bin/python3 from the repository root.
"""
import math
import numpy as np


def resample(x, in_rate, out_rate):
    g = math.gcd(in_rate, out_rate)
    down, up = in_rate // g, out_rate // g
    cutoff = min(up, down) * 0.99
    half = math.ceil(down * 6 / cutoff)
    taps = down + 2 * half
    k = np.arange(taps, dtype=np.float64)
    p = np.arange(up, dtype=np.float64)[:, None]
    t = np.clip(cutoff * ((k - half) / down - p / up), -6.0, 6.0) * np.pi
    window = np.cos(t / 6 * 0.5) ** 2
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(t == 0, 1.0, np.sin(t) / np.where(t == 0, 1.0, t))
    bank = (cutoff / down) * window * sinc
    n = len(x)
    out_len = (down + up * n - 1) // down
    padded = np.concatenate([np.zeros(half), x.astype(np.float64), np.zeros(taps)])
    out = np.zeros(out_len)
    for b in range(n // down + 1):
        seg = padded[b * down: b * down + taps]  # input positions b*down-half .. +taps-1
        for ph in range(up):
            i = b * up + ph
            if i >= out_len:
                break
            out[i] = np.dot(seg, bank[ph])
    return out.astype(np.float32)


def main():
    cases = [(48000, 16000, 480, 440.0), (16000, 48000, 160, 1000.0), (44100, 16000, 441, 440.0)]
    with open("tests/data/audio/resample_reference.txt", "w") as f:
        for in_rate, out_rate, n, freq in cases:
            x = np.sin(2 * np.pi * freq * np.arange(n) / in_rate).astype(np.float32)
            y = resample(x, in_rate, out_rate)
            f.write(f"case {in_rate} {out_rate} {n}\n")
            f.write(" ".join(f"{v:.9g}" for v in x) + "\n")
            f.write(" ".join(f"{v:.9g}" for v in y) + "\n")


if __name__ == "__main__":
    main()

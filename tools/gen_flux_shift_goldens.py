#!/usr/bin/python3
"""Goldens of the "flux" schedule's resolution shift (tests/data/sampling/flux_shift_goldens.txt).

The published Flux pipelines count the transformer's tokens: a picture of W x H pixels has an 8x
latent packed into 2 x 2 patches, (W / 16) * (H / 16) tokens. The shift is e^mu with mu linear in
that count through (256, 0.5) and (4096, 1.15); the n timesteps linspace(1, 1/n, n) are shifted as
e^mu / (e^mu + (1/t - 1)) and a final 0 is appended. Worked in double precision.

Run with Debian's python: /usr/bin/python3 tools/gen_flux_shift_goldens.py
Per size S: "flux_<S>_tokens" (1 value), "flux_<S>_shift" (e^mu) and "flux_<S>_sigmas_<n>".
"""
import math
import os

import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "flux_shift_goldens.txt")
BASE_SEQ, MAX_SEQ, BASE_SHIFT, MAX_SHIFT = 256, 4096, 0.5, 1.15


def mu_of(tokens):
    m = (MAX_SHIFT - BASE_SHIFT) / (MAX_SEQ - BASE_SEQ)
    return tokens * m + (BASE_SHIFT - m * BASE_SEQ)


def sigmas(n, mu):
    t = np.linspace(1.0, 1.0 / n, n, dtype=np.float64)
    e = math.exp(mu)
    return list(e / (e + (1.0 / t - 1.0))) + [0.0]


def main():
    lines = []

    def put(name, vals):
        lines.append("%s %d %s" % (name, len(vals), " ".join("%.12g" % float(v) for v in vals)))

    for size in (512, 1024, 1536):
        tokens = (size // 16) * (size // 16)
        mu = mu_of(tokens)
        put("flux_%d_tokens" % size, [tokens])
        put("flux_%d_shift" % size, [math.exp(mu)])
        for n in (4, 20):
            put("flux_%d_sigmas_%d" % (size, n), sigmas(n, mu))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Float64 runs of the iPNDM and iPNDM-v methods (tests/data/sampling/ipndm_goldens.txt).

Written from the published methods, independently of the engine: linear multistep (Adams-Bashforth)
steps on the derivative d = (x - D(x, sigma)) / sigma, orders 1, 2, 3, 4 on the first steps and 4
after, with the fixed weights (3, -1) / 2, (23, -16, 5) / 12, (55, -59, 37, -9) / 24. iPNDM-v
takes the published variable-step weights at every order: with the step h and the three before it
(h1, h2, h3, newest first), order 2 weighs (d, d1) by ((2 + h/h1) / 2, -(h/h1) / 2); order 3 adds
t = (1 - h/(3(h+h1)) * h(h+h1)/(h1(h1+h2))) / 2 as (t, -(1 + h1/h2) t, t h1/h2); order 4 adds t
and t2 = ((1 - h/(3(h+h1)))/2 + (1 - h/(2(h+h1))) h/(6(h+h1+h2))) * h(h+h1)(h+h1+h2) /
(h1(h1+h2)(h1+h2+h3)) with q = h1(h1+h2)/(h2(h2+h3)) as (t2, -(1 + h1/h2 + q) t2,
(h1/h2 + q(1 + h2/h3)) t2, -t2 q h1/h2).

The model is a fixed analytic denoiser: the ideal denoiser of data N(mu_i, S^2) per element, in the
variance-exploding form D = (S^2 x + sigma^2 mu) / (S^2 + sigma^2) on the discrete schedule of the
SD 1.x noise levels, and in the flow form D = mu + k (x - (1 - sigma) mu),
k = (1 - sigma) S^2 / ((1 - sigma)^2 S^2 + sigma^2), on the Flux schedule of 4096 tokens. The sigmas
are rounded to float32 (the engine's precision) before the runs; everything else is float64.

Run with Debian's python: /usr/bin/python3 tools/gen_ipndm_goldens.py
Per case "<schedule><steps>": "<case>_sigmas" and "<case>_<method>" (the final latent, 16 values).
"""
import math
import os

import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "ipndm_goldens.txt")
N = 16
S = 0.5
MU = np.array([-1.0 + 0.125 * i for i in range(N)])


def start(sigma0, flow):
    v = np.array([math.sin(0.7 * i + 0.3) * 1.3 for i in range(N)])
    return v if flow else v * sigma0


def denoise(x, sigma, flow):
    if flow:
        a = 1.0 - sigma
        k = a * S * S / (a * a * S * S + sigma * sigma)
        return MU + (x - MU * a) * k
    return (x * S * S + MU * sigma * sigma) / (S * S + sigma * sigma)


def discrete_sigmas(n):
    # scaled-linear betas of SD 1.x; n timesteps evenly from 999 to 0, log-sigma interpolated; a final 0
    betas = np.linspace(math.sqrt(0.00085), math.sqrt(0.012), 1000) ** 2
    ac = np.cumprod(1.0 - betas)
    log_sigmas = np.log(np.sqrt((1.0 - ac) / ac))
    out = []
    for t in np.linspace(999.0, 0.0, n):
        lo = int(math.floor(t))
        hi = min(lo + 1, 999)
        w = t - lo
        out.append(math.exp(log_sigmas[lo] * (1.0 - w) + log_sigmas[hi] * w))
    return out + [0.0]


def flux_sigmas(n, tokens=4096):
    m = (1.15 - 0.5) / (4096 - 256)
    e = math.exp(tokens * m + 0.5 - m * 256)
    t = np.linspace(1.0, 1.0 / n, n)
    return list(e / (e + (1.0 / t - 1.0))) + [0.0]


def variable_weights(sigmas, i, order):
    """Weights of d, d1, d2, d3 (newest first) at step i of iPNDM-v."""
    h = [sigmas[i + 1 - k] - sigmas[i - k] if i >= k else None for k in range(4)]
    h0, h1, h2, h3 = h
    base = [(2.0 + h0 / h1) / 2.0, -(h0 / h1) / 2.0, 0.0, 0.0]
    if order == 2:
        return base
    t = (1.0 - h0 / (3.0 * (h0 + h1)) * (h0 * (h0 + h1)) / (h1 * (h1 + h2))) / 2.0
    w = [base[0] + t, base[1] - (1.0 + h1 / h2) * t, t * h1 / h2, 0.0]
    if order == 3:
        return w
    t2 = ((1.0 - h0 / (3.0 * (h0 + h1))) / 2.0 + (1.0 - h0 / (2.0 * (h0 + h1))) * h0 / (6.0 * (h0 + h1 + h2))) \
        * (h0 * (h0 + h1) * (h0 + h1 + h2)) / (h1 * (h1 + h2) * (h1 + h2 + h3))
    q = h1 * (h1 + h2) / (h2 * (h2 + h3))
    return [w[0] + t2, w[1] - (1.0 + h1 / h2 + q) * t2, w[2] + (h1 / h2 + q * (1.0 + h2 / h3)) * t2,
            -t2 * q * h1 / h2]


def ipndm(sigmas, flow, variable):
    x = start(sigmas[0], flow)
    hist = []  # newest last
    for i in range(len(sigmas) - 1):
        s, sn = sigmas[i], sigmas[i + 1]
        d = (x - denoise(x, s, flow)) / s
        dt = sn - s
        order = min(i + 1, 4)
        if order == 1:
            x = x + d * dt
        elif variable:
            w = variable_weights(sigmas, i, order)
            x = x + (w[0] * d + sum(w[k] * hist[-k] for k in range(1, order))) * dt
        elif order == 2:
            x = x + (3.0 * d - hist[-1]) / 2.0 * dt
        elif order == 3:
            x = x + (23.0 * d - 16.0 * hist[-1] + 5.0 * hist[-2]) / 12.0 * dt
        else:
            x = x + (55.0 * d - 59.0 * hist[-1] + 37.0 * hist[-2] - 9.0 * hist[-3]) / 24.0 * dt
        hist = (hist + [d])[-3:]
    return x


def main():
    lines = []

    def put(name, vals):
        lines.append("%s %d %s" % (name, len(vals), " ".join("%.12g" % float(v) for v in vals)))

    for sched, flow, make in (("discrete", False, discrete_sigmas), ("flux", True, flux_sigmas)):
        for n in (4, 10, 20, 30):
            sig = [float(np.float32(v)) for v in make(n)]
            case = "%s%d" % (sched, n)
            put(case + "_sigmas", sig)
            put(case + "_ipndm", ipndm(sig, flow, False))
            put(case + "_ipndm_v", ipndm(sig, flow, True))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Golden sample runs for the pipeline test (tests/data/pipeline/sample_run_goldens.txt).

A text-to-image sampling run written again from the published methods in PyTorch: the
discrete-time eps denoiser (sigma table of the scaled-linear beta schedule, log-sigma
interpolation between timesteps, c_out = -sigma, c_in = 1 / sqrt(sigma^2 + 1)), the
uniform-timestep ("discrete") schedule, classifier-free guidance on the network outputs, and the
Euler, ancestral Euler (eta 1) and DPM++ 2M updates as published for the k-diffusion samplers.
The network is the small SD 1.x UNet of tools/gen_unet_goldens.py (tools/sdref/unet.py) with the
same parameters. Noise comes from the "cuda" generator (Philox4x32-10, re-implemented in
tools/gen_rng_goldens.py): the starting noise is its first draw after seeding, the ancestral
noise its following draws, one per step that adds noise.

Run with Debian's python: /usr/bin/python3 tools/gen_sample_run_goldens.py
Records: "sigmas", "cond_context", "uncond_context" shapes are fixed below; "<method>_final" is
the final latent in the tensor library's element order.
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_rng_goldens import philox_randn  # noqa: E402
from gen_unet_goldens import set_params, t  # noqa: E402
from sdref.unet import ENGINE_NORM_EPS, UNet, sd1_config  # noqa: E402

torch.set_grad_enabled(False)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "pipeline",
                   "sample_run_goldens.txt")
SIZE, CH, TOKENS, CTX = 8, 4, 3, 768
STEPS, CFG, SEED = 4, 5.0, 42


def sigma_table():
    betas = np.linspace(math.sqrt(0.00085), math.sqrt(0.012), 1000, dtype=np.float64) ** 2
    ac = np.cumprod(1.0 - betas)
    return torch.tensor(np.sqrt((1 - ac) / ac), dtype=torch.float32)


SIGMAS = sigma_table()
LOG_SIGMAS = SIGMAS.log()


def sigma_to_t(sigma):
    ls = torch.tensor(sigma, dtype=torch.float32).log()
    dists = ls - LOG_SIGMAS
    low = int(dists.ge(0).cumsum(0).argmax().clamp(max=len(LOG_SIGMAS) - 2))
    lo, hi = LOG_SIGMAS[low], LOG_SIGMAS[low + 1]
    w = ((lo - ls) / (lo - hi)).clamp(0, 1)
    return float((1 - w) * low + w * (low + 1))


def t_to_sigma(tv):
    lo, hi = math.floor(tv), math.ceil(tv)
    w = tv - lo
    return float(((1 - w) * LOG_SIGMAS[lo] + w * LOG_SIGMAS[hi]).exp())


def discrete_sigmas(n):
    ts = torch.linspace(999, 0, n, dtype=torch.float32)
    return [t_to_sigma(float(v)) for v in ts] + [0.0]


class Model:
    def __init__(self):
        torch.manual_seed(0)
        self.net = UNet(**sd1_config(model_channels=32), norm_eps=ENGINE_NORM_EPS).eval()
        set_params(self.net)
        self.cond = t((1, TOKENS, CTX), 2.0)
        self.uncond = t((1, TOKENS, CTX), 5.0)

    def __call__(self, x, sigma):
        c_in = 1.0 / math.sqrt(sigma * sigma + 1.0)
        ts = torch.tensor([sigma_to_t(sigma)], dtype=torch.float32)
        eps_c = self.net(x * c_in, ts, self.cond)
        eps_u = self.net(x * c_in, ts, self.uncond)
        eps = eps_u + CFG * (eps_c - eps_u)
        return x - eps * sigma


def euler(model, x, sig, noise):
    for i in range(len(sig) - 1):
        den = model(x, sig[i])
        d = (x - den) / sig[i]
        x = x + d * (sig[i + 1] - sig[i])
    return x


def euler_a(model, x, sig, noise):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = model(x, s)
        up = min(sn, math.sqrt(sn * sn * (s * s - sn * sn) / (s * s)))
        down = math.sqrt(sn * sn - up * up)
        d = (x - den) / s
        x = x + d * (down - s)
        if sn > 0:
            x = x + noise() * up
    return x


def dpmpp_2m(model, x, sig, noise):
    old = None
    for i in range(len(sig) - 1):
        den = model(x, sig[i])
        if sig[i + 1] == 0:
            x = den
        else:
            tc, tn = -math.log(sig[i]), -math.log(sig[i + 1])
            h = tn - tc
            if old is None:
                dd = den
            else:
                r = (tc + math.log(sig[i - 1])) / h
                dd = (1 + 1 / (2 * r)) * den - (1 / (2 * r)) * old
            x = (sig[i + 1] / sig[i]) * x - math.expm1(-h) * dd
        old = den
    return x


def main():
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    model = Model()
    sig = discrete_sigmas(STEPS)
    n = SIZE * SIZE * CH
    lines = ["sigmas %d %s" % (len(sig), " ".join("%.9g" % v for v in sig))]
    for name, fn in (("euler", euler), ("euler_a", euler_a), ("dpmpp2m", dpmpp_2m)):
        batch = [0]

        def draw():
            v = torch.tensor(philox_randn(SEED, batch[0], n), dtype=torch.float32).reshape(1, CH, SIZE, SIZE)
            batch[0] += 1
            return v

        x = draw() * sig[0]
        out = fn(model, x, sig, draw).reshape(-1).double().numpy()
        lines.append("%s_final %d %s" % (name, out.size, " ".join("%.9g" % v for v in out)))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

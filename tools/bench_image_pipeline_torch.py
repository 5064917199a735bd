#!/usr/bin/python3
"""PyTorch peer of bench/bench_image_pipeline.cpp: the same sampling run (SD 1.x UNet of
tools/sdref/unet.py with random weights, Euler ancestral with classifier-free guidance as two
network calls per step, discrete schedule) and the KL autoencoder decode of tools/sdref/vae.py,
timed on the CPU in float32 (PyTorch 1.13 has no fast half-precision CPU convolutions).

Run: /usr/bin/python3 tools/bench_image_pipeline_torch.py --steps 20 --size 512 --threads 8
Prints "torch unet: <s> s/step" and "torch decode: <s> s".
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.unet import UNet, sd1_config  # noqa: E402
from sdref.vae import AutoencoderKL  # noqa: E402

torch.set_grad_enabled(False)
# Random weights drive activations into subnormal floats, which the CPU handles slowly.
torch.set_flush_denormal(True)


def randomise(module, seed):
    g = torch.Generator().manual_seed(seed)
    for p in module.parameters():
        p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    unet = UNet(**sd1_config()).eval()
    randomise(unet, 1)
    vae = AutoencoderKL().eval()
    randomise(vae, 2)
    lat = a.size // 8
    g = torch.Generator().manual_seed(3)
    cond = torch.randn((1, 77, 768), generator=g)
    uncond = torch.randn((1, 77, 768), generator=g)
    betas = torch.linspace(math.sqrt(0.00085), math.sqrt(0.012), 1000, dtype=torch.float64) ** 2
    ac = torch.cumprod(1 - betas, 0)
    table = ((1 - ac) / ac).sqrt().float()
    ts = torch.linspace(999, 0, a.steps)
    sig = [float(table[int(round(float(t)))]) for t in ts] + [0.0]
    x = torch.randn((1, 4, lat, lat), generator=g) * sig[0]
    t0 = time.time()
    for i in range(a.steps):
        s, sn = sig[i], sig[i + 1]
        c_in = 1 / math.sqrt(s * s + 1)
        t = torch.tensor([float(ts[i])])
        eps_c = unet(x * c_in, t, cond)
        eps_u = unet(x * c_in, t, uncond)
        den = x - (eps_u + 7.0 * (eps_c - eps_u)) * s
        up = min(sn, math.sqrt(max(sn * sn * (s * s - sn * sn) / (s * s), 0.0)))
        down = math.sqrt(max(sn * sn - up * up, 0.0))
        x = x + (x - den) / s * (down - s)
        if sn > 0:
            x = x + torch.randn(x.shape, generator=g) * up
    per_step = (time.time() - t0) / a.steps
    t1 = time.time()
    vae.decode(x / 0.18215)
    decode = time.time() - t1
    print("torch unet: %.3f s/step" % per_step)
    print("torch decode: %.3f s" % decode)


if __name__ == "__main__":
    main()

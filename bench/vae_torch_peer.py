#!/usr/bin/python3
"""PyTorch peer of bench/bench_vae.cpp: the KL decoder of tools/sdref/vae.py (published SD
configuration, base 128 channels) with random weights, one latent of SIZE/8 cells, float32 on
the CPU (PyTorch 1.13 has no fast half-precision CPU convolutions).

Run: /usr/bin/python3 bench/vae_torch_peer.py --size 512 --repeats 3 --threads 8
Prints "torch decode <size>x<size>: <best> s best, <mean> s mean of <n>, peak RSS <MiB> MiB".
"""
import argparse
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref.vae import AutoencoderKL  # noqa: E402

torch.set_grad_enabled(False)
# Random weights drive activations into subnormal floats, which the CPU handles slowly.
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--bf16", type=int, default=1, help="also time bfloat16 (the better of autocast and bf16 weights)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    vae = AutoencoderKL().eval()
    del vae.encoder  # decode only, as the engine's runner
    g = torch.Generator().manual_seed(2)
    for p in vae.parameters():
        p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)
    z = torch.randn((1, 4, a.size // 8, a.size // 8), generator=g)
    vae.decode(z)  # warm-up
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        vae.decode(z)
        times.append(time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("torch decode %dx%d: %.3f s best, %.3f s mean of %d, peak RSS %.0f MiB"
          % (a.size, a.size, min(times), sum(times) / len(times), len(times), peak))

    if a.bf16:
        import peer_util  # noqa: E402
        peer_util.report_bf16("decode %dx%d" % (a.size, a.size), lambda r: vae.decode(z), a.repeats, [vae], load=False)


if __name__ == "__main__":
    main()

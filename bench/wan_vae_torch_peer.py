#!/usr/bin/python3
"""PyTorch peer of the Wan autoencoder decode bench: the decoder of tools/sdref/wan_vae.py (standard
16-channel configuration, 3-D form, one latent frame at a time with the causal feature caches) with
random weights, float32 on the CPU. The default latent of 5 frames of 32x32 cells decodes to 17
frames of 256x256 pixels.

Run: /usr/bin/python3 bench/wan_vae_torch_peer.py --frames 5 --size 32 --repeats 1 --threads 8
Prints "torch wan decode <frames>x<size>x<size> -> <frames'>x<pixels>x<pixels>: <best> s best, <mean> s
mean of <n>, peak RSS <MiB> MiB".
"""
import argparse
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref.wan_vae import WanVAE, is_gamma, materialize  # noqa: E402

torch.set_grad_enabled(False)
# Random weights drive activations into subnormal floats, which the CPU handles slowly.
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=5, help="latent frames")
    ap.add_argument("--size", type=int, default=32, help="latent cells per side")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--warmup", type=int, default=0, help="untimed decodes before the timed ones")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--bf16", type=int, default=1, help="also time bfloat16 (the better of autocast and bf16 weights)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    g = torch.Generator().manual_seed(2)

    def value(name, p):
        if is_gamma(name):
            return torch.ones(p.shape)
        if p.dim() == 1:
            return (torch.rand(p.shape, generator=g) * 2 - 1) * 0.02
        return (torch.rand(p.shape, generator=g) * 2 - 1) / (p.numel() // p.shape[0]) ** 0.5

    vae = materialize(WanVAE("std", "3d", encoder=False), value).eval()  # decode only, as the bench's runner
    z = torch.randn((1, 16, a.frames, a.size, a.size), generator=g)
    for _ in range(a.warmup):
        vae.decode(z)
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        y = vae.decode(z)
        times.append(time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("torch wan decode %dx%dx%d -> %dx%dx%d: %.3f s best, %.3f s mean of %d, peak RSS %.0f MiB"
          % (a.frames, a.size, a.size, y.shape[2], y.shape[3], y.shape[4], min(times), sum(times) / len(times),
             len(times), peak))

    if a.bf16:
        import peer_util  # noqa: E402
        peer_util.report_bf16("wan decode %dx%dx%d" % (a.frames, a.size, a.size), lambda r: vae.decode(z), a.repeats, [vae], load=False)


if __name__ == "__main__":
    main()

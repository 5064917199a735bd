#!/usr/bin/python3
"""PyTorch peer of the Wan autoencoder decode bench: the decoder of tools/sdref/wan_vae.py (standard
16-channel configuration, 3-D form, one latent frame at a time with the causal feature caches) with
random weights on the CPU, in float32, under bfloat16 autocast and with bfloat16 weights. The
default latent of 3 frames of 32x32 cells decodes to 9 frames of 256x256 pixels.

Run: /usr/bin/python3 bench/wan_vae_torch_peer.py --frames 3 --size 32 --repeats 1 --threads 8
Prints "torch wan decode <frames>x<size>x<size> -> <frames'>x<pixels>x<pixels>", then for each form
"torch wan decode <form>: <best> s/call best, ..." (forms F32, BF16 autocast, BF16 weights and BF16,
the faster of the two bfloat16 ones), then the peak resident memory.
"""
import argparse
import os
import resource

import torch

import peer_util  # first: it puts tools/ on the path
from sdref.wan_vae import WanVAE, is_gamma, materialize  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=3, help="latent frames")
    ap.add_argument("--size", type=int, default=32, help="latent cells per side")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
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
    print("torch wan decode %dx%dx%d -> %dx%dx%d" % (a.frames, a.size, a.size, 4 * a.frames - 3, 8 * a.size, 8 * a.size),
          flush=True)
    peer_util.report_modes("wan decode", [vae], [z], lambda _, x: vae.decode(x), a.repeats)
    print("torch peak RSS %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)


if __name__ == "__main__":
    main()

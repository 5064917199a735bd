#!/usr/bin/python3
"""PyTorch peer of bench/bench_vae.cpp: the KL decoder of tools/sdref/vae.py (published SD
configuration, base 128 channels) with random weights, one latent of SIZE/8 cells, on the CPU in
float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/vae_torch_peer.py --size 512 --repeats 3 --threads 8
Prints "torch decode <size>x<size> <form>: <best> s/call best, ..." per form, then the peak RSS.
"""
import resource

import torch

import peer_util  # first: it puts tools/ on the path
from sdref.vae import AutoencoderKL  # noqa: E402


def main():
    a = peer_util.parse_args(("--size", 512), repeats=3)
    vae = AutoencoderKL().eval()
    del vae.encoder  # decode only, as the engine's runner
    g = torch.Generator().manual_seed(2)
    for p in vae.parameters():
        p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)
    z = torch.randn((1, 4, a.size // 8, a.size // 8), generator=g)
    peer_util.report_modes("decode %dx%d" % (a.size, a.size), [vae], [z], lambda _, z: vae.decode(z), a.repeats)
    print("torch peak RSS %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)


if __name__ == "__main__":
    main()

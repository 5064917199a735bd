#!/usr/bin/python3
"""PyTorch peer of bench/bench_z_image.cpp: one Z-Image transformer block (tools/sdref/z_image.py,
width 3840, 30 heads of 128, feed-forward 10240) with random weights over a 32-token caption and
--image-tokens picture tokens (and their pads), float32 on the CPU.

Run: /usr/bin/python3 bench/z_image_torch_peer.py --image-tokens 1024 --repeats 3 --threads 4
Prints "torch z-image block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import z_image as zi  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image-tokens", type=int, default=1024)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    ids = zi.z_image_ids(side, side, 32)
    freqs = zi.rope_freqs(ids, (32, 48, 48), 256.0).to(torch.complex64)
    x = torch.randn((1, ids.shape[0], 3840), generator=g)
    temb = torch.randn((1, 256), generator=g)
    block = zi.TransformerBlock(3840, 128, 30, 30)
    for prm in block.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)
    call = lambda: block(x, freqs, temb)  # noqa: E731
    t0 = time.perf_counter()
    call()
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print("torch z-image block F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), load %.1f"
          % (min(times), sum(times) / len(times), a.repeats, first, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()

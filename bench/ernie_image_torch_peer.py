#!/usr/bin/python3
"""PyTorch peer of bench/bench_ernie_image.cpp: one Ernie Image layer (tools/sdref/ernie_image.py,
width 4096, 32 heads of 128, feed-forward 12288, rotary axes 32/48/48) with random weights over
--image-tokens picture tokens and --text-tokens text tokens, float32 on the CPU.

Run: /usr/bin/python3 bench/ernie_image_torch_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch ernie image layer F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import ernie_image as ei  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image-tokens", type=int, default=1024)
    ap.add_argument("--text-tokens", type=int, default=256)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    cos, sin = ei.rope_tables(ei.ernie_ids(side, side, a.text_tokens), (32, 48, 48), 256.0)
    cos, sin = cos.float(), sin.float()
    x = torch.randn((1, a.image_tokens + a.text_tokens, 4096), generator=g)
    mod = [0.1 * torch.randn((1, 1, 4096), generator=g) for _ in range(6)]
    block = ei.SharedAdaLNBlock(4096, 32, 12288)
    for prm in block.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)
    call = lambda: block(x, cos, sin, mod)  # noqa: E731
    t0 = time.perf_counter()
    call()
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print("torch ernie image layer F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), load %.1f"
          % (min(times), sum(times) / len(times), a.repeats, first, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""PyTorch peer of bench/bench_boogu.cpp: one Boogu Image single-stream block (tools/sdref/boogu.py,
width 3360, 28 query heads of 120 over 7 key/value heads, feed-forward 13568) with random weights
over --text-tokens text tokens followed by --image-tokens picture tokens, float32 on the CPU.

Run: /usr/bin/python3 bench/boogu_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch boogu block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import boogu  # noqa: E402
from sdref.qwen_image import rope_table  # noqa: E402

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
    freqs = rope_table(boogu.boogu_ids(2 * side, 2 * side, a.text_tokens), (40, 40, 40)).to(torch.complex64)
    x = torch.randn((1, a.text_tokens + a.image_tokens, 3360), generator=g)
    temb = torch.randn((1, 1024), generator=g)
    block = boogu.TransformerBlock(3360, 28, 7)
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
    print("torch boogu block F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), load %.1f"
          % (min(times), sum(times) / len(times), a.repeats, first, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()

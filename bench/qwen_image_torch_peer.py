#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image.cpp: one Qwen Image double-stream block
(tools/sdref/qwen_image.py, width 3072, 24 heads of 128, MLP 12288) with random weights over
--image-tokens picture tokens and --text-tokens text tokens, float32 on the CPU.

Run: /usr/bin/python3 bench/qwen_image_torch_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch qwen image block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import qwen_image as qi  # noqa: E402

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
    ids = qi.qwen_ids(2 * side, 2 * side, a.text_tokens)
    freqs = qi.rope_table(ids, (16, 56, 56)).to(torch.complex64)
    img = torch.randn((1, a.image_tokens, 3072), generator=g)
    txt = torch.randn((1, a.text_tokens, 3072), generator=g)
    temb = torch.randn((1, 3072), generator=g)
    block = qi.TransformerBlock(3072, 24, 128)
    for prm in block.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)
    call = lambda: block(img, txt, temb, freqs)  # noqa: E731
    t0 = time.perf_counter()
    call()
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print("torch qwen image block F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), load %.1f"
          % (min(times), sum(times) / len(times), a.repeats, first, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()

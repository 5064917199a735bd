#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image_2_1.cpp: the Qwen Image 2.1 network of
tools/sdref/qwen_image_2_1.py at its published widths (hidden 4096, 32 heads, MLP 12288, context
4096) with --layers blocks of random weights, float32 on the CPU, 512 text tokens and a --side x
--side latent: uncached calls, then calls over the prefix keys and values computed once.

Run: /usr/bin/python3 bench/qwen_image_2_1_peer.py --layers 1 --side 32 --repeats 2 --threads 4
Prints "torch qwen_image_2_1 uncached F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)"
and the same for "prefix cache" (its first call computes the prefix keys and values).
"""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref.qwen_image_2_1 import QwenImage21  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--layers", type=int, default=1)
    ap.add_argument("--side", type=int, default=32)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(1)
    model = QwenImage21(num_layers=a.layers)
    for p in model.parameters():
        p.uniform_(-0.02, 0.02)
    x = torch.randn(1, 64, a.side, a.side)
    context = torch.randn(512, 4096)
    for name in ("uncached", "prefix cache"):
        store = []
        times = []
        for r in range(a.repeats + 1):
            t0 = time.perf_counter()
            if name == "uncached":
                model(x, 500.0, context)
            elif r == 0:
                model(x, 500.0, context, store=store)
            else:
                model(x, 500.0, context, cache=store)
            times.append(time.perf_counter() - t0)
        first, rest = times[0], times[1:]
        print("torch qwen_image_2_1 %s F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s)"
              % (name, min(rest), sum(rest) / len(rest), len(rest), first), flush=True)


if __name__ == "__main__":
    main()

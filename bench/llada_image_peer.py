#!/usr/bin/python3
"""PyTorch peer of bench/bench_llada_image.cpp: the LLaDA-Image network of tools/sdref/llada_image.py
at its published widths (hidden 3840 = 30 heads of 128, feed-forward 10240, caption width 2560,
128 latent channels) with --layers main layers and one layer per refiner, random float32 weights
on the CPU, one text-to-image call for --text caption rows and a --side x --side latent.

Run: /usr/bin/python3 bench/llada_image_peer.py --layers 1 --side 16 --text 320 --repeats 2 --threads 4
Prints "torch llada_image t2i F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref.llada_image import LLaDAImageNet, shapes  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--layers", type=int, default=1)
    ap.add_argument("--side", type=int, default=16)
    ap.add_argument("--text", type=int, default=320)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(1)
    # the text-to-image call reads neither the SigVQ refiner nor the semantic embedders
    sd = {k: torch.empty(s).uniform_(-0.02, 0.02)
          for k, s in shapes(3840, 128, 128, 2560, 4096, a.layers, 1).items()
          if not k.startswith(("sigvq_refiner", "semantic_embedder"))}
    net = LLaDAImageNet(sd, 3840, a.layers, 1)
    x = torch.randn(128, a.side, a.side)
    y = torch.randn(a.text, 2560)
    times = []
    for _ in range(a.repeats + 1):
        t0 = time.perf_counter()
        net.text_to_image(x, 500.0, y)
        times.append(time.perf_counter() - t0)
    first, rest = times[0], times[1:]
    print("torch llada_image t2i F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s)"
          % (min(rest), sum(rest) / len(rest), len(rest), first), flush=True)


if __name__ == "__main__":
    main()

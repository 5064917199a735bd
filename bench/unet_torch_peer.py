#!/usr/bin/python3
"""PyTorch peer of bench/bench_unet.cpp: one forward of the SD 1.x UNet (tools/sdref/unet.py,
published configuration) with random weights, batch 2, context 77x768, float32 on the CPU
(PyTorch 1.13 has no fast half-precision CPU convolutions).

Run: /usr/bin/python3 bench/unet_torch_peer.py --latent 64 --repeats 3 --threads 8
Prints "torch unet: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref.unet import UNet, sd1_config  # noqa: E402

torch.set_grad_enabled(False)
# Random weights drive activations into subnormal floats, which the CPU handles slowly.
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--latent", type=int, default=64)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--bf16", type=int, default=1, help="also time bfloat16 (the better of autocast and bf16 weights)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    net = UNet(**sd1_config()).eval()
    g = torch.Generator().manual_seed(1)
    for p in net.parameters():
        p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)
    x = torch.randn((2, 4, a.latent, a.latent), generator=g)
    context = torch.randn((2, 77, 768), generator=g)
    t = torch.tensor([500.0, 500.0])
    t0 = time.perf_counter()
    net(x, t, context)
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        net(x, t, context)
        times.append(time.perf_counter() - t0)
    print("torch unet: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s)"
          % (min(times), sum(times) / len(times), len(times), first))

    if a.bf16:
        import peer_util  # noqa: E402
        peer_util.report_bf16("unet", lambda r: net(x, t, context), a.repeats, [net], load=False)


if __name__ == "__main__":
    main()

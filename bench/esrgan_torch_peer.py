#!/usr/bin/python3
"""PyTorch peer of bench_esrgan: the published RRDBNet (tools/sdref/esrgan.py) on the CPU in float32
and in bfloat16 (the faster of float32 weights under bfloat16 autocast and bfloat16 weights).

Usage: esrgan_torch_peer.py THREADS DEPTH SIZE REPEATS. Prints one line per measurement:
"torch_esrgan_x4/depth:<d>/size:<s> <milliseconds per picture> ms" for float32, then the same name
with "/bf16" for bfloat16 (its form in brackets).
"""
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import esrgan  # noqa: E402

threads, depth, size, repeats = (int(a) for a in sys.argv[1:5])
torch.set_num_threads(threads)
torch.set_grad_enabled(False)
net = esrgan.RRDBNet(scale=4, num_block=depth).float().eval()
for p in net.parameters():
    p.copy_(torch.randn_like(p) * 0.02)
x = torch.rand(1, 3, size, size)


def best_ms(inp):
    net(inp)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        net(inp)
        best = min(best, time.perf_counter() - t0)
    return best * 1000.0


print("torch_esrgan_x4/depth:%d/size:%d %.1f ms" % (depth, size, best_ms(x)), flush=True)
with torch.autocast("cpu", dtype=torch.bfloat16):
    low = {"autocast": best_ms(x)}
net.to(torch.bfloat16)
low["weights"] = best_ms(x.to(torch.bfloat16))
form = min(low, key=low.get)
print("torch_esrgan_x4/depth:%d/size:%d/bf16 %.1f ms (%s)" % (depth, size, low[form], form), flush=True)

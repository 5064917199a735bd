#!/usr/bin/python3
"""PyTorch peer of bench_esrgan: the published RRDBNet (tools/sdref/esrgan.py) in float32 on the CPU.

Usage: esrgan_torch_peer.py THREADS DEPTH SIZE REPEATS. Prints one line per measurement:
"torch_esrgan_x4/depth:<d>/size:<s> <milliseconds per picture>", then the same with "_bf16" after "x4"
for bfloat16 weights and input (whole-net bfloat16, PyTorch's bfloat16 convolutions).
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
net(x)  # warm-up
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    net(x)
    best = min(best, time.perf_counter() - t0)
print("torch_esrgan_x4/depth:%d/size:%d %.1f ms" % (depth, size, best * 1000.0))
net = net.to(torch.bfloat16)
xb = x.to(torch.bfloat16)
net(xb)  # warm-up
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    net(xb)
    best = min(best, time.perf_counter() - t0)
print("torch_esrgan_x4_bf16/depth:%d/size:%d %.1f ms" % (depth, size, best * 1000.0))

#!/usr/bin/python3
"""PyTorch peer of bench/bench_flux.cpp: one FLUX.1-dev-shaped double-stream block and one
single-stream block (tools/sdref/flux.py, hidden 3072, 24 heads, MLP 12288) with random weights,
512 text tokens and --image-tokens picture tokens, float32 on the CPU. The attention runs head by
head (PyTorch 1.13 has no fused attention; the full score matrix of all heads would take 4 GiB).

Run: /usr/bin/python3 bench/flux_torch_peer.py --image-tokens 4096 --repeats 2 --threads 4
Prints "torch flux double block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)"
and the same for the single block.
"""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import flux as fx  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def sdpa_by_head(q, k, v, mask=None):
    out = torch.empty_like(q)
    scale = 1.0 / math.sqrt(q.shape[-1])
    for h in range(q.shape[1]):
        w = (q[:, h] @ k[:, h].transpose(-2, -1)) * scale
        if mask is not None:
            w = w + mask[:, 0]
        out[:, h] = torch.softmax(w, dim=-1) @ v[:, h]
    return out


def timed(call, repeats):
    t0 = time.perf_counter()
    call()
    first = time.perf_counter() - t0
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times), sum(times) / len(times), first


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image-tokens", type=int, default=4096)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    fx.sdpa = sdpa_by_head
    p = fx.FluxParams()
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    ids = torch.cat([fx.text_ids(512, 3), fx.image_ids(2 * side, 2 * side, 2, 3)]).unsqueeze(0)
    pe = fx.embed_nd(ids, p.axes_dim, p.theta).float()
    img = torch.randn((1, a.image_tokens, 3072), generator=g)
    txt = torch.randn((1, 512, 3072), generator=g)
    vec = torch.randn((1, 3072), generator=g)
    blocks = {"double": fx.DoubleStreamBlock(p), "single": fx.SingleStreamBlock(p)}
    for b in blocks.values():
        for prm in b.parameters():
            prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)
    x = torch.cat([txt, img], 1)
    calls = {"double": lambda: blocks["double"](img, txt, vec, pe), "single": lambda: blocks["single"](x, vec, pe)}
    for name, call in calls.items():
        best, mean, first = timed(call, a.repeats)
        print("torch flux %s block F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), load %.1f"
              % (name, best, mean, a.repeats, first, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()

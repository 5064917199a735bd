#!/usr/bin/python3
"""PyTorch peer of bench/bench_flux.cpp: one FLUX.1-dev-shaped double-stream block and one
single-stream block (tools/sdref/flux.py, hidden 3072, 24 heads, MLP 12288) with random weights,
512 text tokens and --image-tokens picture tokens, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes). The attention runs head by
head (PyTorch 1.13 has no fused attention; the full score matrix of all heads would take 4 GiB).

Run: /usr/bin/python3 bench/flux_torch_peer.py --image-tokens 4096 --repeats 2 --threads 4
Prints "torch flux double block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)"
and the same for the single block.
"""
import math

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import flux as fx


def sdpa_by_head(q, k, v, mask=None):
    out = torch.empty_like(q)
    scale = 1.0 / math.sqrt(q.shape[-1])
    for h in range(q.shape[1]):
        w = (q[:, h] @ k[:, h].transpose(-2, -1)) * scale
        if mask is not None:
            w = w + mask[:, 0]
        out[:, h] = torch.softmax(w, dim=-1) @ v[:, h]
    return out


def main():
    a = peer_util.parse_args(("--image-tokens", 4096), repeats=2)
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
        peer_util.randomise(b, g)
    x = torch.cat([txt, img], 1)
    inputs = {"double": [img, txt, vec, pe], "single": [x, vec, pe]}
    for name, block in blocks.items():
        peer_util.report_modes("flux %s block" % name, [block], inputs[name], lambda _, *i: block(*i), a.repeats)


if __name__ == "__main__":
    main()

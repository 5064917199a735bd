#!/usr/bin/python3
"""PyTorch peer of bench/bench_ernie_image.cpp: one Ernie Image layer (tools/sdref/ernie_image.py,
width 4096, 32 heads of 128, feed-forward 12288, rotary axes 32/48/48) with random weights over
--image-tokens picture tokens and --text-tokens text tokens, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/ernie_image_torch_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch ernie image layer F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import math

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import ernie_image as ei


def main():
    a = peer_util.parse_args(("--image-tokens", 1024), ("--text-tokens", 256), repeats=3)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    cos, sin = ei.rope_tables(ei.ernie_ids(side, side, a.text_tokens), (32, 48, 48), 256.0)
    cos, sin = cos.float(), sin.float()
    x = torch.randn((1, a.image_tokens + a.text_tokens, 4096), generator=g)
    mod = [0.1 * torch.randn((1, 1, 4096), generator=g) for _ in range(6)]
    block = ei.SharedAdaLNBlock(4096, 32, 12288)
    peer_util.randomise(block, g)
    peer_util.report_modes("ernie image layer", [block], [x, cos, sin, mod], lambda _, *i: block(*i), a.repeats)


if __name__ == "__main__":
    main()

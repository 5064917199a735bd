#!/usr/bin/python3
"""PyTorch peer of bench/bench_z_image.cpp: one Z-Image transformer block (tools/sdref/z_image.py,
width 3840, 30 heads of 128, feed-forward 10240) with random weights over a 32-token caption and
--image-tokens picture tokens (and their pads), on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/z_image_torch_peer.py --image-tokens 1024 --repeats 3 --threads 4
Prints "torch z-image block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import math

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import z_image as zi


def main():
    a = peer_util.parse_args(("--image-tokens", 1024), repeats=3)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    ids = zi.z_image_ids(side, side, 32)
    freqs = zi.rope_freqs(ids, (32, 48, 48), 256.0).to(torch.complex64)
    x = torch.randn((1, ids.shape[0], 3840), generator=g)
    temb = torch.randn((1, 256), generator=g)
    block = zi.TransformerBlock(3840, 128, 30, 30)
    peer_util.randomise(block, g)
    peer_util.report_modes("z-image block", [block], [x, freqs, temb], lambda _, *i: block(*i), a.repeats)


if __name__ == "__main__":
    main()

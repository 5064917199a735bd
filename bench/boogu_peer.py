#!/usr/bin/python3
"""PyTorch peer of bench/bench_boogu.cpp: one Boogu Image single-stream block (tools/sdref/boogu.py,
width 3360, 28 query heads of 120 over 7 key/value heads, feed-forward 13568) with random weights
over --text-tokens text tokens followed by --image-tokens picture tokens, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/boogu_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch boogu block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import math

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import boogu
from sdref.qwen_image import rope_table


def main():
    a = peer_util.parse_args(("--image-tokens", 1024), ("--text-tokens", 256), repeats=3)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    freqs = rope_table(boogu.boogu_ids(2 * side, 2 * side, a.text_tokens), (40, 40, 40)).to(torch.complex64)
    x = torch.randn((1, a.text_tokens + a.image_tokens, 3360), generator=g)
    temb = torch.randn((1, 1024), generator=g)
    block = boogu.TransformerBlock(3360, 28, 7)
    peer_util.randomise(block, g)
    peer_util.report_modes("boogu block", [block], [x, freqs, temb], lambda _, *i: block(*i), a.repeats)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image.cpp: one Qwen Image double-stream block
(tools/sdref/qwen_image.py, width 3072, 24 heads of 128, MLP 12288) with random weights over
--image-tokens picture tokens and --text-tokens text tokens, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/qwen_image_torch_peer.py --image-tokens 1024 --text-tokens 256 --repeats 3 --threads 4
Prints "torch qwen image block F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""
import math

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import qwen_image as qi


def main():
    a = peer_util.parse_args(("--image-tokens", 1024), ("--text-tokens", 256), repeats=3)
    g = torch.Generator().manual_seed(1)
    side = int(round(math.sqrt(a.image_tokens)))
    ids = qi.qwen_ids(2 * side, 2 * side, a.text_tokens)
    freqs = qi.rope_table(ids, (16, 56, 56)).to(torch.complex64)
    img = torch.randn((1, a.image_tokens, 3072), generator=g)
    txt = torch.randn((1, a.text_tokens, 3072), generator=g)
    temb = torch.randn((1, 3072), generator=g)
    block = qi.TransformerBlock(3072, 24, 128)
    peer_util.randomise(block, g)
    peer_util.report_modes("qwen image block", [block], [img, txt, temb, freqs], lambda _, *i: block(*i), a.repeats)


if __name__ == "__main__":
    main()

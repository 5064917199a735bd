#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image.cpp: one Qwen Image double-stream block
(tools/sdref/qwen_image.py, width 3072, 24 heads of 128, MLP 12288) with random weights over
--image-tokens picture tokens and --text-tokens text tokens, float32 on the CPU.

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
    call = lambda _: block(img, txt, temb, freqs)  # noqa: E731
    peer_util.report_all(a, "qwen image block", call, [block])


if __name__ == "__main__":
    main()

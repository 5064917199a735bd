#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image_2_1.cpp: the Qwen Image 2.1 network of
tools/sdref/qwen_image_2_1.py at its published widths (hidden 4096, 32 heads, MLP 12288, context
4096) with --layers blocks of random weights, float32 on the CPU, 512 text tokens and a --side x
--side latent: uncached calls, then calls over the prefix keys and values computed once.

Run: /usr/bin/python3 bench/qwen_image_2_1_peer.py --layers 1 --side 32 --repeats 2 --threads 4
Prints "torch qwen_image_2_1 uncached F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)"
and the same for "prefix cache" (its first call computes the prefix keys and values).
"""

import torch

import peer_util  # first: it puts tools/ on the path
from sdref.qwen_image_2_1 import QwenImage21


def main():
    a = peer_util.parse_args(("--layers", 1), ("--side", 32), repeats=2)
    torch.manual_seed(1)
    model = QwenImage21(num_layers=a.layers)
    for p in model.parameters():
        p.uniform_(-0.02, 0.02)
    x = torch.randn(1, 64, a.side, a.side)
    context = torch.randn(512, 4096)

    def cached(r):  # the first call stores the prefix keys and values, the others read them
        return model(x, 500.0, context, store=store) if r == 0 else model(x, 500.0, context, cache=store)

    calls = {"uncached": lambda _: model(x, 500.0, context), "prefix cache": cached}
    for name, call in calls.items():
        store = []
        peer_util.report("qwen_image_2_1 " + name, peer_util.time_calls(call, a.repeats), load=False)
    if a.bf16:  # the uncached call alone: the prefix cache holds float32 keys and values
        peer_util.report_bf16("qwen_image_2_1 uncached", calls["uncached"], a.repeats, [model], load=False)


if __name__ == "__main__":
    main()

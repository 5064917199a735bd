#!/usr/bin/python3
"""PyTorch peer of bench/bench_qwen_image_2_1.cpp: the Qwen Image 2.1 network of
tools/sdref/qwen_image_2_1.py at its published widths (hidden 4096, 32 heads, MLP 12288, context
4096) with --layers blocks of random weights, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes), 512 text tokens and a --side x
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
    weights = [p.data for p in model.parameters()]
    x = torch.randn(1, 64, a.side, a.side)
    context = torch.randn(512, 4096)

    def cached(r, x, context):  # the first call stores the prefix keys and values, the others read them
        if r == 0:
            store.clear()
            return model(x, 500.0, context, store=store)
        return model(x, 500.0, context, cache=store)

    store = []
    calls = {"uncached": lambda _, x, context: model(x, 500.0, context), "prefix cache": cached}
    for name, call in calls.items():
        # the float32 weights again for each call kind (the last form casts them)
        for p, v in zip(model.parameters(), weights):
            p.data = v
        peer_util.report_modes("qwen_image_2_1 " + name, [model], [x, context], call, a.repeats, load=False)


if __name__ == "__main__":
    main()

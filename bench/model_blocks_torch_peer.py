#!/usr/bin/python3
"""PyTorch peer of bench/bench_model_blocks.cpp: a UNet residual block of 320 channels on a 32x32
latent with a 1280-wide time embedding (tools/sdref/unet.py), and self-attention of width 512 in 8
heads over 1024 tokens (query, key, value and output projections with biases, scaled dot-product
scores), random weights, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/model_blocks_torch_peer.py --repeats 10 --threads 4
Prints "torch BM_ResBlock320 F32: ..." and "torch BM_MultiheadAttention F32: ...", then the bfloat16
lines, under the engine's benchmark names.
"""
import torch

import peer_util  # first: it puts tools/ on the path
from sdref import unet


class SelfAttention(torch.nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.out = (torch.nn.Linear(width, width) for _ in range(4))

    def forward(self, x):
        return self.out(unet.attention(self.q(x), self.k(x), self.v(x), self.heads))


def main():
    a = peer_util.parse_args(repeats=10)
    g = torch.Generator().manual_seed(1)
    res = unet.ResBlock(320, 1280, 320).eval()
    attn = SelfAttention(512, 8).eval()
    for m in (res, attn):
        peer_util.randomise(m, g)
    x = torch.randn((1, 320, 32, 32), generator=g)
    emb = torch.randn((1, 1280), generator=g)
    tokens = torch.randn((1, 1024, 512), generator=g)
    peer_util.report_modes("BM_ResBlock320", [res], [x, emb], lambda _, *i: res(*i), a.repeats, load=False)
    peer_util.report_modes("BM_MultiheadAttention", [attn], [tokens], lambda _, t: attn(t), a.repeats, load=False)


if __name__ == "__main__":
    main()

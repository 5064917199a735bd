#!/usr/bin/python3
"""PyTorch peer of bench/bench_minimax_h3.cpp: one step of a one-block MiniMax-H3 network at the
published widths (tools/sdref/minimax_h3.py: width 5376, 56 heads of 128, gated MLP 14336, time
width 2688, text width 5120, no refiner block) with random weights on the call of a 7-frame 40x24
latent with 37 audio frames and 256 text tokens (2010 tokens), on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes). The runner's
audio scaling and conversion are element-wise and left out.

Run: /usr/bin/python3 bench/minimax_h3_torch_peer.py --repeats 1 --threads 4
Prints "torch minimax_h3 one-block step F32: ..." and the peak resident memory of the process.
"""
import resource

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import minimax_h3 as h3


def main():
    a = peer_util.parse_args(repeats=1)
    g = torch.Generator().manual_seed(1)
    cfg = dict(hidden=5376, heads=56, head_dim=128, ffn=14336, cv=24, ca=32, text_dim=5120, freq_dim=256,
               time_hidden=5376, time_dim=2688, rope_freqs=16, layers=1, refiner_layers=0, curve=0)
    net = h3.MiniMaxH3(cfg).eval()
    peer_util.randomise(net, g)
    video = torch.randn((24, 7, 24, 40), generator=g)
    audio = torch.randn((32, 2, 37), generator=g)
    ctx = torch.randn((256, 5120), generator=g)
    v, w = h3.noise_levels(500.0, 12.0, 3.0)
    lay = h3.layout(256, v, w, (40, 24, 7), audio_frames=37)
    lay["positions"] = lay["positions"].float()
    peer_util.report_modes("minimax_h3 one-block step", [net], [video, audio, ctx, lay], lambda _, *i: net(*i), a.repeats)
    print("torch peak RSS %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)


if __name__ == "__main__":
    main()

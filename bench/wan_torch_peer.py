#!/usr/bin/python3
"""PyTorch peer of bench/bench_wan.cpp: one step of the whole 1.3B-class Wan text-to-video network
(tools/sdref/wan.py: 30 blocks, width 1536, 12 heads, feed-forward 8960) with random weights on a
104x60x3 latent (480x832, 9 frames) and 512 text tokens, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/wan_torch_peer.py --repeats 1 --threads 4
Prints "torch wan 1.3B step F32: ..." and the peak resident memory of the process.
"""
import resource

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import wan


def main():
    a = peer_util.parse_args(repeats=1)
    g = torch.Generator().manual_seed(1)
    net = wan.WanModel("t2v", patch=(1, 2, 2), in_dim=16, dim=1536, ffn_dim=8960, freq_dim=256, text_dim=4096,
                       out_dim=16, heads=12, layers=30).eval()
    peer_util.randomise(net, g)
    x = torch.randn((1, 16, 3, 60, 104), generator=g)
    ctx = torch.randn((1, 512, 4096), generator=g)
    t = torch.tensor([500.0])
    peer_util.report_modes("wan 1.3B step", [net], [x, t, ctx], lambda _, *i: net(*i), a.repeats)
    print("torch peak RSS %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)


if __name__ == "__main__":
    main()

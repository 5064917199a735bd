#!/usr/bin/python3
"""PyTorch peer of bench/bench_wav2vec2.cpp: the whole Wav2Vec2 base encoder (tools/sdref/wav2vec2.py:
12 layers of width 768, about 95 M parameters) with random weights on one second of 16 kHz audio,
all hidden states, on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes).

Run: /usr/bin/python3 bench/wav2vec2_torch_peer.py --repeats 3 --threads 4
Prints "torch wav2vec2 base, 1 s: ..." and the peak resident memory of the process.
"""
import resource

import torch

import peer_util  # first: it puts tools/ on the path
from sdref import wav2vec2


def main():
    a = peer_util.parse_args(repeats=3)
    g = torch.Generator().manual_seed(1)
    net = wav2vec2.Wav2Vec2Model(**wav2vec2.base_config()).eval()
    peer_util.randomise(net, g)
    wave = torch.randn((1, 16000), generator=g)
    peer_util.report_modes("wav2vec2 base, 1 s", [net], [wave], lambda _, w: net(w), a.repeats)
    print("torch peak RSS %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)


if __name__ == "__main__":
    main()

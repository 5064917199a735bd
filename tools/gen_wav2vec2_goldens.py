#!/usr/bin/python3
"""Goldens of the Wav2Vec2 encoder tests (tests/data/wav2vec2/), from the PyTorch reference
tools/sdref/wav2vec2.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py, scaled as the test
fill scales them: tensors of two or more extents (trailing extents of 1 not counted, in the tensor
library's order) by 1/sqrt(elements per last extent); everything is F32. The waveform is one second
at 16 kHz of two tones, w[i] = float32(0.6 sin(2 pi 220 i / 16000) + 0.3 sin(2 pi 523.25 i / 16000 + 0.5)),
normalised as the runner does. Records are "<name> <count> <values...>", flat in the tensor library's
order (PyTorch's row-major order with the shape reversed).

blocks.txt
- pos.x, pos.out, pos_nobias.out: the positional convolution at width 32 over 10 frames, with and
  without its bias;
- tiny_group.states, tiny_layer.states, tiny_group_nobias.states: whole networks of width 64 (2 heads,
  2 layers, 32 convolution channels) in the base layout, the large layout, and the base layout
  without a positional-convolution bias, on the one-second waveform: the stack [64, 49, 3].
base.txt (the slow test)
- base.sample: the full base encoder's stack [768, 49, 13] at every 97th value;
- base.layer_sums: the sum of every hidden state.

Run: /usr/bin/python3 tools/gen_wav2vec2_goldens.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import wav2vec2  # noqa: E402
from sdref.fill import hash_fill, name_seed, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "wav2vec2")


def engine_param(name, shape):
    n = int(np.prod(shape))
    v = hash_fill(n, name_seed(name))
    ne = list(reversed(shape))
    while len(ne) > 1 and ne[-1] == 1:
        ne.pop()
    if len(ne) >= 2:
        v = v * np.float32(1.0 / np.sqrt(n // ne[-1]))
    return torch.from_numpy(v.astype(np.float64).reshape(shape))


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(engine_param(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def waveform():
    i = np.arange(16000, dtype=np.float64)
    w = 0.6 * np.sin(2 * np.pi * 220.0 * i / 16000.0) + 0.3 * np.sin(2 * np.pi * 523.25 * i / 16000.0 + 0.5)
    return wav2vec2.normalize(w.astype(np.float32))


def stack(states):
    # [layers + 1, 1, T, E] -> the engine's [E, T, layers + 1] in its flat order.
    return states[:, 0]


def block_records():
    lines = []
    x = tensor((1, 10, 32), 1.0).double()
    lines.append(rec("pos.x", x))
    for name, bias in (("pos", True), ("pos_nobias", False)):
        pos = wav2vec2.PositionalConvEmbedding(32, bias).double()
        fill_params(pos, name + ".")
        lines.append(rec(name + ".out", pos(x)))

    wave = waveform()[None, :]
    for name, layer_norm_convs, conv_bias, stable, pos_bias in (
        ("tiny_group", False, False, False, True),
        ("tiny_layer", True, True, True, True),
        ("tiny_group_nobias", False, False, False, False),
    ):
        net = wav2vec2.Wav2Vec2Model(64, 32, 2, 2, layer_norm_convs, conv_bias, stable, pos_bias).double()
        fill_params(net, "wav2vec2.")
        _, states = net(wave)
        lines.append(rec(name + ".states", stack(states)))
    return lines


def base_records():
    net = wav2vec2.Wav2Vec2Model(**wav2vec2.base_config()).double()
    fill_params(net, "wav2vec2.")
    _, states = net(waveform()[None, :])
    flat = stack(states).reshape(-1)
    sums = stack(states).reshape(states.shape[0], -1).sum(dim=1)
    return [rec("base.sample", flat[::97]), rec("base.layer_sums", sums)]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records()) + "\n")
    with open(os.path.join(OUT, "base.txt"), "w") as f:
        f.write("\n".join(base_records()) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the SenseNova U1.5 network tests (tests/data/sensenova/blocks.txt), from the PyTorch
reference tools/sdref/sensenova.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (convolution kernels
rounded to 16-bit floats); inputs with the sinusoid fill by fixed seeds.

Records:
- rotate.und / rotate.gen: the three-axis head rotation (q_norm, q_norm_hw and their generation
  twins under "att.") of a [5 tokens, 2 heads, 128] input at mixed time, row and column positions;
- feature_rope: the vision feature rotation of 6 tokens of 32 features at (x, y) positions;
- shuffle: a depth-to-space by 2 of 16 channels over a 3 x 2 grid;
- net.*: a small network (width 256, 2 heads of 128, 1 key/value head, feed-forward 64,
  vocabulary 50, vision width 32, 2 layers, noise-scale embedder) on a 64 x 96 picture with a
  prompt of 7 ids at t = 0.7: the prompt pass output, the layer-0 and layer-1 keys and values,
  the velocity; net2.out: the same network without the noise-scale embedder at t = 1 (divisor
  0.02) with a 64 x 64 picture;
- runner.*: the runner's sizes at the model width the pixel decoder needs (4096; 1 head, 1
  key/value head, feed-forward 64, vocabulary 64, vision width 32, 1 layer, noise scale) on a
  64 x 64 picture with 5 prompt ids at t = 0.4.

Run: /usr/bin/python3 tools/gen_sensenova_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import sensenova as snu  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "sensenova")


class Params:
    def __init__(self, dtype=torch.float64):
        self.dtype = dtype
        self.cache = {}

    def __call__(self, name, shape):
        if name not in self.cache:
            self.cache[name] = param_value(name, tuple(shape)).to(self.dtype)
        assert tuple(self.cache[name].shape) == tuple(shape), name
        return self.cache[name]


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


SMALL = dict(hidden=256, inter=64, layers=2, heads=2, kv_heads=1, vocab=50, vision_dim=32, noise_scale=True)
RUNNER = dict(hidden=4096, inter=64, layers=1, heads=1, kv_heads=1, vocab=64, vision_dim=32, noise_scale=True)
NET_IDS = [3, 17, 5, 42, 8, 1, 29]
RUNNER_IDS = [7, 0, 63, 12, 5]


def main():
    lines = []
    P = Params()
    cfg = snu.Config(**SMALL)
    x = tensor((5, 2, 128), 1.0).double()
    pt = torch.tensor([0, 3, 7, 1, 12])
    ph = torch.tensor([0, 1, 2, 0, 5])
    pw = torch.tensor([0, 2, 1, 3, 4])
    lines.append(rec("rotate.in", x))
    lines.append(rec("rotate.und", snu.rotate_heads(cfg, P, "att.", "q_norm", x, pt, ph, pw, "")))
    lines.append(rec("rotate.gen", snu.rotate_heads(cfg, P, "att.", "q_norm", x, pt, ph, pw, snu.GEN)))

    f = tensor((6, 32), 2.0).double()
    lines.append(rec("feature_rope.in", f))
    lines.append(rec("feature_rope", snu.feature_rope(f, torch.tensor([0, 1, 2, 0, 1, 2]),
                                                      torch.tensor([0, 0, 0, 1, 1, 5]), 10000.0)))
    s = tensor((16, 2, 3), 3.0).double()
    lines.append(rec("shuffle.in", s))
    lines.append(rec("shuffle", torch.nn.functional.pixel_shuffle(s[None], 2)[0]))

    pic = tensor((3, 96, 64), 4.0).double()
    lines.append(rec("net.x", pic))
    prefix_out, kvs = snu.prompt_prefix(cfg, P, NET_IDS)
    lines.append(rec("net.prefix", prefix_out))
    for i, (k, v) in enumerate(kvs):
        lines.append(rec("net.k%d" % i, k))
        lines.append(rec("net.v%d" % i, v))
    lines.append(rec("net.out", snu.generation(cfg, P, pic, 0.7, kvs, len(NET_IDS))))

    cfg2 = snu.Config(**dict(SMALL, noise_scale=False))
    pic2 = tensor((3, 64, 64), 5.0).double()
    lines.append(rec("net2.x", pic2))
    lines.append(rec("net2.out", snu.network(cfg2, Params(), pic2, 1.0, NET_IDS)))

    cfg3 = snu.Config(**RUNNER)
    pic3 = tensor((3, 64, 64), 6.0).double()
    lines.append(rec("runner.x", pic3))
    lines.append(rec("runner.out", snu.network(cfg3, Params(), pic3, 0.4, RUNNER_IDS)))

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

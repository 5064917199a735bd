#!/usr/bin/python3
"""Goldens of the Z-Image tests (tests/data/z_image/blocks.txt), from the PyTorch reference
tools/sdref/z_image.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape
reversed).

- Blocks of width 64 (heads of 16, rotary axes 4/6/6, base 256) over the 12 image tokens of a 3x4
  grid after a 5-token caption: a modulated block with one conditioning vector per item, a block
  of 2 key/value heads for 4 query heads with one conditioning vector per token, a block without
  modulation, and the final layer (patch 2, 4 channels).
- Small networks (width 256: 2 heads of 128, axes 32/48/48, 2 layers, 1 refiner of each kind, 16
  channels, captions 40 wide): a 10x10 latent (25 picture tokens and 7 pad tokens) with a 5-token
  caption (27 pad tokens), and an odd 9-wide, 7-high latent (padded to 10x8) with a caption of
  exactly 32 tokens; the position ids of both.
- full_net.txt (slow test): the network at the published widths (3840, 30 heads of 128, caption
  features 2560, feed-forward 10240) with one main layer and no refiners, float32, over an 8x8
  latent and a 6-token caption.

Run: /usr/bin/python3 tools/gen_z_image_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.z_image import FinalLayer, TransformerBlock, ZImageModel, rope_freqs, z_image_ids  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "z_image")
PREFIX = "model.diffusion_model."
BLOCK_AXES = (4, 6, 6)


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    ids = z_image_ids(3, 4, 5)[32:44]  # the 3x4 picture tokens after a 5-token caption
    freqs = rope_freqs(ids, BLOCK_AXES, 256.0)
    lines.append(rec("block.ids", ids))
    x = tensor((1, 12, 64), 3.0).double()
    cases = [("block.mod", 4, True, tensor((1, 64), 5.0)),
             ("block.gqa_token", 2, True, tensor((12, 64), 6.0)),
             ("block.plain", 4, False, None)]
    for name, kv, modulation, cond in cases:
        blk = TransformerBlock(64, 16, 4, kv, modulation).double()
        fill_params(blk, "blk.")
        lines.append(rec(name, blk(x, freqs, None if cond is None else cond.double())))
    fin = FinalLayer(64, 2, 4).double()
    fill_params(fin, "fin.")
    lines.append(rec("final", fin(x, tensor((1, 64), 5.0).double())))
    return lines


def net_records():
    lines = []
    net = ZImageModel(hidden=256, head_dim=128, heads=2, kv_heads=2, layers=2, refiners=1, in_channels=16,
                      out_channels=16, cap_feat_dim=40).double().eval()
    fill_params(net, PREFIX)
    t = torch.tensor([500.0], dtype=torch.float64)
    cases = [("net.square", (1, 16, 10, 10), 5, 11.0), ("net.odd", (1, 16, 7, 9), 32, 12.0)]
    for name, shape, lt, seed in cases:
        x = tensor(shape, seed).double()
        cap = tensor((1, lt, 40), seed + 10.0).double()
        ids, out = net(x, t, cap)
        lines += [rec(name + ".x", x), rec(name + ".cap", cap), rec(name + ".ids", ids), rec(name + ".out", out)]
    return lines


def full_net_records():
    net = ZImageModel(layers=1, refiners=0).float().eval()
    for name, p in net.state_dict().items():
        p.copy_(param_value(PREFIX + name, tuple(p.shape)).float())
    x, cap = tensor((1, 16, 8, 8), 21.0), tensor((1, 6, 2560), 22.0)
    _, out = net(x, torch.tensor([250.0]), cap)
    return [rec("full_net.out", out)]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_net.txt"), "w") as f:
            f.write("\n".join(full_net_records()) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the Ming-Image network tests (tests/data/ming_image/blocks.txt), from the PyTorch
reference tools/sdref/ming_image.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py; inputs with the
sinusoid fill by fixed seeds. Small configuration that the catalogue detection reproduces: width
256, heads of 128 (the fixed rotary axes 32/48/48, base 256), feed-forward 768, caption width 40,
4 latent channels, patch 2.

Records: a modulated block (separate and fused projections, 2 query and 1 key/value head in the
fused one) over 12 tokens, an unmodulated block, the final layer; two small networks (1 refiner
of each kind, 2 layers) with 5 query and 3 direct tokens: "sep" on an odd 9x7 latent with
separate projections, "fused" on an 8x6 latent with fused projections and one key/value head;
the position ids of both.

Run: /usr/bin/python3 tools/gen_ming_image_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.ming_image import Block, FinalLayer, MingImageModel, position_ids, rope_angles  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ming_image")
PREFIX = "model.diffusion_model."


def config(separate, kv_heads):
    return dict(patch=2, hidden=256, in_channels=4, out_channels=4, layers=2, refiners=1, head_dim=128, heads=2,
                kv_heads=kv_heads, multiple_of=256, ffn_mult=8.0 / 3.0, norm_eps=1e-5, cap_dim=40, theta=256,
                axes=(32, 48, 48), separate=separate)


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def main():
    lines = []
    ids = position_ids(6, 4, 2, 6)  # 6 condition tokens and a 3x2 grid of picture tokens
    angles = rope_angles(ids, (32, 48, 48), 256)
    lines.append(rec("block.ids", ids))
    x = tensor((1, 12, 256), 3.0).double()
    temb = tensor((1, 256), 5.0).double()
    for name, separate, kv in (("block.sep", True, 2), ("block.fused", False, 1)):
        blk = Block(config(separate, kv), True).double()
        fill_params(blk, "blk.")
        lines.append(rec(name, blk(x, angles, temb)))
    plain = Block(config(True, 2), False).double()
    fill_params(plain, "plain.")
    lines.append(rec("block.plain", plain(x, angles)))
    final = FinalLayer(256, 2, 4).double()
    fill_params(final, "final.")
    lines.append(rec("final", final(x, temb)))

    for name, separate, kv, (h, w) in (("sep", True, 2, (7, 9)), ("fused", False, 1, (6, 8))):
        net = MingImageModel(config(separate, kv)).double()
        fill_params(net, PREFIX)
        lat = tensor((1, 4, h, w), 1.0).double() * 0.5
        query = tensor((1, 5, 40), 2.0).double()
        direct = tensor((1, 3, 256), 4.0).double()
        lines.append(rec("net.%s.x" % name, lat))
        lines.append(rec("net.%s.ids" % name, position_ids(h, w, 2, 8)))
        lines.append(rec("net.%s.out" % name, net(lat, torch.tensor([500.0]), query, direct)))
    lines.append(rec("net.query", tensor((1, 5, 40), 2.0)))
    lines.append(rec("net.direct", tensor((1, 3, 256), 4.0)))

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the Ernie Image tests (tests/data/ernie_image/blocks.txt), from the PyTorch reference
tools/sdref/ernie_image.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in), convolution kernels rounded to 16-bit floats); inputs with the sinusoid fill by
fixed seeds. Records are "<name> <count> <values...>", flat in the tensor library's order
(PyTorch's row-major order with the shape reversed).

- rope.*: the cos/sin planes of a 3-axis table (axes 8/12/12, theta 256) over the ids of a 1x3
  grid and 2 text tokens, and the rotation of heads wider than the table (48 > 32) and as wide (32);
- attn, ffn, block, adanorm: the blocks at width 64 (2 heads of 32) over 10 tokens;
- net.*: a small network (2 layers, patch 2, 8 channels in and 4 out, text width 40 through
  text_proj) on an 8x6 latent with 5 text tokens;
- runner.*: the runner's own sizes (2 heads of 128, the published rotary axes 32/48/48, theta 256),
  one layer, patch 1, text 48 wide, a 5x3 latent with 4 text tokens;
  "runner.tensor:<name>" records list the extents of every tensor under its file name.

full_block.txt (slow): one layer at the published sizes (4096 wide, 32 heads of 128, feed-forward
12288, rotary axes 32/48/48) over a 5x4 grid and 6 text tokens, in float32.

Run: /usr/bin/python3 tools/gen_ernie_image_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.ernie_image import (AdaLNContinuous, Attention, ErnieImageModel, FeedForward,  # noqa: E402
                               SharedAdaLNBlock, ernie_ids, rope_tables, rotary)
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ernie_image")
PREFIX = "model.diffusion_model."
AXES = (8, 12, 12)
THETA = 256.0


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    ids = ernie_ids(1, 3, 2)
    cos, sin = rope_tables(ids, AXES, THETA)
    lines += [rec("rope.ids", ids), rec("rope.table", torch.stack([cos, sin]))]
    for name, hd in (("rope.wide", 48), ("rope.full", 32)):
        x = tensor((1, 5, 2, hd), 1.0 + hd).double()
        lines += [rec(name + ".x", x), rec(name + ".out", rotary(x, cos, sin))]

    ids = ernie_ids(2, 3, 4)  # 6 image tokens, 4 text tokens
    cos, sin = rope_tables(ids, AXES, THETA)
    x = tensor((1, 10, 64), 3.0).double()
    attn = Attention(64, 2, 32).double()
    fill_params(attn, "attn.")
    lines += [rec("blk.ids", ids), rec("attn", attn(x, cos, sin))]

    ffn = FeedForward(64, 96).double()
    fill_params(ffn, "ffn.")
    lines.append(rec("ffn", ffn(x)))

    blk = SharedAdaLNBlock(64, 2, 96).double()
    fill_params(blk, "blk.")
    m = tensor((1, 6 * 64), 4.0).double()
    mod = [c[:, None, :] for c in m.chunk(6, dim=-1)]
    lines += [rec("block.mod", m), rec("block", blk(x, cos, sin, mod))]

    ada = AdaLNContinuous(64).double()
    fill_params(ada, "ada.")
    temb = tensor((1, 64), 5.0).double()
    lines += [rec("adanorm.temb", temb), rec("adanorm", ada(x, temb))]
    return lines


def net_records():
    lines = []
    net = ErnieImageModel(hidden=64, heads=2, layers=2, ffn=96, in_channels=8, out_channels=4, patch=2,
                          text_dim=40).double().eval()
    fill_params(net, PREFIX)
    x = tensor((1, 8, 6, 8), 11.0).double()  # H 6, W 8: a 3x4 grid of 2x2 patches
    ctx = tensor((1, 5, 40), 12.0).double()
    ids = ernie_ids(3, 4, 5)
    out = net(x, torch.tensor([500.0]), ctx, *rope_tables(ids, AXES, THETA))
    lines += [rec("net.x", x), rec("net.ctx", ctx), rec("net.ids", ids), rec("net.out", out)]

    run = ErnieImageModel(hidden=256, heads=2, layers=1, ffn=64, in_channels=16, out_channels=16, patch=1,
                          text_dim=48).double().eval()
    fill_params(run, PREFIX)
    for name, p in run.state_dict().items():
        lines.append(rec("runner.tensor:" + PREFIX + name, torch.tensor(list(reversed(p.shape)), dtype=torch.float64)))
    x = tensor((1, 16, 3, 5), 13.0).double()
    ctx = tensor((1, 4, 48), 14.0).double()
    ids = ernie_ids(3, 5, 4)
    out = run(x, torch.tensor([750.0]), ctx, *rope_tables(ids, (32, 48, 48), THETA))
    lines += [rec("runner.x", x), rec("runner.ctx", ctx), rec("runner.out", out)]
    return lines


def full_block_records():
    blk = SharedAdaLNBlock(4096, 32, 12288).float()
    for name, p in blk.state_dict().items():
        p.copy_(param_value("fb." + name, tuple(p.shape)).float())
    ids = ernie_ids(4, 5, 6)
    cos, sin = rope_tables(ids, (32, 48, 48), THETA)
    x, m = tensor((1, 26, 4096), 21.0), tensor((1, 6 * 4096), 22.0)
    mod = [c[:, None, :] for c in m.chunk(6, dim=-1)]
    return [rec("full_block", blk(x, cos.float(), sin.float(), mod))]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_block.txt"), "w") as f:
            f.write("\n".join(full_block_records()) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the MiniT2I tests (tests/data/minit2i/blocks.txt), from the PyTorch reference
tools/sdref/minit2i.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in), convolution kernels rounded to 16-bit floats; the mask token, a vector stored with
two extents of 1, unscaled); inputs with the sinusoid fill by fixed seeds. Records are
"<name> <count> <values...>", flat in the tensor library's order (PyTorch's row-major order with
the shape reversed).

- table.*: the 2-D sine-cosine table (width 16, a 3x3 grid), the text rotary table (5 positions,
  heads of 16) and the grid rotary table (3x3, heads of 16), as (cos, -sin, sin, cos) per pair;
- embed, mlp, text, double: the blocks (bottleneck patch embedding with patch 4; SwiGLU at width 40;
  a text block 32 wide with 2 heads of 16; a double block of picture width 48 and text width 32);
- net.*: a small network (patch 4, 3 channels, bottleneck 8, picture and text 32 wide, text
  input 20, 2 heads of 16, 2 text and 2 double blocks) on a 12x12 picture with 5 text tokens, the
  last 2 masked, and the same without a mask;
- runner.*: a network the runner detects from its file names (heads of 64: picture width 128, text
  64, 1 text and 1 double block, patch 4) on a 16x16 picture with 6 tokens, 2 masked;
  "runner.tensor:<name>" records list the extents of every tensor under its file name.

- cond.*: the small T5 encoder of tools/gen_t5_goldens.py (2 blocks, 96 wide) over the published
  ids of "a photo of a cat" (no end token) padded with 0 to 256 positions, the padding hidden;
  rows 0-7 and 250-255 of the hidden states.

full_block.txt (slow): one double block at the published width (768, 12 heads of 64, feed-forward
2048) over a 4x4 grid and 8 text tokens, in float32.

Run: /usr/bin/python3 tools/gen_minit2i_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.minit2i import (MMJiT, DoubleBlock, PatchEmbed, SwiGLU, TextBlock, grid_angles,  # noqa: E402
                           sincos_2d, text_angles)

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "minit2i")
PREFIX = "model.diffusion_model.model.net."


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        shape = tuple(p.shape)
        if name.endswith("mask_token"):
            p.copy_(param_value(prefix + name, (shape[-1],)).reshape(shape))
        else:
            p.copy_(param_value(prefix + name, shape))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def matrix(angles):
    c, s = torch.cos(angles), torch.sin(angles)
    return torch.stack([c, -s, s, c], dim=-1)


def block_records():
    lines = [rec("table.sincos", sincos_2d(16, 3)), rec("table.text", matrix(text_angles(5, 16))),
             rec("table.grid", matrix(grid_angles(3, 16)))]

    emb = PatchEmbed(4, 3, 8, 32).double()
    fill_params(emb, "embed.")
    x = tensor((1, 3, 8, 12), 1.0).double()  # H 8, W 12
    lines += [rec("embed.x", x), rec("embed", emb(x))]

    mlp = SwiGLU(40, 2.6667).double()
    fill_params(mlp, "mlp.")
    t = tensor((1, 7, 40), 2.0).double()
    lines += [rec("mlp.x", t), rec("mlp", mlp(t))]

    ta = text_angles(5, 16)
    blk = TextBlock(32, 2, 16, 2.6667).double()
    fill_params(blk, "text.")
    t = tensor((1, 5, 32), 3.0).double()
    lines += [rec("text.x", t), rec("text", blk(t, torch.cos(ta), torch.sin(ta)))]

    ja = torch.cat([ta, grid_angles(3, 16)])
    dbl = DoubleBlock(48, 32, 2, 16, 2.6667).double()
    fill_params(dbl, "double.")
    img = tensor((1, 9, 48), 4.0).double()
    img_out, txt_out = dbl(img, t, torch.cos(ja), torch.sin(ja))
    lines += [rec("double.img", img), rec("double.img_out", img_out), rec("double.txt_out", txt_out)]
    return lines


def net_records():
    lines = []
    net = MMJiT(patch=4, cin=3, txt_in=20, dim=32, txt_dim=32, cond=16, double=2, txt_blocks=2, heads=2,
                head_dim=16, bottleneck=8).double().eval()
    fill_params(net, PREFIX)
    x = tensor((1, 3, 12, 12), 11.0).double()
    ctx = tensor((1, 5, 20), 12.0).double()
    mask = torch.tensor([[1.0, 1.0, 1.0, 0.0, 0.0]], dtype=torch.float64)
    lines += [rec("net.x", x), rec("net.ctx", ctx), rec("net.mask", mask), rec("net.out", net(x, ctx, mask)),
              rec("net.out_nomask", net(x, ctx))]

    run = MMJiT(patch=4, cin=3, txt_in=48, dim=128, txt_dim=64, cond=32, double=1, txt_blocks=1, heads=2,
                head_dim=64, bottleneck=16).double().eval()
    fill_params(run, PREFIX)
    for name, p in run.state_dict().items():
        lines.append(rec("runner.tensor:" + PREFIX + name, torch.tensor(list(reversed(p.shape)), dtype=torch.float64)))
    x = tensor((1, 3, 16, 16), 13.0).double()
    ctx = tensor((1, 6, 48), 14.0).double()
    mask = torch.tensor([[1.0, 1.0, 1.0, 1.0, 0.0, 0.0]], dtype=torch.float64)
    lines += [rec("runner.x", x), rec("runner.ctx", ctx), rec("runner.mask", mask),
              rec("runner.out", run(x, ctx, mask))]
    return lines


def cond_records():
    from gen_t5_goldens import SMALL_T5, t5_ids, t5_state
    from sdref import t5

    ids = t5_ids()["a photo of a cat"]
    n = len(ids)
    ids = ids + [0] * (256 - n)
    mask = torch.zeros(256)
    mask[n:] = float("-inf")
    h = t5.encode(t5_state(SMALL_T5), SMALL_T5, torch.tensor(ids), mask)
    rows = list(range(8)) + list(range(250, 256))
    return [rec("cond.ids", torch.tensor(ids, dtype=torch.float64)), rec("cond.rows", torch.tensor(rows)),
            rec("cond.hidden", h[rows])]


def full_block_records():
    dbl = DoubleBlock(768, 768, 12, 64, 2.6667).float()
    for name, p in dbl.state_dict().items():
        p.copy_(param_value("fb." + name, tuple(p.shape)).float())
    ja = torch.cat([text_angles(8, 64), grid_angles(4, 64)])
    img, txt = tensor((1, 16, 768), 21.0), tensor((1, 8, 768), 22.0)
    io, to = dbl(img, txt, torch.cos(ja).float(), torch.sin(ja).float())
    return [rec("full.img_out", io), rec("full.txt_out", to)]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records() + cond_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_block.txt"), "w") as f:
            f.write("\n".join(full_block_records()) + "\n")


if __name__ == "__main__":
    main()

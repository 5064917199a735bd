#!/usr/bin/python3
"""Goldens of the Krea 2 tests (tests/data/krea2/blocks.txt), from the PyTorch reference
tools/sdref/krea2.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are
"<name> <count> <values...>", flat in the tensor library's order (PyTorch's row-major order with
the shape reversed).

- norm, norm0: the zero-centred RMS norm (width 24) with a filled scale and with a zero scale;
- rope.ids: 2 text tokens, a 2x4 grid, a 1x2 reference grid (a 4x2 latent, increase);
- attn.rope: attention 64 wide, 4 heads of 16 over 2 key/value heads, the rotary table of those ids
  (axes 4/6/6, theta 1000); attn.plain: 32 wide, 2 heads over 1, no table; swiglu: 64 wide;
- block, block.split: a single-stream block over those 12 tokens with one modulation set and with
  the reference set from token 10 on;
- fusion, textmlp, tmlp, last: the text fusion (32 wide, 3 layers, 2 heads over 1) over 4 tokens,
  the text MLP, the time MLP with its modulation projection, the last layer;
- net.*: a small network (2 blocks, 64 wide, 4 channels) on an 8x6 latent with 4 text tokens;
  net.odd on a 7x5 latent; net.ref / net.ref0 with a 6x4 reference latent (force_ref_timestep_zero
  off / on, increasing index); net.fixed with two references in fixed mode;
  "net.tensor:<name>" records list the extents of every tensor under its file name.

full_fusion_block.txt (slow): one text-fusion block at the published text width (2560, 20 heads of
128, SwiGLU 6912) over 6 tokens, in float32.

Run: /usr/bin/python3 tools/gen_krea2_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.krea2 import (KreaAttention, KreaLastLayer, KreaRMSNorm, KreaSingleStreamBlock,  # noqa: E402
                         KreaSwiGLU, KreaTextFusion, KreaTextFusionBlock, KreaTextMLP, Krea2Model, param_names,
                         position_ids, rope_table, timestep_features)

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "krea2")
PREFIX = "model.diffusion_model."
THETA = 1000.0


def fill_params(module, prefix):
    """The projector's weight [1, layers] is a vector to the engine's fill (no fan-in scale)."""
    for name, p in param_names(module):
        shape = tuple(p.shape)
        if name.endswith("projector.weight"):
            p.copy_(param_value(prefix + name, (shape[1],)).reshape(shape))
        else:
            p.copy_(param_value(prefix + name, shape))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    norm = KreaRMSNorm(24).double()
    fill_params(norm, "norm.")
    x = tensor((1, 5, 24), 1.0).double()
    lines += [rec("norm.x", x), rec("norm", norm(x))]
    norm.scale.zero_()
    lines.append(rec("norm0", norm(x)))

    ids = position_ids(2, 2, 4, [(2, 4)])
    rope = rope_table(ids, (4, 6, 6), THETA)
    lines.append(rec("rope.ids", ids))
    x = tensor((1, 12, 64), 3.0).double()
    attn = KreaAttention(64, 4, 2).double()
    fill_params(attn, "attn.")
    lines += [rec("x", x), rec("attn.rope", attn(x, rope))]
    plain = KreaAttention(32, 2, 1).double()
    fill_params(plain, "plain.")
    xp = tensor((1, 7, 32), 4.0).double()
    lines += [rec("plain.x", xp), rec("attn.plain", plain(xp))]
    ffn = KreaSwiGLU(64, 4).double()
    fill_params(ffn, "ffn.")
    lines.append(rec("swiglu", ffn(x)))

    blk = KreaSingleStreamBlock(64, 4, 2, 4).double()
    fill_params(blk, "blk.")
    shared = tensor((1, 1, 6 * 64), 5.0).double()
    ref_shared = tensor((1, 1, 6 * 64), 6.0).double()
    lines += [rec("block.shared", shared), rec("block.ref_shared", ref_shared),
              rec("block", blk(x, shared, rope)), rec("block.split", blk(x, shared, rope, ref_shared, 10))]

    fusion = KreaTextFusion(32, 3, 2, 1, 4).double()
    fill_params(fusion, "fusion.")
    c = tensor((1, 4, 96), 7.0).double()
    lines += [rec("fusion.c", c), rec("fusion", fusion(c))]
    tmlp = KreaTextMLP(32, 64).double()
    fill_params(tmlp, "textmlp.")
    xt = tensor((1, 4, 32), 8.0).double()
    lines += [rec("textmlp.x", xt), rec("textmlp", tmlp(xt))]

    net = Krea2Model(64, 4, 2, 1, 32, 3, 2, 1, in_channels=4, out_channels=4).double()
    fill_params(net, "tm.")
    t = torch.tensor([0.25, 0.0], dtype=torch.float64)
    temb = net.time_vector(t)
    lines += [rec("tmlp.features", timestep_features(t, 256)), rec("tmlp", temb),
              rec("tproj", net.tproj["1"](torch.nn.functional.gelu(temb, approximate="tanh")))]

    last = KreaLastLayer(64, 16).double()
    fill_params(last, "last.")
    tv = tensor((1, 64), 9.0).double()
    lines += [rec("last.t", tv), rec("last", last(x[:, :6], tv))]
    return lines


def net_records():
    lines = []
    net = Krea2Model(64, 4, 2, 2, 32, 3, 2, 1, in_channels=4, out_channels=4).double().eval()
    fill_params(net, PREFIX)
    for name, p in param_names(net):
        lines.append(rec("net.tensor:" + PREFIX + name, torch.tensor(list(reversed(p.shape)), dtype=torch.float64)))
    ctx = tensor((1, 4, 96), 11.0).double()
    t = torch.tensor([0.6], dtype=torch.float64)
    x = tensor((1, 4, 6, 8), 12.0).double()
    odd = tensor((1, 4, 5, 7), 13.0).double()
    ref = tensor((1, 4, 4, 6), 14.0).double()
    ref2 = tensor((1, 4, 2, 4), 15.0).double()
    lines += [rec("net.ctx", ctx), rec("net.x", x), rec("net.odd.x", odd), rec("net.ref.r", ref),
              rec("net.fixed.r2", ref2)]
    lines.append(rec("net.out", net(x, t, ctx)))
    lines.append(rec("net.odd", net(odd, t, ctx)))
    lines.append(rec("net.ref", net(x, t, ctx, [ref], False)))
    lines.append(rec("net.ref0", net(x, t, ctx, [ref], True)))
    lines.append(rec("net.fixed", net(x, t, ctx, [ref, ref2], True, "fixed")))
    return lines


def full_records():
    blk = KreaTextFusionBlock(2560, 20, 20, 4).float()
    for name, p in blk.state_dict().items():
        p.copy_(param_value("fb." + name, tuple(p.shape)).float())
    x = tensor((1, 6, 2560), 21.0)
    return [rec("full_fusion_block", blk(x))]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_fusion_block.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

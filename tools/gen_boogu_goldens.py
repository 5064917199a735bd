#!/usr/bin/python3
"""Goldens of the Boogu Image tests (tests/data/boogu/blocks.txt), from the PyTorch reference
tools/sdref/boogu.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape
reversed). Small widths throughout: 96 wide, 4 heads of 24 over 2 key/value heads (rotary axes
8/8/8), feed-forward 512 (4·96 rounded up to 256), caption width 40, latents of 4 channels.

Blocks: the timestep and caption embedding, the RMS modulation, self-attention, the gated
feed-forward, the transformer block with and without modulation, the joint attention, the
double-stream block (and the same block with both attention outputs replaced by zeros), the
continuous output norm. Networks of one refiner, one double-stream and one single-stream layer:
an odd 7x9 latent without references; a 6x8 latent with a 4x6 and an odd 5x3 reference; six 2x2
references (index rows 0, 1, 2, 3, 4, 4); and the network without double-stream layers. The
position ids of each case.

full_block.txt (slow test): at the published widths (3360 wide, 28 heads of 120 over 7 key/value
heads, rotary axes 40/40/40, feed-forward 13568, caption width 4096), in float32: the timestep and
caption embedding over 4 caption tokens, and one single-stream block over 4 text and 12 picture
tokens.

Run: /usr/bin/python3 tools/gen_boogu_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.boogu import (Attention, BooguImageModel, DoubleStreamBlock, FeedForward, JointAttention,  # noqa: E402
                         LayerNormContinuous, RMSNormZero, TimeCaptionEmbed, TransformerBlock, boogu_ids)
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.qwen_image import rope_table  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "boogu")
PREFIX = "model.diffusion_model."
DIM, HEADS, KV, CAP = 96, 4, 2, 40
AXES = (8, 8, 8)


def filled(module, prefix):
    module = module.double()
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))
    return module.eval()


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def inp(shape, seed):
    return tensor(shape, seed).double()


def block_records():
    lines = []
    emb = filled(TimeCaptionEmbed(DIM, CAP), "tce.")
    temb, cap = emb(torch.tensor([0.3], dtype=torch.float64), inp((1, 5, CAP), 1.0))
    lines += [rec("embed.temb", temb), rec("embed.caption", cap)]

    x, t = inp((1, 7, DIM), 2.0), inp((1, DIM), 3.0)
    ids7 = boogu_ids(4, 6, 1)  # 1 text token, 2x3 picture tokens
    f7 = rope_table(ids7, AXES)
    lines.append(rec("ids7", ids7))
    for i, out in enumerate(filled(RMSNormZero(DIM, DIM), "rmz.")(x, t)):
        lines.append(rec("rmsnormzero.%d" % i, out))
    lines.append(rec("attention", filled(Attention(DIM, HEADS, KV), "attn.")(x, f7)))
    lines.append(rec("feed_forward", filled(FeedForward(DIM), "ff.")(x)))
    lines.append(rec("block.mod", filled(TransformerBlock(DIM, HEADS, KV), "blk.")(x, f7, t)))
    lines.append(rec("block.plain", filled(TransformerBlock(DIM, HEADS, KV, False), "ctx.")(x, f7)))

    img, txt = inp((1, 6, DIM), 4.0), inp((1, 3, DIM), 5.0)
    ids9 = boogu_ids(4, 6, 3)
    f9 = rope_table(ids9, AXES)
    lines += [rec("ids9", ids9), rec("joint", filled(JointAttention(DIM, HEADS, KV), "joint.")(img, txt, f9))]
    dbl = filled(DoubleStreamBlock(DIM, HEADS, KV), "dbl.")
    o_img, o_txt = dbl(img, txt, f9, f9[3:], t)
    z_img, z_txt = dbl(img, txt, f9, f9[3:], t, zero_attention=True)
    lines += [rec("double.img", o_img), rec("double.txt", o_txt), rec("double_noattn.img", z_img),
              rec("double_noattn.txt", z_txt)]
    lines.append(rec("norm_out", filled(LayerNormContinuous(DIM, DIM, 16), "nout.")(x, t)))
    return lines


def small_net(double_layers=1):
    net = BooguImageModel(in_channels=4, out_channels=4, hidden=DIM, heads=HEADS, kv_heads=KV, layers=1,
                          double_layers=double_layers, refiner_layers=1, cap_dim=CAP, axes_dim=AXES)
    return filled(net, PREFIX)


def net_records():
    lines = []
    ctx = inp((1, 5, CAP), 11.0)
    t = torch.tensor([0.3], dtype=torch.float64)
    net = small_net()
    lines.append(rec("net.ctx", ctx))

    x = inp((1, 4, 7, 9), 12.0)  # H 7, W 9: padded to 8x10
    ids = boogu_ids(7, 9, 5)
    lines += [rec("net.odd.x", x), rec("net.odd.ids", ids), rec("net.odd.out", net(x, t, ctx, ids))]

    x = inp((1, 4, 6, 8), 13.0)
    refs = [inp((1, 4, 4, 6), 14.0), inp((1, 4, 5, 3), 15.0)]
    ids = boogu_ids(6, 8, 5, refs=[(4, 6), (5, 3)])
    lines += [rec("net.x", x), rec("net.ref0", refs[0]), rec("net.ref1", refs[1]), rec("net.refs.ids", ids),
              rec("net.refs.out", net(x, t, ctx, ids, refs=refs))]

    six = [inp((1, 4, 2, 2), 20.0 + k) for k in range(6)]
    ids = boogu_ids(6, 8, 5, refs=[(2, 2)] * 6)
    lines += [rec("net.six.ids", ids), rec("net.six.out", net(x, t, ctx, ids, refs=six))]
    for k, r in enumerate(six):
        lines.append(rec("net.six.ref%d" % k, r))

    single = small_net(double_layers=0)
    ids = boogu_ids(6, 8, 5)
    lines += [rec("net.nodouble.ids", ids), rec("net.nodouble.out", single(x, t, ctx, ids))]
    return lines


def full_records():
    def full(module, prefix):
        module = module.float()
        for name, p in module.state_dict().items():
            p.copy_(param_value(prefix + name, tuple(p.shape)).float())
        return module.eval()

    lines = []
    emb = full(TimeCaptionEmbed(3360, 4096), "ftce.")
    temb, cap = emb(torch.tensor([0.75]), tensor((1, 4, 4096), 31.0))
    lines += [rec("full.temb", temb), rec("full.caption", cap)]
    del emb
    blk = full(TransformerBlock(3360, 28, 7), "fblk.")
    ids = boogu_ids(6, 8, 4)  # 4 text tokens, 3x4 picture tokens
    x, t = tensor((1, 16, 3360), 32.0), tensor((1, 1024), 33.0)
    lines += [rec("full.ids", ids), rec("full.block", blk(x, rope_table(ids, (40, 40, 40)), t))]
    return lines


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_block.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the Lens and Ideogram 4 block tests (tests/data/lens/blocks.txt), from the PyTorch
references tools/sdref/lens.py and tools/sdref/ideogram4.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order, shape reversed).

Ideogram 4 blocks (width 32, adaln width 24): the timestep embedder at t = 0, 0.25, 0.9, 900; the
attention (2 heads of 16, rotary axes 4/6/6); the transformer block with 2 heads and with one head
(axes 8/12/12: pairs across the whole width); the SwiGLU; the final layer.
Lens (width 64, 2 heads of 32, axes 8/12/12): the time embedding at t = 0, 0.37, 1; the joint
attention and a transformer block over 6 image and 4 text tokens; the output norm; a small
network (2 blocks, 3 text layers of 24, a 5x4 latent of 8 channels, 6 text tokens) with its ids;
the runner's network (1 block, one head of 64 with the fixed axes 8/28/28, 2 text layers of the
fixed width 2880, a 3x3 latent, 3 tokens).

full.txt (slow): one Lens block at the real width 1536 (24 heads of 64, axes 8/28/28) over 20
image and 7 text tokens, and the full-width network with one block (four text layers of 2880, a
5x4 latent of 128 channels, 6 text tokens) in float32.

Run: /usr/bin/python3 tools/gen_lens_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import ideogram4 as i4  # noqa: E402
from sdref import lens  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.qwen_image import rope_table  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "lens")
PREFIX = "model.diffusion_model."


def filled(module, prefix):
    module = module.double().eval()
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))
    return module


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def ideogram4_records():
    lines = []
    emb = filled(i4.EmbedScalar(16), "emb.")
    lines.append(rec("i4.embed", emb(torch.tensor([0.0, 0.25, 0.9, 900.0]))))
    x, cond = tensor((1, 7, 32), 1.0).double(), tensor((1, 24), 2.0).double()
    ids = lens.lens_ids(2, 3, 1)  # 7 tokens
    freqs = rope_table(ids, (4, 6, 6))
    lines.append(rec("i4.ids", ids))
    lines.append(rec("i4.attn", filled(i4.Attention(32, 2, 1e-5), "attn.")(x, freqs)))
    lines.append(rec("i4.block", filled(i4.TransformerBlock(32, 2, 48, 24, 1e-5), "blk.")(x, freqs, cond)))
    one = filled(i4.TransformerBlock(32, 1, 48, 24, 1e-5), "blk.")
    lines.append(rec("i4.block1", one(x, rope_table(ids, (8, 12, 12)), cond)))
    lines.append(rec("i4.mlp", filled(i4.SwiGLU(32, 48), "mlp.")(x)))
    lines.append(rec("i4.final", filled(i4.FinalLayer(32, 8, 24), "fin.")(x, cond)))
    return lines


def lens_records():
    lines = []
    temb_mod = filled(lens.TimeTextEmbed(64), "tte.")
    lines.append(rec("lens.temb", temb_mod(torch.tensor([0.0, 0.37, 1.0]))))
    img, txt, temb = tensor((1, 6, 64), 3.0).double(), tensor((1, 4, 64), 4.0).double(), tensor((1, 64), 5.0).double()
    ids = lens.lens_ids(2, 3, 4)
    freqs = rope_table(ids, (8, 12, 12))
    lines.append(rec("lens.block.ids", ids))
    a_img, a_txt = filled(lens.JointAttention(64, 32, 2), "attn.")(img, txt, freqs)
    lines += [rec("lens.attn.img", a_img), rec("lens.attn.txt", a_txt)]
    b_img, b_txt = filled(lens.TransformerBlock(64, 2, 32), "blk.")(img, txt, temb, freqs)
    lines += [rec("lens.block.img", b_img), rec("lens.block.txt", b_txt)]
    lines.append(rec("lens.adanorm", filled(lens.AdaLayerNormContinuous(64), "ada.")(img, temb)))

    net = filled(lens.LensModel(in_channels=8, out_channels=2, num_layers=2, head_dim=32, heads=2, text_dim=24,
                                layers=3, axes_dim=(8, 12, 12)), PREFIX)
    x, ctx = tensor((1, 8, 4, 5), 6.0).double(), tensor((1, 6, 72), 7.0).double()
    ids = lens.lens_ids(4, 5, 6)
    lines += [rec("lens.net.x", x), rec("lens.net.ctx", ctx), rec("lens.net.ids", ids),
              rec("lens.net.out", net(x, torch.tensor([0.6]), ctx, rope_table(ids, (8, 12, 12))))]

    run = filled(lens.LensModel(in_channels=8, out_channels=2, num_layers=1, head_dim=64, heads=1, text_dim=2880,
                                layers=2), PREFIX)
    x, ctx = tensor((1, 8, 3, 3), 8.0).double(), tensor((1, 3, 5760), 9.0).double()
    ids = lens.lens_ids(3, 3, 3)
    lines += [rec("lens.runner.x", x), rec("lens.runner.ctx", ctx),
              rec("lens.runner.out", run(x, torch.tensor([0.8]), ctx, rope_table(ids, (8, 28, 28))))]
    return lines


def full_records():
    lines = []
    blk = filled(lens.TransformerBlock(1536, 24, 64), "fb.")
    img, txt, temb = tensor((1, 20, 1536), 21.0).double(), tensor((1, 7, 1536), 22.0).double(), \
        tensor((1, 1536), 23.0).double()
    o_img, o_txt = blk(img, txt, temb, rope_table(lens.lens_ids(4, 5, 7), (8, 28, 28)))
    lines += [rec("full.block.img", o_img), rec("full.block.txt", o_txt)]
    del blk
    net = lens.LensModel(num_layers=1).float().eval()
    for name, p in net.state_dict().items():
        p.copy_(param_value(PREFIX + name, tuple(p.shape)).float())
    x, ctx = tensor((1, 128, 4, 5), 24.0), tensor((1, 6, 11520), 25.0)
    out = net(x, torch.tensor([0.75]), ctx, rope_table(lens.lens_ids(4, 5, 6), (8, 28, 28)))
    lines.append(rec("full.net.out", out))
    return lines


def write(name, lines):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    write("blocks.txt", ideogram4_records() + lens_records())
    if "--skip-full" not in sys.argv:
        write("full.txt", full_records())


if __name__ == "__main__":
    main()

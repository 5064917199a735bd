#!/usr/bin/python3
"""Goldens of the Anima tests (tests/data/anima/blocks.txt, full.txt), from the PyTorch reference
tools/sdref/anima.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape reversed).

- Blocks of width 64 (2 heads of 32, rotary axes 12/10/10) over the 12 tokens of a 3x4 patch grid:
  self attention with the image table, with only a key table, and cross attention to 5 tokens 40
  wide; the adaptive norms with and without the timestep embedding (the final one given 3·64
  features), a transformer block, the final layer (patch 2, 4 channels); an adapter block (64 wide,
  16 heads of 4) and a two-block adapter over 7 target ids and 5 source tokens 40 wide.
- Small networks (width 64, 2 heads of 32, context 64, adapter 64 wide, 2 blocks, 16 channels):
  an 8x8 latent with 7 weighted target ids (weights 0 and 1.5 among them), an odd 9-wide, 7-high
  latent without target ids (the context passes unchanged), a 6x6 latent with one 4x4 reference
  latent, and 520 target ids (more than 512: all kept). The empty prompt: one LLM token zeroed and
  hidden from the adapter by the source mask, with the T5 end-of-text id 1 as the only target id
  (net.empty.out; the engine hands the network the zero token alone).
- full.txt (slow test): at the published widths, one transformer block over 16 tokens and a
  512-token context, the six-block adapter over 9 ids and 6 LLM tokens, and the network with one
  block over an 8x8 latent, float32.

Run: /usr/bin/python3 tools/gen_anima_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.anima import (AdaLN, AdapterBlock, AnimaNet, Attention, Block, FinalLayer, LLMAdapter,  # noqa: E402
                         image_ids, multi_axis_rotations, ntk_bases, rename_state)
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "anima")
PREFIX = "model.diffusion_model.net."
AXES = (12, 10, 10)


def fill_params(module, prefix, dtype=torch.float64):
    for key, p in module.state_dict().items():
        name = next(iter(rename_state({prefix + key: None})))
        p.copy_(param_value(name, tuple(p.shape)).to(dtype))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def ids_tensor(values):
    return torch.tensor(values, dtype=torch.long)


TARGET_IDS = [5, 32127, 0, 1, 17, 300, 1]
TARGET_WEIGHTS = [1.0, 1.5, 0.0, 1.0, 0.75, 1.0, 1.0]


def block_records():
    lines = []
    rot = multi_axis_rotations(image_ids(3, 4), AXES, ntk_bases(AXES))
    x = tensor((1, 12, 64), 3.0).double()
    ctx40 = tensor((1, 5, 40), 4.0).double()
    emb = tensor((1, 64), 5.0).double()
    temb = tensor((1, 192), 6.0).double()

    att = Attention(64, 64, 2, 32, "output_proj").double()
    fill_params(att, "att.")
    lines.append(rec("attn.self_rot", att(x, None, rot, rot)))
    lines.append(rec("attn.key_only", att(x, None, None, rot)))
    cross = Attention(64, 40, 2, 32, "output_proj").double()
    fill_params(cross, "cross.")
    lines.append(rec("attn.cross", cross(x, ctx40)))

    zero = AdaLN(64, 256, 3).double()
    fill_params(zero, "adaln.")
    for name, t in (("adaln_zero.temb", temb), ("adaln_zero.plain", None)):
        out, gate = zero(x, emb, t)
        lines += [rec(name + ".out", out), rec(name + ".gate", gate)]
    final_norm = AdaLN(64, 256, 2).double()
    fill_params(final_norm, "adaln2.")
    lines.append(rec("adaln.temb3", final_norm(x, emb, temb)))

    blk = Block(64, 40, 2, 32).double()
    fill_params(blk, "blk.")
    lines.append(rec("block", blk(x, ctx40, emb, temb, rot)))
    fin = FinalLayer(64, 2, 4).double()
    fill_params(fin, "fin.")
    lines.append(rec("final", fin(x, emb, temb)))

    t_rot = multi_axis_rotations(torch.arange(7).double()[:, None], (4,), (10000.0,))
    s_rot = multi_axis_rotations(torch.arange(5).double()[:, None], (4,), (10000.0,))
    xa = tensor((1, 7, 64), 7.0).double()
    ab = AdapterBlock(64, 40, 16).double()
    fill_params(ab, "ab.")
    lines.append(rec("adapter_block", ab(xa, ctx40, t_rot, s_rot)))
    ad = LLMAdapter(40, 64, 64, 2, 16).double()
    fill_params(ad, "ad.")
    lines.append(rec("adapter", ad(ctx40, ids_tensor(TARGET_IDS)[None, :])))
    return lines


def small_net():
    net = AnimaNet(hidden=64, heads=2, head_dim=32, axes=AXES, context_dim=64, layers=2).double().eval()
    fill_params(net, PREFIX)
    return net


def net_records():
    net = small_net()
    t = torch.tensor([0.6], dtype=torch.float64)
    lines = []
    # name, latent [C, H, W], context tokens, ids, weights, reference [C, H, W]
    long_ids = [(7 * i + 3) % 32128 for i in range(520)]
    cases = [("net.ids", (16, 8, 8), 5, TARGET_IDS, TARGET_WEIGHTS, None),
             ("net.odd", (16, 7, 9), 6, None, None, None),
             ("net.ref", (16, 6, 6), 4, TARGET_IDS[:3], None, (16, 4, 4)),
             ("net.long", (16, 4, 4), 3, long_ids, None, None)]
    for i, (name, shape, T, ids, weights, ref) in enumerate(cases):
        x = tensor((1,) + shape, 11.0 + i).double()
        ctx = tensor((1, T, 64), 21.0 + i).double()
        refs = [tensor((1,) + ref, 31.0 + i).double()] if ref else []
        out = net(x, t, ctx, None if ids is None else ids_tensor(ids),
                  None if weights is None else torch.tensor(weights, dtype=torch.float64), refs)
        lines += [rec(name + ".x", x), rec(name + ".context", ctx), rec(name + ".out", out)]
        if refs:
            lines.append(rec(name + ".refx", refs[0]))
            lines.append(rec(name + ".without_ref", net(x, t, ctx, ids_tensor(ids))))
    x = tensor((1, 16, 4, 4), 15.0).double()
    masked = torch.zeros(1, 1, 64, dtype=torch.float64)  # the LLM state times its zero mask
    out = net(x, t, masked, ids_tensor([1]), source_mask=torch.zeros(1, dtype=torch.bool))
    lines += [rec("net.empty.x", x), rec("net.empty.context", masked), rec("net.empty.out", out)]
    return lines


def full_records():
    lines = []
    blk = Block(2048, 1024, 16, 128).float()
    fill_params(blk, "blocks.0.", torch.float32)
    rot = multi_axis_rotations(image_ids(4, 4), (44, 42, 42), ntk_bases((44, 42, 42)))
    x = tensor((1, 16, 2048), 3.0)
    ctx = tensor((1, 512, 1024), 4.0)
    emb, temb = tensor((1, 2048), 5.0), tensor((1, 6144), 6.0)
    lines.append(rec("full.block", blk(x, ctx, emb, temb, rot)))
    del blk
    ad = LLMAdapter().float()
    fill_params(ad, "llm_adapter.", torch.float32)
    src = tensor((1, 6, 1024), 7.0)
    ids = ids_tensor([3, 32127, 7, 0, 1, 99, 12000, 5, 1])
    lines.append(rec("full.adapter", ad(src, ids[None, :])))
    del ad
    net = AnimaNet(layers=1).float().eval()
    fill_params(net, PREFIX, torch.float32)
    x = tensor((1, 16, 8, 8), 8.0)
    out = net(x, torch.tensor([0.6]), src, ids, torch.tensor([1.0, 1.2, 0.8, 1.0, 1.0, 1.0, 0.5, 1.0, 1.0]))
    lines.append(rec("full.net", out))
    return lines


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

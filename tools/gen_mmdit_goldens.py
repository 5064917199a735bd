#!/usr/bin/python3
"""Fixtures for the MMDiT and DiT-embedder tests (tests/data/mmdit/), from the PyTorch reference
tools/sdref/mmdit.py.

Parameters and inputs follow the fill formula of tools/model_blocks_goldens.py times SCALE
(parameters by full name, inputs by fixed seeds); convolution weights are rounded to 16-bit
floats as the engine stores them. Values are flat in the tensor library's order (PyTorch's
row-major order with the shape reversed).

1. blocks_golden.txt: "<record> <count> <values...>" for the embedders (patch embedding 2-D with
   and without padding, 3-D per-axis and uniform, timestep and vector embedders) and three joint
   blocks (RMS query/key norm; the last, pre-only block with layer-norm query/key norm; the
   MMDiT-X block with the second self-attention).
2. mmdit_golden_<case>.txt for two small networks with 24 joint blocks: the tensor list below
   "model.diffusion_model." ("name ne0 ne1 ...", in state-dict order), then the records
   "@tokens" (patch embedding plus the cropped position table) and "@output" (one call).
3. <kind>_tensors.txt for sd3_medium, sd35_medium and sd35_large at full size: every network
   tensor with its extents, from the reference module built on the meta device.
4. sd3_small_tensors.txt: the tensor list alone of a small network that takes the published text
   widths (4096-wide context, 2048-wide pooled vector), for the small SD3 model files of the
   drawing-context tests.

Run: /usr/bin/python3 tools/gen_mmdit_goldens.py
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import fill  # noqa: E402
from sdref.mmdit import MMDiT, JointBlock, PatchEmbed, TimestepEmbedder, VectorEmbedder  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "model.diffusion_model."
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "mmdit")
SCALE = 0.25


def name_seed(name):
    return (sum(name.encode()) % 101) * 0.05


def t(shape, seed, scale=SCALE):
    return torch.from_numpy(fill(int(np.prod(shape)), seed).reshape(shape) * scale)


def set_params(module, prefix):
    for name, p in module.state_dict().items():
        v = t(p.shape, name_seed(prefix + name))
        if p.dim() >= 4:
            v = v.half().float()
        p.copy_(v)


def record(name, x):
    v = x.reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    # Patch embeddings: engine inputs [W, H, C, N] = torch [N, C, H, W].
    pe = PatchEmbed(2, 4, 8).eval()
    set_params(pe, "pe2.")
    x = t((1, 4, 7, 5), 1.0, 1.0)
    lines.append(record("patch2d_pad", pe(x)))
    pe.pad = False
    lines.append(record("patch2d_nopad", pe(x)))
    pe3 = PatchEmbed((1, 2, 2), 3, 8, three_d=True).eval()
    set_params(pe3, "pe3.")
    lines.append(record("patch3d_axes", pe3(t((2, 3, 3, 4, 6), 2.0, 1.0))))
    pe3u = PatchEmbed(2, 2, 8, three_d=True).eval()
    set_params(pe3u, "pe3u.")
    lines.append(record("patch3d_uniform_pad", pe3u(t((1, 2, 3, 5, 4), 3.0, 1.0))))
    te = TimestepEmbedder(24, 256, 8).eval()
    set_params(te, "te.")
    lines.append(record("timestep", te(torch.tensor([1.0, 500.5, 999.0]))))
    ve = VectorEmbedder(12, 20).eval()
    set_params(ve, "ve.")
    lines.append(record("vector", ve(t((2, 12), 4.0, 1.0))))
    # Joint blocks of width 32 with 4 heads; context [2, 3, 32], x [2, 6, 32], c [2, 32].
    ctx, x, c = t((2, 3, 32), 5.0, 1.0), t((2, 6, 32), 6.0, 1.0), t((2, 32), 7.0, 1.0)
    for name, kw in (("joint_rms", dict(qk_norm="rms")), ("joint_last_ln", dict(qk_norm="ln", pre_only=True)),
                     ("joint_x", dict(x_attn2=True))):
        jb = JointBlock(32, 4, 4.0, **kw).eval()
        set_params(jb, "jb.")
        c_out, x_out = jb(ctx, x, c)
        if c_out is not None:
            lines.append(record(name + "_context", c_out))
        lines.append(record(name + "_x", x_out))
    return lines


def tensor_lines(net):
    return [PREFIX + n + " " + " ".join(str(d) for d in reversed(p.shape)) for n, p in net.state_dict().items()]


def golden(case, cfg, batch, size_hw, tokens, ts, with_y, skip, skip_ref):
    net = MMDiT(**cfg).eval()
    set_params(net, PREFIX)
    H, W = size_hw
    x = t((batch, cfg["in_ch"], H, W), 1.0)
    ctx = t((batch, tokens, cfg["context_dim"]), 2.0)
    y = t((batch, cfg["adm"]), 3.0) if with_y else None
    out = net(x, torch.tensor(ts[:batch]), y, ctx, skip_layers=skip_ref)
    lines = tensor_lines(net)
    lines.append("# skip " + " ".join(str(s) for s in skip))
    lines.append(record("@tokens", net.x_embedder(x) + net.cropped_pos_embed(H, W)))
    lines.append(record("@output", out))
    with open(os.path.join(OUT, "mmdit_golden_%s.txt" % case), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(case, "output max", float(out.abs().max()))


def on_meta(make):
    """Builds a module whose layers are allocated on the meta device (names and shapes only)."""
    saved = {}
    for cls in (nn.Linear, nn.Conv2d, nn.LayerNorm):
        saved[cls] = cls.__init__

        def patched(self, *a, _orig=saved[cls], **k):
            k.setdefault("device", "meta")
            _orig(self, *a, **k)

        cls.__init__ = patched
    try:
        return make()
    finally:
        for cls, init in saved.items():
            cls.__init__ = init


FULL_SIZE = {
    "sd3_medium": dict(depth=24, hidden=1536),
    "sd35_medium": dict(depth=24, hidden=1536, qk_norm="rms", x_attn2_layers=13, pos_max=384),
    "sd35_large": dict(depth=38, hidden=2432, qk_norm="rms"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks_golden.txt"), "w") as f:
        f.write("\n".join(block_records()) + "\n")
    for kind, cfg in FULL_SIZE.items():
        net = on_meta(lambda: MMDiT(**cfg, device="meta"))
        with open(os.path.join(OUT, "%s_tensors.txt" % kind), "w") as f:
            f.write("\n".join(tensor_lines(net)) + "\n")
    base = dict(depth=24, hidden=96, patch=2, in_ch=16, out_ch=16, adm=48, context_dim=40, pos_max=8)
    golden("sd3", dict(base), 2, (7, 9), 5, [1.0, 500.0], True, [], [])
    small = MMDiT(**dict(base, adm=2048, context_dim=4096))
    with open(os.path.join(OUT, "sd3_small_tensors.txt"), "w") as f:
        f.write("\n".join(tensor_lines(small)) + "\n")
    golden("sd35x", dict(base, qk_norm="ln", x_attn2_layers=2), 1, (6, 5), 4, [250.0], False, [3, 3, 40, -1], [3])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fixtures for the UNet tests (tests/data/unet/), from the PyTorch reference tools/sdref/unet.py.

1. <kind>_unet_tensors.txt for sd1, sd2 and sdxl at full size: every UNet tensor name below
   "model.diffusion_model." with its extents in the tensor library's order (dimension 0 first),
   one "name ne0 ne1 ..." a line, from the reference module built on the meta device.
2. unet_golden_<case>.txt for small configurations: the tensor list of that configuration (as
   above) and the output of one denoising call, "output n v0 v1 ...". Parameters and inputs follow
   the fill formula of tools/model_blocks_goldens.py times 0.25 (parameters by full name,
   inputs by fixed seeds); convolution weights are rounded to 16-bit floats as the engine
   stores them. The residual blocks' and output head's group norms use the engine's epsilon
   (ENGINE_NORM_EPS, see tools/sdref/unet.py).

Run: /usr/bin/python3 tools/gen_unet_goldens.py  ("svd" as argument: only the SVD case)
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.unet import ENGINE_NORM_EPS, UNet, sd1_config, sd2_config, sdxl_config, svd_config  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "model.diffusion_model."
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "unet")
SCALE = 0.25


def fill(n, seed):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * np.sin(0.7 * i + seed) + 0.25 * np.cos(1.3 * i + 2 * seed)).astype(np.float32)


def name_seed(name):
    return (sum(name.encode()) % 101) * 0.05


def tensor_lines(net):
    return [PREFIX + n + " " + " ".join(str(d) for d in reversed(p.shape)) for n, p in net.state_dict().items()]


def on_meta(make):
    """Builds a module whose layers are allocated on the meta device (names and shapes only)."""
    saved = {}
    for cls in (nn.Linear, nn.Conv2d, nn.GroupNorm, nn.LayerNorm):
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


def write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def t(shape, seed):
    return torch.from_numpy(fill(int(np.prod(shape)), seed).reshape(shape) * SCALE)


def set_params(net):
    for name, p in net.state_dict().items():
        v = torch.from_numpy(fill(p.numel(), name_seed(PREFIX + name)).reshape(p.shape) * SCALE)
        if p.dim() >= 4:
            v = v.half().float()
        p.copy_(v)


def golden(case, cfg, batch, size, tokens, context_batch, concat_channels=0, controls=False, y=False, frames=1):
    torch.manual_seed(0)
    net = UNet(**cfg, norm_eps=ENGINE_NORM_EPS).eval()
    set_params(net)
    x = t((batch, 4, size, size), 1.0)
    ts = torch.tensor([1.0, 500.0, 999.0][:batch])
    ctx = t((context_batch, tokens, cfg["context_dim"]), 2.0)
    ctx_full = ctx.expand(batch, -1, -1)
    c_concat = t((1, concat_channels, size, size), 3.0).expand(batch, -1, -1, -1) if concat_channels else None
    yv = t((batch, cfg["adm_in_channels"]), 4.0) if y else None
    residuals = None
    if controls:
        # One residual per skip connection plus the middle block, with the shapes they are added to.
        shapes, hs = [], []
        h = x if c_concat is None else torch.cat([x, c_concat], 1)
        from sdref.unet import timestep_embedding
        emb = net.time_embed(timestep_embedding(ts, net.model_channels))
        for block in net.input_blocks:
            h = block(h, emb, ctx_full)
            shapes.append(tuple(h.shape))
        shapes.append(tuple(net.middle_block(h, emb, ctx_full).shape))
        residuals = [t(s, 10.0 + k) for k, s in enumerate(shapes)]
    out = net(x, ts, ctx_full, y=yv, c_concat=c_concat, controls=residuals, control_strength=0.5, frames=frames)
    v = out.reshape(-1).double().numpy()
    lines = tensor_lines(net)
    lines.append("output " + str(v.size) + " " + " ".join("%.9g" % a for a in v))
    write(os.path.join(OUT, "unet_golden_%s.txt" % case), lines)


def main():
    os.makedirs(OUT, exist_ok=True)
    if sys.argv[1:] == ["svd"]:
        return golden("svd", svd_config(model_channels=64), 3, 8, 2, 3, concat_channels=4, y=True, frames=3)
    for kind, cfg in (("sd1", sd1_config()), ("sd2", sd2_config()), ("sdxl", sdxl_config())):
        write(os.path.join(OUT, "%s_unet_tensors.txt" % kind), tensor_lines(on_meta(lambda: UNet(**cfg))))
    golden("sd1", sd1_config(model_channels=32), 2, 8, 3, 2)
    golden("sd1_inpaint_control", sd1_config(model_channels=32, in_channels=9), 2, 8, 3, 1, concat_channels=5,
           controls=True)
    golden("sd2", sd2_config(model_channels=64), 1, 8, 4, 1)
    golden("sdxl", sdxl_config(model_channels=32), 2, 8, 3, 2, y=True)
    golden("svd", svd_config(model_channels=64), 3, 8, 2, 3, concat_channels=4, y=True, frames=3)


if __name__ == "__main__":
    main()

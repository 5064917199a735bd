#!/usr/bin/python3
"""Fixtures for the PixArt tests (tests/data/pixart/), from the PyTorch reference tools/sdref/pixart.py.

Parameters and inputs follow the fill formula of tools/model_blocks_goldens.py times SCALE
(parameters by full name, inputs by fixed seeds); the patch convolution's weight is rounded to
16-bit floats as the engine stores it. Each pixart_golden_<case>.txt holds the tensor list below
"model.diffusion_model." ("name ne0 ne1 ...", in state-dict order), the records "@pos" (the position
table) and "@output" (one call, all predicted channels; the runner returns the first in_ch).

pixart_alpha_tensors.txt: the tensor list alone of the published size (28 blocks of width 1152, T5
captions of 4096), from the reference module built on the meta device.

Run: /usr/bin/python3 tools/gen_pixart_goldens.py
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import fill  # noqa: E402
from sdref.pixart import PixArt, pos_embed_2d  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "model.diffusion_model."
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "pixart")
SCALE = 0.25


def name_seed(name):
    return (sum(name.encode()) % 101) * 0.05


def t(shape, seed, scale=SCALE):
    return torch.from_numpy(fill(int(np.prod(shape)), seed).reshape(shape) * scale)


def record(name, x):
    v = x.reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def golden(case, cfg, size_hw, tokens, ts, masked, ctx_scale=SCALE):
    net = PixArt(**cfg).eval()
    for name, p in net.state_dict().items():
        v = t(p.shape, name_seed(PREFIX + name))
        p.copy_(v.half().float() if p.dim() >= 4 else v)
    H, W = size_hw
    x = t((1, cfg["in_ch"], H, W), 1.0)
    ctx = t((1, tokens, cfg["caption"]), 2.0, ctx_scale)
    mask = None
    if masked:
        mask = torch.zeros(tokens)
        mask[tokens - 2:] = -30.0
    out = net(x, torch.tensor([ts]), ctx, mask)
    p = cfg["patch"]
    lines = [PREFIX + n + " " + " ".join(str(d) for d in reversed(v.shape)) for n, v in net.state_dict().items()]
    lines.append(record("@pos", pos_embed_2d(cfg["hidden"], H // p, W // p, cfg["scale"], cfg["base"])))
    if mask is not None:
        lines.append(record("@mask", mask))
    lines.append(record("@output", out))
    with open(os.path.join(OUT, "pixart_golden_%s.txt" % case), "w") as f:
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


def main():
    os.makedirs(OUT, exist_ok=True)
    full = on_meta(lambda: PixArt())
    with open(os.path.join(OUT, "pixart_alpha_tensors.txt"), "w") as f:
        f.write("\n".join(PREFIX + n + " " + " ".join(str(d) for d in reversed(v.shape))
                          for n, v in full.state_dict().items()) + "\n")
    base = dict(depth=3, hidden=64, heads=16, patch=2, in_ch=4, out_ch=8, caption=32, mlp_hidden=160)
    # Odd latent sides: the incomplete last patch row and column are dropped.
    golden("plain", dict(base, base=64, scale=2.0), (7, 9), 5, 500.0, False)
    # Narrower text width after the caption projection, a text mask, base 4 and scale 1 (model arguments);
    # a stronger text input (unscaled fill), so that the mask moves the output well past the tolerance.
    golden("masked", dict(base, ctx_dim=48, base=4, scale=1.0), (8, 6), 6, 999.0, True, 1.0)


if __name__ == "__main__":
    main()

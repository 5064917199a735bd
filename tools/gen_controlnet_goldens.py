#!/usr/bin/python3
"""Fixtures for the ControlNet tests (tests/data/unet/controlnet_golden_<case>.txt), from the PyTorch
references tools/sdref/controlnet.py and tools/sdref/unet.py.

Each file lists the ControlNet's tensors ("name ne0 ne1 ...", tensor library order, no prefix), then
"residual k n v0 v1 ..." for every residual of one evaluation. The sd1 case also holds
"unet_output n v..." : the UNet of unet_golden_sd1.txt (same parameters) run on the same x,
timesteps and context with these residuals at strength 0.7. Parameters and inputs follow the fill
formula of tools/gen_unet_goldens.py (times 0.25; convolution weights rounded to 16-bit floats);
the hint is 0.5 + 0.25 * fill, inside 0..1 like a control picture. The context has one sample and
x two, so both networks repeat it.

Run: /usr/bin/python3 tools/gen_controlnet_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_unet_goldens import OUT, PREFIX, SCALE, fill, name_seed, t, write  # noqa: E402
from sdref.controlnet import ControlNet  # noqa: E402
from sdref.unet import ENGINE_NORM_EPS, UNet, sd1_config, sdxl_config  # noqa: E402

torch.set_grad_enabled(False)


def set_params(net, prefix):
    for name, p in net.state_dict().items():
        v = torch.from_numpy(fill(p.numel(), name_seed(prefix + name)).reshape(p.shape) * SCALE)
        if p.dim() >= 4:
            v = v.half().float()
        p.copy_(v)


def values(tag, v):
    v = v.reshape(-1).double().numpy()
    return tag + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def golden(case, cfg, y=False, with_unet=False):
    net = ControlNet(**cfg, norm_eps=ENGINE_NORM_EPS).eval()
    set_params(net, "")
    x = t((2, 4, 8, 8), 1.0)
    ts = torch.tensor([1.0, 500.0])
    ctx = t((1, 3, cfg["context_dim"]), 2.0).expand(2, -1, -1)
    hint = torch.from_numpy(fill(3 * 64 * 64, 5.0).reshape(1, 3, 64, 64) * 0.25 + 0.5)
    yv = t((2, cfg["adm_in_channels"]), 4.0) if y else None
    res = net(x, hint, ts, ctx, y=yv)
    lines = [n + " " + " ".join(str(d) for d in reversed(p.shape)) for n, p in net.state_dict().items()]
    lines += [values("residual %d" % k, r) for k, r in enumerate(res)]
    if with_unet:
        unet = UNet(**cfg, norm_eps=ENGINE_NORM_EPS).eval()
        set_params(unet, PREFIX)
        out = unet(x, ts, ctx, y=yv, controls=res, control_strength=0.7)
        lines.append(values("unet_output", out))
    write(os.path.join(OUT, "controlnet_golden_%s.txt" % case), lines)


def main():
    os.makedirs(OUT, exist_ok=True)
    golden("sd1", sd1_config(model_channels=32), with_unet=True)
    golden("sdxl", sdxl_config(model_channels=32), y=True)


if __name__ == "__main__":
    main()

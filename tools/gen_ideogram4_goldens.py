#!/usr/bin/python3
"""Goldens of the Ideogram 4 network tests (tests/data/ideogram4/network.txt), from the PyTorch
reference tools/sdref/ideogram4.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py; inputs with the
sinusoid fill by fixed seeds. Records are "<name> <count> <values...>", flat in the tensor library's
order (PyTorch's row-major order with the shape reversed).

The network at a small width (32 wide, 2 heads of 16, feed-forward 48, modulation 24, 12 latent
channels as 3 autoencoder channels in 2x2 patches, text tokens of 13 layers of 4, two layers, the
published rotary base and sections) on a 3x2 latent:
- net.cond: with 5 text tokens; net.empty: without text;
- net.uncond: the copy under "model.diffusion_model.uncond." (filled by its own names) without text;
- "net.tensor:<name>" records list the extents of every tensor of the main network.

full.txt (slow): one layer at the published widths (4608 in 18 heads of 256, feed-forward 12288,
modulation 512, 128 latent channels, the published rotary base and sections) on a 3x2 latent
without text, in float32. The text projection of the 53248-wide context is not used by this call
and is left out of the reference (the engine's file carries it).

Run: /usr/bin/python3 tools/gen_ideogram4_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import ideogram4 as i4  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ideogram4")
PREFIX = "model.diffusion_model."


def filled(module, prefix):
    module = module.double().eval()
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))
    return module


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def small(prefix):
    return filled(i4.Transformer(dim=32, layers=2, heads=2, hidden=48, adaln_dim=24, in_channels=12, cond_dim=52,
                                 patch=2), prefix)


def full_records():
    net = i4.Transformer(dim=4608, layers=1, heads=18, hidden=12288, adaln_dim=512, in_channels=128, cond_dim=13,
                         patch=2).float().eval()
    for name, p in net.state_dict().items():
        if not name.startswith("llm_cond"):
            p.copy_(param_value(PREFIX + name, tuple(p.shape)).float())
    x = tensor((1, 128, 2, 3), 31.0)
    return [rec("full.out", net(x, torch.tensor([0.35])))]


def main():
    os.makedirs(OUT, exist_ok=True)
    net, uncond = small(PREFIX), small(PREFIX + "uncond.")
    lines = []
    for name, p in net.state_dict().items():
        lines.append(rec("net.tensor:" + PREFIX + name, torch.tensor(list(reversed(p.shape)), dtype=torch.float64)))
    x = tensor((1, 12, 2, 3), 1.0).double()
    ctx = tensor((1, 5, 52), 2.0).double()
    t = torch.tensor([0.7], dtype=torch.float64)
    lines += [rec("net.x", x), rec("net.ctx", ctx), rec("net.ids", i4.ideogram4_positions(5, 2, 3)),
              rec("net.cond", net(x, t, ctx)), rec("net.empty", net(x, t)), rec("net.uncond", uncond(x, t))]
    with open(os.path.join(OUT, "network.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

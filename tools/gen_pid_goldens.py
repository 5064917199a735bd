#!/usr/bin/python3
"""Goldens of the PiD tests (tests/data/pid/network.txt), from the PyTorch reference tools/sdref/pid.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (convolution kernels
rounded to 16-bit floats, leading extents of 1 dropped before the fan-in scale, "log_alpha" 0.3); inputs with the sinusoid fill by fixed seeds.
Records are "<name> <count> <values...>", flat in the tensor library's order (PyTorch's row-major
order with the shape reversed).

Small sizes (3 channels, width 32 in 2 heads, feed-forward 48, pixel tokens 8 wide, pixel attention
24 wide in 2 heads, patch 4, 3 patch blocks and 2 pixel blocks, text 20 wide with 6 learned
positions, low-quality width 8 with one residual block, one injection every 2 blocks):
- v1.*: a 10x9 picture (padded to 12x12, a 3x3 patch grid), 8 text tokens (6 used), a 4-channel
  5x4 latent resized to 3x3, zero padding, per-channel gates, no pit head;
- v15.*: a 13x8 picture (16x8, a 4x2 grid), 4 text tokens, a 128-channel 2x1 latent unshuffled by 2
  to 32 channels at 4x2, edge-replicating padding, one-wide gates and the pit head, the grid tables
  at base 128;
- lqgate.*: the projection and a gate of the v1 network alone, with sigma 0 and 0.8;
- "<v>.tensor:<name>" records list the extents of every tensor of each network.

full.txt (slow): the network at its fixed widths (hidden 1536 in 24 heads, feed-forward 4096,
pixel tokens 16, pixel attention 1152 in 16 heads, patch 16, text 2304, low-quality width 512 from a
16-channel latent) with one patch block, one pixel block and one residual block, on a 40x24 picture
(a 3x2 patch grid), 5 text tokens and a 6x4 latent, in float32; and its pixel block alone.

Run: /usr/bin/python3 tools/gen_pid_goldens.py [--skip-full]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import pid  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "pid")
PREFIX = "model.diffusion_model.net."

BASE = dict(in_channels=3, hidden=32, heads=2, patch_mlp=48, pixel_dim=8, pixel_attn=24, pixel_heads=2,
            patch_depth=3, pixel_depth=2, patch=4, context_dim=20, max_text=6, rope_theta=10000.0, lq_channels=4,
            lq_hidden=8, lq_res_blocks=1, lq_interval=2, unpatchify=1, replicate=False, gate_scalar=False,
            pit_head=False, base_h=64, base_w=64)
V15 = dict(BASE, lq_channels=128, unpatchify=2, replicate=True, gate_scalar=True, pit_head=True, base_h=128,
           base_w=128)


def filled(module, prefix):
    """Leading extents of 1 (the engine drops them: a [1, 64] gate weight is one row) do not count
    for the fan-in scale."""
    module = module.double().eval()
    for name, p in module.state_dict().items():
        if name.endswith("log_alpha"):
            p.fill_(0.3)
            continue
        shape = tuple(p.shape)
        while len(shape) > 1 and shape[0] == 1:
            shape = shape[1:]
        p.copy_(param_value(prefix + name, shape).reshape(p.shape))
    return module


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def network(tag, cfg, size, text, lq_shape, seed):
    net = filled(pid.PixelDiT(cfg), PREFIX)
    lines = []
    for name, p in net.state_dict().items():
        lines.append(rec(tag + ".tensor:" + PREFIX + name, torch.tensor(list(reversed(p.shape)), dtype=torch.float64)))
    W, H = size
    x = tensor((1, 3, H, W), seed).double()
    ctx = tensor((1, text, 20), seed + 1).double()
    lq = tensor((1,) + lq_shape, seed + 2).double()
    out = net(x, torch.tensor([0.6], dtype=torch.float64), ctx, lq, torch.zeros(1, dtype=torch.float64))
    lines += [rec(tag + ".x", x), rec(tag + ".ctx", ctx), rec(tag + ".lq", lq), rec(tag + ".out", out)]
    return net, lines


FULL = dict(in_channels=3, hidden=1536, heads=24, patch_mlp=4096, pixel_dim=16, pixel_attn=1152, pixel_heads=16,
            patch_depth=1, pixel_depth=1, patch=16, context_dim=2304, max_text=300, rope_theta=10000.0,
            lq_channels=16, lq_hidden=512, lq_res_blocks=1, lq_interval=2, unpatchify=1, replicate=False,
            gate_scalar=False, pit_head=False, base_h=64, base_w=64)


def full_records():
    net = pid.PixelDiT(FULL).float().eval()
    for name, p in net.state_dict().items():
        if name.endswith("log_alpha"):
            p.fill_(0.3)
            continue
        shape = tuple(p.shape)
        while len(shape) > 1 and shape[0] == 1:
            shape = shape[1:]
        p.copy_(param_value(PREFIX + name, shape).reshape(p.shape).float())
    x = tensor((1, 3, 24, 40), 21.0)
    ctx = tensor((1, 5, 2304), 22.0)
    lq = tensor((1, 16, 4, 6), 23.0)
    out = net(x, torch.tensor([0.4]), ctx, lq, torch.zeros(1))
    px, cond = tensor((6, 256, 16), 24.0), tensor((6, 1536), 25.0)
    pit = net.pixel_blocks[0](px, cond, pid.grid_rope(2, 3, 72, 64, 64).float())
    return [rec("full.out", out), rec("full.pit", pit)]


def main():
    os.makedirs(OUT, exist_ok=True)
    net, lines = network("v1", BASE, (10, 9), 8, (4, 4, 5), 1.0)
    net15, more = network("v15", V15, (13, 8), 4, (128, 1, 2), 5.0)
    lines += more
    # The version-1.5 projection alone: 128 channels at 3x2 unshuffled to 32 at 6x4, resized to 5x3;
    # the one-wide gate and the pit gate.
    lq = tensor((1, 128, 2, 3), 13.0).double()
    feats = net15.lq_proj(lq, 3, 5)
    s = tensor((1, 15, 32), 14.0).double()
    lines += [rec("lq15.lq", lq)] + [rec("lq15.feat%d" % i, f) for i, f in enumerate(feats)]
    lines += [rec("lq15.s", s), rec("lq15.gate", net15.lq_proj.gate_modules[0](s, feats[0], torch.tensor([0.5], dtype=torch.float64))),
              rec("lq15.pit", net15.pit_lq_gate(s, feats[2], torch.zeros(1, dtype=torch.float64)))]
    # The projection and the first gate alone, on the v1 latent and the 3x3 grid.
    lq = tensor((1, 4, 4, 5), 3.0).double()
    feats = net.lq_proj(lq, 3, 3)
    s = tensor((1, 9, 32), 9.0).double()
    lines += [rec("lqgate.lq", lq), rec("lqgate.feat0", feats[0]), rec("lqgate.feat1", feats[1]), rec("lqgate.s", s)]
    for sigma in (0.0, 0.8):
        g = net.lq_proj.gate_modules[1](s, feats[1], torch.tensor([sigma], dtype=torch.float64))
        lines.append(rec("lqgate.gate%g" % sigma, g))
    # A pixel block alone: 9 patches of 16 pixels.
    blk = net.pixel_blocks[1]
    px, cond = tensor((9, 16, 8), 11.0).double(), tensor((9, 32), 12.0).double()
    lines += [rec("pit.x", px), rec("pit.cond", cond), rec("pit.out", blk(px, cond, pid.grid_rope(3, 3, 12, 64, 64)))]
    with open(os.path.join(OUT, "network.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

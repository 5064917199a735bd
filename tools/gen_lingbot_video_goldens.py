#!/usr/bin/python3
"""Goldens of the LingBot Video tests (tests/data/lingbot_video/blocks.txt), from the PyTorch
reference tools/sdref/lingbot_video.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); expert weights [E, out, in] take the fan-in of one expert (their last extent), as
the tests fill them. Inputs use the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape
reversed); expert indices are written as numbers.

- route.*: the group-limited top-k on hand-made choice scores full of ties (16 experts in 4 groups,
  2 kept, 4 chosen; equal values everywhere, tied group scores, tied experts across kept groups, a
  strong expert alone in a weak group), computed in single precision; the plain top-k without
  groups (4 chosen, and 1 chosen) on the same scores.
- moe.*: the mixture of experts (width 32, 16 experts of 16, 4 per token, 4 groups of which 2 are
  kept, scale 2.5, one shared expert) over 6 tokens: with the correction bias, without it, with
  one expert per token and no groups, and with a zero router (every score 0.5, all tied) and a
  tied bias; each with the chosen experts.
- block.*: a dense and a sparse block (width 256, 2 heads of 128, feed-forward 96) over 8 video
  tokens of a 2x2x2 grid and 4 text tokens, one modulation vector per token.
- net.*: a network of width 128 (one head), 2 blocks, block 1 sparse (8 experts of 32, 2 per
  token, 4 groups, 2 kept), 16 channels, text 32 wide, over a [16, 2, 4, 4] latent and 5 text
  tokens; with its position ids.
- runner.*: a network read from its tensor names (width 128, 2 blocks, block 1 sparse, so with the
  fixed routing constants: 128 experts of 768, 8 per token, 4 groups, 2 kept, scale 2.5, one shared
  expert, with the correction bias); "runner.tensor:<name>" records list the extents.

full_block.txt (slow test): a sparse block at the published width (2048, 16 heads of 128) with the
fixed routing constants, expert weights stored as 16-bit floats, over 8 video tokens and 4 text
tokens under one modulation vector; the expert weights are filled one expert at a time.

Every routing decision of the random cases is checked to be clear of ties by more than 1e-5.

Run: /usr/bin/python3 tools/gen_lingbot_video_goldens.py [--skip-full]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import hash_fill, name_seed, param_value, tensor  # noqa: E402
from sdref import lingbot_video as lb  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "lingbot_video")
PREFIX = "model.diffusion_model."
MARGIN = 1e-5


def expert_value(name, shape):
    n = int(np.prod(shape))
    v = hash_fill(n, name_seed(name)) * np.float32(1.0 / np.sqrt(shape[-1]))
    return torch.from_numpy(v.astype(np.float32).reshape(shape)).double()


def fill_params(module, prefix):
    """Leading extents of 1 do not count as dimensions (the tests' tensors drop them)."""
    for name, p in module.state_dict().items():
        full = prefix + name
        shape = list(p.shape)
        while len(shape) > 1 and shape[0] == 1:
            shape.pop(0)
        if ".experts.w" in "." + name:
            v = expert_value(full, tuple(shape))
        else:
            v = param_value(full, tuple(shape))
        p.copy_(v.reshape(p.shape))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def dims(x):
    return torch.tensor(list(reversed(x.shape)), dtype=torch.float64)


# Routing margins: the gap between the last kept and the first dropped value of every decision.
margins = []
_plain_topk = lb.group_limited_topk


def checked_topk(choice, k, n_group, topk_group):
    masked = choice
    if n_group > 1 and topk_group > 0:
        T, E = choice.shape
        top2 = torch.sort(choice.view(T, n_group, E // n_group), -1, descending=True).values
        gs = torch.sort(top2[..., 0] + top2[..., 1], -1, descending=True).values
        if topk_group < n_group:
            margins.append(float((gs[:, topk_group - 1] - gs[:, topk_group]).min()))
        kept = lb.topk_stable(top2[..., 0] + top2[..., 1], topk_group)
        allowed = torch.zeros(T, n_group, dtype=choice.dtype).scatter_(1, kept, 1.0)
        masked = choice + (allowed[:, :, None].expand(T, n_group, E // n_group).reshape(T, E) - 1) * 1e9
    v = torch.sort(masked, -1, descending=True).values
    if k < v.shape[1]:
        margins.append(float((v[:, k - 1] - v[:, k]).min()))
    return _plain_topk(choice, k, n_group, topk_group)


def check_margins(label):
    worst = min(margins) if margins else float("inf")
    margins.clear()
    print("%s: smallest routing margin %.3g" % (label, worst))
    if worst <= MARGIN:
        raise SystemExit(label + ": a routing decision is too close to a tie; change the seeds")


def route_records():
    E, G, Kg = 16, 4, 2
    rows = []
    rows.append([0.5] * 16)                                            # all equal
    rows.append([0.1, 0.1, 0.1, 0.1, 2.0, 1.0, 0.0, 0.0, 0.2, 0.2, 0.2, 0.2, 1.0, 2.0, 0.0, 0.0])  # groups 1 and 3 tie
    rows.append([1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0])  # three groups tie
    rows.append([0.0, 0.0, 0.0, 3.0, 0.25, 0.25, 0.25, 0.25, 0.5, 0.5, 0.5, 0.5, 0.75, 0.5, 0.0, 0.0])  # lone strong expert
    rows.append([0.75, 0.5, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0, 0.25, 0.25, 0.25, 0.25])  # experts tie across groups
    rows.append([-1.0, -0.5, -2.0, -0.5, -1.0, -1.0, -1.0, -1.0, -0.25, -3.0, -3.0, -3.0, -0.5, -0.5, -0.5, -0.625])
    choice = torch.tensor(rows, dtype=torch.float32)
    lines = [rec("route.choice", choice)]
    lines.append(rec("route.grouped", lb.group_limited_topk(choice, 4, G, Kg).float()))
    lines.append(rec("route.plain", lb.group_limited_topk(choice, 4, 0, 0).float()))
    lines.append(rec("route.one", lb.group_limited_topk(choice, 1, 0, 0).float()))
    return lines


MOE_SMALL = dict(inter=16, experts=16, k=4, shared=1, norm_topk=True, route_scale=2.5, n_group=4, topk_group=2)


def moe_records():
    lines = []
    x = tensor((6, 32), 3.0).double()
    lines.append(rec("moe.x", x))
    cases = [("moe.bias", MOE_SMALL, True, False),
             ("moe.nobias", MOE_SMALL, False, False),
             ("moe.k1", dict(MOE_SMALL, k=1, n_group=0, topk_group=0), True, False),
             ("moe.tie", MOE_SMALL, True, True)]
    for name, cfg, bias, tie in cases:
        moe = lb.SparseMoe(32, correction_bias=bias, **cfg).double()
        fill_params(moe, "moe.")
        if tie:
            moe.router.weight.zero_()
            moe.router.e_score_correction_bias.copy_(torch.tensor([0.0, 0.25] * 8, dtype=torch.float64))
        idx, w = moe.route(x)
        lines += [rec(name + ".idx", idx.double()), rec(name + ".w", w), rec(name, moe(x))]
        if tie:
            margins.clear()
        else:
            check_margins(name)
    return lines


def block_records():
    lines = []
    ids = lb.video_text_ids(2, 2, 2, 4)
    angles = lb.rope_angles(ids, (32, 48, 48), 256.0)
    x = tensor((12, 256), 5.0).double()
    mod = tensor((12, 6 * 256), 6.0).double()
    lines += [rec("block.x", x), rec("block.mod", mod)]
    moe = dict(MOE_SMALL)
    moe["inter"] = 24
    for name, sparse in (("block.dense", False), ("block.sparse", True)):
        blk = lb.Block(256, 2, 96, 1e-6, moe=moe if sparse else None).double()
        fill_params(blk, "blk.")
        lines.append(rec(name, blk(x, mod, angles)))
    return lines


NET_MOE = dict(inter=32, experts=8, k=2, shared=1, norm_topk=True, route_scale=2.5, n_group=4, topk_group=2)


def net_records():
    net = lb.LingBotVideo(in_channels=16, out_channels=16, dim=128, heads=1, depth=2, ffn_dim=64, text_dim=32,
                          sparse_layers=(1,), moe=NET_MOE).double().eval()
    fill_params(net, PREFIX)
    x = tensor((16, 2, 4, 4), 11.0).double()
    ctx = tensor((5, 32), 12.0).double()
    out, ids = net(x, torch.tensor([500.0], dtype=torch.float64), ctx)
    return [rec("net.x", x), rec("net.ctx", ctx), rec("net.ids", ids), rec("net.out", out)]


RUNNER_MOE = dict(inter=768, experts=128, k=8, shared=1, norm_topk=True, route_scale=2.5, n_group=4, topk_group=2)


def runner_records():
    net = lb.LingBotVideo(in_channels=16, out_channels=16, dim=128, heads=1, depth=2, ffn_dim=64, text_dim=32,
                          sparse_layers=(1,), moe=RUNNER_MOE).double().eval()
    fill_params(net, PREFIX)
    lines = []
    for name, p in net.state_dict().items():
        lines.append(rec("runner.tensor:" + PREFIX + name, dims(p)))
    x = tensor((16, 2, 4, 4), 21.0).double()
    ctx = tensor((5, 32), 22.0).double()
    out, _ = net(x, torch.tensor([700.0], dtype=torch.float64), ctx)
    return lines + [rec("runner.x", x), rec("runner.ctx", ctx), rec("runner.out", out)]


class StreamedMoe(lb.SparseMoe):
    """The fixed-constant mixture of experts whose expert weights are filled (F16-rounded) on use."""

    def __init__(self, dim, prefix, **cfg):
        super().__init__(dim, stored_experts=False, **cfg)
        self.dim, self.inter, self.prefix = dim, cfg["inter"], prefix

    def expert(self, e):
        D, I = self.dim, self.inter
        out = []
        for name, rows, cols in (("w1", I, D), ("w2", D, I), ("w3", I, D)):
            full = self.prefix + "experts." + name
            v = hash_fill(rows * cols, name_seed(full), start=e * rows * cols) * np.float32(1.0 / np.sqrt(cols))
            out.append(torch.from_numpy(v.astype(np.float16).astype(np.float32).reshape(rows, cols)).double())
        return tuple(out)


def full_block_records():
    D = 2048
    blk = lb.Block(D, 16, 64, 1e-6).double()
    blk.ffn = StreamedMoe(D, "blk.ffn.", **RUNNER_MOE).double()
    fill_params(blk, "blk.")
    ids = lb.video_text_ids(2, 2, 2, 4)
    angles = lb.rope_angles(ids, (32, 48, 48), 256.0)
    x = tensor((12, D), 31.0).double()
    mod = tensor((1, 6 * D), 32.0).double()
    return [rec("full.x", x), rec("full.mod", mod), rec("full.out", blk(x, mod, angles))]


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = route_records()
    lb.group_limited_topk = checked_topk
    lines += moe_records()
    for part in (block_records, net_records, runner_records):
        lines += part()
        check_margins(part.__name__)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if "--skip-full" not in sys.argv:
        full = full_block_records()
        check_margins("full_block_records")
        with open(os.path.join(OUT, "full_block.txt"), "w") as f:
            f.write("\n".join(full) + "\n")


if __name__ == "__main__":
    main()

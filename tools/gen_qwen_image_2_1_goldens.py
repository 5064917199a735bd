#!/usr/bin/python3
"""Golden values for the Qwen Image 2.1 network tests (tests/model/diffusion), from
tools/sdref/qwen_image_2_1.py.

Two tiny networks in the real tensor names (hidden 256 = 2 heads of 128, context 32, 2 blocks, 64
latent channels): "plain" with the two-layer MLP, "gated" with the fused gate_up MLP. Parameters by
the hash fill of tools/sdref/fill.py (weights scaled by 1/sqrt(fan-in)), inputs by the sinusoid fill,
computed in double precision.

- plain: 5 text tokens, no vision slots, a 5-wide, 3-high target (odd sizes: rows -2..0).
- gated: 9 context tokens with vision slots 0 0 0 1 1 0 0 2 0, references of 4x2 and 2x2 latent
  pixels (W x H; each 4 per placeholder token), a 3-wide, 4-high target.

Each case: the output at t = 700 and at t = 300, the token positions and the prefix size. The
cached evaluation (prefix keys and values of the t = 700 run, target alone at t = 300) is checked
here against the full one; "gated_out_300_f16cache" rounds the cached keys and values to float16.

File format (tests/support/dit_fixture.h): one "name ne0 ne1 ..." line per tensor of the plain
network, then the gated network's MLP tensors; "@record count values..." lines.

Run: /usr/bin/python3 tools/gen_qwen_image_2_1_goldens.py > tests/data/qwen_image_2_1/golden.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.qwen_image_2_1 import QwenImage21  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
PREFIX = "model.diffusion_model."
SIZES = dict(in_channels=64, out_channels=64, hidden=256, context_dim=32, head_dim=128, mlp_hidden=96,
             num_layers=2)


def build(gated):
    model = QwenImage21(gated=gated, **SIZES).double()
    for name, p in model.state_dict().items():
        p.copy_(param_value(PREFIX + name, tuple(p.shape)))
    return model


def record(name, value):
    v = value.detach().reshape(-1).double().tolist()
    print("@%s %d %s" % (name, len(v), " ".join("%.9g" % a for a in v)))


def names(model, only=None):
    for name, t in model.state_dict().items():
        if only is None or only in name:
            print("%s%s %s" % (PREFIX, name, " ".join(str(d) for d in reversed(t.shape))))


plain, gated = build(False), build(True)
names(plain)
names(gated, "gate_up")

cases = {
    "plain": (plain, tensor((1, 64, 3, 5), 1.0).double(), tensor((5, 32), 2.0).double(), [], None),
    "gated": (gated, tensor((1, 64, 4, 3), 3.0).double(), tensor((9, 32), 4.0).double(),
              [tensor((1, 64, 2, 4), 5.0).double(), tensor((1, 64, 2, 2), 6.0).double()],
              [0, 0, 0, 1, 1, 0, 0, 2, 0]),
}
for tag, (model, x, context, refs, slots) in cases.items():
    record(tag + "_x", x)
    record(tag + "_context", context)
    for i, r in enumerate(refs):
        record("%s_ref%d" % (tag, i), r)
    store = []
    out700, layout = model(x, 700.0, context, refs, slots, store=store)
    out300, _ = model(x, 300.0, context, refs, slots)
    cached, _ = model(x, 300.0, context, refs, slots, cache=store)
    assert torch.allclose(cached, out300, rtol=0, atol=1e-10), (cached - out300).abs().max()
    record(tag + "_out_700", out700)
    record(tag + "_out_300", out300)
    record(tag + "_positions", torch.tensor(layout.positions, dtype=torch.float64))
    record(tag + "_prefix_count", torch.tensor([float(layout.prefix_count)]))
    if tag == "gated":
        half = [(k.half().double(), v.half().double()) for k, v in store]
        record(tag + "_out_300_f16cache", model(x, 300.0, context, refs, slots, cache=half)[0])

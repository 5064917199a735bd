#!/usr/bin/env python3
"""Golden of the small CLIP-L text tower with F16 linear weights, exact and with bfloat16 products
(tests/data/te/clip_text_bf16_golden.txt).

The tower, its fill rule and its names are those of tools/gen_clip_goldens.py; the weights of the
linear layers (q/k/v/out projections, fc1, fc2) are rounded to float16, as a model file stores them.
Two outputs of the hidden states after the final norm, both computed in float64:
  exact  the linear layers on those weights as they are;
  bf16   every linear layer's input and weight rounded to bfloat16 (nearest even) first, sums and
         bias in full precision: what a bfloat16 product with float32 sums computes.
Their largest difference is the size of the deviation bfloat16 products bring to this tower.
Run with /usr/bin/python3 from the repository root.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_clip_goldens import BOS, EOS, OUT, SMALL, put, state_dict  # noqa: E402
from sdref import clip_text  # noqa: E402

torch.set_grad_enabled(False)
LINEAR = ("q_proj.weight", "k_proj.weight", "v_proj.weight", "out_proj.weight", "fc1.weight", "fc2.weight")
IDS = [BOS, 320, 1125, 539, 320, 2368, 3309, EOS]


def bf16(t):
    return t.to(torch.float32).to(torch.bfloat16).to(torch.float64)


def run(sd, cfg, ids, rounded):
    real_linear = F.linear

    def linear(x, w, b=None):
        if rounded:
            x, w = bf16(x), bf16(w)
        return real_linear(x, w, b)

    F.linear = linear
    try:
        return clip_text.encode(sd, cfg, ids, clip_skip=-1, final_ln=True)
    finally:
        F.linear = real_linear


def main():
    cfg = SMALL["L"]
    prefix = "cond_stage_model.transformer.text_model"
    sd = state_dict(cfg, prefix)
    for k in sd:
        if k.endswith(LINEAR):
            sd[k] = sd[k].to(torch.float16)
    sd = {k: v.to(torch.float64) for k, v in sd.items()}
    ids = torch.tensor([IDS + [EOS] * (77 - len(IDS))])
    exact = run(sd, cfg, ids, False)
    rounded = run(sd, cfg, ids, True)
    lines = ["# tools/gen_clip_bf16_goldens.py: small CLIP-L tower, F16 linear weights, hidden states [77, 32]",
             "case L"]
    put(lines, "ids", ids.reshape(-1).numpy())
    put(lines, "exact", exact.reshape(-1).numpy())
    put(lines, "bf16", rounded.reshape(-1).numpy())
    path = os.path.join(OUT, "clip_text_bf16_golden.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    dev = float((rounded - exact).abs().max())
    print(f"wrote {path}; largest |bf16 - exact| {dev:.3g}, largest |exact| {float(exact.abs().max()):.3g}")


if __name__ == "__main__":
    main()

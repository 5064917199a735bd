#!/usr/bin/python3
"""Fixture for the AnimateDiff test (tests/data/unet/animatediff_golden.txt), from the PyTorch
reference tools/sdref/animatediff.py.

One motion module of 64 channels (8 heads, 32 groups, a 32-row position table) below the name
"mm." over one video of 8 frames of 4x3 pixels [8, 64, 3, 4]: the tensor list ("name ne0 ne1 ...",
tensor library order), "input n v..." and "output n v...". Values follow the fill formula of
tools/gen_unet_goldens.py (times 0.25).

Run: /usr/bin/python3 tools/gen_animatediff_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_controlnet_goldens import set_params, values  # noqa: E402
from gen_unet_goldens import OUT, t, write  # noqa: E402
from sdref.animatediff import MotionModule  # noqa: E402

torch.set_grad_enabled(False)


def main():
    mm = MotionModule(64).eval()
    set_params(mm, "mm.")
    x = t((8, 64, 3, 4), 3.0)
    out = mm(x)
    lines = ["mm." + n + " " + " ".join(str(d) for d in reversed(p.shape)) for n, p in mm.state_dict().items()]
    write(os.path.join(OUT, "animatediff_golden.txt"), lines + [values("input", x), values("output", out)])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of Hunyuan Video image-to-video conditioning (tests/data/hunyuan_video/vision.txt), from
tools/sdref/hunyuan_video_vision.py (PIL 9 for the maker's resizing):

- picture: a 37 x 23 RGB picture, bytes (x * 37 + y * 91 + c * 53 + (x * y) % 17) % 256, row-major HWC;
- condition_<w>x<h>: the autoencoder's picture bytes (HWC) for the targets 32 x 16 and 21 x 16;
- vision_<w>x<h>: the vision tower's pixels (CHW, normalised) at 28 x 28 for 21 x 16 (PIL's rounded
  crop box is a pixel wider there) and 37 x 23 (the picture as it is);
- tower: a SigLIP tower 32 wide in 2 heads, MLP 48, 2 layers, patch 14 at 28 pixels (4 positions),
  parameters by the engine-layout hash fill under "cond_stage_model.transformer.vision_model.", run
  on vision_21x16: its states (positions, width).

Run: /usr/bin/python3 tools/gen_hunyuan_video_vision_goldens.py
"""
import contextlib
import os
import sys

import numpy as np
import torch
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import hunyuan_video_vision as hv  # noqa: E402
from sdref.fill import emit, engine_layout_value  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "cond_stage_model.transformer.vision_model."


def picture():
    y, x, c = np.meshgrid(np.arange(23), np.arange(37), np.arange(3), indexing="ij")
    return ((x * 37 + y * 91 + c * 53 + (x * y) % 17) % 256).astype(np.uint8)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "hunyuan_video",
                       "vision.txt")
    pic = picture()
    image = Image.fromarray(pic)
    with open(out, "w") as f, contextlib.redirect_stdout(f):
        emit("picture", torch.from_numpy(pic.astype(np.float64)))
        for w, h in ((32, 16), (21, 16)):
            emit("condition_%dx%d" % (w, h), torch.from_numpy(np.asarray(hv.condition_picture(image, w, h), np.float64)))
        for w, h in ((21, 16), (37, 23)):
            emit("vision_%dx%d" % (w, h), hv.vision_pixels(image, w, h, 28))
        tower = hv.VisionModel(patch=14, image_size=28, d=32, inner=48, heads=2, layers=2).double()
        for name, p in tower.named_parameters():
            p.copy_(engine_layout_value(PREFIX + name, tuple(p.shape)))
        emit("tower", tower(hv.vision_pixels(image, 21, 16, 28)))


if __name__ == "__main__":
    main()

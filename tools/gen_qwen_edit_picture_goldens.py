#!/usr/bin/python3
"""Goldens of the Qwen Image edit condition pictures (tests/data/conditioning/qwen_edit_pictures.txt):
the size and pixels the published edit-plus pipeline hands the Qwen2.5-VL vision tower.

The published steps, per reference picture of W x H (8-bit RGB):
1. the pipeline's calculate_dimensions(384 * 384, W / H): width = sqrt(area * ratio), height =
   width / ratio, each rounded (Python's round, half to even) to a multiple of 32; the picture is
   resized to it with PIL's LANCZOS (the pipeline image processor's resample);
2. the Qwen2-VL image processor: smart_resize(height, width) with factor patch 14 x merge 2 = 28,
   min_pixels 3136, max_pixels 12845056 (sides rounded to multiples of 28, scaled into the pixel
   bounds when outside them); the picture is resized to it with PIL's BICUBIC, then rescaled by
   1 / 255 and normalised with the CLIP means and deviations (not recorded here: plain arithmetic).
The vision tokens of a picture are (h / 28) * (w / 28).

Run with Debian's python3 (python3-pil, python3-numpy):
    /usr/bin/python3 tools/gen_qwen_edit_picture_goldens.py

Records are "<name> <count> <values...>":
- "size.<W>x<H>": condition width, height; processor width, height; vision tokens;
- "pixels.<W>x<H>": the 8-bit result of both resizes at the sampled rows and columns of
  "rows.<W>x<H>" / "cols.<W>x<H>" (the four first and last of each side and every ninth between),
  channel-major, then row, then column. The input picture is the formula of `picture` (so the C++
  test rebuilds it without reading it).
"""
import math
import os

import numpy as np
from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "conditioning", "qwen_edit_pictures.txt")

CONDITION_AREA = 384 * 384
FACTOR = 28
MIN_PIXELS = 3136
MAX_PIXELS = 12845056

SIZES = [(1024, 768), (512, 512), (672, 224), (100, 1000), (57, 43), (625, 576), (3000, 20)]
PIXEL_CASES = [(1024, 768), (100, 1000), (57, 43)]


def condition_size(W, H):
    """The edit-plus pipeline's calculate_dimensions at the condition area: (width, height)."""
    ratio = W / H
    width = math.sqrt(CONDITION_AREA * ratio)
    height = width / ratio
    return round(width / 32) * 32, round(height / 32) * 32


def processor_size(width, height):
    """The Qwen2-VL processor's smart_resize: (width, height) in whole merged patches."""
    h = round(height / FACTOR) * FACTOR
    w = round(width / FACTOR) * FACTOR
    if h * w > MAX_PIXELS:
        beta = math.sqrt(height * width / MAX_PIXELS)
        h = max(FACTOR, math.floor(height / beta / FACTOR) * FACTOR)
        w = max(FACTOR, math.floor(width / beta / FACTOR) * FACTOR)
    elif h * w < MIN_PIXELS:
        beta = math.sqrt(MIN_PIXELS / (height * width))
        h = math.ceil(height * beta / FACTOR) * FACTOR
        w = math.ceil(width * beta / FACTOR) * FACTOR
    return w, h


def picture(W, H):
    """The test picture [H, W, 3] uint8: gradients, 7 x 5 blocks and a fine pattern."""
    y, x = np.mgrid[0:H, 0:W].astype(np.int64)
    planes = [(3 * x + 2 * y + 40 * c + ((x // 7 + y // 5) % 2) * 90 + (x * y) % 23) % 256 for c in range(3)]
    return np.stack(planes, axis=-1).astype(np.uint8)


def samples(n):
    return sorted(set(range(min(4, n))) | set(range(max(0, n - 4), n)) | set(range(4, n, 9)))


def rec(name, values):
    values = [int(v) for v in values]
    return name + " " + str(len(values)) + " " + " ".join(str(v) for v in values)


def main():
    lines = []
    for W, H in SIZES:
        cw, ch = condition_size(W, H)
        pw, ph = processor_size(cw, ch)
        lines.append(rec("size.%dx%d" % (W, H), [cw, ch, pw, ph, (ph // FACTOR) * (pw // FACTOR)]))
        print("%dx%d -> %dx%d -> %dx%d: %d tokens" % (W, H, cw, ch, pw, ph, (ph // FACTOR) * (pw // FACTOR)))
    for W, H in PIXEL_CASES:
        cw, ch = condition_size(W, H)
        pw, ph = processor_size(cw, ch)
        img = Image.fromarray(picture(W, H), "RGB").resize((cw, ch), resample=Image.LANCZOS)
        img = img.resize((pw, ph), resample=Image.BICUBIC)
        out = np.asarray(img)  # [ph, pw, 3]
        rows, cols = samples(ph), samples(pw)
        picked = out[np.ix_(rows, cols)].transpose(2, 0, 1).reshape(-1)
        lines += [rec("rows.%dx%d" % (W, H), rows), rec("cols.%dx%d" % (W, H), cols),
                  rec("pixels.%dx%d" % (W, H), picked)]
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

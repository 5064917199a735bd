"""Judges the default model's pictures (PyTorch reference sampler, euler 8 steps, cfg 7): for a
table of single-object prompts, whether the palette colour nearest to the mean of the object's
region is the prompt's object colour, and the one nearest to the mean of the four 8 x 8 corners
the background colour. Prints the hit rates over a few seeds.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/default_model/evaluate.py [--seeds 4]
"""
import argparse
import itertools
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model.sample_reference import DefaultModel  # noqa: E402
from default_model.scenes import COLOURS, PLACES  # noqa: E402

NAMES = list(COLOURS)
PALETTE = np.array([COLOURS[n] for n in NAMES], dtype=np.float64)


def nearest(rgb):
    return NAMES[int(((PALETTE - rgb) ** 2).sum(1).argmin())]


def judge(pic, colour, place, background):
    cx, cy = PLACES[place]
    x, y = int(cx * 64), int(cy * 64)
    region = pic[max(0, y - 6):y + 6, max(0, x - 6):x + 6].reshape(-1, 3).mean(0)
    corners = np.concatenate([pic[:8, :8], pic[:8, -8:], pic[-8:, :8], pic[-8:, -8:]]).reshape(-1, 3).mean(0)
    return nearest(region) == colour, nearest(corners) == background


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=4)
    a = ap.parse_args()
    torch.set_num_threads(1)
    m = DefaultModel()
    cases = [("red", "circle", "at the left", "blue"), ("yellow", "star", "at the top left", "green"),
             ("blue", "square", "at the right", "white"), ("green", "triangle", "at the bottom", "red"),
             ("white", "circle", "in the centre", "black"), ("black", "square", "at the top", "yellow")]
    obj = bg = n = 0
    for (colour, shape, place, background), seed in itertools.product(cases, range(a.seeds)):
        prompt = f"a big {colour} {shape} {place} on a {background} background"
        noise = torch.randn(1, 4, 8, 8, generator=torch.Generator().manual_seed(seed))
        latent, _ = m.sample(prompt, noise)
        o, b = judge(m.decode(latent).astype(np.float64), colour, place, background)
        obj, bg, n = obj + o, bg + b, n + 1
        print(f"{prompt} | seed {seed}: object {'ok' if o else 'no'}, background {'ok' if b else 'no'}", flush=True)
    print(f"object colour {obj}/{n}, background colour {bg}/{n}")


if __name__ == "__main__":
    main()

"""Judges the default model's pictures as the engine's picture tests do (PyTorch reference sampler:
the engine's noise for each seed, euler 8 steps, cfg 7): for the table of single-object prompts in
tests/default_model/default_model_pictures_test.cpp and seeds 1, 2, 3, the share of the object's
region (10 x 10 pixels at the place's centre) whose nearest palette colour is the object's
colour, and the share of the corners (8 x 8 each; not the one the object sits in) nearest to the
background colour. Prints every row and the rows that pass (region >= 0.5, corners >= 0.75).

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/default_model/evaluate.py [--manifest models/default/manifest.json] \
        [--seeds 1,2,3]
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model.sample_reference import DefaultModel  # noqa: E402
from default_model.scenes import COLOURS, PLACES  # noqa: E402

NAMES = list(COLOURS)
PALETTE = np.array([COLOURS[n] for n in NAMES], dtype=np.float64)
ROWS = [("red", "circle", "at the left", "blue"), ("yellow", "star", "at the top left", "green"),
        ("blue", "square", "at the right", "white"), ("green", "triangle", "at the bottom", "red"),
        ("white", "circle", "in the centre", "black"), ("black", "square", "at the top", "yellow"),
        ("blue", "circle", "at the top right", "yellow"), ("white", "square", "at the bottom left", "green")]
SEEDS = (1, 2, 3)
REGION, CORNERS = 0.5, 0.75


def nearest(pixels):
    """Palette index of each pixel [N, 3]."""
    return ((pixels[:, None, :].astype(np.float64) - PALETTE[None]) ** 2).sum(-1).argmin(1)


def share(pixels, colour):
    return float((nearest(pixels.reshape(-1, 3)) == NAMES.index(colour)).mean())


def judge(pic, colour, place, background):
    """(share of the object's region in its colour, share of the free corners in the background's)."""
    cx, cy = PLACES[place]
    x, y = int(cx * 64), int(cy * 64)
    region = pic[y - 5:y + 5, x - 5:x + 5]
    corners = []
    for top in (True, False):
        for left in (True, False):
            if (cy < 0.5) == top and cy != 0.5 and (cx < 0.5) == left and cx != 0.5:
                continue  # the object's own corner
            corners.append(pic[:8] if top else pic[-8:])
            corners[-1] = corners[-1][:, :8] if left else corners[-1][:, -8:]
    return share(region, colour), share(np.concatenate(corners), background)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", default="")
    ap.add_argument("--seeds", default=",".join(map(str, SEEDS)), help="comma-separated; the tests use 1,2,3")
    a = ap.parse_args()
    seeds = [int(s) for s in a.seeds.split(",")]
    torch.set_num_threads(1)
    m = DefaultModel(a.manifest) if a.manifest else DefaultModel()
    ok = n = 0
    for colour, shape, place, background in ROWS:
        prompt = f"a big {colour} {shape} {place} on a {background} background"
        for seed in seeds:
            noise = torch.randn(1, 4, 8, 8, generator=torch.Generator().manual_seed(seed))
            latent, _ = m.sample(prompt, noise)
            r, c = judge(m.decode(latent), colour, place, background)
            good = r >= REGION and c >= CORNERS
            ok, n = ok + good, n + 1
            print(f"{prompt} | seed {seed}: region {r:.2f}, corners {c:.2f} {'ok' if good else 'FAIL'}", flush=True)
    print(f"passed {ok}/{n}")


if __name__ == "__main__":
    main()

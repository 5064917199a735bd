"""Labelled scenes for the default models: one or two simple shapes on a plain or two-tone
background, each with the prompt that describes it. Deterministic: scene(seed, index) depends on
nothing else.

    from default_model.scenes import scene, render
    prompt, spec = scene(7, 123)
    pixels = render(spec, 64)        # uint8 [64, 64, 3]
"""
import math
import random

import numpy as np
from PIL import Image, ImageDraw

COLOURS = {
    "red": (220, 30, 30),
    "green": (30, 170, 50),
    "blue": (30, 60, 220),
    "yellow": (240, 220, 30),
    "white": (245, 245, 245),
    "black": (15, 15, 15),
}
SHAPES = ("circle", "square", "triangle", "star", "line")
SIZES = {"small": 0.11, "": 0.17, "big": 0.24}  # half extent as a fraction of the width
# Object centres (x, y) as fractions of the picture.
PLACES = {
    "": (0.5, 0.5),
    "in the centre": (0.5, 0.5),
    "at the left": (0.27, 0.5),
    "at the right": (0.73, 0.5),
    "at the top": (0.5, 0.27),
    "at the bottom": (0.5, 0.73),
    "at the top left": (0.27, 0.27),
    "at the top right": (0.73, 0.27),
    "at the bottom left": (0.27, 0.73),
    "at the bottom right": (0.73, 0.73),
}
# Places of two objects, one pair each.
PAIRS = (("at the left", "at the right"), ("at the top", "at the bottom"),
         ("at the top left", "at the bottom right"), ("at the top right", "at the bottom left"))


def _object(rng, place, avoid):
    colour = rng.choice([c for c in COLOURS if c not in avoid])
    return {"shape": rng.choice(SHAPES), "colour": colour, "size": rng.choice(list(SIZES)), "place": place}


def _phrase(o):
    words = ["a"]
    if o["size"]:
        words.append(o["size"])
    words += [o["colour"], o["shape"]]
    if o["place"]:
        words.append(o["place"])
    return " ".join(words)


def scene(seed, index):
    """(prompt, spec) of scene `index` of the set drawn with `seed`."""
    rng = random.Random(seed * 1_000_003 + index)
    names = list(COLOURS)
    two_tone = rng.random() < 0.25
    bg = rng.sample(names, 2) if two_tone else [rng.choice(names)]
    if rng.random() < 0.3:
        a, b = rng.choice(PAIRS)
        if rng.random() < 0.5:
            a, b = b, a
        first = _object(rng, a, bg)
        objects = [first, _object(rng, b, bg + [first["colour"]])]
    else:
        place = rng.choice(list(PLACES))
        objects = [_object(rng, place, bg)]
    text = " and ".join(_phrase(o) for o in objects)
    ground = " and ".join(bg)
    prompt = f"{text} on a {ground} background"
    jitter = [(rng.uniform(-0.04, 0.04), rng.uniform(-0.04, 0.04)) for _ in objects]
    return prompt, {"background": bg, "objects": objects, "jitter": jitter}


def _star(cx, cy, r):
    pts = []
    for k in range(10):
        a = -math.pi / 2 + k * math.pi / 5
        rr = r if k % 2 == 0 else r * 0.45
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return pts


def render(spec, size=64, supersample=4):
    """The picture of a scene, uint8 [size, size, 3]. A two-tone background is its first colour on
    the top half and its second on the bottom half."""
    s = size * supersample
    im = Image.new("RGB", (s, s), COLOURS[spec["background"][0]])
    d = ImageDraw.Draw(im)
    if len(spec["background"]) == 2:
        d.rectangle([0, s // 2, s, s], fill=COLOURS[spec["background"][1]])
    for o, (jx, jy) in zip(spec["objects"], spec["jitter"]):
        cx, cy = PLACES[o["place"]]
        cx, cy, r = (cx + jx) * s, (cy + jy) * s, SIZES[o["size"]] * s
        fill = COLOURS[o["colour"]]
        if o["shape"] == "circle":
            d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=fill)
        elif o["shape"] == "square":
            q = r * 0.85
            d.rectangle([cx - q, cy - q, cx + q, cy + q], fill=fill)
        elif o["shape"] == "triangle":
            d.polygon([(cx, cy - r), (cx + r, cy + r * 0.8), (cx - r, cy + r * 0.8)], fill=fill)
        elif o["shape"] == "star":
            d.polygon(_star(cx, cy, r * 1.1), fill=fill)
        else:  # a thick diagonal line, bottom left to top right
            d.line([(cx - r, cy + r), (cx + r, cy - r)], fill=fill, width=max(1, int(r * 0.55)))
    im = im.resize((size, size), Image.BOX)
    return np.asarray(im, dtype=np.uint8)


def batch(seed, start, count, size=64):
    """Prompts and pictures [count, size, size, 3] of scenes start .. start + count - 1."""
    prompts, pics = [], np.empty((count, size, size, 3), np.uint8)
    for i in range(count):
        p, spec = scene(seed, start + i)
        prompts.append(p)
        pics[i] = render(spec, size)
    return prompts, pics


if __name__ == "__main__":
    import sys
    out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/scenes.png"
    prompts, pics = batch(1, 0, 64)
    grid = pics.reshape(8, 8, 64, 64, 3).transpose(0, 2, 1, 3, 4).reshape(512, 512, 3)
    Image.fromarray(grid).save(out)
    for p in prompts[:16]:
        print(p)

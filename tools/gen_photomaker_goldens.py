#!/usr/bin/python3
"""Goldens of the PhotoMaker ID encoders (tests/data/extensions/photomaker_id_v<1|2>_golden.txt), from
the PyTorch reference tools/sdref/photomaker.py.

The encoders run on the published 1024-wide ViT-L/14 picture tower cut to one layer with a 64-wide
MLP (the engine reads the depth and MLP width from the file); every other width is the published
one, which the encoders fix. Parameters follow the hash fill of tools/sdref/fill.py (the same as
tests/support/param_fill.h) under their full names below "pmid.", biases scaled by 0.1; the patch
kernel is rounded to 16-bit floats as the engine stores it. Inputs follow the sinusoid fill:
pictures [N, 3, 224, 224] on a 1/64 grid (exact in 16-bit floats) with seed 1 + case, prompt
embeddings [seq, 2048] with seed 2 + case, face-identity embeddings [N, 512] with seed 3 + case.

Each case is "<case>.setup 5 <pictures> <seq> <first marked position> <marked count> <offset>"
(the offset is added to the prompt embedding) and
"<case>.rows <n> <values>": the result rows at the marked positions, in order.

Run: /usr/bin/python3 tools/gen_photomaker_goldens.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import photomaker  # noqa: E402
from sdref.clip_vision import ClipVisionConfig  # noqa: E402
from sdref.fill import fill, param_value  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "extensions")
torch.set_grad_enabled(False)

TOWER = ClipVisionConfig(hidden=1024, intermediate=64, heads=16, layers=1, projection=768, gelu=False)  # quick GELU, as ViT-L/14
BIAS_SCALE = 0.1

# (pictures, seq, first marked position, marked count, offset added to the prompt embedding)
CASES = {
    1: [("pair", 2, 77, 5, 2, 0),       # two pictures, two positions: picture order kept
        ("after_bos", 1, 77, 1, 1, 0),  # one zero token before the run, the rest after it
        ("at_end", 2, 12, 10, 2, 0),    # the run ends at the last token: no zeros after it
        ("at_start", 1, 8, 0, 1, 0),    # the run starts at token 0: no zeros before it
        ("large_mean", 1, 16, 3, 1, 30)],  # prompt values around 30 through the layer norms
    2: [("pair", 2, 77, 3, 4, 0),       # A0, A1, B0, B1
        ("one", 1, 20, 18, 2, 0)],
}


def state_dict(version):
    sd = {}
    for name, shape in photomaker.param_shapes(TOWER, version).items():
        sd[name] = param_value("pmid." + name, shape, bias_scale=BIAS_SCALE)
    return sd


def pictures(n, seed):
    v = np.rint(fill(n * 3 * 224 * 224, seed).astype(np.float32) * 64) / 64
    return torch.from_numpy(v.astype(np.float64)).reshape(n, 3, 224, 224)


def inputs(shape, seed):
    return torch.from_numpy(fill(int(np.prod(shape)), seed).astype(np.float64)).reshape(shape)


def put(lines, key, values):
    values = np.asarray(values, dtype=np.float64).reshape(-1)
    lines.append(f"{key} {values.size} " + " ".join(f"{v:.9g}" for v in values))


def main():
    os.makedirs(OUT, exist_ok=True)
    for version, cases in CASES.items():
        sd = state_dict(version)
        lines = []
        for index, (name, n, seq, first, count, offset) in enumerate(cases):
            px = pictures(n, 1.0 + index)
            prompt = inputs((seq, 2048), 2.0 + index) + offset
            mask = torch.zeros(seq, dtype=torch.bool)
            mask[first:first + count] = True
            if version == 1:
                out = photomaker.encode_v1(sd, TOWER, px, prompt, mask)
            else:
                out = photomaker.encode_v2(sd, TOWER, px, prompt, inputs((n, 512), 3.0 + index), mask)
            assert torch.equal(out[~mask], prompt[~mask])
            put(lines, f"{name}.setup", [n, seq, first, count, offset])
            put(lines, f"{name}.rows", out[mask])
        with open(os.path.join(OUT, f"photomaker_id_v{version}_golden.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

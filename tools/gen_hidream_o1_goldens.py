#!/usr/bin/python3
"""Goldens of the HiDream O1 tests (tests/data/hidream_o1/network.txt), from the PyTorch reference
tools/sdref/hidream_o1.py and the vision tower of tools/sdref/llm_vision.py.

Reduced widths: decoder width 64, 2 layers, 2 query heads and 1 key/value head of 128 (the fixed
Qwen3-VL rotary sections), MLP 96, 300 token rows; vision tower of width 32, 1 block, 2 heads,
MLP 48, a 4 x 4 position table, output width 64. Parameters are filled by full name with the LLM
goldens' rule (tools/gen_llm_goldens.py value); inputs with the sinusoid fill by fixed seeds.

Records:
- pos.mixed: positions of a sequence with a vision-tower picture (1, 2, 2) inside the text, the
  generated picture block (1, 2, 3) and a reference block (1, 1, 2); its ids and grids.
- net.a: a 72 x 40 picture (padded to 96 x 64: 3 x 2 patches, the output cropped back), one
  32 x 64 reference (2 patches), 7 prompt ids with a 2-row vision embedding spliced at index 2,
  t = 0.3, picture rows located by the picture-token mask; the sequence and the velocity.
- net.b: a single prompt id (the sequence starts with the timestep token), a 64 x 32 picture,
  no references, no mask (rows start after the ids), t = 1 (divisor clamped to 1e-6).
- vision: the tower's tokens of a 64 x 32 picture (2 x 1 merged tokens).

tests/data/hidream_o1/full_layer.txt: one decoder layer and the head at the family's widths (4096,
32 / 8 heads, MLP 12288; 300 token rows), in single precision to stay within memory: 6 prompt ids,
a 64 x 32 picture, t = 0.5; the sequence and the velocity.

Run: /usr/bin/python3 tools/gen_hidream_o1_goldens.py
"""
import dataclasses
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_llm_goldens import value  # noqa: E402
from sdref import hidream_o1 as ho, llm, llm_vision  # noqa: E402
from sdref.fill import tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "hidream_o1")
HIDDEN, INTER, HEADS, KV, HEAD_DIM, LAYERS, VOCAB = 64, 96, 2, 1, 128, 2, 300
VS, PAD = ho.VISION_START, ho.IMAGE_PAD


def rec(lines, name, x):
    v = torch.as_tensor(x).detach().reshape(-1).double().numpy()
    lines.append(name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v))


def block(count):
    return [VS] + [PAD] * (count - 1)


def main():
    lines = []
    arch = dataclasses.replace(llm.ARCHS["qwen3vl"], heads=HEADS, kv_heads=KV, head_dim=HEAD_DIM)
    shapes = ho.param_shapes(HIDDEN, INTER, HEADS, KV, HEAD_DIM, LAYERS, VOCAB)
    sd = {k: value(k, s) for k, s in shapes.items()}

    # Positions: text "a <vs>", a 2 x 2 vision picture, text "b <ve> c <tms>", then the blocks.
    mixed = [11, VS] + [PAD] * 4 + [12, 13, 14, 15] + block(6) + block(2)
    mixed_grids = [(1, 2, 2, 0), (1, 2, 3, 1), (1, 1, 2, 1)]
    rec(lines, "pos.mixed.ids", mixed)
    rec(lines, "pos.mixed.grids", mixed_grids)
    rec(lines, "pos.mixed", ho.mrope_positions(mixed, mixed_grids))

    # net.a: 7 prompt ids, two vision rows at 2, 3; the picture 72 x 40; a 64 x 32 (W x H) reference.
    ids = [5, 17, 40, 41, 99, 123, 250]
    emb = tensor((2, HIDDEN), 7.0).double()
    x = tensor((3, 40, 72), 1.0).double()
    ref = tensor((3, 32, 64), 2.0).double() * 0.8
    proxy = [5, VS, PAD, PAD, 99, 123, 250] + block(6) + block(2)
    pos = ho.mrope_positions(proxy, [(1, 1, 2, 0), (1, 2, 3, 1), (1, 1, 2, 1)])
    types = [0] * 6 + [1] * 9
    mask = [0] * 7 + [1] * 8
    seq = ho.assemble(sd, ids, [(2, emb)], 0.3, x, [ref])
    vel, _ = ho.forward(arch, sd, LAYERS, ids, [(2, emb)], 0.3, x, [ref], pos, types, mask.index(1))
    for name, v in (("ids", ids), ("embed", emb), ("x", x), ("ref", ref), ("pos", pos), ("types", types),
                    ("mask", mask), ("seq", seq), ("out", vel)):
        rec(lines, "net.a." + name, v)

    # net.b: one id; 64 x 32 picture; t = 1.
    ids_b = [77]
    xb = tensor((3, 32, 64), 3.0).double()
    pos_b = ho.mrope_positions([77, VS, PAD], [(1, 1, 2, 1)])
    types_b = [1, 1, 1]
    seq_b = ho.assemble(sd, ids_b, [], 1.0, xb, [])
    vel_b, _ = ho.forward(arch, sd, LAYERS, ids_b, [], 1.0, xb, [], pos_b, types_b, 1)
    for name, v in (("ids", ids_b), ("x", xb), ("pos", pos_b), ("types", types_b), ("seq", seq_b), ("out", vel_b)):
        rec(lines, "net.b." + name, v)

    # The vision tower under "model.visual.".
    vcfg = {"kind": 1, "patch": 16, "merge": 2, "heads": 2, "depth": 1, "positions": 16}
    vshapes = llm_vision.param_shapes(vcfg, 32, 48, HIDDEN, prefix="model.visual.")
    vsd = {k: value(k, s) for k, s in vshapes.items()}
    picture = tensor((3, 32, 64), 4.0).double() * 0.9
    y, _ = llm_vision.forward(vsd, vcfg, picture, prefix="model.visual.")
    rec(lines, "vision.picture", picture)
    rec(lines, "vision.out", y)

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "network.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(len(lines), "records")
    full_layer()


def full_layer():
    lines = []
    arch = llm.ARCHS["qwen3vl"]
    shapes = ho.param_shapes(4096, 12288, 32, 8, 128, 1, VOCAB)
    sd = {k: value(k, s).float() for k, s in shapes.items()}
    ids = [3, 141, 59, 26, 53, 58]
    x = tensor((3, 32, 64), 5.0)
    pos = ho.mrope_positions(ids + [VS, PAD], [(1, 1, 2, 1)])
    types = [0] * 5 + [1] * 3
    seq = ho.assemble(sd, ids, [], 0.5, x, [])
    vel, _ = ho.forward(arch, sd, 1, ids, [], 0.5, x, [], pos, types, len(ids))
    for name, v in (("ids", ids), ("x", x), ("pos", pos), ("types", types), ("seq", seq), ("out", vel)):
        rec(lines, name, v)
    with open(os.path.join(OUT, "full_layer.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("full layer", tuple(vel.shape))


if __name__ == "__main__":
    main()

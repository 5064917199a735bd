#!/usr/bin/env python3
"""Goldens of the CLIP text and vision encoders and the CLIP conditioner (tests/data/te/).

Weights follow the deterministic fill rule of tests/support/clip_test_util.h (the shared block fill
formula with a per-name scale), so nothing but the outputs and one small textual-inversion file is
committed. Token ids come from the published CLIP tokenizer's goldens (tests/data/tokenizers).
Run with /usr/bin/python3 from the repository root.
"""
import dataclasses
import json
import math
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import clip_vision  # noqa: E402
from sdref.clip_text import PUBLISHED, ClipTextConfig, encode, param_shapes  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "te")
torch.set_grad_enabled(False)

# Small towers under the published tensor names (49,408 rows, 77 positions).
SMALL = {
    "L": ClipTextConfig(hidden=32, intermediate=64, heads=4, layers=3),
    "H": ClipTextConfig(hidden=48, intermediate=96, heads=4, layers=3, gelu=True),
    "bigG": ClipTextConfig(hidden=40, intermediate=80, heads=5, layers=3, projection=40, gelu=True),
}
BOS, EOS = 49406, 49407


def name_seed(name):
    return (sum(name.encode()) % 101) * 0.05


def fill(n, seed):
    x = np.arange(n, dtype=np.float64)
    return 0.5 * np.sin(0.7 * x + seed) + 0.25 * np.cos(1.3 * x + 2.0 * seed)


def weight_value(name, shape):
    """The fill rule, on float32 values as the C++ side computes them."""
    n = int(np.prod(shape))
    f = fill(n, name_seed(name)).astype(np.float32)
    if name.endswith("token_embedding.weight"):
        v = f
    elif name.endswith("position_embedding.weight"):
        v = np.float32(0.1) * f
    elif name.endswith("norm1.weight") or name.endswith("norm2.weight") or name.endswith("final_layer_norm.weight"):
        v = np.float32(1.0) + np.float32(0.2) * f
    elif len(shape) == 2:
        v = f * np.float32(1.0 / math.sqrt(shape[1]))
    else:
        v = np.float32(0.1) * f
    return torch.from_numpy(v.astype(np.float32).reshape(shape))


def state_dict(cfg, prefix, fused=False):
    return {k: weight_value(prefix + "." + k, s) for k, s in param_shapes(cfg, fused).items()}


def clip_ids():
    with open(os.path.join(ROOT, "tests", "data", "tokenizers", "bpe_goldens.json")) as f:
        return {e["text"]: e["ids"] for e in json.load(f)["clip"]}


def frame(ids, pad):
    seq = [BOS] + list(ids) + [EOS]
    return seq + [pad] * (77 - len(seq))


def put(lines, key, values):
    values = [float(v) for v in np.asarray(values, dtype=np.float64).reshape(-1)]
    lines.append(f"{key} {len(values)} " + " ".join(f"{v:.9g}" for v in values))


def encoder_cases(lines):
    cat = clip_ids()["a photo of a cat"]
    prefix = "cond_stage_model.transformer.text_model"
    # name, tower, fused, clip_skip, final_ln, pool index (-1: hidden states), custom rows, sequences
    cases = [
        ("l_skip1", "L", 0, 1, 1, -1, 0, 1),
        ("l_skip2", "L", 0, 2, 1, -1, 0, 1),
        ("l_skip2_no_final_ln", "L", 0, 2, 0, -1, 0, 1),
        ("l_fused_skip1", "L", 1, 1, 1, -1, 0, 1),
        ("l_skip3_one_layer", "L", 0, 3, 1, -1, 0, 1),
        ("l_skip4_no_layer", "L", 0, 4, 1, -1, 0, 1),
        ("l_two_sequences", "L", 0, 1, 1, -1, 0, 2),
        ("l_custom_rows", "L", 0, 1, 1, -1, 2, 1),
        ("l_pooled", "L", 0, 2, 1, 6, 0, 1),
        ("h_skip2", "H", 0, 2, 1, -1, 0, 1),
        ("h_fused_skip2", "H", 1, 2, 1, -1, 0, 1),
        ("h_pooled_fused", "H", 1, 1, 1, 6, 0, 1),
        ("bigg_skip2", "bigG", 0, 2, 0, -1, 0, 1),
        ("bigg_fused_skip1", "bigG", 1, 1, 0, -1, 0, 1),
        ("bigg_pooled", "bigG", 0, 2, 0, 6, 0, 1),
        ("bigg_pooled_last", "bigG", 1, 2, 0, 76, 0, 1),
    ]
    for name, tower, fused, skip, final_ln, pool, custom, nseq in cases:
        cfg = SMALL[tower]
        sd = state_dict(cfg, prefix, bool(fused))
        ids = frame(cat, 0 if tower == "H" else EOS)
        extra = None
        if custom:
            ids = frame(cat[:4] + [49408, 49409], EOS)
            extra = weight_value("custom_rows", (custom, cfg.hidden))
        seqs = [ids] + [frame(list(reversed(cat)), EOS) for _ in range(nseq - 1)]
        t = torch.tensor(seqs, dtype=torch.long)
        out = encode(sd, cfg, t, clip_skip=skip, final_ln=bool(final_ln), pooled_at=None if pool < 0 else pool,
                     extra_rows=extra)
        lines.append(f"case {name} {tower} {fused} {skip} {final_ln} {pool} {custom} {nseq}")
        put(lines, "ids", np.array(seqs).reshape(-1))
        put(lines, "out", out.numpy())


def full_size_case(lines):
    """The published ViT-L/14 text tower with filled weights: selected token rows and the pooled vector."""
    cat = clip_ids()["a photo of a cat"]
    cfg = PUBLISHED["L"]
    sd = state_dict(cfg, "cond_stage_model.transformer.text_model")
    ids = torch.tensor([frame(cat, EOS)])
    rows = [0, 5, 6, 40, 76]
    hidden = encode(sd, cfg, ids, clip_skip=1)[0]
    lines.append("case full_l " + " ".join(str(r) for r in rows))
    put(lines, "ids", ids.numpy().reshape(-1))
    put(lines, "rows", hidden[rows].numpy())
    put(lines, "pooled", encode(sd, cfg, ids, pooled_at=6).numpy())


def vision_cases(lines):
    """Small vision towers (28 x 28 pictures, 2 x 2 patches) under the published names."""
    cfg = clip_vision.ClipVisionConfig(image=28, hidden=32, intermediate=64, heads=4, layers=3, projection=24)
    prefix = "cond_stage_model.transformer"
    # name, fused, clip_skip, pooled, pictures
    cases = [
        ("all_layers", 0, -1, 0, 1),
        ("skip2", 0, 2, 0, 1),
        ("wan_all_layers", 1, -2, 0, 1),
        ("pooled", 0, -1, 1, 1),
        ("fused_pooled_two", 1, -1, 1, 2),
        ("two_pictures", 0, 2, 0, 2),
    ]
    for name, fused, skip, pooled, n in cases:
        sd = {k: weight_value(prefix + "." + k, shape) for k, shape in clip_vision.param_shapes(cfg, bool(fused)).items()}
        key = "vision_model.embeddings.patch_embedding.weight"
        sd[key] = sd[key].half().float()  # the patch kernel is kept in 16-bit floats
        pixels = torch.from_numpy(np.rint(fill(n * 3 * 28 * 28, name_seed("pixels")).astype(np.float32) * 64) / 64)
        pixels = pixels.float().reshape(n, 3, 28, 28)
        out = clip_vision.encode(sd, cfg, pixels, clip_skip=skip, pooled=bool(pooled))
        lines.append(f"case {name} {fused} {skip} {pooled} {n}")
        put(lines, "out", out.numpy())


SCRAMBLE = 1000003


def scrambled_value(name, shape):
    """The fill rule read at index (i * 1000003) mod n, with fc1 weights four times larger: at the
    published widths the plain rule's sinusoids cancel in the products, and the feed-forward input
    would stay where the GELU forms hardly differ."""
    v = weight_value(name, shape).reshape(-1)
    idx = (np.arange(v.numel(), dtype=np.int64) * SCRAMBLE) % v.numel()
    v = v[torch.from_numpy(idx)].reshape(shape)
    return v * 4 if name.endswith("fc1.weight") else v


def published_vision_cases(lines):
    """One layer of each published vision tower at its full widths (28 x 28 pictures): the class
    position of the hidden states, which passes the tower's activation."""
    prefix = "cond_stage_model.transformer"
    for tower in ("L", "H", "bigG"):
        cfg = dataclasses.replace(clip_vision.PUBLISHED[tower], image=28, layers=1)
        sd = {k: scrambled_value(prefix + "." + k, shape) for k, shape in clip_vision.param_shapes(cfg).items()}
        key = "vision_model.embeddings.patch_embedding.weight"
        sd[key] = sd[key].half().float()
        pixels = torch.from_numpy(np.rint(fill(3 * 28 * 28, name_seed("pixels")).astype(np.float32) * 64) / 64)
        out = clip_vision.encode(sd, cfg, pixels.float().reshape(1, 3, 28, 28))
        lines.append(f"case {tower}")
        put(lines, "out", out[0, 0].numpy())


def apply_token_weights(h, weights):
    """h [77, hidden] (one chunk), weights [77]."""
    w = np.asarray(weights, dtype=np.float32)
    if np.all(w == 1.0):
        return h
    x = h.numpy().astype(np.float32)
    before = np.float32(np.sum(x.astype(np.float64)) / x.size)
    x = x * w[:, None]
    after = np.float32(np.sum(x.astype(np.float64)) / x.size)
    if np.isfinite(before) and np.isfinite(after) and after != 0:
        x = x * np.float32(before / after)
    return torch.from_numpy(x.astype(np.float32))


def timestep_embedding(values, dim=256, max_period=10000):
    half = dim // 2
    freqs = np.exp(-math.log(max_period) * np.arange(half, dtype=np.float32) / half).astype(np.float32)
    out = []
    for t in values:
        a = (np.float32(t) * freqs).astype(np.float32)
        out.append(np.concatenate([np.cos(a), np.sin(a)]))
    return np.concatenate(out).astype(np.float32)


def write_embedding_file(path, rows):
    """A safetensors file with one tensor "emb_params" [rows, hidden] (F32)."""
    data = rows.numpy().astype("<f4").tobytes()
    header = {"emb_params": {"dtype": "F32", "shape": list(rows.shape), "data_offsets": [0, len(data)]}}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def conditioner_cases(lines):
    ids = clip_ids()
    cat = ids["a photo of a cat"]
    p1 = "cond_stage_model.transformer.text_model"
    p2 = "cond_stage_model.1.transformer.text_model"
    emb_rows = weight_value("mycat", (2, SMALL["L"].hidden))
    write_embedding_file(os.path.join(OUT, "mycat.safetensors"), emb_rows)

    def chunks_sd1(tokens, weights, pad):
        out = []
        for c in range(0, max(1, len(tokens)), 75):
            t = tokens[c:c + 75]
            w = weights[c:c + 75]
            out.append((frame(t, pad), [1.0] + list(w) + [1.0] * (76 - len(w))))
        return out

    def hidden_for(kind, chunk_ids, chunk_w, extra=None, width=0, height=0):
        if kind in ("sd1", "sd2"):
            tower = "L" if kind == "sd1" else "H"
            cfg = SMALL[tower]
            sd = state_dict(cfg, p1)
            h = encode(sd, cfg, torch.tensor([chunk_ids]), clip_skip=1 if kind == "sd1" else 2, final_ln=True,
                       extra_rows=extra)[0]
            return apply_token_weights(h, chunk_w), None
        cfg1, cfg2 = SMALL["L"], SMALL["bigG"]
        sd1, sd2 = state_dict(cfg1, p1), state_dict(cfg2, p2)
        p = chunk_ids.index(EOS) if EOS in chunk_ids else 77
        ids2 = [t if i <= p else 0 for i, t in enumerate(chunk_ids)]
        h1 = encode(sd1, cfg1, torch.tensor([chunk_ids]), clip_skip=2, final_ln=False)[0]
        h2 = encode(sd2, cfg2, torch.tensor([ids2]), clip_skip=2, final_ln=False)[0]
        pooled = encode(sd2, cfg2, torch.tensor([ids2]), pooled_at=min(p, 76))
        return apply_token_weights(torch.cat([h1, h2], dim=1), chunk_w), pooled

    # name, kind, prompt, tokens, weights, width, height
    photo, rest = cat[:2], cat[2:]
    cases = [
        ("sd1_plain", "sd1", "a photo of a cat", cat, [1.0] * 5, 0, 0),
        ("sd1_weighted", "sd1", "a photo of a (cat:1.5)", cat, [1.0] * 4 + [1.5], 0, 0),
        ("sd1_break", "sd1", "a photo BREAK of a cat", photo + [EOS] * 73 + rest, [1.0] * 78, 0, 0),
        ("sd1_embedding", "sd1", "a photo of a MyCat", cat[:4] + [49408, 49409], [1.0] * 6, 0, 0),
        ("sd2_plain", "sd2", "a photo of a cat", cat, [1.0] * 5, 0, 0),
        ("sdxl_plain", "sdxl", "a photo of a cat", cat, [1.0] * 5, 1024, 768),
    ]
    for name, kind, prompt, tokens, weights, width, height in cases:
        pad = 0 if kind == "sd2" else EOS
        extra = emb_rows if name == "sd1_embedding" else None
        ctx, pooled = [], None
        for i, (cids, cw) in enumerate(chunks_sd1(tokens, weights, pad)):
            h, pl = hidden_for(kind, cids, cw, extra)
            ctx.append(h)
            if i == 0:
                pooled = pl
        lines.append(f"cond {name} {kind} {width} {height} {prompt}")
        put(lines, "context", torch.cat(ctx, dim=0).numpy())
        if pooled is not None:
            vec = np.concatenate([pooled.numpy(), timestep_embedding([height, width, 0, 0, height, width])])
            put(lines, "vector", vec)


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = ["# CLIP text encoder goldens (tools/gen_clip_goldens.py)"]
    encoder_cases(lines)
    with open(os.path.join(OUT, "clip_text_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = ["# CLIP vision encoder goldens (tools/gen_clip_goldens.py)"]
    vision_cases(lines)
    with open(os.path.join(OUT, "clip_vision_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = ["# One-layer published CLIP vision towers (tools/gen_clip_goldens.py)"]
    published_vision_cases(lines)
    with open(os.path.join(OUT, "clip_vision_published_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = ["# Full-size CLIP-L text encoder goldens (tools/gen_clip_goldens.py)"]
    full_size_case(lines)
    with open(os.path.join(OUT, "clip_text_full_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = ["# CLIP conditioner goldens (tools/gen_clip_goldens.py)"]
    conditioner_cases(lines)
    with open(os.path.join(OUT, "clip_conditioner_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Goldens of the T5 encoder and of the T5-only, Flux and SD3 conditioners (tests/data/te/).

Small encoders under the checkpoint names (tools/sdref/t5.py, tools/sdref/clip_text.py) with the
deterministic fill rules of tests/support/t5_test_util.h and tests/support/clip_test_util.h; token
ids come from the published tokenizers' goldens (tests/data/tokenizers). The conditioners are
recomputed here from their published recipe: prompt-weight pieces, padding and chunking, per-chunk
encoder runs, the weight rule with mean restoration, joins and masks; Chroma's encoder and
transformer masks as its published pipeline builds them. Conditioner records hold a
selection of context rows. Run with /usr/bin/python3 from the repository root.
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_clip_goldens import SMALL, apply_token_weights, clip_ids, fill, name_seed, put  # noqa: E402
from gen_clip_goldens import state_dict as clip_state_dict  # noqa: E402
from sdref import clip_text, t5  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "te")
torch.set_grad_enabled(False)

PREFIX = "text_encoders.t5xxl.transformer"
SMALL_T5 = t5.T5Config(vocab=32128, model=96, inner=128, ff=64, heads=2, layers=2)
SMALL_UMT5 = t5.T5Config(vocab=32128, model=96, inner=128, ff=64, heads=2, layers=3, umt5=True)
EOS, PAD = 1, 0
CLIP_BOS, CLIP_EOS = 49406, 49407
L_PREFIX = "text_encoders.clip_l.transformer.text_model"
G_PREFIX = "text_encoders.clip_g.transformer.text_model"


def t5_weight(name, shape):
    n = int(np.prod(shape))
    f = fill(n, name_seed(name)).astype(np.float32)
    if name.endswith("layer_norm.weight"):
        v = np.float32(1.0) + np.float32(0.2) * f
    elif name.endswith("relative_attention_bias.weight") or name.endswith("shared.weight"):
        v = f
    else:
        v = f * np.float32(1.0 / math.sqrt(shape[1]))
    return torch.from_numpy(v.astype(np.float32).reshape(shape))


def t5_state(cfg):
    return {k: t5_weight(PREFIX + "." + k, s) for k, s in t5.param_shapes(cfg).items()}


def t5_ids():
    with open(os.path.join(ROOT, "tests", "data", "tokenizers", "t5_goldens.json")) as f:
        return {e["text"]: e["ids"] for e in json.load(f)}


def bucket_table(lines):
    r = torch.arange(-300, 301)
    lines.append("buckets -300 300")
    put(lines, "values", t5.relative_position_bucket(r).numpy())


def encoder_cases(lines):
    sd_t5, sd_umt5 = t5_state(SMALL_T5), t5_state(SMALL_UMT5)
    cat = t5_ids()["a photo of a cat"]
    # name, variant, ids, hidden positions at the end
    cases = [
        ("t5_short", "T5", cat + [EOS], 0),
        ("t5_long_masked", "T5", [(i * 7919 + 11) % 32100 for i in range(160)], 30),
        ("umt5_masked", "UMT5", [(i * 104729 + 5) % 32100 for i in range(40)], 8),
    ]
    for name, variant, ids, hidden in cases:
        cfg, sd = (SMALL_T5, sd_t5) if variant == "T5" else (SMALL_UMT5, sd_umt5)
        mask = None
        if hidden:
            mask = torch.zeros(len(ids))
            mask[len(ids) - hidden:] = float("-inf")
        out = t5.encode(sd, cfg, torch.tensor(ids), mask)
        lines.append(f"case {name} {variant} {len(ids)} {hidden}")
        put(lines, "ids", ids)
        put(lines, "out", out.numpy())


# ---- conditioners ----

def pieces_of(prompt):
    """The weighted pieces of the prompts used here: "(text:w) rest" or plain text."""
    if prompt.startswith("("):
        inner, rest = prompt[1:].split(")", 1)
        text, w = inner.rsplit(":", 1)
        out = [(text, float(w))]
        if rest:
            out.append((rest, 1.0))
        return out
    return [(prompt, 1.0)]


def pad_tokens(ids, weights, length, bos, eos, pad):
    """Frame, pad and chunk as the tokenizers do for min = max = length with chunking."""
    frame = (1 if bos is not None else 0) + 1
    chunk = length - frame
    out_ids, out_w, out_m = [], [], []
    starts = range(0, max(1, len(ids)), chunk) if len(ids) + frame > length else [0]
    for b in starts:
        t = ids[b:b + chunk] if len(ids) + frame > length else ids
        w = weights[b:b + chunk] if len(ids) + frame > length else weights
        seq = ([bos] if bos is not None else []) + list(t) + [eos]
        sw = ([1.0] if bos is not None else []) + list(w) + [1.0]
        sm = [1.0] * len(seq)
        n = length - len(seq)
        out_ids += seq + [pad] * n
        out_w += sw + [1.0] * n
        out_m += sm + [0.0] * n
    return out_ids, out_w, out_m


def rows_of(n, extra=()):
    return sorted(r for r in set(range(0, n, 16)) | set(range(0, min(n, 10))) | {n - 1} | set(extra) if r < n)


def put_rows(lines, context, rows):
    put(lines, "rows", rows)
    put(lines, "context", context[rows].numpy())


def tokens(prompt, table):
    ids, weights = [], []
    for text, w in pieces_of(prompt):
        piece = []
        for part in text.split("|"):
            piece += table[part.strip()]
        ids += piece
        weights += [w] * len(piece)
    return ids, weights


def t5_only_cases(lines, sd):
    table = t5_ids()
    # name, use_mask, mask_pad, prompt
    cases = [
        ("chroma_plain", 0, 1, "a photo of a cat"),
        ("pixart_weighted", 1, 0, "(hello, world!:1.5) a photo of a cat"),
        ("chroma_two_chunks", 0, 3, "|".join(["a photo of a cat"] * 86)),
    ]
    for name, use_mask, mask_pad, prompt in cases:
        ids, weights = tokens(prompt, table)
        ids, weights, mask = pad_tokens(ids, weights, 512, None, EOS, PAD)
        add = torch.tensor([0.0 if m > 0 else float("-inf") for m in mask])
        ctx = []
        for c in range(len(ids) // 512):
            s = slice(c * 512, (c + 1) * 512)
            h = t5.encode(sd, SMALL_T5, torch.tensor(ids[s]), add[s] if use_mask else None)
            ctx.append(apply_token_weights(h, weights[s]))
        ctx = torch.cat(ctx)
        visible = (add == 0).float()
        hidden = [i for i in range(len(ids)) if visible[i] == 0]
        for i in hidden[:mask_pad]:
            visible[i] = 1.0
        lines.append(f"cond {name} t5 {use_mask} {mask_pad} {prompt.replace('|', ' ')}")
        put(lines, "ids", ids)
        put(lines, "weights", weights)
        put(lines, "shape", list(ctx.shape[::-1]))
        put_rows(lines, ctx, rows_of(len(ids), [510, 511, 512, 513]))
        put(lines, "visible", visible.numpy())


def chroma_pipeline_cases(lines, sd):
    """Chroma's prompt encoding as the published pipeline runs it (diffusers ChromaPipeline
    _get_t5_prompt_embeds): one sequence padded to 512, the T5 encoder given the tokenizer's mask
    (prompt and end token, every padding token hidden; the library turns it into the additive key
    mask (1 - m) * finfo.min), and the transformer given the positions up to and including the
    sequence length, so the first padding token too. The case "chroma_pad_in_encoder" follows the
    first published pipelines, whose encoder got that longer mask as well."""
    table = t5_ids()
    prompt = "a photo of a cat"
    ids, _ = tokens(prompt, table)
    ids, _, tokenizer_mask = pad_tokens(ids, [1.0] * len(ids), 512, None, EOS, PAD)
    tokenizer_mask = torch.tensor(tokenizer_mask)
    seq_len = int(tokenizer_mask.sum())
    transformer_mask = (torch.arange(512) <= seq_len).float()
    low = torch.finfo(torch.float32).min
    for name, encoder_mask in (("chroma_masked", tokenizer_mask), ("chroma_pad_in_encoder", transformer_mask)):
        ctx = t5.encode(sd, SMALL_T5, torch.tensor(ids), (1.0 - encoder_mask) * low)
        lines.append(f"cond {name} t5 1 1 {prompt}")
        put(lines, "ids", ids)
        put(lines, "shape", list(ctx.shape[::-1]))
        put_rows(lines, ctx, rows_of(len(ids)))
        put(lines, "visible", transformer_mask.numpy())


def clip_tokens(prompt):
    return tokens(prompt, clip_ids())


def first_eos(ids):
    p = ids[:77].index(CLIP_EOS) if CLIP_EOS in ids[:77] else 77
    return min(p, 76)


def flux_cases(lines, sd):
    cfg_l = SMALL["L"]
    sd_l = clip_state_dict(cfg_l, L_PREFIX)
    table = t5_ids()
    cases = [
        ("flux_plain", "a photo of a cat"),
        ("flux_weighted_long", "(a photo of a cat:1.3) " + "|".join(["hello, world!"] * 70)),
    ]
    for name, prompt in cases:
        cids, cw = clip_tokens(prompt)
        cids, cw, _ = pad_tokens(cids, cw, 77, CLIP_BOS, CLIP_EOS, CLIP_EOS)
        ids, weights = tokens(prompt, table)
        ids, weights, _ = pad_tokens(ids, weights, 256, None, EOS, PAD)
        pooled = clip_text.encode(sd_l, cfg_l, torch.tensor([cids[:77]]), pooled_at=first_eos(cids))
        ctx = []
        for c in range(len(ids) // 256):
            s = slice(c * 256, (c + 1) * 256)
            ctx.append(apply_token_weights(t5.encode(sd, SMALL_T5, torch.tensor(ids[s])), weights[s]))
        ctx = torch.cat(ctx)
        lines.append(f"cond {name} flux 0 0 {prompt.replace('|', ' ')}")
        put(lines, "clip_ids", cids)
        put(lines, "ids", ids)
        put(lines, "weights", weights)
        put(lines, "shape", list(ctx.shape[::-1]))
        put_rows(lines, ctx, rows_of(len(ids), [254, 255, 256, 257]))
        put(lines, "vector", pooled.numpy())


def sd3_cases(lines, sd):
    cfg_l, cfg_g = SMALL["L"], SMALL["bigG"]
    sd_l, sd_g = clip_state_dict(cfg_l, L_PREFIX), clip_state_dict(cfg_g, G_PREFIX)
    table = t5_ids()
    cases = [
        ("sd3_weighted", "(hello, world!:1.5) a photo of a cat"),
        ("sd3_t5_longer", "|".join(["a photo of a cat"] * 11)),
    ]
    for name, prompt in cases:
        lw = clip_tokens(prompt)
        l_ids, l_w, _ = pad_tokens(*lw, 77, CLIP_BOS, CLIP_EOS, CLIP_EOS)
        g_ids, g_w, _ = pad_tokens(*lw, 77, CLIP_BOS, CLIP_EOS, 0)
        t_ids, t_w, _ = pad_tokens(*tokens(prompt, table), 77, None, EOS, PAD)
        count = max(len(l_ids), len(g_ids), len(t_ids)) // 77
        width = max(cfg_l.hidden + cfg_g.hidden, SMALL_T5.model)
        ctx = []
        pooled = None
        for c in range(count):
            s = slice(c * 77, (c + 1) * 77)

            def clip_part(ids, w, cfg, sdict):
                if len(ids) < (c + 1) * 77:
                    return torch.zeros(77, cfg.hidden)
                h = clip_text.encode(sdict, cfg, torch.tensor([ids[s]]), clip_skip=2, final_ln=False)[0]
                return apply_token_weights(h, w[s])

            hl = clip_part(l_ids, l_w, cfg_l, sd_l)
            hg = clip_part(g_ids, g_w, cfg_g, sd_g)
            if len(t_ids) >= (c + 1) * 77:
                ht = apply_token_weights(t5.encode(sd, SMALL_T5, torch.tensor(t_ids[s])), t_w[s])
            else:
                ht = torch.zeros(77, SMALL_T5.model)
            hlg = torch.cat([hl, hg], dim=1)
            hlg = torch.cat([hlg, torch.zeros(77, width - hlg.shape[1])], dim=1)
            ht = torch.cat([ht, torch.zeros(77, width - ht.shape[1])], dim=1)
            ctx.append(torch.cat([hlg, ht]))
            if c == 0:
                pl = clip_text.encode(sd_l, cfg_l, torch.tensor([l_ids[:77]]), pooled_at=first_eos(l_ids))
                pg = clip_text.encode(sd_g, cfg_g, torch.tensor([g_ids[:77]]), pooled_at=first_eos(g_ids))
                pooled = torch.cat([pl, pg])
        ctx = torch.cat(ctx)
        lines.append(f"cond {name} sd3 0 0 {prompt.replace('|', ' ')}")
        put(lines, "clip_ids", l_ids)
        put(lines, "clip_g_ids", g_ids)
        put(lines, "ids", t_ids)
        put(lines, "weights", t_w)
        put(lines, "shape", list(ctx.shape[::-1]))
        put_rows(lines, ctx, rows_of(ctx.shape[0], [76, 77, 153, 154, 231]))
        put(lines, "vector", pooled.numpy())


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = ["# T5 relative position buckets (tools/gen_t5_goldens.py)"]
    bucket_table(lines)
    with open(os.path.join(OUT, "t5_buckets_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = ["# T5 encoder goldens (tools/gen_t5_goldens.py)"]
    encoder_cases(lines)
    with open(os.path.join(OUT, "t5_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    sd = t5_state(SMALL_T5)
    lines = ["# T5-only, Flux and SD3 conditioner goldens (tools/gen_t5_goldens.py)"]
    t5_only_cases(lines, sd)
    chroma_pipeline_cases(lines, sd)
    flux_cases(lines, sd)
    sd3_cases(lines, sd)
    with open(os.path.join(OUT, "t5_conditioner_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Goldens of the LLaDA-Image text side (tests/data/te/llada_image/): the query former, the text
projection and the SigVQ picture quantiser on small widths under the checkpoint names, and the whole
prompt encoder (a small LLaDA2 mixture-of-experts model of tools/sdref/llm.py and the three
connectors) for a prompt and an edited picture.

Written from the published methods: the query former is torch's multi-head attention with a fused
in-projection; the text projection is pre-normalised self-attention with per-head RMS norms of the
queries and keys; SigVQ is a vision transformer on square patches whose learned position grid is
resampled with torch's bilinear interpolation, then a 1 x 1 convolution, the nearest code by cosine
similarity, the prior embedding and a SiLU projector. Everything runs in double precision; weights
that the engine stores as 16-bit floats (convolution kernels) are rounded so.

Parameters are filled by the rule of tests/support/llm_test_util.h (the integer hash of
tools/sdref/fill.py per full name; matrices scaled by 1/sqrt(row width); other 1-D tensors
1 + 0.25 h, biases 0.5 h). The prompt encoder's tokenizer is a character-level BPE document without
merges (tokenizer.json here), whose ids are computed below by splitting off the added tokens. Run
with /usr/bin/python3 from the repository root.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import llm  # noqa: E402
from sdref.fill import hash_fill, name_seed  # noqa: E402
import gen_llm_goldens  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "te", "llada_image")
torch.set_grad_enabled(False)

EPS = 1e-6


def value(name, shape):
    n = int(np.prod(shape))
    h = hash_fill(n, name_seed(name))
    if len(shape) >= 2:
        v = h * np.float32(1.0 / np.sqrt(shape[-1]))
        if len(shape) == 4:  # convolution kernels are stored as 16-bit floats
            v = v.astype(np.float16).astype(np.float32)
    elif name.endswith(".bias"):
        v = h * np.float32(0.5)
    else:
        v = np.float32(1.0) + np.float32(0.25) * h
    return torch.from_numpy(v.astype(np.float32).reshape(shape)).double()


def put(lines, name, values):
    v = np.asarray(values, dtype=np.float64).reshape(-1)
    lines.append(name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v))


def put_params(lines, shapes, prefix):
    for k, s in shapes.items():
        put(lines, "param:" + prefix + k, list(reversed(s)))


def load(shapes, prefix):
    return {k: value(prefix + k, s) for k, s in shapes.items()}


def write(name, lines):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def gelu_tanh(x):
    return F.gelu(x, approximate="tanh")


def ln(x, w=None, b=None):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=EPS)


def sdpa(q, k, v):
    """softmax(q kT / sqrt(d)) v over the last two dimensions."""
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return w @ v


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS)


# ---- query former --------------------------------------------------------------------------------

def qf_shapes(h, queries, mlp, blocks=1):
    s = {"meta_queries": (queries, h)}
    for i in range(blocks):
        p = f"query_blocks.{i}."
        s[p + "cross_attn.in_proj_weight"] = (3 * h, h)
        s[p + "cross_attn.in_proj_bias"] = (3 * h,)
        s[p + "cross_attn.out_proj.weight"] = (h, h)
        s[p + "cross_attn.out_proj.bias"] = (h,)
        s[p + "mlp.fc1.weight"] = (mlp, h)
        s[p + "mlp.fc1.bias"] = (mlp,)
        s[p + "mlp.fc2.weight"] = (h, mlp)
        s[p + "mlp.fc2.bias"] = (h,)
    return s


def query_former(sd, context, heads, blocks=1):
    """context (B, n, h) -> (B, Q, h)."""
    B = context.shape[0]
    x = sd["meta_queries"][None].expand(B, -1, -1)
    h = x.shape[-1]
    for i in range(blocks):
        p = f"query_blocks.{i}."
        attn = torch.nn.MultiheadAttention(h, heads, batch_first=True).double()
        attn.in_proj_weight.copy_(sd[p + "cross_attn.in_proj_weight"])
        attn.in_proj_bias.copy_(sd[p + "cross_attn.in_proj_bias"])
        attn.out_proj.weight.copy_(sd[p + "cross_attn.out_proj.weight"])
        attn.out_proj.bias.copy_(sd[p + "cross_attn.out_proj.bias"])
        q = ln(x)
        kv = ln(context)
        e = q + attn(q, kv, kv, need_weights=False)[0]
        f = ln(e)
        m = F.linear(gelu_tanh(F.linear(f, sd[p + "mlp.fc1.weight"], sd[p + "mlp.fc1.bias"])),
                     sd[p + "mlp.fc2.weight"], sd[p + "mlp.fc2.bias"])
        x = f + m
    return x


# ---- text projection -----------------------------------------------------------------------------

def tp_shapes(h, mlp, out, layers):
    s = {}
    for i in range(layers):
        p = f"layers.{i}."
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            s[p + f"self_attn.{n}.weight"] = (h, h)
            s[p + f"self_attn.{n}.bias"] = (h,)
        s[p + "mlp.fc1.weight"] = (mlp, h)
        s[p + "mlp.fc1.bias"] = (mlp,)
        s[p + "mlp.fc2.weight"] = (h, mlp)
        s[p + "mlp.fc2.bias"] = (h,)
    s["projector.weight"] = (out, h)
    s["projector.bias"] = (out,)
    return s


def text_projection(sd, x, heads, layers):
    """x (B, L, h) -> (B, L, out)."""
    B, L, h = x.shape
    d = h // heads
    lin = lambda t, n: F.linear(t, sd[n + ".weight"], sd[n + ".bias"])  # noqa: E731
    for i in range(layers):
        p = f"layers.{i}."
        y = rms(x)
        q = rms(lin(y, p + "self_attn.q_proj").view(B, L, heads, d)).transpose(1, 2)
        k = rms(lin(y, p + "self_attn.k_proj").view(B, L, heads, d)).transpose(1, 2)
        v = lin(y, p + "self_attn.v_proj").view(B, L, heads, d).transpose(1, 2)
        a = sdpa(q, k, v).transpose(1, 2).reshape(B, L, h)
        x = x + lin(a, p + "self_attn.out_proj")
        x = x + lin(gelu_tanh(lin(rms(x), p + "mlp.fc1")), p + "mlp.fc2")
    return lin(x, "projector")


# ---- SigVQ ---------------------------------------------------------------------------------------

def sigvq_shapes(patch, ch, h, mlp, blocks, grid, codes, code_dim, prior):
    s = {"visual.patch_embed.proj.weight": (h, ch, patch, patch), "visual.patch_embed.proj.bias": (h,),
         "visual.embeddings.position_embedding.weight": (grid * grid, h)}
    for i in range(blocks):
        p = f"visual.blocks.{i}."
        for n in ("norm1", "norm2"):
            s[p + n + ".weight"] = (h,)
            s[p + n + ".bias"] = (h,)
        s[p + "attn.qkv.weight"] = (3 * h, h)
        s[p + "attn.qkv.bias"] = (3 * h,)
        s[p + "attn.proj.weight"] = (h, h)
        s[p + "attn.proj.bias"] = (h,)
        s[p + "mlp.fc1.weight"] = (mlp, h)
        s[p + "mlp.fc1.bias"] = (mlp,)
        s[p + "mlp.fc2.weight"] = (h, mlp)
        s[p + "mlp.fc2.bias"] = (h,)
    s["vqmodel.quant_conv.weight"] = (code_dim, h, 1, 1)
    s["vqmodel.quant_conv.bias"] = (code_dim,)
    s["vqmodel.quantize.embedding.weight"] = (codes, code_dim)
    s["prior_token_embedding.weight"] = (codes, prior)
    for n in ("prior_projector.net.0.proj", "prior_projector.net.2"):
        s[n + ".weight"] = (prior, prior)
        s[n + ".bias"] = (prior,)
    return s


def sigvq(sd, picture, patch, heads, blocks, grid):
    """picture (B, C, H, W) in -1..1 -> (B, g, prior) and the smallest gap between the best and the
    second best code similarity."""
    lin = lambda t, n: F.linear(t, sd[n + ".weight"], sd[n + ".bias"])  # noqa: E731
    f = F.conv2d(picture, sd["visual.patch_embed.proj.weight"], sd["visual.patch_embed.proj.bias"], stride=patch)
    B, h, Hp, Wp = f.shape
    t = f.flatten(2).transpose(1, 2)                                        # (B, g, h), token y * W' + x
    table = sd["visual.embeddings.position_embedding.weight"].reshape(grid, grid, h).permute(2, 0, 1)[None]
    pos = F.interpolate(table, size=(Hp, Wp), mode="bilinear", align_corners=False, antialias=False)
    t = t + pos[0].flatten(1).transpose(0, 1)[None]
    d = h // heads
    for i in range(blocks):
        p = f"visual.blocks.{i}."
        y = ln(t, sd[p + "norm1.weight"], sd[p + "norm1.bias"])
        q, k, v = lin(y, p + "attn.qkv").chunk(3, dim=-1)
        q, k, v = (z.reshape(B, -1, heads, d).transpose(1, 2) for z in (q, k, v))
        a = sdpa(q, k, v).transpose(1, 2).reshape(B, -1, h)
        t = t + lin(a, p + "attn.proj")
        y = ln(t, sd[p + "norm2.weight"], sd[p + "norm2.bias"])
        t = t + lin(F.gelu(lin(y, p + "mlp.fc1")), p + "mlp.fc2")
    w = sd["vqmodel.quant_conv.weight"]
    z = F.conv2d(t.transpose(1, 2).reshape(B, h, Hp, Wp), w, sd["vqmodel.quant_conv.bias"])
    z = z.flatten(2).transpose(1, 2)                                        # (B, g, code_dim)
    sigvq.features = z
    s = F.normalize(z, dim=-1, eps=1e-12) @ F.normalize(sd["vqmodel.quantize.embedding.weight"], dim=-1,
                                                         eps=1e-12).T
    top = s.topk(2, dim=-1).values
    gap = float((top[..., 0] - top[..., 1]).min())
    e = sd["prior_token_embedding.weight"][s.argmax(-1)]
    return lin(F.silu(lin(e, "prior_projector.net.0.proj")), "prior_projector.net.2"), gap


def sigvq_picture(W, H, salt, ch=3):
    i = np.arange(ch * H * W, dtype=np.float64)
    return torch.from_numpy((0.9 * np.sin(0.013 * i * (1 + 0.1 * salt) + salt)).reshape(1, ch, H, W))


def as_extents(x):
    """Values of a (B, C, H, W) picture in the engine's order [W, H, C, B]."""
    return x.numpy().reshape(-1)


# ---- the cases -----------------------------------------------------------------------------------

QF = dict(h=64, queries=256, mlp=128, heads=16)
TP = dict(h=64, mlp=96, out=40, layers=2, heads=32)
# the prompt encoder's connectors, as wide as its text encoder
EQF = dict(h=32, queries=256, mlp=64, heads=16)
ETP = dict(h=32, mlp=48, out=40, layers=2, heads=32)
SQ = dict(patch=4, ch=3, h=32, mlp=64, blocks=2, grid=8, codes=64, code_dim=16, prior=24, heads=16)


QF_ROWS = [0, 1, 17, 128, 254, 255]  # the query rows kept of each batch item


def emit_query_former():
    shp = qf_shapes(QF["h"], QF["queries"], QF["mlp"])
    sd = load(shp, "queryformer.")
    lines = []
    put_params(lines, shp, "queryformer.")
    # token embeddings far from zero mean; seven tokens, then a batch of two
    for name, B, n in (("tokens7", 1, 7), ("batch2", 2, 5)):
        i = np.arange(B * n * QF["h"], dtype=np.float64)
        ctx = torch.from_numpy(3.0 + np.sin(0.37 * i) + 0.5 * np.cos(0.011 * i)).reshape(B, n, QF["h"])
        out = query_former(sd, ctx, QF["heads"])
        put(lines, f"input:{name}", ctx.numpy())
        put(lines, f"shape:{name}", [QF["h"], n, B])
        put(lines, "rows", QF_ROWS)
        put(lines, f"out:{name}", out[:, QF_ROWS].numpy())
        print("queryformer", name, tuple(out.shape))
    write("queryformer.txt", lines)


def emit_text_projection():
    shp = tp_shapes(TP["h"], TP["mlp"], TP["out"], TP["layers"])
    sd = load(shp, "text_projection.")
    lines = []
    put_params(lines, shp, "text_projection.")
    for name, L in (("tokens9", 9), ("single", 1)):
        i = np.arange(L * TP["h"], dtype=np.float64)
        x = torch.from_numpy(2.0 * np.sin(0.23 * i + 1.0) + 0.7).reshape(1, L, TP["h"])
        out = text_projection(sd, x, TP["heads"], TP["layers"])
        put(lines, f"input:{name}", x.numpy())
        put(lines, f"out:{name}", out.numpy())
        print("text projection", name, tuple(out.shape))
    write("text_projection.txt", lines)


def sigvq_params():
    shp = sigvq_shapes(SQ["patch"], SQ["ch"], SQ["h"], SQ["mlp"], SQ["blocks"], SQ["grid"], SQ["codes"],
                       SQ["code_dim"], SQ["prior"])
    return shp, load(shp, "sigvq.")


def run_sigvq(sd, picture):
    out, gap = sigvq(sd, picture, SQ["patch"], SQ["heads"], SQ["blocks"], SQ["grid"])
    assert gap > 1e-4, "code similarities too close for a float32 run: %g" % gap
    print("  smallest code similarity gap %.3g" % gap)
    return out


def emit_sigvq():
    shp, sd = sigvq_params()
    lines = []
    put_params(lines, shp, "sigvq.")
    # 12 x 8 patches (the grid of 8 resampled along the columns), the grid's own size (identity),
    # one patch (the four centre positions), and 18 x 14 pixels whose last columns and rows no
    # patch covers
    for name, W, H in (("wide", 48, 32), ("identity", 32, 32), ("one", 4, 4), ("ragged", 18, 14)):
        pic = sigvq_picture(W, H, len(name))
        out = run_sigvq(sd, pic)
        put(lines, f"input:{name}", as_extents(pic))
        put(lines, f"shape:{name}", [W, H, SQ["ch"], 1])
        put(lines, f"out:{name}", out.numpy())
        put(lines, f"features:{name}", sigvq.features.numpy())
        print("sigvq", name, tuple(out.shape))
    # two pictures of one size in one batch
    a, b = sigvq_picture(24, 20, 1), sigvq_picture(24, 20, 2)
    pic = torch.cat([a, b])
    put(lines, "input:batch2", as_extents(pic))
    put(lines, "shape:batch2", [24, 20, SQ["ch"], 2])
    put(lines, "out:batch2", run_sigvq(sd, pic).numpy())
    put(lines, "features:batch2", sigvq.features.numpy())
    write("sigvq.txt", lines)


# ---- the prompt encoder --------------------------------------------------------------------------

CHARS = [chr(c) for c in range(32, 127)] + ["\n"]
ADDED = ["<role>", "</role>", "<IMAGE1>"]
PAD_ID = 156892
VOCAB_ROWS = PAD_ID + 1


def tokenizer_document():
    vocab = {c: i for i, c in enumerate(CHARS)}
    added = [{"id": len(CHARS) + i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(ADDED)]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": None, "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}


def encode(text):
    """Added tokens split first; every other character is its own token (no merges)."""
    ids, i = [], 0
    while i < len(text):
        for k, t in enumerate(ADDED):
            if text.startswith(t, i):
                ids.append(len(CHARS) + k)
                i += len(t)
                break
        else:
            ids.append(CHARS.index(text[i]))
            i += 1
    return ids


def template(prompt):
    p = prompt.strip(" \t\n\v\f\r")
    if not p:
        return "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>"
    return "<role>HUMAN</role> Generate an image: " + p + "\n<role>ASSISTANT</role>\n<IMAGE1>"


def emit_embedder():
    with open(os.path.join(OUT, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_document(), f, indent=1)
        f.write("\n")
    arch = llm.ARCHS["llada2_moe"]
    # the text encoder reads its expert width from its preset, not from the file: 512
    layers, hidden, inter, moe = 2, EQF["h"], 48, 512
    llm_shp = gen_llm_goldens.shapes(arch, layers, hidden, inter, VOCAB_ROWS, moe_width=moe)
    prefix = "text_encoders.llm."
    sd_llm = {k: gen_llm_goldens.value(prefix + k, s) for k, s in llm_shp.items()}
    qf_shp = qf_shapes(EQF["h"], EQF["queries"], EQF["mlp"])
    tp_shp = tp_shapes(ETP["h"], ETP["mlp"], ETP["out"], ETP["layers"])
    sq_shp, sd_sq = sigvq_params()
    sd_qf, sd_tp = load(qf_shp, "queryformer."), load(tp_shp, "text_projection.")

    lines = []
    for k, s in llm_shp.items():
        put(lines, "param:" + prefix + k, list(reversed(s)))
    put_params(lines, qf_shp, "queryformer.")
    put_params(lines, tp_shp, "text_projection.")
    put_params(lines, sq_shp, "sigvq.")

    Q = EQF["queries"]
    for name, prompt in (("fox", "  a red fox \n"), ("empty", " \n ")):
        ids = encode(template(prompt))
        n = len(ids)
        emb = sd_llm["model.embed_tokens.weight"][torch.tensor(ids)]          # (n, hidden), unscaled
        queries = query_former(sd_qf, emb[None], EQF["heads"])[0]               # (Q, hidden)
        full = ids + [PAD_ID] * Q
        L = n + Q
        mask = torch.zeros(L, L, dtype=torch.float64)
        mask[:n, n:] = -8.507059e37                                             # prompt rows do not see the queries
        hs = llm.forward(arch, sd_llm, layers, full, out_layers=(layers + 1,), image_embeds=[(n, queries)],
                         attention_mask=mask)
        ctx = text_projection(sd_tp, hs[None], ETP["heads"], ETP["layers"])[0]  # (L, out)
        rows = [0, 1, n // 2, n - 1, n, n + 1, n + Q // 2, L - 1]
        put(lines, f"ids:{name}", ids)
        put(lines, f"rows:{name}", rows)
        put(lines, f"context:{name}", ctx[rows].numpy())
        print("embedder", name, n, tuple(ctx.shape))

    # editing: the reference resized to half the requested size, mapped by 2v - 1
    width, height = 52, 38
    ref = torch.from_numpy((0.5 + 0.45 * np.sin(np.arange(3 * 30 * 40) * 0.021)).reshape(1, 3, 30, 40))
    small = F.interpolate(ref, size=(height // 2, width // 2), mode="bilinear", align_corners=False,
                          antialias=False)
    feats = run_sigvq(sd_sq, small * 2.0 - 1.0)
    put(lines, "ref", as_extents(ref))
    put(lines, "ref_shape", [40, 30, 3, 1])
    put(lines, "size", [width, height])
    put(lines, "sigvq", feats.numpy())
    print("embedder sigvq", tuple(feats.shape))
    write("embedder.txt", lines)


def main():
    os.makedirs(OUT, exist_ok=True)
    emit_query_former()
    emit_text_projection()
    emit_sigvq()
    emit_embedder()


if __name__ == "__main__":
    main()

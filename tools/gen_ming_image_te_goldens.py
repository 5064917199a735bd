#!/usr/bin/python3
"""Goldens of the Ming-Image text-encoder test (tests/data/ming_image/te.txt), from the PyTorch
reference tools/sdref/ming_image_te.py at reduced widths: a backbone of 20 layers of width 128
(2 query heads and 1 key/value head of 128, a dense first layer of 64, then 16 experts of 16 in
8 router groups (4 kept), 2 per token, one shared expert, image routers), a connector of 28 Qwen2
layers of width 128 (1 head, feed-forward 64), 256 queries, caption width 40 and condition width
256 (those of the small networks of gen_ming_image_goldens.py), over a prompt of 5 ids. Parameters are filled by full name with the hash fill of tools/sdref/fill.py.

Records: te.ids (the sequence), te.cos and te.sin (the host rotary tables [L, 32]), te.out
([256 + 5, 256]: the zero-padded query condition, then the direct condition).

Also tokenizer.json: a small character-level BPE tokenizer (printable ASCII, the line feed and the
characters of the template's system line) with the template's role markers as added tokens, for
the conditioner tests (the published Ling vocabulary is not available here).

Run: /usr/bin/python3 tools/gen_ming_image_te_goldens.py
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import llm  # noqa: E402
from sdref.fill import param_value  # noqa: E402
from sdref.ming_image_te import rope_tables, sequence, text_encoder  # noqa: E402
from gen_ming_image_goldens import rec  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ming_image")
P = "text_encoders.llm."
BH, CH, D, VOCAB, QUERIES, CAPTION, DIFFUSION = 128, 128, 128, 157184, 256, 40, 256
BB_LAYERS, CN_LAYERS, E, MOE_W, DENSE_W = 20, 28, 16, 16, 64
PROMPT = [11, 2000, 157000, 5, 42]


def shapes():
    s = {P + "backbone.embed_tokens.weight": (VOCAB, BH), P + "backbone.norm.weight": (BH,)}
    for i in range(BB_LAYERS):
        p = f"{P}backbone.layers.{i}."
        s.update({p + "input_layernorm.weight": (BH,), p + "post_attention_layernorm.weight": (BH,),
                  p + "self_attn.query_key_value.weight": ((2 + 2 * 1) * D, BH), p + "self_attn.o_proj.weight": (BH, 2 * D),
                  p + "self_attn.q_norm.weight": (D,), p + "self_attn.k_norm.weight": (D,)})
        m = p + "mlp."
        if i == 0:
            s.update({m + "gate_proj.weight": (DENSE_W, BH), m + "up_proj.weight": (DENSE_W, BH),
                      m + "down_proj.weight": (BH, DENSE_W)})
            continue
        s.update({m + "gate.weight": (E, BH), m + "gate.expert_bias": (E,), m + "image_gate.weight": (E, BH),
                  m + "image_gate.expert_bias": (E,), m + "experts.gate_proj.weight": (E, MOE_W, BH),
                  m + "experts.up_proj.weight": (E, MOE_W, BH), m + "experts.down_proj.weight": (E, BH, MOE_W),
                  m + "shared_experts.gate_proj.weight": (MOE_W, BH), m + "shared_experts.up_proj.weight": (MOE_W, BH),
                  m + "shared_experts.down_proj.weight": (BH, MOE_W)})
    s[P + "connector.norm.weight"] = (CH,)
    for i in range(CN_LAYERS):
        p = f"{P}connector.layers.{i}."
        s.update({p + "input_layernorm.weight": (CH,), p + "post_attention_layernorm.weight": (CH,),
                  p + "self_attn.q_proj.weight": (D, CH), p + "self_attn.q_proj.bias": (D,),
                  p + "self_attn.k_proj.weight": (D, CH), p + "self_attn.k_proj.bias": (D,),
                  p + "self_attn.v_proj.weight": (D, CH), p + "self_attn.v_proj.bias": (D,),
                  p + "self_attn.o_proj.weight": (CH, D), p + "mlp.gate_proj.weight": (DENSE_W, CH),
                  p + "mlp.up_proj.weight": (DENSE_W, CH), p + "mlp.down_proj.weight": (CH, DENSE_W)})
    s.update({P + "query_tokens_dict.16x16": (QUERIES, BH), P + "proj_in.weight": (CH, BH), P + "proj_in.bias": (CH,),
              P + "proj_out.weight": (CAPTION, CH), P + "proj_out.bias": (CAPTION,),
              P + "proj_directvlm.0.weight": (3 * BH,), P + "proj_directvlm.1.weight": (DIFFUSION, 3 * BH),
              P + "proj_directvlm.1.bias": (DIFFUSION,)})
    return s


def write_tokenizer():
    chars = [chr(c) for c in range(32, 127)] + ["\n"] + list("你是一个友好的助手。")
    vocab = {c: i for i, c in enumerate(chars)}
    added = [{"id": len(chars) + i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(["<role>", "</role>", "<|role_end|>"])]
    for a in added:
        vocab[a["content"]] = a["id"]
    tok = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
           "pre_tokenizer": None, "post_processor": None, "decoder": None,
           "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                     "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                     "merges": []}}
    with open(os.path.join(OUT, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)


def main():
    write_tokenizer()
    sd = {name: param_value(name, shape) for name, shape in shapes().items()}
    bb = llm.Arch("bailing_moe", 2, 1, D, qk_norm=True, fused_qkv=True, moe="llada2", experts=E, top_k=2, n_group=8,
                  topk_group=4, routed_scale=2.5, first_dense=1, image_router=True)
    cn = llm.Arch("qwen2", 1, 1, D, qkv_bias=True, bidirectional=True)
    out = text_encoder(sd, P[:-1], PROMPT, bb, BB_LAYERS, cn, CN_LAYERS, QUERIES)
    cos, sin = rope_tables(len(PROMPT), QUERIES)
    lines = [rec("te.ids", torch.tensor(sequence(PROMPT, QUERIES)).double()), rec("te.cos", cos), rec("te.sin", sin),
             rec("te.out", out)]
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "te.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

"""PyTorch reference of the Ming-Image text encoder: a Bailing (Ling) mixture-of-experts language
model reads the prompt, a query start token, learned query embeddings and an end token with
causal attention, host-made rotary tables on the first 64 features of every head (pairs i and
i + 32) and image routing for the query tokens; the states after layers 5 and 12 and after the
final norm, concatenated, give the direct condition through an RMS norm and a projection; the final
states of the queries pass a projection, a Qwen2 model without token embedding (positions
0 .. queries - 1, full attention) and a projection to give the query condition. Built on the
layer functions of sdref.llm."""
import math

import torch
import torch.nn.functional as F

from sdref import llm

QUERY_START, QUERY_TOKEN, QUERY_END = 157158, 157157, 157159


def sequence(prompt_ids, queries):
    return list(prompt_ids) + [QUERY_START] + [QUERY_TOKEN] * queries + [QUERY_END]


def rope_positions(n, queries, pairs=32):
    """pos[H, j]: H for the prompt and the start token, n + 2 for the end token; a query token takes
    H - 127 on odd pairs below 24 and n + 1 elsewhere."""
    L = n + 2 + queries
    pos = torch.arange(L, dtype=torch.float64)[:, None].repeat(1, pairs)
    j = torch.arange(pairs)
    for h in range(n + 1, n + 1 + queries):
        pos[h] = float(n + 1)
        pos[h, (j % 2 == 1) & (j < 24)] = float(h - 127)
    pos[L - 1] = float(n + 2)
    return pos


def rope_tables(n, queries, base=600000.0, pairs=32):
    freqs = base ** (-2.0 * torch.arange(pairs, dtype=torch.float64) / 64.0)
    angles = rope_positions(n, queries, pairs) * freqs[None]
    return torch.cos(angles), torch.sin(angles)


def attention(arch, sd, p, x, mask, cos, sin):
    T, H, K, d = x.shape[0], arch.heads, arch.kv_heads, arch.head_dim
    qkv = F.linear(x, sd[p + "query_key_value.weight"])
    q, k, v = qkv[:, : H * d].view(T, H, d), qkv[:, H * d: (H + K) * d].view(T, K, d), qkv[:, (H + K) * d:].view(T, K, d)
    q = llm.rms_norm(q, sd[p + "q_norm.weight"], arch.eps)
    k = llm.rms_norm(k, sd[p + "k_norm.weight"], arch.eps)
    n = 2 * cos.shape[-1]
    q = llm.rotate_half_pairs(q, cos[:, None], sin[:, None], n)
    k = llm.rotate_half_pairs(k, cos[:, None], sin[:, None], n)
    rep = H // K
    k, v = k.repeat_interleave(rep, dim=1), v.repeat_interleave(rep, dim=1)
    scores = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(d) + mask
    out = torch.einsum("hqk,khd->qhd", torch.softmax(scores, dim=-1), v).reshape(T, H * d)
    return F.linear(out, sd[p + "o_proj.weight"])


def backbone(arch, sd, p, x, layers, mask, image_mask, cos, sin, out_layers):
    outs = []
    for i in range(layers):
        lp = f"{p}layers.{i}."
        h = llm.rms_norm(x, sd[lp + "input_layernorm.weight"], arch.eps)
        h = x + attention(arch, sd, lp + "self_attn.", h, mask, cos, sin)
        m = llm.rms_norm(h, sd[lp + "post_attention_layernorm.weight"], arch.eps)
        if i >= arch.first_dense:
            m = llm.llada2_moe(arch, sd, lp + "mlp.", m, image_mask)
        else:
            m = llm.dense_mlp(arch, sd, lp + "mlp.", m)
        x = h + m
        if i + 1 in out_layers:
            outs.append(x)
    x = llm.rms_norm(x, sd[p + "norm.weight"], arch.eps)
    return torch.cat(outs + [x], dim=-1)


def text_encoder(sd, prefix, prompt_ids, bb_arch, bb_layers, cn_arch, cn_layers, queries):
    """-> [queries + n, diffusion_dim]: the query condition padded with zero features, then the
    direct condition."""
    P = prefix + "."
    n = len(prompt_ids)
    ids = torch.tensor(sequence(prompt_ids, queries))
    L = ids.shape[0]
    x = sd[P + "backbone.embed_tokens.weight"][ids].clone()
    x[n + 1: n + 1 + queries] = sd[P + "query_tokens_dict.16x16"]
    mask = torch.triu(torch.full((L, L), float("-inf"), dtype=torch.float64), diagonal=1)
    image_mask = torch.zeros(L, dtype=torch.float64)
    image_mask[n + 1: n + 1 + queries] = 1.0
    cos, sin = rope_tables(n, queries)
    h = backbone(bb_arch, sd, P + "backbone.", x, bb_layers, mask, image_mask, cos, sin, (5, 12))
    bh = x.shape[1]

    d = llm.rms_norm(h[:n], sd[P + "proj_directvlm.0.weight"], 1e-5)
    direct = F.linear(d, sd[P + "proj_directvlm.1.weight"], sd[P + "proj_directvlm.1.bias"])

    q = h[n + 1: n + 1 + queries, 2 * bh: 3 * bh]
    q = F.linear(q, sd[P + "proj_in.weight"], sd[P + "proj_in.bias"])
    cn = dict(sd)
    cn[P + "connector.embed_tokens.weight"] = q
    q = llm.forward(cn_arch, cn, cn_layers, torch.arange(queries), prefix=P + "connector.")
    q = F.linear(q, sd[P + "proj_out.weight"], sd[P + "proj_out.bias"])
    q = F.pad(q, (0, direct.shape[1] - q.shape[1]))
    return torch.cat([q, direct], dim=0)

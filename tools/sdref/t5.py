"""T5 v1.1 / UMT5 encoder in PyTorch, written from the published architecture.

A shared token embedding, then pre-norm blocks: RMS-normalised self-attention whose scores are the
plain dot product q.k plus a learned relative-position bias (32 bidirectional buckets, logarithmic
beyond distance 8 up to 128) and an additive key mask, then an RMS-normalised gated feed-forward
wo(gelu_tanh(wi_0 x) * wi_1 x); a final RMS norm. T5 computes the position bias in block 0 and
reuses it; UMT5 gives every block its own bias table. The state dict uses the checkpoint names
below a prefix ("shared.weight", "encoder.block.N.layer.0.SelfAttention.q.weight", ...), matrices
in PyTorch order ([out, in]); "relative_attention_bias.weight" is [buckets, heads].
"""
import math
from dataclasses import dataclass

import torch
import torch.nn.functional as F


@dataclass
class T5Config:
    vocab: int = 32128
    model: int = 4096
    inner: int = 4096
    ff: int = 10240
    heads: int = 64
    layers: int = 24
    umt5: bool = False


def param_shapes(cfg: T5Config):
    out = {"shared.weight": (cfg.vocab, cfg.model)}
    for i in range(cfg.layers):
        p = f"encoder.block.{i}."
        for n in ("q", "k", "v"):
            out[p + f"layer.0.SelfAttention.{n}.weight"] = (cfg.inner, cfg.model)
        out[p + "layer.0.SelfAttention.o.weight"] = (cfg.model, cfg.inner)
        if i == 0 or cfg.umt5:
            out[p + "layer.0.SelfAttention.relative_attention_bias.weight"] = (32, cfg.heads)
        out[p + "layer.0.layer_norm.weight"] = (cfg.model,)
        out[p + "layer.1.DenseReluDense.wi_0.weight"] = (cfg.ff, cfg.model)
        out[p + "layer.1.DenseReluDense.wi_1.weight"] = (cfg.ff, cfg.model)
        out[p + "layer.1.DenseReluDense.wo.weight"] = (cfg.model, cfg.ff)
        out[p + "layer.1.layer_norm.weight"] = (cfg.model,)
    out["encoder.final_layer_norm.weight"] = (cfg.model,)
    return out


def relative_position_bucket(relative_position, num_buckets=32, max_distance=128):
    """Bidirectional buckets of key - query offsets (LongTensor)."""
    num_buckets //= 2
    buckets = (relative_position > 0).to(torch.long) * num_buckets
    n = torch.abs(relative_position)
    max_exact = num_buckets // 2
    is_small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).to(torch.long)
    large = torch.min(large, torch.full_like(large, num_buckets - 1))
    return buckets + torch.where(is_small, n, large)


def rms_norm(x, w, eps=1e-6):
    var = x.pow(2).mean(-1, keepdim=True)
    return x * torch.rsqrt(var + eps) * w


def position_bias(table, length):
    """[heads, L, L]: bias of head h for query i and key j."""
    pos = torch.arange(length, dtype=torch.long)
    rel = pos[None, :] - pos[:, None]  # key - query
    return table[relative_position_bucket(rel)].permute(2, 0, 1)


def encode(sd, cfg: T5Config, ids, mask=None):
    """ids: LongTensor [L]; mask: None or FloatTensor [L] of additive values. Returns [L, model]."""
    L = ids.shape[0]
    x = sd["shared.weight"][ids]
    d = cfg.inner // cfg.heads
    bias = None
    for i in range(cfg.layers):
        p = f"encoder.block.{i}.layer."
        key = p + "0.SelfAttention.relative_attention_bias.weight"
        if key in sd:
            bias = position_bias(sd[key], L)
        h = rms_norm(x, sd[p + "0.layer_norm.weight"])
        q, k, v = (F.linear(h, sd[p + f"0.SelfAttention.{n}.weight"]).reshape(L, cfg.heads, d).transpose(0, 1)
                   for n in ("q", "k", "v"))
        scores = q @ k.transpose(-1, -2) + bias
        if mask is not None:
            scores = scores + mask[None, None, :]
        y = (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(L, cfg.inner)
        x = x + F.linear(y, sd[p + "0.SelfAttention.o.weight"])
        h = rms_norm(x, sd[p + "1.layer_norm.weight"])
        g = F.gelu(F.linear(h, sd[p + "1.DenseReluDense.wi_0.weight"]), approximate="tanh")
        x = x + F.linear(g * F.linear(h, sd[p + "1.DenseReluDense.wi_1.weight"]), sd[p + "1.DenseReluDense.wo.weight"])
    return rms_norm(x, sd["encoder.final_layer_norm.weight"])

"""CLIP text transformer (ViT-L/14, OpenCLIP ViT-H/14 and ViT-bigG/14 text towers) in PyTorch.

Written from the published architecture: token plus learned position embeddings, pre-norm
transformer layers with causal self-attention and an MLP (quick GELU for the 768-wide tower,
tanh-approximated GELU for the wider ones), a final layer norm, and the pooled vector taken at the
end-of-text position, optionally through a projection matrix. The state dict uses the model files'
names below a prefix ("embeddings.token_embedding.weight", "encoder.layers.N.self_attn.q_proj.weight",
..., "text_projection"); attention may be stored as q/k/v projections or as one fused in_proj.
Matrices are in PyTorch order ([out, in]); "text_projection" is the engine's linear weight W
([projection, hidden], open_clip's right-multiplied matrix transposed), so pooled = W @ x.
"""
import math
from dataclasses import dataclass

import torch
import torch.nn.functional as F


@dataclass
class ClipTextConfig:
    vocab_size: int = 49408
    n_token: int = 77
    hidden: int = 768
    intermediate: int = 3072
    heads: int = 12
    layers: int = 12
    projection: int = 0  # 0: no projection matrix
    gelu: bool = False   # False: quick GELU


PUBLISHED = {
    "L": ClipTextConfig(),
    "H": ClipTextConfig(hidden=1024, intermediate=4096, heads=16, layers=24, gelu=True),
    "bigG": ClipTextConfig(hidden=1280, intermediate=5120, heads=20, layers=32, projection=1280, gelu=True),
}


def param_shapes(cfg: ClipTextConfig, fused: bool = False):
    """Names and PyTorch shapes of every parameter below the prefix."""
    h, m = cfg.hidden, cfg.intermediate
    out = {"embeddings.token_embedding.weight": (cfg.vocab_size, h),
           "embeddings.position_embedding.weight": (cfg.n_token, h)}
    out.update(layer_shapes(cfg, "encoder.layers.", fused))
    out["final_layer_norm.weight"] = (h,)
    out["final_layer_norm.bias"] = (h,)
    if cfg.projection:
        out["text_projection"] = (cfg.projection, h)
    return out


def quick_gelu(x):
    return x * torch.sigmoid(1.702 * x)


def _attention(x, sd, p, cfg, mask):
    n, L, h = x.shape
    if p + "self_attn.in_proj.weight" in sd:
        q, k, v = F.linear(x, sd[p + "self_attn.in_proj.weight"], sd[p + "self_attn.in_proj.bias"]).chunk(3, dim=-1)
    else:
        q, k, v = (F.linear(x, sd[p + f"self_attn.{n_}.weight"], sd[p + f"self_attn.{n_}.bias"])
                   for n_ in ("q_proj", "k_proj", "v_proj"))
    d = h // cfg.heads

    def heads(t):
        return t.reshape(n, L, cfg.heads, d).transpose(1, 2)

    scores = heads(q) @ heads(k).transpose(-1, -2) / math.sqrt(d) + mask
    y = torch.softmax(scores, dim=-1) @ heads(v)
    y = y.transpose(1, 2).reshape(n, L, h)
    return F.linear(y, sd[p + "self_attn.out_proj.weight"], sd[p + "self_attn.out_proj.bias"])


def run_layers(x, sd, cfg, mask, n_layers, prefix="encoder.layers."):
    """The first n_layers pre-norm transformer layers (attention with an additive mask, then MLP)."""
    if getattr(cfg, "erf", False):
        act = F.gelu  # the exact GELU
    else:
        act = (lambda t: F.gelu(t, approximate="tanh")) if cfg.gelu else quick_gelu
    for i in range(n_layers):
        p = f"{prefix}{i}."
        x = x + _attention(F.layer_norm(x, (cfg.hidden,), sd[p + "layer_norm1.weight"], sd[p + "layer_norm1.bias"], 1e-5),
                           sd, p, cfg, mask)
        y = F.layer_norm(x, (cfg.hidden,), sd[p + "layer_norm2.weight"], sd[p + "layer_norm2.bias"], 1e-5)
        y = F.linear(act(F.linear(y, sd[p + "mlp.fc1.weight"], sd[p + "mlp.fc1.bias"])),
                     sd[p + "mlp.fc2.weight"], sd[p + "mlp.fc2.bias"])
        x = x + y
    return x


def layer_shapes(cfg, prefix, fused=False):
    """Names and PyTorch shapes of the transformer layers' parameters."""
    h, m = cfg.hidden, cfg.intermediate
    out = {}
    for i in range(cfg.layers):
        p = f"{prefix}{i}."
        if fused:
            out[p + "self_attn.in_proj.weight"] = (3 * h, h)
            out[p + "self_attn.in_proj.bias"] = (3 * h,)
        else:
            for n in ("q_proj", "k_proj", "v_proj"):
                out[p + f"self_attn.{n}.weight"] = (h, h)
                out[p + f"self_attn.{n}.bias"] = (h,)
        out[p + "self_attn.out_proj.weight"] = (h, h)
        out[p + "self_attn.out_proj.bias"] = (h,)
        for n in ("layer_norm1", "layer_norm2"):
            out[p + n + ".weight"] = (h,)
            out[p + n + ".bias"] = (h,)
        out[p + "mlp.fc1.weight"] = (m, h)
        out[p + "mlp.fc1.bias"] = (m,)
        out[p + "mlp.fc2.weight"] = (h, m)
        out[p + "mlp.fc2.bias"] = (h,)
    return out


def encode(sd, cfg: ClipTextConfig, ids, clip_skip=-1, final_ln=True, pooled_at=None, extra_rows=None):
    """ids: LongTensor [N, 77]. Returns hidden states [N, 77, hidden], or with pooled_at (an index
    into the first sequence) the pooled vector, which always uses every layer and the final norm.
    extra_rows [R, hidden] extend the token table (ids from vocab_size upwards)."""
    table = sd["embeddings.token_embedding.weight"]
    if extra_rows is not None:
        table = torch.cat([table, extra_rows], dim=0)
    x = table[ids] + sd["embeddings.position_embedding.weight"]
    L = ids.shape[1]
    mask = torch.triu(torch.full((L, L), float("-inf"), dtype=x.dtype), diagonal=1)
    n_layers = cfg.layers
    if pooled_at is None and clip_skip > 0:
        n_layers = cfg.layers - clip_skip + 1
        if n_layers < 0:
            n_layers = cfg.layers
    x = run_layers(x, sd, cfg, mask, n_layers)
    if pooled_at is not None or final_ln:
        x = F.layer_norm(x, (cfg.hidden,), sd["final_layer_norm.weight"], sd["final_layer_norm.bias"], 1e-5)
    if pooled_at is None:
        return x
    v = x[0, pooled_at]
    if "text_projection" in sd:
        v = F.linear(v, sd["text_projection"])
    return v

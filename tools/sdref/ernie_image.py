"""The Ernie Image transformer in PyTorch, written from the published architecture: a single-stream
DiT over image tokens followed by projected text tokens, pre-norm layers (RMS norm, six-way shared
adaptive modulation from the timestep) with RMS-normed attention heads under a three-axis rotary
embedding (cos/sin tables with each value repeated twice, rotated by halves), a gated exact (erf)
GELU feed-forward, and a parameter-free layer norm modulated by the timestep before the output layer.

Module paths equal the checkpoints' tensor names below "model.diffusion_model.", so the
state_dict of ErnieImageModel(...) is a model file's transformer section.

Tensors are PyTorch-ordered: tokens [B, S, D], latents [B, C, H, W]. Position ids are [S, 3]
floats; rotary angles are formed in float64.

    from sdref.ernie_image import ErnieImageModel, ernie_ids, rope_tables
    net = ErnieImageModel(hidden=64, heads=2, layers=2, ffn=96, in_channels=8, out_channels=8,
                          patch=2, text_dim=40)
    v = net(x, timesteps, context, *rope_tables(ernie_ids(h, w, L), (8, 12, 12), 256))
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.mmdit import RMSNorm


def ernie_ids(h, w, text_len):
    """Image token r·w + c: (L, r, c); then text token j: (j, 0, 0)."""
    rows = [[float(text_len), float(r), float(c)] for r in range(h) for c in range(w)]
    rows += [[float(j), 0.0, 0.0] for j in range(text_len)]
    return torch.tensor(rows, dtype=torch.float64)


def rope_tables(ids, axes, theta):
    """cos and sin tables [S, sum(axes)]: per axis of width d the angles pos·theta^(-2k/d),
    k < d/2, each written twice in a row; the axes follow each other."""
    cos, sin = [], []
    for a, d in enumerate(axes):
        k = torch.arange(d // 2, dtype=torch.float64)
        omega = theta ** (-2.0 * k / d)
        ang = ids[:, a:a + 1] * omega[None, :]
        cos.append(torch.repeat_interleave(torch.cos(ang), 2, dim=-1))
        sin.append(torch.repeat_interleave(torch.sin(ang), 2, dim=-1))
    return torch.cat(cos, -1), torch.cat(sin, -1)


def rotary(x, cos, sin):
    """x [B, S, H, hd]; the first rot = cos.shape[-1] entries become x·cos + (-x2, x1)·sin."""
    rot = cos.shape[-1]
    xr, xp = x[..., :rot], x[..., rot:]
    x1, x2 = xr[..., :rot // 2], xr[..., rot // 2:]
    rotated = torch.cat([-x2, x1], dim=-1)
    c, s = cos[None, :, None, :].to(x.dtype), sin[None, :, None, :].to(x.dtype)
    return torch.cat([xr * c + rotated * s, xp], dim=-1)


class Attention(nn.Module):
    def __init__(self, dim, heads, head_dim, eps=1e-6):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        inner = heads * head_dim
        self.to_q = nn.Linear(dim, inner, bias=False)
        self.to_k = nn.Linear(dim, inner, bias=False)
        self.to_v = nn.Linear(dim, inner, bias=False)
        self.norm_q = RMSNorm(head_dim, eps)
        self.norm_k = RMSNorm(head_dim, eps)
        self.to_out = nn.ModuleList([nn.Linear(inner, dim, bias=False)])

    def forward(self, x, cos, sin):
        B, S, _ = x.shape
        q = self.norm_q(self.to_q(x).view(B, S, self.heads, self.head_dim))
        k = self.norm_k(self.to_k(x).view(B, S, self.heads, self.head_dim))
        v = self.to_v(x).view(B, S, self.heads, self.head_dim)
        q, k = rotary(q, cos, sin), rotary(k, cos, sin)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.head_dim), dim=-1)
        o = (w @ v).transpose(1, 2).reshape(B, S, self.heads * self.head_dim)
        return self.to_out[0](o)


class FeedForward(nn.Module):
    def __init__(self, dim, ffn):
        super().__init__()
        self.gate_proj = nn.Linear(dim, ffn, bias=False)
        self.up_proj = nn.Linear(dim, ffn, bias=False)
        self.linear_fc2 = nn.Linear(ffn, dim, bias=False)

    def forward(self, x):
        return self.linear_fc2(self.up_proj(x) * F.gelu(self.gate_proj(x)))


class SharedAdaLNBlock(nn.Module):
    def __init__(self, dim, heads, ffn, eps=1e-6):
        super().__init__()
        self.adaLN_sa_ln = RMSNorm(dim, eps)
        self.self_attention = Attention(dim, heads, dim // heads, eps)
        self.adaLN_mlp_ln = RMSNorm(dim, eps)
        self.mlp = FeedForward(dim, ffn)

    def forward(self, x, cos, sin, mod):
        """mod: six [B, 1, D] tensors (attention shift, scale, gate; feed-forward shift, scale, gate)."""
        sa_shift, sa_scale, sa_gate, ff_shift, ff_scale, ff_gate = mod
        a = self.adaLN_sa_ln(x) * (1 + sa_scale) + sa_shift
        x = x + self.self_attention(a, cos, sin) * sa_gate
        f = self.adaLN_mlp_ln(x) * (1 + ff_scale) + ff_shift
        return x + self.mlp(f) * ff_gate


class AdaLNContinuous(nn.Module):
    def __init__(self, dim, eps=1e-6):
        super().__init__()
        self.norm = nn.LayerNorm(dim, eps=eps, elementwise_affine=False)
        self.linear = nn.Linear(dim, 2 * dim)

    def forward(self, x, temb):
        scale, shift = self.linear(temb).chunk(2, dim=-1)
        return self.norm(x) * (1 + scale[:, None, :]) + shift[:, None, :]


class TimestepEmbedding(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.linear_1 = nn.Linear(dim, dim)
        self.linear_2 = nn.Linear(dim, dim)

    def forward(self, t):
        return self.linear_2(F.silu(self.linear_1(t)))


def timestep_features(t, dim, max_period=10000):
    """sin(t·f_j) then cos(t·f_j), f_j = max_period^(-j/half)."""
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    a = t.double()[:, None] * f[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], dim=-1)


class ErnieImageModel(nn.Module):
    def __init__(self, hidden, heads, layers, ffn, in_channels, out_channels, patch, text_dim, eps=1e-6):
        super().__init__()
        self.hidden, self.patch, self.out_channels = hidden, patch, out_channels
        self.x_embedder = nn.Module()
        self.x_embedder.proj = nn.Conv2d(in_channels, hidden, patch, stride=patch)
        self.text_proj = nn.Linear(text_dim, hidden, bias=False) if text_dim != hidden else None
        self.time_embedding = TimestepEmbedding(hidden)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(hidden, 6 * hidden))
        self.layers = nn.ModuleList([SharedAdaLNBlock(hidden, heads, ffn, eps) for _ in range(layers)])
        self.final_norm = AdaLNContinuous(hidden, eps)
        self.final_linear = nn.Linear(hidden, patch * patch * out_channels)

    def forward(self, x, t, context, cos, sin):
        B, _, H, W = x.shape
        p = self.patch
        h, w = H // p, W // p
        img = self.x_embedder.proj(x).flatten(2).transpose(1, 2)  # [B, h·w, D]
        txt = self.text_proj(context) if self.text_proj is not None else context
        hidden = torch.cat([img, txt], dim=1)
        temb = self.time_embedding(timestep_features(t, self.hidden).to(x.dtype))
        mod = [m[:, None, :] for m in self.adaLN_modulation(temb).chunk(6, dim=-1)]
        for layer in self.layers:
            hidden = layer(hidden, cos, sin, mod)
        hidden = self.final_norm(hidden, temb)
        out = self.final_linear(hidden)[:, :h * w]  # [B, h·w, p·p·C]; entry ch + C·(px + p·py)
        out = out.reshape(B, h, w, p, p, self.out_channels).permute(0, 5, 1, 3, 2, 4)
        return out.reshape(B, self.out_channels, H, W)

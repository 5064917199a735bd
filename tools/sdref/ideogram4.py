"""The Ideogram 4 transformer blocks in PyTorch, written from the published architecture: a
single-stream DiT whose blocks scale RMS-normed inputs by (1 + s), gate RMS-normed branch outputs
by tanh(g), attend with a fused qkv projection, per-head RMS norms and half-split rotary pairs,
and use a SwiGLU feed-forward; the timestep embedder is a sinusoid of 10·t (sines first) through a
two-layer MLP; the final layer scales a plain layer norm and projects.

Module paths equal the checkpoints' tensor names below the block's prefix. Tensors are
PyTorch-ordered: tokens [B, L, D], conditioning vectors [B, C].
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.mmdit import RMSNorm


def rotate_half_split(x, freqs):
    """x [B, L, H, D]: element i turns with element i + D/2 by the angle of freqs [L, D/2]."""
    d2 = x.shape[-1] // 2
    x1, x2 = x[..., :d2].double(), x[..., d2:].double()
    cos, sin = freqs.real[None, :, None, :], freqs.imag[None, :, None, :]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1).to(x.dtype)


def attention(q, k, v):
    """q, k, v [B, L, H, D] -> [B, L, H·D] with scores scaled by 1/sqrt(D)."""
    q, k, v = (t.transpose(1, 2) for t in (q, k, v))
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return (w @ v).transpose(1, 2).flatten(2)


class EmbedScalar(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.dim = dim
        self.mlp_in = nn.Linear(dim, dim)
        self.mlp_out = nn.Linear(dim, dim)

    def forward(self, t):
        half = self.dim // 2
        f = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
        a = 10.0 * t.double()[:, None] * f[None, :]
        e = torch.cat([torch.sin(a), torch.cos(a)], dim=-1).to(self.mlp_in.weight.dtype)
        return self.mlp_out(F.silu(self.mlp_in(e)))


class SwiGLU(nn.Module):
    def __init__(self, dim, hidden):
        super().__init__()
        self.w1 = nn.Linear(dim, hidden, bias=False)
        self.w2 = nn.Linear(hidden, dim, bias=False)
        self.w3 = nn.Linear(dim, hidden, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


class Attention(nn.Module):
    def __init__(self, dim, heads, eps):
        super().__init__()
        self.heads, self.head_dim = heads, dim // heads
        self.qkv = nn.Linear(dim, 3 * dim, bias=False)
        self.norm_q = RMSNorm(self.head_dim, eps)
        self.norm_k = RMSNorm(self.head_dim, eps)
        self.o = nn.Linear(dim, dim, bias=False)

    def forward(self, x, freqs):
        B, L, _ = x.shape
        q, k, v = (t.reshape(B, L, self.heads, self.head_dim) for t in self.qkv(x).chunk(3, dim=-1))
        q = rotate_half_split(self.norm_q(q), freqs)
        k = rotate_half_split(self.norm_k(k), freqs)
        return self.o(attention(q, k, v))


class TransformerBlock(nn.Module):
    def __init__(self, dim, heads, hidden, adaln_dim, eps):
        super().__init__()
        self.attention = Attention(dim, heads, eps)
        self.feed_forward = SwiGLU(dim, hidden)
        self.attention_norm1 = RMSNorm(dim, eps)
        self.ffn_norm1 = RMSNorm(dim, eps)
        self.attention_norm2 = RMSNorm(dim, eps)
        self.ffn_norm2 = RMSNorm(dim, eps)
        self.adaln_modulation = nn.Linear(adaln_dim, 4 * dim)

    def forward(self, x, freqs, cond):
        s_a, g_a, s_f, g_f = (m[:, None, :] for m in self.adaln_modulation(cond).chunk(4, dim=-1))
        h = self.attention_norm1(x) * (1 + s_a)
        x = x + self.attention_norm2(self.attention(h, freqs)) * torch.tanh(g_a)
        h = self.ffn_norm1(x) * (1 + s_f)
        return x + self.ffn_norm2(self.feed_forward(h)) * torch.tanh(g_f)


class FinalLayer(nn.Module):
    def __init__(self, dim, out_channels, adaln_dim):
        super().__init__()
        self.linear = nn.Linear(dim, out_channels)
        self.adaln_modulation = nn.Linear(adaln_dim, dim)

    def forward(self, x, cond):
        s = self.adaln_modulation(F.silu(cond))[:, None, :]
        return self.linear(F.layer_norm(x, x.shape[-1:], eps=1e-6) * (1 + s))

"""The Ideogram 4 transformer blocks in PyTorch, written from the published architecture: a
single-stream DiT whose blocks scale RMS-normed inputs by (1 + s), gate RMS-normed branch outputs
by tanh(g), attend with a fused qkv projection, per-head RMS norms and half-split rotary pairs,
and use a SwiGLU feed-forward; the timestep embedder is a sinusoid of 10·t (sines first,
frequencies 10000^(-j/(half-1))) through a two-layer MLP; the final layer scales a plain layer
norm and projects.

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
        f = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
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


def mrope_axes(half, sections):
    """The axis of each of the half rotary frequencies: sections interleaved over the row and column."""
    axes = []
    for j in range(half):
        if j % 3 == 1 and j < 3 * sections[1]:
            axes.append(1)
        elif j % 3 == 2 and j < 3 * sections[2]:
            axes.append(2)
        else:
            axes.append(0)
    return axes


def ideogram4_positions(text_tokens, h, w):
    """[L + h·w, 3]: text token i at (i, i, i), image cell (r, c) at (65536, 65536 + r, 65536 + c)."""
    rows = [[i, i, i] for i in range(text_tokens)]
    rows += [[65536, 65536 + r, 65536 + c] for r in range(h) for c in range(w)]
    return torch.tensor(rows, dtype=torch.float64)


def ideogram4_freqs(pos, head_dim, theta, sections):
    """Complex rotations [T, head_dim / 2] of the positions."""
    half = head_dim // 2
    omega = theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / head_dim)
    axes = torch.tensor(mrope_axes(half, sections))
    angle = pos[:, axes] * omega[None, :]
    return torch.polar(torch.ones_like(angle), angle)


class Transformer(nn.Module):
    """The whole network: image tokens (channels read as (i1, i2, a) with i1 fastest and regrouped
    a-fastest) after the LLM text tokens (13 layers per token, regrouped layer-fastest), an image
    indicator embedding, one shared modulation SiLU(adaln_proj(t_embedding(t))), the blocks, the
    final layer, the image tokens regrouped back and negated."""

    def __init__(self, dim, layers, heads, hidden, adaln_dim, in_channels, cond_dim, patch, eps=1e-5,
                 theta=5000000.0, sections=(24, 20, 20)):
        super().__init__()
        self.patch, self.ae = patch, in_channels // (patch * patch)
        self.heads, self.theta, self.sections = heads, theta, sections
        self.input_proj = nn.Linear(in_channels, dim)
        self.llm_cond_norm = RMSNorm(cond_dim, 1e-6)
        self.llm_cond_proj = nn.Linear(cond_dim, dim)
        self.t_embedding = EmbedScalar(dim)
        self.adaln_proj = nn.Linear(dim, adaln_dim)
        self.embed_image_indicator = nn.Embedding(2, dim)
        self.layers = nn.ModuleList([TransformerBlock(dim, heads, hidden, adaln_dim, eps) for _ in range(layers)])
        self.final_layer = FinalLayer(dim, in_channels, adaln_dim)

    def forward(self, x, t, ctx=None):
        """x [1, K, H, W], t [1], ctx [1, L, cond_dim] or None -> [1, K, H, W]."""
        _, K, H, W = x.shape
        p, A = self.patch, self.ae
        img = x[0].permute(1, 2, 0).reshape(H * W, A, p, p)  # (a, i2, i1)
        img = img.permute(0, 2, 3, 1).reshape(1, H * W, K)  # (i2, i1, a)
        tokens = self.input_proj(img)
        L = 0
        if ctx is not None:
            L = ctx.shape[1]
            u = ctx.shape[2] // 13
            txt = ctx.reshape(1, L, 13, u).transpose(2, 3).reshape(1, L, 13 * u)
            tokens = torch.cat([self.llm_cond_proj(self.llm_cond_norm(txt)), tokens], dim=1)
        indicator = torch.tensor([0] * L + [1] * (H * W))
        tokens = tokens + self.embed_image_indicator(indicator)[None]
        m = F.silu(self.adaln_proj(self.t_embedding(t)))
        freqs = ideogram4_freqs(ideogram4_positions(L, H, W), tokens.shape[-1] // self.heads, self.theta,
                                self.sections)
        for layer in self.layers:
            tokens = layer(tokens, freqs, m)
        out = self.final_layer(tokens, m)[:, L:]  # [1, H·W, K] (i2, i1, a)
        out = out.reshape(H * W, p, p, A).permute(0, 3, 1, 2).reshape(H, W, K)  # (a, i2, i1)
        return -out.permute(2, 0, 1)[None]

"""PyTorch reference of the Wan 2.x video transformer, written from the published architecture.

Tensors are PyTorch-ordered: tokens (B, L, C), latents (B, C, T, H, W). Parameter names follow the
published checkpoints ("blocks.N.self_attn.q.weight", "blocks.N.modulation", "head.head.weight",
"img_emb.proj.0.weight", "vace_blocks.N.before_proj.weight", ...).

- Rotary positions: three axes (time, height, width) with dims d - 4*(d//6), 2*(d//6), 2*(d//6) of
  the head width d, frequencies theta^(-2i/dim) per axis, adjacent element pairs rotated as complex
  numbers.
- Modulation: six vectors per timestep entry; with one timestep per latent frame the tokens of a
  frame (frame index slowest) take their frame's vectors.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from .mmdit import RMSNorm  # x · rsqrt(mean(x²) + eps) · weight over the last axis


def rope_axes(head_dim):
    return (head_dim - 4 * (head_dim // 6), 2 * (head_dim // 6), 2 * (head_dim // 6))


def video_ids(t_len, h_len, w_len, t_start=0):
    t, h, w = torch.meshgrid(torch.arange(t_len) + t_start, torch.arange(h_len), torch.arange(w_len), indexing="ij")
    return torch.stack([t, h, w], dim=-1).reshape(-1, 3).double()


def rope_freqs(ids, axes, theta=10000.0):
    """ids (L, 3) -> complex rotations (L, head_dim / 2)."""
    parts = []
    for a, d in enumerate(axes):
        f = 1.0 / (theta ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
        parts.append(torch.outer(ids[:, a], f))
    ang = torch.cat(parts, dim=-1)
    return torch.polar(torch.ones_like(ang), ang)


def rope_apply(x, freqs):
    """x (B, L, heads, d)."""
    b, l, n, d = x.shape
    xc = torch.view_as_complex(x.double().reshape(b, l, n, d // 2, 2))
    out = torch.view_as_real(xc * freqs[None, :, None, :]).reshape(b, l, n, d)
    return out.to(x.dtype)


def attention(q, k, v, heads):
    b, lq, c = q.shape
    d = c // heads
    q = q.view(b, lq, heads, d).transpose(1, 2)
    k = k.view(b, -1, heads, d).transpose(1, 2)
    v = v.view(b, -1, heads, d).transpose(1, 2)
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1)
    return (w @ v).transpose(1, 2).reshape(b, lq, c)


def per_frame(m, frames, tokens):
    """m (B, F, C) -> (B, L, C): each frame's vector over its tokens (or one vector for all)."""
    if m.shape[1] == 1:
        return m
    return m.repeat_interleave(tokens // frames, dim=1)


class SelfAttention(nn.Module):
    def __init__(self, dim, heads, qk_norm=True, eps=1e-6):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (nn.Linear(dim, dim) for _ in range(4))
        self.norm_q = RMSNorm(dim, eps) if qk_norm else nn.Identity()
        self.norm_k = RMSNorm(dim, eps) if qk_norm else nn.Identity()

    def forward(self, x, freqs):
        b, l, c = x.shape
        d = c // self.heads
        q = rope_apply(self.norm_q(self.q(x)).view(b, l, self.heads, d), freqs).reshape(b, l, c)
        k = rope_apply(self.norm_k(self.k(x)).view(b, l, self.heads, d), freqs).reshape(b, l, c)
        return self.o(attention(q, k, self.v(x), self.heads))


class T2VCrossAttention(SelfAttention):
    def forward(self, x, context, context_img_len=0):
        q = self.norm_q(self.q(x))
        k = self.norm_k(self.k(context))
        return self.o(attention(q, k, self.v(context), self.heads))


class I2VCrossAttention(SelfAttention):
    def __init__(self, dim, heads, qk_norm=True, eps=1e-6):
        super().__init__(dim, heads, qk_norm, eps)
        self.k_img = nn.Linear(dim, dim)
        self.v_img = nn.Linear(dim, dim)
        self.norm_k_img = RMSNorm(dim, eps) if qk_norm else nn.Identity()

    def forward(self, x, context, context_img_len):
        img, txt = context[:, :context_img_len], context[:, context_img_len:]
        q = self.norm_q(self.q(x))
        a = attention(q, self.norm_k(self.k(txt)), self.v(txt), self.heads)
        ai = attention(q, self.norm_k_img(self.k_img(img)), self.v_img(img), self.heads)
        return self.o(a + ai)


class AttentionBlock(nn.Module):
    def __init__(self, t2v_cross, dim, ffn_dim, heads, qk_norm=True, cross_attn_norm=True, eps=1e-6):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim, eps, elementwise_affine=False)
        self.self_attn = SelfAttention(dim, heads, qk_norm, eps)
        self.norm3 = nn.LayerNorm(dim, eps) if cross_attn_norm else nn.Identity()
        cross = T2VCrossAttention if t2v_cross else I2VCrossAttention
        self.cross_attn = cross(dim, heads, qk_norm, eps)
        self.norm2 = nn.LayerNorm(dim, eps, elementwise_affine=False)
        self.ffn = nn.Sequential(nn.Linear(dim, ffn_dim), nn.GELU(approximate="tanh"), nn.Linear(ffn_dim, dim))
        self.modulation = nn.Parameter(torch.zeros(1, 6, dim))

    def forward(self, x, e, freqs, context, context_img_len):
        """e (B, F, 6, C): the six-way projection of each timestep entry."""
        frames, tokens = e.shape[1], x.shape[1]
        e = e + self.modulation[:, None]
        m = [per_frame(e[:, :, i], frames, tokens) for i in range(6)]
        y = self.norm1(x)
        y = y * (1 + m[1]) + m[0]
        x = x + self.self_attn(y, freqs) * m[2]
        x = x + self.cross_attn(self.norm3(x), context, context_img_len)
        y = self.norm2(x)
        y = self.ffn(y * (1 + m[4]) + m[3])
        return x + y * m[5]


class VaceBlock(AttentionBlock):
    def __init__(self, t2v_cross, dim, ffn_dim, heads, block_id, **kw):
        super().__init__(t2v_cross, dim, ffn_dim, heads, **kw)
        self.block_id = block_id
        if block_id == 0:
            self.before_proj = nn.Linear(dim, dim)
        self.after_proj = nn.Linear(dim, dim)

    def forward_vace(self, u, x0, e, freqs, context, context_img_len):
        if self.block_id == 0:
            u = self.before_proj(u) + x0
        u = super().forward(u, e, freqs, context, context_img_len)
        return self.after_proj(u), u


class Head(nn.Module):
    def __init__(self, dim, out_dim, patch, eps=1e-6):
        super().__init__()
        self.norm = nn.LayerNorm(dim, eps, elementwise_affine=False)
        self.head = nn.Linear(dim, out_dim * math.prod(patch))
        self.modulation = nn.Parameter(torch.zeros(1, 2, dim))

    def forward(self, x, e):
        """e (B, F, C)."""
        frames, tokens = e.shape[1], x.shape[1]
        m = self.modulation[:, None] + e[:, :, None]  # (B, F, 2, C)
        shift, scale = per_frame(m[:, :, 0], frames, tokens), per_frame(m[:, :, 1], frames, tokens)
        return self.head(self.norm(x) * (1 + scale) + shift)


class MLPProj(nn.Module):
    def __init__(self, in_dim, out_dim, flf_tokens=0):
        super().__init__()
        # The image-embedding projector takes the exact (erf) GELU, unlike the text embedding and feed-forward.
        self.proj = nn.Sequential(nn.LayerNorm(in_dim), nn.Linear(in_dim, in_dim), nn.GELU(),
                                  nn.Linear(in_dim, out_dim), nn.LayerNorm(out_dim))
        if flf_tokens > 0:
            self.emb_pos = nn.Parameter(torch.zeros(1, flf_tokens, in_dim))

    def forward(self, x):
        if hasattr(self, "emb_pos"):
            x = x + self.emb_pos
        return self.proj(x)


def sinusoid(dim, t):
    half = dim // 2
    f = torch.pow(10000.0, -torch.arange(half, dtype=torch.float64) / half)
    a = torch.outer(t.double(), f)
    return torch.cat([torch.cos(a), torch.sin(a)], dim=1)


class WanModel(nn.Module):
    def __init__(self, model_type="t2v", patch=(1, 2, 2), in_dim=16, dim=2048, ffn_dim=8192, freq_dim=256,
                 text_dim=4096, out_dim=16, heads=16, layers=32, vace_layers=0, vace_in_dim=96, flf_tokens=0,
                 eps=1e-6, clip_dim=1280):
        super().__init__()
        self.model_type, self.patch, self.dim, self.freq_dim, self.heads = model_type, patch, dim, freq_dim, heads
        self.out_dim = out_dim
        self.patch_embedding = nn.Conv3d(in_dim, dim, patch, stride=patch)
        self.text_embedding = nn.Sequential(nn.Linear(text_dim, dim), nn.GELU(approximate="tanh"),
                                            nn.Linear(dim, dim))
        self.time_embedding = nn.Sequential(nn.Linear(freq_dim, dim), nn.SiLU(), nn.Linear(dim, dim))
        self.time_projection = nn.Sequential(nn.SiLU(), nn.Linear(dim, 6 * dim))
        t2v_cross = model_type != "i2v"
        self.blocks = nn.ModuleList(AttentionBlock(t2v_cross, dim, ffn_dim, heads, eps=eps) for _ in range(layers))
        self.head = Head(dim, out_dim, patch, eps)
        if model_type == "i2v":
            self.img_emb = MLPProj(clip_dim, dim, flf_tokens)
        self.vace_map = {}
        if vace_layers > 0:
            self.vace_blocks = nn.ModuleList(
                VaceBlock(model_type == "t2v", dim, ffn_dim, heads, n, eps=eps) for n in range(vace_layers))
            step = layers // vace_layers
            self.vace_map = {n * step: n for n in range(vace_layers)}
            self.vace_patch_embedding = nn.Conv3d(vace_in_dim, dim, patch, stride=patch)

    def tokens(self, conv, x):
        return conv(x).flatten(2).transpose(1, 2)  # (B, t·h·w, dim), width fastest

    def forward(self, x, t, context, clip_fea=None, vace_context=None, vace_strength=1.0):
        """x (1, in_dim, T, H, W) -> (1, out_dim, T, H, W); t (F,) one timestep or one per frame."""
        pt, ph, pw = self.patch
        T, H, W = x.shape[2:]
        pad = lambda v: F.pad(v, (0, (-W) % pw, 0, (-H) % ph, 0, (-T) % pt))  # noqa: E731
        x = pad(x)
        t_len, h_len, w_len = x.shape[2] // pt, x.shape[3] // ph, x.shape[4] // pw
        freqs = rope_freqs(video_ids(t_len, h_len, w_len), rope_axes(self.dim // self.heads))
        xt = self.tokens(self.patch_embedding, x)
        e = self.time_embedding(sinusoid(self.freq_dim, t).to(xt.dtype))[None]  # (1, F, dim)
        e0 = self.time_projection(e).unflatten(2, (6, self.dim))  # (1, F, 6, dim)
        ctx = self.text_embedding(context)
        img_len = 0
        if clip_fea is not None:
            img_len = clip_fea.shape[1]
            if self.model_type == "i2v":
                ctx = torch.cat([self.img_emb(clip_fea), ctx], dim=1)
        u = None
        if vace_context is not None:
            u = self.tokens(self.vace_patch_embedding, pad(vace_context))
        x0 = xt
        for i, blk in enumerate(self.blocks):
            xt = blk(xt, e0, freqs, ctx, img_len)
            if u is not None and i in self.vace_map:
                hint, u = self.vace_blocks[self.vace_map[i]].forward_vace(u, x0, e0, freqs, ctx, img_len)
                xt = xt + hint * vace_strength
        out = self.head(xt, e)  # (1, L, out·pt·ph·pw)
        c = self.out_dim
        out = out.view(1, t_len, h_len, w_len, pt, ph, pw, c)
        out = torch.einsum("bfhwpqrc->bcfphqwr", out).reshape(1, c, t_len * pt, h_len * ph, w_len * pw)
        return out[:, :, :T, :H, :W]

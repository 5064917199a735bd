"""The Z-Image single-stream diffusion transformer in PyTorch, written from the published
architecture: caption features through an RMS norm and a linear embedder, 2x2 latent patches
(channels fastest) through a linear embedder, both padded to multiples of 32 tokens with learned pad
tokens; context refiners (no modulation) over the caption, noise refiners (modulated by the time)
over the picture, then the main layers over the joined sequence. Each block: RMS norms before and
after attention and feed-forward, scale-only modulation with tanh gates, attention with fused qkv,
per-head RMS-normed queries and keys (eps 1e-5) and a 3-axis rotary embedding over adjacent pairs, a SwiGLU
feed-forward. The output is the final layer's picture tokens, unpatchified and negated.

Module paths equal the published checkpoints' tensor names below "model.diffusion_model.".
Tensors are PyTorch-ordered: tokens [B, L, D], latents [B, C, H, W]; position ids [L, 3] floats.

    from sdref.z_image import ZImageModel, z_image_ids
    net = ZImageModel(hidden=256, heads=2, kv_heads=2, layers=2, refiners=1, cap_feat_dim=40)
    v = net(x, timesteps, caption)
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

SEQ_MULTIPLE = 32


def pad_len(n):
    return (-n) % SEQ_MULTIPLE


class RMSNorm(nn.Module):
    def __init__(self, dim, eps, affine=True):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim)) if affine else None

    def forward(self, x):
        y = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps)
        return y * self.weight if self.weight is not None else y


def timestep_sinusoid(t, dim=256, max_period=10000):
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    a = t.double()[:, None] * f[None, :]
    return torch.cat([torch.cos(a), torch.sin(a)], dim=-1)


class TimestepEmbedder(nn.Module):
    def __init__(self, inner, out, freq=256):
        super().__init__()
        self.freq = freq
        self.mlp = nn.Sequential(nn.Linear(freq, inner), nn.SiLU(), nn.Linear(inner, out))

    def forward(self, t):
        return self.mlp(timestep_sinusoid(t, self.freq).to(self.mlp[0].weight.dtype))


def z_image_ids(h_tokens, w_tokens, caption_len):
    """Ids of the padded caption ([k + 1, 0, 0]), the image grid ([Lc + 1, row, col]) and the image
    pad tokens ([0, 0, 0])."""
    lc = caption_len + pad_len(caption_len)
    cap = torch.zeros(lc, 3, dtype=torch.float64)
    cap[:, 0] = torch.arange(1, lc + 1, dtype=torch.float64)
    n = h_tokens * w_tokens
    img = torch.zeros(n + pad_len(n), 3, dtype=torch.float64)
    rows, cols = torch.meshgrid(torch.arange(h_tokens), torch.arange(w_tokens), indexing="ij")
    img[:n, 0] = lc + 1
    img[:n, 1] = rows.reshape(-1).double()
    img[:n, 2] = cols.reshape(-1).double()
    return torch.cat([cap, img], dim=0)


def rope_freqs(ids, axes_dim, theta):
    """Complex rotations [L, sum(axes)/2]: per axis, angle pos·theta^(-2j/dim)."""
    parts = []
    for axis, dim in enumerate(axes_dim):
        omega = 1.0 / theta ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)
        parts.append(torch.polar(torch.ones(ids.shape[0], dim // 2, dtype=torch.float64),
                                 ids[:, axis:axis + 1] * omega[None, :]))
    return torch.cat(parts, dim=-1)


def apply_rope(x, freqs):
    """x [B, L, H, D]: adjacent pairs (2i, 2i+1) rotated as complex numbers by freqs [L, D/2], in the
    precision of freqs (complex128: float64, complex64: float32)."""
    real = torch.float64 if freqs.dtype == torch.complex128 else torch.float32
    xc = torch.view_as_complex(x.to(real).reshape(*x.shape[:-1], -1, 2).contiguous())
    out = torch.view_as_real(xc * freqs[None, :, None, :]).reshape(x.shape)
    return out.to(x.dtype)


class Attention(nn.Module):
    def __init__(self, dim, head_dim, heads, kv_heads, eps=1e-5):
        super().__init__()
        self.head_dim, self.heads, self.kv_heads = head_dim, heads, kv_heads
        self.qkv = nn.Linear(dim, head_dim * (heads + 2 * kv_heads), bias=False)
        self.out = nn.Linear(head_dim * heads, dim, bias=False)
        self.q_norm = RMSNorm(head_dim, eps)
        self.k_norm = RMSNorm(head_dim, eps)

    def forward(self, x, freqs):
        b, l, _ = x.shape
        d, h, kvh = self.head_dim, self.heads, self.kv_heads
        q, k, v = self.qkv(x).split([d * h, d * kvh, d * kvh], dim=-1)
        q = self.q_norm(q.reshape(b, l, h, d))
        k = self.k_norm(k.reshape(b, l, kvh, d))
        v = v.reshape(b, l, kvh, d)
        q, k = apply_rope(q, freqs), apply_rope(k, freqs)
        if kvh != h:
            k = k.repeat_interleave(h // kvh, dim=2)
            v = v.repeat_interleave(h // kvh, dim=2)
        q, k, v = q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1) @ v
        return self.out(a.transpose(1, 2).reshape(b, l, h * d))


class FeedForward(nn.Module):
    def __init__(self, dim, hidden, multiple_of=256, multiplier=8.0 / 3.0):
        super().__init__()
        import numpy as np
        w = int(np.float32(hidden) * np.float32(multiplier))
        w = multiple_of * ((w + multiple_of - 1) // multiple_of)
        self.w1 = nn.Linear(dim, w, bias=False)
        self.w2 = nn.Linear(w, dim, bias=False)
        self.w3 = nn.Linear(dim, w, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


class TransformerBlock(nn.Module):
    def __init__(self, dim, head_dim, heads, kv_heads, modulation=True, norm_eps=1e-5, qk_eps=1e-5):
        super().__init__()
        self.modulation = modulation
        self.attention = Attention(dim, head_dim, heads, kv_heads, qk_eps)
        self.feed_forward = FeedForward(dim, dim)
        self.attention_norm1 = RMSNorm(dim, norm_eps)
        self.ffn_norm1 = RMSNorm(dim, norm_eps)
        self.attention_norm2 = RMSNorm(dim, norm_eps)
        self.ffn_norm2 = RMSNorm(dim, norm_eps)
        if modulation:
            self.adaLN_modulation = nn.ModuleList([nn.Linear(min(dim, 256), 4 * dim)])

    def forward(self, x, freqs, adaln=None):
        if not self.modulation:
            x = x + self.attention_norm2(self.attention(self.attention_norm1(x), freqs))
            return x + self.ffn_norm2(self.feed_forward(self.ffn_norm1(x)))
        m = self.adaLN_modulation[0](adaln)  # [B, 4D] or [L, 4D] per token (batch 1)
        m = m.unsqueeze(1) if m.shape[0] == x.shape[0] and m.shape[0] != x.shape[1] else m.unsqueeze(0)
        scale_msa, gate_msa, scale_mlp, gate_mlp = m.chunk(4, dim=-1)
        a = self.attention(self.attention_norm1(x) * (1 + scale_msa), freqs)
        x = x + torch.tanh(gate_msa) * self.attention_norm2(a)
        f = self.feed_forward(self.ffn_norm1(x) * (1 + scale_mlp))
        return x + torch.tanh(gate_mlp) * self.ffn_norm2(f)


class FinalLayer(nn.Module):
    def __init__(self, hidden, patch, out_channels):
        super().__init__()
        self.norm_final = nn.LayerNorm(hidden, eps=1e-6, elementwise_affine=False)
        self.linear = nn.Linear(hidden, patch * patch * out_channels)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(min(hidden, 256), hidden))

    def forward(self, x, c):
        s = self.adaLN_modulation(c)
        s = s.unsqueeze(1) if s.shape[0] == x.shape[0] and s.shape[0] != x.shape[1] else s.unsqueeze(0)
        return self.linear(self.norm_final(x) * (1 + s))


class ZImageModel(nn.Module):
    def __init__(self, hidden=3840, head_dim=128, heads=30, kv_heads=30, layers=30, refiners=2, in_channels=16,
                 out_channels=16, cap_feat_dim=2560, patch=2, theta=256.0, axes_dim=(32, 48, 48), norm_eps=1e-5):
        super().__init__()
        self.patch, self.in_channels, self.out_channels = patch, in_channels, out_channels
        self.theta, self.axes_dim = theta, axes_dim
        self.x_embedder = nn.Linear(patch * patch * in_channels, hidden)
        self.t_embedder = TimestepEmbedder(min(hidden, 1024), 256)
        self.cap_embedder = nn.Sequential(RMSNorm(cap_feat_dim, norm_eps), nn.Linear(cap_feat_dim, hidden))
        self.noise_refiner = nn.ModuleList(
            [TransformerBlock(hidden, head_dim, heads, kv_heads, True, norm_eps) for _ in range(refiners)])
        self.context_refiner = nn.ModuleList(
            [TransformerBlock(hidden, head_dim, heads, kv_heads, False, norm_eps) for _ in range(refiners)])
        self.layers = nn.ModuleList(
            [TransformerBlock(hidden, head_dim, heads, kv_heads, True, norm_eps) for _ in range(layers)])
        self.final_layer = FinalLayer(hidden, patch, out_channels)
        self.cap_pad_token = nn.Parameter(torch.zeros(hidden))
        self.x_pad_token = nn.Parameter(torch.zeros(hidden))

    def forward(self, x, t, caption):
        """x [1, C, H, W], t [1], caption [1, Lt, cap_feat_dim] -> ids and the negated prediction."""
        p = self.patch
        _, c, hh, ww = x.shape
        x = F.pad(x, (0, (-ww) % p, 0, (-hh) % p))
        h, w = x.shape[2] // p, x.shape[3] // p
        tokens = x.reshape(1, c, h, p, w, p).permute(0, 2, 4, 3, 5, 1).reshape(1, h * w, p * p * c)
        t_emb = self.t_embedder(t)
        txt = self.cap_embedder(caption)
        img = self.x_embedder(tokens)
        lt, li = txt.shape[1], img.shape[1]
        txt = torch.cat([txt, self.cap_pad_token.expand(1, pad_len(lt), -1)], dim=1)
        img = torch.cat([img, self.x_pad_token.expand(1, pad_len(li), -1)], dim=1)
        ids = z_image_ids(h, w, lt)
        freqs = rope_freqs(ids, self.axes_dim, self.theta)
        n_txt = txt.shape[1]
        for blk in self.context_refiner:
            txt = blk(txt, freqs[:n_txt])
        for blk in self.noise_refiner:
            img = blk(img, freqs[n_txt:], t_emb)
        s = torch.cat([txt, img], dim=1)
        for blk in self.layers:
            s = blk(s, freqs, t_emb)
        s = self.final_layer(s, t_emb)[:, n_txt:n_txt + li]
        out = s.reshape(1, h, w, p, p, self.out_channels).permute(0, 5, 1, 3, 2, 4)
        out = out.reshape(1, self.out_channels, h * p, w * p)[:, :, :hh, :ww]
        return ids, -out

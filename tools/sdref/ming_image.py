"""PyTorch reference of the Ming-Image diffusion transformer (a single-stream transformer of the
Z-Image/Lumina-Next layout): refiner stacks over the text and the picture tokens, joint layers with
scale-and-gate modulation (tanh gates, no shift), per-head RMS-normed queries and keys, rotary
embedding on three position axes in adjacent-pair (complex) form, a SwiGLU feed-forward, and two
text conditions: the query condition through the caption embedder, the direct condition appended
unchanged. Written from the published architecture; tensors in PyTorch order [N, L, C]."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


class RMSNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def timestep_features(t, dim=256, max_period=10000.0):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    args = t.double()[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


class TimestepEmbedder(nn.Module):
    def __init__(self, inner, out, freq=256):
        super().__init__()
        self.freq = freq
        self.mlp = nn.Sequential(nn.Linear(freq, inner), nn.SiLU(), nn.Linear(inner, out))

    def forward(self, t):
        return self.mlp(timestep_features(t, self.freq))


def rope_angles(ids, axes_dim, theta):
    """ids [L, 3] -> angles [L, sum(axes_dim)/2], axis by axis."""
    parts = []
    for a, d in enumerate(axes_dim):
        freqs = 1.0 / (float(theta) ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
        parts.append(ids[:, a:a + 1].double() * freqs[None])
    return torch.cat(parts, dim=-1)


def apply_rope(x, angles):
    """x [N, L, H, D]; pairs (2i, 2i+1) rotated by angles [L, D/2]."""
    xr = x.reshape(*x.shape[:-1], -1, 2)
    c, s = torch.cos(angles)[None, :, None], torch.sin(angles)[None, :, None]
    o0 = xr[..., 0] * c - xr[..., 1] * s
    o1 = xr[..., 0] * s + xr[..., 1] * c
    return torch.stack([o0, o1], dim=-1).reshape(x.shape)


class Attention(nn.Module):
    def __init__(self, dim, head_dim, heads, kv_heads, separate, eps=1e-5):
        super().__init__()
        self.head_dim, self.heads, self.kv_heads, self.separate = head_dim, heads, kv_heads, separate
        if separate:
            self.to_q = nn.Linear(dim, head_dim * heads, bias=False)
            self.to_k = nn.Linear(dim, head_dim * kv_heads, bias=False)
            self.to_v = nn.Linear(dim, head_dim * kv_heads, bias=False)
            self.to_out = nn.ModuleList([nn.Linear(head_dim * heads, dim, bias=False)])
        else:
            self.qkv = nn.Linear(dim, head_dim * (heads + 2 * kv_heads), bias=False)
            self.out = nn.Linear(head_dim * heads, dim, bias=False)
        self.q_norm = RMSNorm(head_dim, eps)
        self.k_norm = RMSNorm(head_dim, eps)

    def forward(self, x, angles):
        n, l, _ = x.shape
        hd = self.head_dim
        if self.separate:
            q, k, v = self.to_q(x), self.to_k(x), self.to_v(x)
        else:
            q, k, v = self.qkv(x).split([hd * self.heads, hd * self.kv_heads, hd * self.kv_heads], dim=-1)
        q = self.q_norm(q.view(n, l, self.heads, hd))
        k = self.k_norm(k.view(n, l, self.kv_heads, hd))
        v = v.view(n, l, self.kv_heads, hd)
        q, k = apply_rope(q, angles), apply_rope(k, angles)
        rep = self.heads // self.kv_heads
        k = k.repeat_interleave(rep, dim=2)
        v = v.repeat_interleave(rep, dim=2)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1)
        o = (w @ v).transpose(1, 2).reshape(n, l, self.heads * hd)
        return self.to_out[0](o) if self.separate else self.out(o)


def ffn_width(dim, multiple_of, mult):
    w = int(torch.tensor(float(dim), dtype=torch.float32) * torch.tensor(mult, dtype=torch.float32))
    return multiple_of * ((w + multiple_of - 1) // multiple_of)


class FeedForward(nn.Module):
    def __init__(self, dim, multiple_of, mult):
        super().__init__()
        w = ffn_width(dim, multiple_of, mult)
        self.w1 = nn.Linear(dim, w, bias=False)
        self.w2 = nn.Linear(w, dim, bias=False)
        self.w3 = nn.Linear(dim, w, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


class Block(nn.Module):
    def __init__(self, cfg, modulation):
        super().__init__()
        dim = cfg["hidden"]
        self.modulation = modulation
        self.attention = Attention(dim, cfg["head_dim"], cfg["heads"], cfg["kv_heads"], cfg["separate"])
        self.feed_forward = FeedForward(dim, cfg["multiple_of"], cfg["ffn_mult"])
        for name in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
            setattr(self, name, RMSNorm(dim, cfg["norm_eps"]))
        if modulation:
            self.adaLN_modulation = nn.Sequential(nn.Linear(min(dim, 256), 4 * dim))

    def forward(self, x, angles, adaln=None):
        if not self.modulation:
            x = x + self.attention_norm2(self.attention(self.attention_norm1(x), angles))
            return x + self.ffn_norm2(self.feed_forward(self.ffn_norm1(x)))
        scale_msa, gate_msa, scale_mlp, gate_mlp = self.adaLN_modulation(adaln)[:, None].chunk(4, dim=-1)
        a = self.attention(self.attention_norm1(x) * (1 + scale_msa), angles)
        x = x + torch.tanh(gate_msa) * self.attention_norm2(a)
        f = self.feed_forward(self.ffn_norm1(x) * (1 + scale_mlp))
        return x + torch.tanh(gate_mlp) * self.ffn_norm2(f)


class FinalLayer(nn.Module):
    def __init__(self, hidden, patch, out_channels):
        super().__init__()
        self.linear = nn.Linear(hidden, patch * patch * out_channels)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(min(hidden, 256), hidden))

    def forward(self, x, c):
        scale = self.adaLN_modulation(c)[:, None]
        return self.linear(F.layer_norm(x, x.shape[-1:], eps=1e-6) * (1 + scale))


def position_ids(height, width, patch, cond_len):
    """Condition tokens 1..Lg on axis 0, then the picture grid at index Lc + 1 (Lc = Lg rounded up
    to 32), rows and columns on axes 1 and 2."""
    lc = (cond_len + 31) // 32 * 32
    h, w = -(-height // patch), -(-width // patch)
    txt = torch.zeros(cond_len, 3)
    txt[:, 0] = torch.arange(1, cond_len + 1)
    img = torch.zeros(h, w, 3)
    img[..., 0] = lc + 1
    img[..., 1] = torch.arange(h)[:, None]
    img[..., 2] = torch.arange(w)[None, :]
    return torch.cat([txt, img.reshape(-1, 3)], dim=0)


class MingImageModel(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        p, hidden = cfg["patch"], cfg["hidden"]
        self.x_embedder = nn.Linear(p * p * cfg["in_channels"], hidden)
        self.t_embedder = TimestepEmbedder(1024, min(hidden, 256))
        self.cap_embedder = nn.Sequential(RMSNorm(cfg["cap_dim"], cfg["norm_eps"]), nn.Linear(cfg["cap_dim"], hidden))
        self.noise_refiner = nn.ModuleList([Block(cfg, True) for _ in range(cfg["refiners"])])
        self.context_refiner = nn.ModuleList([Block(cfg, False) for _ in range(cfg["refiners"])])
        self.layers = nn.ModuleList([Block(cfg, True) for _ in range(cfg["layers"])])
        self.final_layer = FinalLayer(hidden, p, cfg["out_channels"])

    def forward(self, x, t, query, direct):
        """x [1, C, H, W], t [1], query [1, Lq, cap_dim], direct [1, Ld, hidden] -> [1, C_out, H, W]."""
        cfg, p = self.cfg, self.cfg["patch"]
        _, c, H, W = x.shape
        xp = F.pad(x, (0, (-W) % p, 0, (-H) % p))
        h, w = xp.shape[2] // p, xp.shape[3] // p
        tokens = xp.view(1, c, h, p, w, p).permute(0, 2, 4, 3, 5, 1).reshape(1, h * w, p * p * c)
        img = self.x_embedder(tokens)
        txt = torch.cat([self.cap_embedder(query), direct], dim=1)
        lg, li = txt.shape[1], img.shape[1]
        angles = rope_angles(position_ids(H, W, p, lg), cfg["axes"], cfg["theta"])
        temb = self.t_embedder(t)
        for blk in self.context_refiner:
            txt = blk(txt, angles[:lg])
        for blk in self.noise_refiner:
            img = blk(img, angles[lg:], temb)
        s = torch.cat([txt, img], dim=1)
        for blk in self.layers:
            s = blk(s, angles, temb)
        y = self.final_layer(s[:, lg:], temb)
        co = cfg["out_channels"]
        y = y.view(1, h, w, p, p, co).permute(0, 5, 1, 3, 2, 4).reshape(1, co, h * p, w * p)
        return -y[:, :, :H, :W]

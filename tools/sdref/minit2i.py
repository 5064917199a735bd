"""PyTorch reference of the MiniT2I pixel-space transformer (MMJiT), written from its published
architecture: a bottleneck patch embedding (p x p convolution without bias to a narrow width, then a
1 x 1 convolution), a fixed 2-D sine-cosine position embedding, padded text tokens replaced by a
learned mask token, plain pre-norm text blocks, double-stream blocks with joint attention (text
first), one pair of per-head RMS norms shared by both streams, half-split rotary positions (1-D over
the text, rows then columns over the picture grid), SwiGLU feed-forwards and an RMS-normed linear
head. PyTorch layouts: pictures [N, C, H, W], tokens [N, L, width]."""
import math

import numpy as np

import torch
import torch.nn as nn
import torch.nn.functional as F

EPS = 1e-6


class RMSNorm(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * self.weight


def swiglu_hidden(dim, ratio):
    """int(dim * ratio) in single precision, rounded up to a multiple of 8."""
    h = int(np.float32(dim) * np.float32(ratio))
    return (h + 7) // 8 * 8


class SwiGLU(nn.Module):
    def __init__(self, dim, ratio):
        super().__init__()
        h = swiglu_hidden(dim, ratio)
        self.w1 = nn.Linear(dim, h, bias=False)
        self.w3 = nn.Linear(dim, h, bias=False)
        self.w2 = nn.Linear(h, dim, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


def rotate(x, cos, sin):
    """x [N, heads, L, d]; cos, sin [L, d/2]: element j pairs with j + d/2."""
    h = x.shape[-1] // 2
    a, b = x[..., :h], x[..., h:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def text_angles(length, head_dim):
    k = torch.arange(head_dim // 2, dtype=torch.float64)
    freq = 1.0 / (10000.0 ** (2.0 * k / head_dim))
    return torch.arange(length, dtype=torch.float64)[:, None] * freq[None, :]


def grid_angles(g, head_dim):
    half = head_dim // 2
    k = torch.arange(half // 2, dtype=torch.float64)
    freq = 1.0 / (10000.0 ** (2.0 * k / half))
    r, c = torch.meshgrid(torch.arange(g, dtype=torch.float64), torch.arange(g, dtype=torch.float64), indexing="ij")
    r, c = r.reshape(-1), c.reshape(-1)
    return torch.cat([r[:, None] * freq[None, :], c[:, None] * freq[None, :]], dim=1)


def sincos_2d(dim, g):
    q = dim // 4
    omega = 1.0 / (10000.0 ** (torch.arange(q, dtype=torch.float64) / q))
    r, c = torch.meshgrid(torch.arange(g, dtype=torch.float64), torch.arange(g, dtype=torch.float64), indexing="ij")
    r, c = r.reshape(-1, 1), c.reshape(-1, 1)
    return torch.cat([torch.sin(c * omega), torch.cos(c * omega), torch.sin(r * omega), torch.cos(r * omega)], dim=1)


def attention(q, k, v):
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return w @ v


def split_heads(u, heads, d):
    n, l, _ = u.shape
    q, k, v = u.reshape(n, l, 3, heads, d).permute(2, 0, 3, 1, 4)
    return q, k, v


def merge_heads(a):
    n, h, l, d = a.shape
    return a.transpose(1, 2).reshape(n, l, h * d)


class TextBlock(nn.Module):
    def __init__(self, dim, heads, head_dim, ratio):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        self.norm1, self.norm2 = RMSNorm(dim), RMSNorm(dim)
        self.qkv = nn.Linear(dim, 3 * heads * head_dim)
        self.attn_proj = nn.Linear(heads * head_dim, dim)
        self.mlp = SwiGLU(dim, ratio)
        self.q_norm, self.k_norm = RMSNorm(head_dim), RMSNorm(head_dim)

    def forward(self, x, cos, sin):
        q, k, v = split_heads(self.qkv(self.norm1(x)), self.heads, self.head_dim)
        q, k = rotate(self.q_norm(q), cos, sin), rotate(self.k_norm(k), cos, sin)
        x = x + self.attn_proj(merge_heads(attention(q, k, v)))
        return x + self.mlp(self.norm2(x))


class DoubleBlock(nn.Module):
    def __init__(self, dim, txt_dim, heads, head_dim, ratio):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        inner = heads * head_dim
        self.img_norm1, self.img_norm2 = RMSNorm(dim), RMSNorm(dim)
        self.txt_norm1, self.txt_norm2 = RMSNorm(txt_dim), RMSNorm(txt_dim)
        self.img_qkv = nn.Linear(dim, 3 * inner)
        self.txt_qkv = nn.Linear(txt_dim, 3 * inner)
        self.q_norm, self.k_norm = RMSNorm(head_dim), RMSNorm(head_dim)
        self.img_attn_proj = nn.Linear(inner, dim)
        self.txt_attn_proj = nn.Linear(inner, txt_dim)
        self.img_mlp = SwiGLU(dim, ratio)
        self.txt_mlp = SwiGLU(txt_dim, ratio)

    def forward(self, img, txt, cos, sin):
        iq, ik, iv = split_heads(self.img_qkv(self.img_norm1(img)), self.heads, self.head_dim)
        tq, tk, tv = split_heads(self.txt_qkv(self.txt_norm1(txt)), self.heads, self.head_dim)
        q = torch.cat([self.q_norm(tq), self.q_norm(iq)], dim=2)
        k = torch.cat([self.k_norm(tk), self.k_norm(ik)], dim=2)
        v = torch.cat([tv, iv], dim=2)
        a = merge_heads(attention(rotate(q, cos, sin), rotate(k, cos, sin), v))
        lt = txt.shape[1]
        img = img + self.img_attn_proj(a[:, lt:])
        txt = txt + self.txt_attn_proj(a[:, :lt])
        img = img + self.img_mlp(self.img_norm2(img))
        txt = txt + self.txt_mlp(self.txt_norm2(txt))
        return img, txt


class PatchEmbed(nn.Module):
    def __init__(self, patch, cin, bottleneck, dim):
        super().__init__()
        self.proj1 = nn.Conv2d(cin, bottleneck, patch, stride=patch, bias=False)
        self.proj2 = nn.Conv2d(bottleneck, dim, 1)

    def forward(self, x):
        return self.proj2(self.proj1(x)).flatten(2).transpose(1, 2)


class TimestepEmbedder(nn.Module):
    """Carried in the file only: the network runs without it."""

    def __init__(self, dim):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(256, dim), nn.SiLU(), nn.Linear(dim, dim))


class FinalLayer(nn.Module):
    def __init__(self, dim, out):
        super().__init__()
        self.norm_final = RMSNorm(dim)
        self.linear = nn.Linear(dim, out)

    def forward(self, x):
        return self.linear(self.norm_final(x))


class MMJiT(nn.Module):
    def __init__(self, patch=16, cin=3, txt_in=1024, dim=768, txt_dim=768, cond=768, double=17, txt_blocks=2,
                 heads=12, head_dim=64, ratio=2.6667, bottleneck=128):
        super().__init__()
        self.patch, self.cin, self.heads, self.head_dim = patch, cin, heads, head_dim
        self.mask_token = nn.Parameter(torch.zeros(1, 1, txt_in))
        self.img_embedder = PatchEmbed(patch, cin, bottleneck, dim)
        self.txt_embedder = nn.Linear(txt_in, txt_dim, bias=False)
        self.t_embedder = TimestepEmbedder(cond)
        self.pooled_embedder = nn.Linear(txt_in, cond, bias=False)
        self.txt_preamble_blocks = nn.ModuleList([TextBlock(txt_dim, heads, head_dim, ratio)
                                                  for _ in range(txt_blocks)])
        self.double_blocks = nn.ModuleList([DoubleBlock(dim, txt_dim, heads, head_dim, ratio) for _ in range(double)])
        self.final_layer = FinalLayer(dim, patch * patch * cin)

    def forward(self, x, context, mask=None):
        n, _, hh, ww = x.shape
        p = self.patch
        g = hh // p
        if mask is not None:
            m = mask[:, :, None].to(context.dtype)
            context = context * m + self.mask_token * (1 - m)
        img = self.img_embedder(x) + sincos_2d(self.img_embedder.proj2.out_channels, g).to(x.dtype)[None]
        txt = self.txt_embedder(context)
        lt = txt.shape[1]
        ta = text_angles(lt, self.head_dim)
        for blk in self.txt_preamble_blocks:
            txt = blk(txt, torch.cos(ta).to(x.dtype), torch.sin(ta).to(x.dtype))
        ja = torch.cat([ta, grid_angles(g, self.head_dim)], dim=0)
        cos, sin = torch.cos(ja).to(x.dtype), torch.sin(ja).to(x.dtype)
        for blk in self.double_blocks:
            img, txt = blk(img, txt, cos, sin)
        # The head over the joint sequence, of which the picture part is kept; it works token by
        # token, so the picture tokens alone give that part (also when the text is of another width).
        out = self.final_layer(img)
        h, w = hh // p, ww // p
        out = out.reshape(n, h, w, p, p, self.cin).permute(0, 5, 1, 3, 2, 4)
        return out.reshape(n, self.cin, hh, ww)

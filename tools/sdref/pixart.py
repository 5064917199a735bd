"""The PixArt diffusion transformer in PyTorch, written from the published architecture.

Module paths equal the checkpoint's tensor names below "model.diffusion_model." (x_embedder.proj,
t_embedder.mlp, t_block, y_embedder.y_proj, blocks.<i>, final_layer), so a state_dict of PixArt is
a model file's network section.

    from sdref.pixart import PixArt
    net = PixArt(depth=3, hidden=64, ...)
    out = net(x, t, context, mask)    # x [1, C, H, W], t [1], context [1, L, caption], mask [L] additive
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from .mmdit import timestep_embedding


def sincos_1d(dim, pos):
    omega = np.arange(dim // 2, dtype=np.float64) / (dim / 2.0)
    omega = 1.0 / 10000 ** omega
    out = np.einsum("m,d->md", pos.reshape(-1), omega)
    return np.concatenate([np.sin(out), np.cos(out)], axis=1)


def pos_embed_2d(dim, gh, gw, scale=2.0, base=64):
    """Rows row by row over the grid; the first half of each row encodes the column, the second the row."""
    grid_h = np.arange(gh, dtype=np.float32) / (gh / base) / scale
    grid_w = np.arange(gw, dtype=np.float32) / (gw / base) / scale
    gw_mesh, gh_mesh = np.meshgrid(grid_w, grid_h)
    emb = np.concatenate([sincos_1d(dim // 2, gw_mesh), sincos_1d(dim // 2, gh_mesh)], axis=1)
    return torch.from_numpy(emb.astype(np.float32))[None]


def attention(q, k, v, heads, mask=None):
    n, lq, d = q.shape
    split = lambda t: t.reshape(n, -1, heads, d // heads).transpose(1, 2)
    q, k, v = split(q), split(k), split(v)
    s = q @ k.transpose(-1, -2) / math.sqrt(d // heads)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ v).transpose(1, 2).reshape(n, lq, d)


class Mlp(nn.Module):
    def __init__(self, dim, hidden, out):
        super().__init__()
        self.fc1 = nn.Linear(dim, hidden)
        self.fc2 = nn.Linear(hidden, out)

    def forward(self, x):
        return self.fc2(F.gelu(self.fc1(x), approximate="tanh"))


class SelfAttention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x):
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        return self.proj(attention(q, k, v, self.heads))


class CrossAttention(nn.Module):
    def __init__(self, dim, heads, kv_dim):
        super().__init__()
        self.heads = heads
        self.q_linear = nn.Linear(dim, dim)
        self.kv_linear = nn.Linear(kv_dim, 2 * dim)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x, y, mask):
        k, v = self.kv_linear(y).chunk(2, dim=-1)
        return self.proj(attention(self.q_linear(x), k, v, self.heads, mask))


class Block(nn.Module):
    def __init__(self, dim, heads, mlp_hidden, ctx_dim):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim, elementwise_affine=False, eps=1e-6)
        self.attn = SelfAttention(dim, heads)
        self.cross_attn = CrossAttention(dim, heads, ctx_dim)
        self.norm2 = nn.LayerNorm(dim, elementwise_affine=False, eps=1e-6)
        self.mlp = Mlp(dim, mlp_hidden, dim)
        self.scale_shift_table = nn.Parameter(torch.zeros(6, dim))

    def forward(self, x, t0, y, mask):
        n = x.shape[0]
        sh1, sc1, g1, sh2, sc2, g2 = (self.scale_shift_table[None] + t0.reshape(n, 6, -1)).chunk(6, dim=1)
        x = x + g1 * self.attn(self.norm1(x) * (1 + sc1) + sh1)
        x = x + self.cross_attn(x, y, mask)
        return x + g2 * self.mlp(self.norm2(x) * (1 + sc2) + sh2)


class Embedder(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(256, hidden), nn.SiLU(), nn.Linear(hidden, hidden))


class PatchEmbed(nn.Module):
    def __init__(self, in_ch, hidden, patch):
        super().__init__()
        self.proj = nn.Conv2d(in_ch, hidden, patch, stride=patch)


class CaptionEmbedder(nn.Module):
    def __init__(self, caption, hidden, ctx_dim):
        super().__init__()
        self.y_proj = Mlp(caption, hidden, ctx_dim)


class FinalLayer(nn.Module):
    def __init__(self, hidden, patch, out_ch):
        super().__init__()
        self.norm_final = nn.LayerNorm(hidden, elementwise_affine=False, eps=1e-6)
        self.linear = nn.Linear(hidden, patch * patch * out_ch)
        self.scale_shift_table = nn.Parameter(torch.zeros(2, hidden))


class PixArt(nn.Module):
    def __init__(self, depth=28, hidden=1152, heads=16, patch=2, in_ch=4, out_ch=8, caption=4096, ctx_dim=None,
                 mlp_hidden=None, base=64, scale=2.0):
        super().__init__()
        ctx_dim = ctx_dim or hidden
        self.hidden, self.heads, self.patch, self.out_ch, self.base, self.scale = hidden, heads, patch, out_ch, base, scale
        self.x_embedder = PatchEmbed(in_ch, hidden, patch)
        self.t_embedder = Embedder(hidden)
        self.t_block = nn.Sequential(nn.SiLU(), nn.Linear(hidden, 6 * hidden))
        self.y_embedder = CaptionEmbedder(caption, hidden, ctx_dim)
        self.blocks = nn.ModuleList(Block(hidden, heads, mlp_hidden or 4 * hidden, ctx_dim) for _ in range(depth))
        self.final_layer = FinalLayer(hidden, patch, out_ch)

    def forward(self, x, t, context, mask=None):
        p = self.patch
        gh, gw = x.shape[-2] // p, x.shape[-1] // p
        h = self.x_embedder.proj(x).flatten(2).transpose(1, 2)
        h = h + pos_embed_2d(self.hidden, gh, gw, self.scale, self.base)
        temb = self.t_embedder.mlp(timestep_embedding(t, 256))
        t0 = self.t_block(temb)
        y = self.y_embedder.y_proj(context)
        for block in self.blocks:
            h = block(h, t0, y, mask)
        shift, scale = (self.final_layer.scale_shift_table[None] + temb[:, None]).chunk(2, dim=1)
        h = self.final_layer.linear(self.final_layer.norm_final(h) * (1 + scale) + shift)
        n, c = h.shape[0], self.out_ch
        h = h.view(n, gh, gw, p, p, c)
        return torch.einsum("nhwpqc->nchpwq", h).reshape(n, c, gh * p, gw * p)

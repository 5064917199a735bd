"""The Qwen Image double-stream transformer and the Mage Flow variant in PyTorch, written from the
published architecture (a double-stream MMDiT with per-stream modulation, joint attention with
RMS-normed heads and a 3-axis interleaved rotary embedding, an adaptive continuous output norm).

Module paths equal the published checkpoints' tensor names below "model.diffusion_model.", so the
state_dict of QwenImageModel(...) is a model file's transformer section.

Tensors are PyTorch-ordered: tokens [B, L, D], latents [B, C, H, W] (layered: [B, C, T, H, W]).
Position ids are [L, 3] floats (frame, row, column); the rotary angles are formed in float64.

    from sdref.qwen_image import QwenImageModel, qwen_ids
    net = QwenImageModel(in_channels=16, out_channels=4, num_layers=1, head_dim=32, heads=2,
                         context_dim=40, axes_dim=(8, 12, 12))
    ids = qwen_ids(h, w, n_txt, refs=[(hr, wr)], mode="increase")
    v = net(x, timesteps, context, ids, refs=[ref])
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.mmdit import RMSNorm


def sinusoid(t, dim=256, max_period=10000):
    """cos(t·f_j) then sin(t·f_j), f_j = exp(-ln(max_period)·j/half); t on the 0..1000 scale."""
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    a = t.double()[:, None] * f[None, :]
    return torch.cat([torch.cos(a), torch.sin(a)], dim=-1)


def bf16(v):
    return v.float().to(torch.bfloat16).float()


def mage_sinusoid(t):
    """The Mage Flow host features: float32 throughout, bf16-rounded frequencies, time and output."""
    i = torch.arange(128, dtype=torch.float32)
    freqs = bf16(torch.exp((i * np.float32(-9.2103405)) * np.float32(0.0078125)))
    tp = bf16(t.float() / np.float32(1000.0))
    a = (tp[:, None] * freqs[None, :]) * np.float32(1000.0)
    return torch.cat([bf16(torch.cos(a)), bf16(torch.sin(a))], dim=-1), freqs


class TimestepEmbedding(nn.Module):
    def __init__(self, in_channels, time_embed_dim, out_dim=None, cond_proj_dim=None, bias=True):
        super().__init__()
        self.linear_1 = nn.Linear(in_channels, time_embed_dim, bias=bias)
        self.cond_proj = nn.Linear(cond_proj_dim, in_channels, bias=False) if cond_proj_dim else None
        self.linear_2 = nn.Linear(time_embed_dim, out_dim or time_embed_dim, bias=bias)

    def forward(self, sample, condition=None):
        if condition is not None:
            sample = sample + self.cond_proj(condition)
        return self.linear_2(F.silu(self.linear_1(sample)))


class TimeTextEmbed(nn.Module):
    def __init__(self, dim, use_additional_t_cond=False, mage=False):
        super().__init__()
        self.mage = mage
        self.timestep_embedder = TimestepEmbedding(256, dim, dim)
        self.addition_t_embedding = nn.Embedding(2, dim) if use_additional_t_cond else None

    def forward(self, timesteps, addition_t_cond=None):
        proj = mage_sinusoid(timesteps)[0] if self.mage else sinusoid(timesteps)
        temb = self.timestep_embedder(proj.to(self.timestep_embedder.linear_1.weight.dtype))
        if self.addition_t_embedding is not None:
            temb = temb + self.addition_t_embedding(addition_t_cond)
        return temb


def rope_table(ids, axes_dim, theta=10000.0):
    """[L, sum(axes)/2] complex rotations: per axis k, angle pos·theta^(-2j/dim)."""
    parts = []
    for axis, dim in enumerate(axes_dim):
        omega = 1.0 / theta ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)
        ang = ids[:, axis].double()[:, None] * omega[None, :]
        parts.append(torch.polar(torch.ones_like(ang), ang))
    return torch.cat(parts, dim=-1)


def apply_rope(x, freqs):
    """x [B, L, H, D] with interleaved pairs (2j, 2j+1) rotated by freqs [L, D/2]."""
    real = torch.float64 if freqs.dtype == torch.complex128 else torch.float32
    xc = torch.view_as_complex(x.to(real).reshape(*x.shape[:-1], -1, 2).contiguous())
    out = torch.view_as_real(xc * freqs[None, :, None, :]).flatten(3)
    return out.to(x.dtype)


class Attention(nn.Module):
    def __init__(self, dim, head_dim, heads, eps=1e-6):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        inner = heads * head_dim
        for n in ("to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"):
            setattr(self, n, nn.Linear(dim, inner))
        for n in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            setattr(self, n, RMSNorm(head_dim, eps))
        self.to_out = nn.ModuleList([nn.Linear(inner, dim)])
        self.to_add_out = nn.Linear(inner, dim)

    def forward(self, img, txt, freqs):
        B, Li, _ = img.shape
        Lt = txt.shape[1]

        def heads(lin, x):
            return lin(x).reshape(B, x.shape[1], self.heads, self.head_dim)

        q = torch.cat([self.norm_added_q(heads(self.add_q_proj, txt)), self.norm_q(heads(self.to_q, img))], 1)
        k = torch.cat([self.norm_added_k(heads(self.add_k_proj, txt)), self.norm_k(heads(self.to_k, img))], 1)
        v = torch.cat([heads(self.add_v_proj, txt), heads(self.to_v, img)], 1)
        q, k = apply_rope(q, freqs), apply_rope(k, freqs)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))  # [B, H, L, D]
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.head_dim), dim=-1)
        a = (w @ v).transpose(1, 2).reshape(B, Lt + Li, -1)
        return self.to_out[0](a[:, Lt:]), self.to_add_out(a[:, :Lt])


class FeedForward(nn.Module):
    """net.0.proj, GELU (tanh), net.2."""

    def __init__(self, dim, mult=4):
        super().__init__()
        self.net = nn.ModuleList([nn.Module(), nn.Identity(), nn.Linear(dim * mult, dim)])
        self.net[0].proj = nn.Linear(dim, dim * mult)

    def forward(self, x):
        return self.net[2](F.gelu(self.net[0].proj(x), approximate="tanh"))


def layer_norm(x, eps=1e-6):
    return F.layer_norm(x, x.shape[-1:], eps=eps)


class TransformerBlock(nn.Module):
    def __init__(self, dim, heads, head_dim, eps=1e-6):
        super().__init__()
        self.img_mod = nn.Sequential(nn.SiLU(), nn.Linear(dim, 6 * dim))
        self.txt_mod = nn.Sequential(nn.SiLU(), nn.Linear(dim, 6 * dim))
        self.img_mlp = FeedForward(dim)
        self.txt_mlp = FeedForward(dim)
        self.attn = Attention(dim, head_dim, heads, eps)

    def forward(self, img, txt, temb, freqs, temb0=None, ref_mask=None):
        """temb [B, D]; with temb0 (time zero) tokens where ref_mask [Li] is 1 use its modulation."""
        mi = self.img_mod(temb)[:, None, :]  # [B, 1, 6D]
        if temb0 is not None:
            m0 = self.img_mod(temb0)[:, None, :]
            r = ref_mask.to(mi.dtype)[None, :, None]
            mi = mi + r * (m0 - mi)  # [B, Li, 6D]
        mt = self.txt_mod(temb)[:, None, :]
        si1, sc1, g1, si2, sc2, g2 = mi.chunk(6, dim=-1)
        st1, tc1, tg1, st2, tc2, tg2 = mt.chunk(6, dim=-1)
        a_img, a_txt = self.attn(layer_norm(img) * (1 + sc1) + si1, layer_norm(txt) * (1 + tc1) + st1, freqs)
        img = img + g1 * a_img
        txt = txt + tg1 * a_txt
        img = img + g2 * self.img_mlp(layer_norm(img) * (1 + sc2) + si2)
        txt = txt + tg2 * self.txt_mlp(layer_norm(txt) * (1 + tc2) + st2)
        return img, txt


class AdaLayerNormContinuous(nn.Module):
    def __init__(self, dim, cond_dim):
        super().__init__()
        self.linear = nn.Linear(cond_dim, 2 * dim)

    def forward(self, x, cond):
        scale, shift = self.linear(F.silu(cond)).chunk(2, dim=-1)
        return layer_norm(x) * (1 + scale[:, None, :]) + shift[:, None, :]


def patchify(x, p):
    """[B, C, H, W] (H, W multiples of p) -> [B, h·w, C·p·p], feature c·p² + dy·p + dx."""
    B, C, H, W = x.shape
    h, w = H // p, W // p
    return x.reshape(B, C, h, p, w, p).permute(0, 2, 4, 1, 3, 5).reshape(B, h * w, C * p * p)


def unpatchify(t, h, w, p, c):
    B = t.shape[0]
    return t.reshape(B, h, w, c, p, p).permute(0, 3, 1, 4, 2, 5).reshape(B, c, h * p, w * p)


def pad_to(x, p):
    H, W = x.shape[-2:]
    return F.pad(x, (0, (p - W % p) % p, 0, (p - H % p) % p))


class QwenImageModel(nn.Module):
    def __init__(self, in_channels=64, out_channels=16, num_layers=60, head_dim=128, heads=24, context_dim=3584,
                 axes_dim=(16, 56, 56), patch=2, use_additional_t_cond=False, mage=False):
        super().__init__()
        dim = heads * head_dim
        self.patch, self.out_channels, self.axes_dim = patch, out_channels, axes_dim
        self.time_text_embed = TimeTextEmbed(dim, use_additional_t_cond, mage)
        self.txt_norm = RMSNorm(context_dim)
        self.img_in = nn.Linear(in_channels, dim)
        self.txt_in = nn.Linear(context_dim, dim)
        self.transformer_blocks = nn.ModuleList([TransformerBlock(dim, heads, head_dim) for _ in range(num_layers)])
        self.norm_out = AdaLayerNormContinuous(dim, dim)
        self.proj_out = nn.Linear(dim, patch * patch * out_channels)

    def forward(self, x, timesteps, context, ids, refs=(), zero_cond_t=False, addition_t_cond=None, blocks=None):
        """x [B, C, H, W] or layered [B, C, T, H, W]; ids [Lt + tokens, 3]; blocks, when given, is an
        iterable that yields the transformer blocks in order (to stream a network too large to hold)."""
        p = self.patch
        layered = x.dim() == 5
        if layered:
            B, C, T, H, W = x.shape
            frames = pad_to(x.permute(0, 2, 1, 3, 4).reshape(B * T, C, H, W), p)
            tok = patchify(frames, p).reshape(B, -1, C * p * p)
        else:
            B, C, H, W = x.shape
            tok = patchify(pad_to(x, p), p)
        h, w = -(-H // p), -(-W // p)
        n_img = tok.shape[1]
        ref_toks = [patchify(pad_to(r, p), p) for r in refs]
        img = self.img_in(torch.cat([tok] + ref_toks, dim=1))
        txt = self.txt_in(self.txt_norm(context))
        temb = self.time_text_embed(timesteps, addition_t_cond)
        temb0, mask = None, None
        if zero_cond_t:
            temb0 = self.time_text_embed(torch.zeros_like(timesteps), addition_t_cond)
            mask = torch.cat([torch.zeros(n_img)] + [torch.ones(t.shape[1]) for t in ref_toks])
        freqs = rope_table(ids, self.axes_dim)
        for blk in self.transformer_blocks if blocks is None else blocks:
            img, txt = blk(img, txt, temb, freqs, temb0, mask)
        out = self.proj_out(self.norm_out(img, temb))[:, :n_img]
        if layered:
            out = unpatchify(out.reshape(B * T, h * w, -1), h, w, p, self.out_channels)
            return out.reshape(B, T, self.out_channels, h * p, w * p).permute(0, 2, 1, 3, 4)[..., :H, :W]
        return unpatchify(out, h, w, p, self.out_channels)[..., :H, :W]


def grid_ids(frame, rows, cols):
    r, c = torch.meshgrid(torch.tensor(rows, dtype=torch.float64), torch.tensor(cols, dtype=torch.float64),
                          indexing="ij")
    return torch.stack([torch.full_like(r, float(frame)), r, c], dim=-1).reshape(-1, 3)


def qwen_ids(H, W, n_txt, p=2, frames=1, refs=(), mode="increase", layered=False):
    """Qwen Image ids as the published rotary embedding lays them out: every grid centred with
    rows -(h - h//2) .. h//2 - 1 (the larger half of an odd side negative), columns likewise;
    text (s + j) on every axis with s the largest h//2 or w//2 over the image and the references
    (and at least the number of generated frames for the layered model); references by mode
    ("increase" r, "decrease" -r, both centred; "fixed": frame 1, uncentred grids placed beside or
    below the earlier ones in latent pixels)."""
    h, w = (H + p // 2) // p, (W + p // 2) // p
    grids = [(h, w)] + [((Hr + p // 2) // p, (Wr + p // 2) // p) for Hr, Wr in refs]
    s = max(max(gh // 2, gw // 2) for gh, gw in grids)
    if layered:
        s = max(s, frames)

    def centred(f, gh, gw):
        return grid_ids(f, range(-(gh - gh // 2), gh // 2), range(-(gw - gw // 2), gw // 2))

    ids = [torch.tensor([[s + j] * 3 for j in range(n_txt)], dtype=torch.float64).reshape(-1, 3)]
    for t in range(frames):
        ids.append(centred(t, h, w))
    cur_h = cur_w = 0
    for r, (Hr, Wr) in enumerate(refs, start=1):
        hr, wr = (Hr + p // 2) // p, (Wr + p // 2) // p
        if mode == "fixed":
            ro = co = 0
            if Wr + cur_w < Hr + cur_h:
                co = cur_w
            else:
                ro = cur_h
            ids.append(grid_ids(1, range(ro, ro + hr), range(co, co + wr)))
            cur_w, cur_h = max(cur_w, co + Wr), max(cur_h, ro + Hr)
        else:
            ids.append(centred(r if mode == "increase" else -r, hr, wr))
    return torch.cat(ids, dim=0)


def edit_img_shapes(H, W, refs, p=2):
    """The edit-plus pipeline's img_shapes from latent sides: (1, h, w) of the target, then (1, h, w)
    of every reference in order (sides over the patch)."""
    return [(1, H // p, W // p)] + [(1, Hr // p, Wr // p) for Hr, Wr in refs]


def published_rope(img_shapes, n_txt, axes_dim, theta=10000.0):
    """The published rotary embedding (scale_rope) of the grids img_shapes, built as its tables are:
    rotations of indices 0..4095 and -4096..-1 per axis; grid idx takes frames idx .. idx + frame - 1,
    rows from the negative table's last h - h//2 then the positive's first h//2 (columns likewise);
    the text takes positions s .. s + n_txt - 1 on every axis, s the largest h//2 or w//2 over the
    grids. Returns the image and text rotations [L, sum(axes)/2] (complex)."""
    def table(index, dim):
        omega = 1.0 / theta ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)
        ang = torch.outer(index.double(), omega)
        return torch.polar(torch.ones_like(ang), ang)

    pos_i = torch.arange(4096)
    neg_i = torch.arange(4096).flip(0) * -1 - 1
    pos = [table(pos_i, d) for d in axes_dim]
    neg = [table(neg_i, d) for d in axes_dim]
    grids, top = [], 0
    for idx, (f, h, w) in enumerate(img_shapes):
        fr = pos[0][idx:idx + f].view(f, 1, 1, -1).expand(f, h, w, -1)
        rows = torch.cat([neg[1][-(h - h // 2):], pos[1][:h // 2]]).view(1, h, 1, -1).expand(f, h, w, -1)
        cols = torch.cat([neg[2][-(w - w // 2):], pos[2][:w // 2]]).view(1, 1, w, -1).expand(f, h, w, -1)
        grids.append(torch.cat([fr, rows, cols], dim=-1).reshape(f * h * w, -1))
        top = max(top, h // 2, w // 2)
    txt = torch.cat([t[top:top + n_txt] for t in pos], dim=1)
    return torch.cat(grids), txt


def mage_ids(H, W, n_txt, refs=()):
    """Mage Flow ids: text (0, 0, 0); grids of one-pixel patches centred with -ceil(n/2); reference r
    has frame r."""
    ids = [torch.zeros(n_txt, 3, dtype=torch.float64)]
    for f, (h, w) in enumerate([(H, W)] + list(refs)):
        ids.append(grid_ids(f, range(-(h - h // 2), h // 2), range(-(w - w // 2), w // 2)))
    return torch.cat(ids, dim=0)

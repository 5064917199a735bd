"""The Boogu Image transformer in PyTorch, written from the published architecture: a Lumina-style
single-stream DiT (RMS-normed, tanh-gated residual branches modulated from one timestep embedding,
gated SiLU feed-forward, grouped-query attention with RMS-normed heads and a 3-axis interleaved
rotary embedding) with refiners for the text, the picture and each reference picture on its own, and
double-stream layers that run an image stream beside an instruction stream with joint attention.

Module paths equal the published checkpoints' tensor names below "model.diffusion_model.", so the
state_dict of BooguImageModel(...) is a model file's transformer section.

Tensors are PyTorch-ordered: tokens [B, L, D], latents [B, C, H, W]. Position ids are [L, 3]
floats; the rotary angles are formed in float64.

    from sdref.boogu import BooguImageModel, boogu_ids
    net = BooguImageModel(hidden=96, heads=4, kv_heads=2, layers=1, double_layers=1, refiner_layers=1,
                          cap_dim=40, axes_dim=(8, 8, 8))
    ids = boogu_ids(H, W, n_txt, refs=[(Hr, Wr)])
    v = net(x, t, context, ids, refs=[ref])
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.mmdit import RMSNorm
from sdref.qwen_image import TimestepEmbedding, apply_rope, rope_table, sinusoid


def ffn_width(dim, multiple_of=256):
    inner = 4 * dim
    return multiple_of * ((inner + multiple_of - 1) // multiple_of)


class FeedForward(nn.Module):
    """linear_2(SiLU(linear_1(x)) * linear_3(x)), the inner width rounded up to multiple_of."""

    def __init__(self, dim, multiple_of=256):
        super().__init__()
        w = ffn_width(dim, multiple_of)
        self.linear_1 = nn.Linear(dim, w, bias=False)
        self.linear_2 = nn.Linear(w, dim, bias=False)
        self.linear_3 = nn.Linear(dim, w, bias=False)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)) * self.linear_3(x))


class RMSNormZero(nn.Module):
    """(norm(x)·(1 + scale_msa), gate_msa, scale_mlp, gate_mlp) from linear(SiLU(temb))."""

    def __init__(self, dim, cond_dim, eps=1e-5):
        super().__init__()
        self.linear = nn.Linear(cond_dim, 4 * dim)
        self.norm = RMSNorm(dim, eps)

    def forward(self, x, temb):
        scale_msa, gate_msa, scale_mlp, gate_mlp = self.linear(F.silu(temb))[:, None, :].chunk(4, dim=-1)
        return self.norm(x) * (1 + scale_msa), gate_msa, scale_mlp, gate_mlp


def gqa_attention(q, k, v, heads, kv_heads):
    """q [B, L, H, d], k and v [B, L', K, d]; query head h reads key/value head h // (H / K)."""
    rep = heads // kv_heads
    k = k.repeat_interleave(rep, dim=2)
    v = v.repeat_interleave(rep, dim=2)
    q, k, v = (t.transpose(1, 2) for t in (q, k, v))
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return (w @ v).transpose(1, 2).reshape(q.shape[0], q.shape[2], -1)


class Attention(nn.Module):
    def __init__(self, dim, heads, kv_heads, eps=1e-5):
        super().__init__()
        self.heads, self.kv_heads, self.hd = heads, kv_heads, dim // heads
        self.to_q = nn.Linear(dim, heads * self.hd, bias=False)
        self.to_k = nn.Linear(dim, kv_heads * self.hd, bias=False)
        self.to_v = nn.Linear(dim, kv_heads * self.hd, bias=False)
        self.norm_q = RMSNorm(self.hd, eps)
        self.norm_k = RMSNorm(self.hd, eps)
        self.to_out = nn.ModuleList([nn.Linear(heads * self.hd, dim, bias=False)])

    def forward(self, x, freqs):
        B, L, _ = x.shape
        q = self.norm_q(self.to_q(x).reshape(B, L, self.heads, self.hd))
        k = self.norm_k(self.to_k(x).reshape(B, L, self.kv_heads, self.hd))
        v = self.to_v(x).reshape(B, L, self.kv_heads, self.hd)
        q, k = apply_rope(q, freqs), apply_rope(k, freqs)
        return self.to_out[0](gqa_attention(q, k, v, self.heads, self.kv_heads))


class Processor(nn.Module):
    def __init__(self, dim, heads, kv_heads, hd):
        super().__init__()
        for s in ("img", "instruct"):
            setattr(self, s + "_to_q", nn.Linear(dim, heads * hd, bias=False))
            setattr(self, s + "_to_k", nn.Linear(dim, kv_heads * hd, bias=False))
            setattr(self, s + "_to_v", nn.Linear(dim, kv_heads * hd, bias=False))
            setattr(self, s + "_out", nn.Linear(heads * hd, dim, bias=False))


class JointAttention(nn.Module):
    """Text then image tokens in one attention; answers [B, Lt + Li, D], text first."""

    def __init__(self, dim, heads, kv_heads):
        super().__init__()
        self.heads, self.kv_heads, self.hd = heads, kv_heads, dim // heads
        self.norm_q = RMSNorm(self.hd, 1e-5)
        self.norm_k = RMSNorm(self.hd, 1e-5)
        self.to_out = nn.ModuleList([nn.Linear(heads * self.hd, dim, bias=False)])
        self.processor = Processor(dim, heads, kv_heads, self.hd)

    def forward(self, img, txt, freqs):
        B, Li, _ = img.shape
        Lt = txt.shape[1]
        p = self.processor

        def split(lin, x, n):
            return lin(x).reshape(B, x.shape[1], n, self.hd)

        q = torch.cat([split(p.instruct_to_q, txt, self.heads), split(p.img_to_q, img, self.heads)], 1)
        k = torch.cat([split(p.instruct_to_k, txt, self.kv_heads), split(p.img_to_k, img, self.kv_heads)], 1)
        v = torch.cat([split(p.instruct_to_v, txt, self.kv_heads), split(p.img_to_v, img, self.kv_heads)], 1)
        q, k = apply_rope(self.norm_q(q), freqs), apply_rope(self.norm_k(k), freqs)
        o = gqa_attention(q, k, v, self.heads, self.kv_heads)
        return self.to_out[0](torch.cat([p.instruct_out(o[:, :Lt]), p.img_out(o[:, Lt:])], 1))


class TransformerBlock(nn.Module):
    def __init__(self, dim, heads, kv_heads, modulation=True, eps=1e-5):
        super().__init__()
        self.modulation = modulation
        self.attn = Attention(dim, heads, kv_heads)
        self.feed_forward = FeedForward(dim)
        self.norm1 = RMSNormZero(dim, min(dim, 1024), eps) if modulation else RMSNorm(dim, eps)
        self.ffn_norm1 = RMSNorm(dim, eps)
        self.norm2 = RMSNorm(dim, eps)
        self.ffn_norm2 = RMSNorm(dim, eps)

    def forward(self, x, freqs, temb=None):
        if self.modulation:
            n, gate_msa, scale_mlp, gate_mlp = self.norm1(x, temb)
            x = x + self.norm2(self.attn(n, freqs)) * torch.tanh(gate_msa)
            u = self.ffn_norm1(x)
            return x + self.ffn_norm2(self.feed_forward(u * (1 + scale_mlp))) * torch.tanh(gate_mlp)
        x = x + self.norm2(self.attn(self.norm1(x), freqs))
        return x + self.ffn_norm2(self.feed_forward(self.ffn_norm1(x)))


class DoubleStreamBlock(nn.Module):
    def __init__(self, dim, heads, kv_heads, eps=1e-5):
        super().__init__()
        a = min(dim, 1024)
        self.img_instruct_attn = JointAttention(dim, heads, kv_heads)
        self.img_self_attn = Attention(dim, heads, kv_heads)
        self.img_feed_forward = FeedForward(dim)
        self.instruct_feed_forward = FeedForward(dim)
        for n in ("img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"):
            setattr(self, n, RMSNormZero(dim, a, eps))
        for n in ("img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2", "instruct_attn_norm",
                  "instruct_ffn_norm1", "instruct_ffn_norm2"):
            setattr(self, n, RMSNorm(dim, eps))

    def forward(self, img, txt, freqs, img_freqs, temb, zero_attention=False):
        """zero_attention replaces the joint and self attention outputs by zeros (a test probe)."""
        Lt = txt.shape[1]
        i1, g_attn, s_mlp, g_mlp = self.img_norm1(img, temb)
        i2, shift_i = self.img_norm2(img, temb)[:2]
        i3, g_self = self.img_norm3(img, temb)[:2]
        t1, tg_attn, ts_mlp, tg_mlp = self.instruct_norm1(txt, temb)
        t2, shift_t = self.instruct_norm2(txt, temb)[:2]
        j = self.img_instruct_attn(i1, t1, freqs)
        s = self.img_self_attn(i3, img_freqs)
        if zero_attention:
            j, s = torch.zeros_like(j), torch.zeros_like(s)
        j_txt, j_img = j[:, :Lt], j[:, Lt:]
        img_ff = self.img_ffn_norm2(self.img_feed_forward(self.img_ffn_norm1(i2 + i2 * s_mlp + shift_i)))
        img_out = (img + self.img_attn_norm(j_img) * torch.tanh(g_attn) +
                   self.img_self_attn_norm(s) * torch.tanh(g_self) + img_ff * torch.tanh(g_mlp))
        txt_ff = self.instruct_ffn_norm2(self.instruct_feed_forward(self.instruct_ffn_norm1(t2 + t2 * ts_mlp + shift_t)))
        txt_out = txt + self.instruct_attn_norm(j_txt) * torch.tanh(tg_attn) + txt_ff * torch.tanh(tg_mlp)
        return img_out, txt_out


class TimeCaptionEmbed(nn.Module):
    def __init__(self, dim, cap_dim, freq_dim=256, eps=1e-5, timestep_scale=1000.0):
        super().__init__()
        self.freq_dim, self.timestep_scale = freq_dim, timestep_scale
        a = min(dim, 1024)
        self.timestep_embedder = TimestepEmbedding(freq_dim, a, a)
        self.caption_embedder = nn.Sequential(RMSNorm(cap_dim, eps), nn.Linear(cap_dim, dim))

    def forward(self, t, caption):
        e = sinusoid(t.double() * self.timestep_scale, self.freq_dim).to(caption.dtype)
        return self.timestep_embedder(e), self.caption_embedder(caption)


class LayerNormContinuous(nn.Module):
    def __init__(self, dim, cond_dim, out_dim):
        super().__init__()
        self.linear_1 = nn.Linear(cond_dim, dim)
        self.linear_2 = nn.Linear(dim, out_dim)

    def forward(self, x, temb):
        scale = self.linear_1(F.silu(temb))[:, None, :]
        return self.linear_2(F.layer_norm(x, x.shape[-1:], eps=1e-6) * (1 + scale))


def patchify(x, p):
    """[B, C, H, W] padded at the end to multiples of p -> [B, h·w, p·p·C], feature (dy·p + dx)·C + c."""
    B, C, H, W = x.shape
    x = F.pad(x, (0, (p - W % p) % p, 0, (p - H % p) % p))
    h, w = x.shape[2] // p, x.shape[3] // p
    return x.reshape(B, C, h, p, w, p).permute(0, 2, 4, 3, 5, 1).reshape(B, h * w, p * p * C), h, w


def unpatchify(t, h, w, p, c):
    B = t.shape[0]
    return t.reshape(B, h, w, p, p, c).permute(0, 5, 1, 3, 2, 4).reshape(B, c, h * p, w * p)


class BooguImageModel(nn.Module):
    def __init__(self, in_channels=16, out_channels=16, hidden=3360, heads=28, kv_heads=7, layers=32,
                 double_layers=8, refiner_layers=2, cap_dim=4096, axes_dim=(40, 40, 40), patch=2):
        super().__init__()
        self.patch, self.out_channels, self.axes_dim = patch, out_channels, axes_dim
        a = min(hidden, 1024)
        self.image_index_embedding = nn.Parameter(torch.zeros(5, hidden))
        self.x_embedder = nn.Linear(in_channels * patch * patch, hidden)
        self.ref_image_patch_embedder = nn.Linear(in_channels * patch * patch, hidden)
        self.time_caption_embed = TimeCaptionEmbed(hidden, cap_dim)

        def stack(n, make):
            return nn.ModuleList([make() for _ in range(n)])

        self.noise_refiner = stack(refiner_layers, lambda: TransformerBlock(hidden, heads, kv_heads))
        self.ref_image_refiner = stack(refiner_layers, lambda: TransformerBlock(hidden, heads, kv_heads))
        self.context_refiner = stack(refiner_layers, lambda: TransformerBlock(hidden, heads, kv_heads, False))
        self.double_stream_layers = stack(double_layers, lambda: DoubleStreamBlock(hidden, heads, kv_heads))
        self.single_stream_layers = stack(layers, lambda: TransformerBlock(hidden, heads, kv_heads))
        self.norm_out = LayerNormContinuous(hidden, a, out_channels * patch * patch)

    def forward(self, x, t, context, ids, refs=()):
        """x [1, C, H, W], t [1] in 0..1 (the sampler's t / 1000), context [1, T, cap_dim],
        ids [T + reference tokens + picture tokens, 3]."""
        p = self.patch
        H, W = x.shape[2:]
        temb, txt = self.time_caption_embed(1.0 - t, context)
        tok, h, w = patchify(x, p)
        img = self.x_embedder(tok)
        ref_toks = []
        for k, r in enumerate(refs):
            rt = self.ref_image_patch_embedder(patchify(r, p)[0])
            ref_toks.append(rt + self.image_index_embedding[min(k, 4)][None, None, :])
        T, Li = txt.shape[1], img.shape[1]
        Lr = sum(r.shape[1] for r in ref_toks)
        assert ids.shape[0] == T + Lr + Li
        freqs = rope_table(ids, self.axes_dim)
        for blk in self.context_refiner:
            txt = blk(txt, freqs[:T])
        for blk in self.noise_refiner:
            img = blk(img, freqs[T + Lr:], temb)
        if ref_toks:
            # Each reference picture is refined on its own: a batch of one picture per reference.
            refined, o = [], T
            for rt in ref_toks:
                n = rt.shape[1]
                for blk in self.ref_image_refiner:
                    rt = blk(rt, freqs[o:o + n], temb)
                refined.append(rt)
                o += n
            img = torch.cat(refined + [img], 1)
        for blk in self.double_stream_layers:
            img, txt = blk(img, txt, freqs, freqs[T:], temb)
        hidden = torch.cat([txt, img], 1)
        for blk in self.single_stream_layers:
            hidden = blk(hidden, freqs, temb)
        out = self.norm_out(hidden, temb)[:, -Li:]
        return -unpatchify(out, h, w, p, self.out_channels)[..., :H, :W]


def boogu_ids(H, W, n_txt, p=2, refs=()):
    """Text token i (i, i, i); then each reference and last the picture as (o, r, c) over its
    ceil(size / p) grid, o starting at n_txt and advancing by max(h, w) after each reference."""
    rows = [[float(i)] * 3 for i in range(n_txt)]
    o = n_txt
    for Hr, Wr in list(refs) + [(H, W)]:
        h, w = -(-Hr // p), -(-Wr // p)
        rows += [[float(o), float(r), float(c)] for r in range(h) for c in range(w)]
        o += max(h, w)
    return torch.tensor(rows, dtype=torch.float64).reshape(-1, 3)

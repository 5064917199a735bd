"""The Lens two-stream diffusion transformer in PyTorch, written from the published architecture:
a double-stream MMDiT over latent tokens (one per latent cell) and text tokens made of several
language-model layers joined along features (each RMS-normed on its own, then one projection);
per-stream modulation of RMS-normed inputs (shift, scale, gate for attention and for a SwiGLU
MLP, gates unsquashed), fused qkv projections with per-head RMS norms, one joint attention with
the image tokens first and a 3-axis interleaved rotary embedding, a continuous adaptive layer norm
and a projection at the end.

Module paths equal the checkpoints' tensor names below "model.diffusion_model.". Tensors are
PyTorch-ordered: tokens [B, L, D], latents [B, C, H, W]. Position ids are [L, 3] floats.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.ideogram4 import SwiGLU, attention
from sdref.mmdit import RMSNorm
from sdref.qwen_image import TimestepEmbedding, apply_rope, sinusoid


def centred(n):
    """The published scaled rotary grid of n cells: the negative table's last n - n//2 positions,
    then the first n//2 of the positive one (the larger half of an odd grid is negative)."""
    return torch.cat([torch.arange(-(n - n // 2), 0), torch.arange(0, n // 2)])


def lens_ids(h, w, n_txt):
    """Image cells (0, row, column) of the centred h x w grid, row-major, then text token j at
    max(h//2, w//2) + j on all three axes (the positive table from that index on)."""
    r, c = torch.meshgrid(centred(h), centred(w), indexing="ij")
    img = torch.stack([torch.zeros(h * w), r.reshape(-1).float(), c.reshape(-1).float()], dim=1)
    start = max(h // 2, w // 2)
    txt = torch.arange(start, start + n_txt, dtype=torch.float32)[:, None].repeat(1, 3)
    return torch.cat([img, txt], dim=0)


class JointAttention(nn.Module):
    def __init__(self, dim, head_dim, heads, eps=1e-5):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        inner = heads * head_dim
        self.img_qkv = nn.Linear(dim, 3 * inner)
        self.txt_qkv = nn.Linear(dim, 3 * inner)
        self.norm_q, self.norm_k = RMSNorm(head_dim, eps), RMSNorm(head_dim, eps)
        self.norm_added_q, self.norm_added_k = RMSNorm(head_dim, eps), RMSNorm(head_dim, eps)
        self.to_out = nn.ModuleList([nn.Linear(inner, dim)])
        self.to_add_out = nn.Linear(inner, dim)

    def forward(self, img, txt, freqs):
        B, Li, _ = img.shape

        def split(lin, x):
            return [t.reshape(B, x.shape[1], self.heads, self.head_dim) for t in lin(x).chunk(3, dim=-1)]

        iq, ik, iv = split(self.img_qkv, img)
        tq, tk, tv = split(self.txt_qkv, txt)
        q = torch.cat([self.norm_q(iq), self.norm_added_q(tq)], 1)
        k = torch.cat([self.norm_k(ik), self.norm_added_k(tk)], 1)
        v = torch.cat([iv, tv], 1)
        a = attention(apply_rope(q, freqs), apply_rope(k, freqs), v)
        return self.to_out[0](a[:, :Li]), self.to_add_out(a[:, Li:])


class TransformerBlock(nn.Module):
    def __init__(self, dim, heads, head_dim, eps=1e-6):
        super().__init__()
        inner = (dim // 3) * 8
        for s in ("img", "txt"):
            setattr(self, s + "_mod", nn.Sequential(nn.SiLU(), nn.Linear(dim, 6 * dim)))
            setattr(self, s + "_norm1", RMSNorm(dim, eps))
            setattr(self, s + "_norm2", RMSNorm(dim, eps))
            setattr(self, s + "_mlp", SwiGLU(dim, inner))
        self.attn = JointAttention(dim, head_dim, heads)

    def forward(self, img, txt, temb, freqs):
        im = [m[:, None, :] for m in self.img_mod(temb).chunk(6, dim=-1)]
        tm = [m[:, None, :] for m in self.txt_mod(temb).chunk(6, dim=-1)]
        a_img, a_txt = self.attn(self.img_norm1(img) * (1 + im[1]) + im[0],
                                 self.txt_norm1(txt) * (1 + tm[1]) + tm[0], freqs)
        img = img + a_img * im[2]
        txt = txt + a_txt * tm[2]
        img = img + self.img_mlp(self.img_norm2(img) * (1 + im[4]) + im[3]) * im[5]
        txt = txt + self.txt_mlp(self.txt_norm2(txt) * (1 + tm[4]) + tm[3]) * tm[5]
        return img, txt


class AdaLayerNormContinuous(nn.Module):
    def __init__(self, dim, eps=1e-6):
        super().__init__()
        self.eps = eps
        self.linear = nn.Linear(dim, 2 * dim)

    def forward(self, x, temb):
        scale, shift = self.linear(F.silu(temb)).chunk(2, dim=-1)
        return F.layer_norm(x, x.shape[-1:], eps=self.eps) * (1 + scale[:, None]) + shift[:, None]


class TimeTextEmbed(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.timestep_embedder = TimestepEmbedding(256, dim, dim)

    def forward(self, t):
        return self.timestep_embedder(sinusoid(1000.0 * t.double()).to(self.timestep_embedder.linear_1.weight.dtype))


class LensModel(nn.Module):
    def __init__(self, in_channels=128, out_channels=32, num_layers=48, head_dim=64, heads=24, text_dim=2880,
                 layers=4, patch_size=2, axes_dim=(8, 28, 28)):
        super().__init__()
        dim = head_dim * heads
        self.layers, self.text_dim, self.axes_dim = layers, text_dim, axes_dim
        self.time_text_embed = TimeTextEmbed(dim)
        self.img_in = nn.Linear(in_channels, dim)
        self.txt_in = nn.Linear(text_dim * layers, dim)
        self.txt_norm = nn.ModuleList([RMSNorm(text_dim, 1e-5) for _ in range(layers)])
        self.transformer_blocks = nn.ModuleList([TransformerBlock(dim, heads, head_dim) for _ in range(num_layers)])
        self.norm_out = AdaLayerNormContinuous(dim)
        self.proj_out = nn.Linear(dim, out_channels * patch_size * patch_size)

    def forward(self, x, t, context, freqs):
        B, C, H, W = x.shape
        img = self.img_in(x.reshape(B, C, H * W).transpose(1, 2))
        parts = context.chunk(self.layers, dim=-1)
        txt = self.txt_in(torch.cat([n(p) for n, p in zip(self.txt_norm, parts)], dim=-1))
        temb = self.time_text_embed(t)
        for blk in self.transformer_blocks:
            img, txt = blk(img, txt, temb, freqs)
        out = self.proj_out(self.norm_out(img, temb))  # [B, H·W, C_out]
        return out.transpose(1, 2).reshape(B, -1, H, W)

"""The SD3 multimodal diffusion transformer (MMDiT, with the MMDiT-X second self-attention) and its
input embedders in PyTorch, written from the published architecture.

Module paths equal the checkpoint's tensor names below "model.diffusion_model." (x_embedder,
t_embedder, y_embedder, context_embedder, pos_embed, joint_blocks.<i>.{context_block,x_block},
final_layer), so a state_dict of MMDiT is a model file's network section.

    from sdref.mmdit import MMDiT
    net = MMDiT(depth=24, hidden=96, ...)
    out = net(x, t, y, context)    # x [N, C, H, W], t [N], y [N, adm], context [N, L, ctx]
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def timestep_embedding(t, dim, max_period=10000):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    if dim % 2:
        emb = torch.cat([emb, torch.zeros_like(emb[:, :1])], dim=-1)
    return emb


class PatchEmbed(nn.Module):
    """Patches to tokens by a strided convolution. 2-D: [N, C, H, W]; 3-D: [N, C, T, H, W]."""

    def __init__(self, patch, in_ch, dim, bias=True, flatten=True, pad=True, three_d=False):
        super().__init__()
        self.patch = tuple(patch) if isinstance(patch, (tuple, list)) else ((patch,) * (3 if three_d else 2))
        self.flatten, self.pad, self.three_d = flatten, pad, three_d
        conv = nn.Conv3d if three_d else nn.Conv2d
        self.proj = conv(in_ch, dim, self.patch, stride=self.patch, bias=bias)

    def forward(self, x):
        if self.pad:
            pads = []
            for size, p in zip(reversed(x.shape[2:]), reversed(self.patch)):
                pads += [0, (p - size % p) % p]
            x = F.pad(x, pads)
        x = self.proj(x)
        if self.flatten:
            x = x.flatten(2).transpose(1, 2)
        return x


class TimestepEmbedder(nn.Module):
    def __init__(self, hidden, freq=256, out=None):
        super().__init__()
        self.freq = freq
        self.mlp = nn.Sequential(nn.Linear(freq, hidden), nn.SiLU(), nn.Linear(hidden, out or hidden))

    def forward(self, t):
        return self.mlp(timestep_embedding(t, self.freq))


class VectorEmbedder(nn.Module):
    def __init__(self, in_dim, hidden):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(in_dim, hidden), nn.SiLU(), nn.Linear(hidden, hidden))

    def forward(self, x):
        return self.mlp(x)


class RMSNorm(nn.Module):
    def __init__(self, dim, eps=1e-6):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


class Mlp(nn.Module):
    def __init__(self, dim, hidden):
        super().__init__()
        self.fc1 = nn.Linear(dim, hidden)
        self.fc2 = nn.Linear(hidden, dim)

    def forward(self, x):
        return self.fc2(F.gelu(self.fc1(x), approximate="tanh"))


def attention(q, k, v, heads):
    n, l, d = q.shape
    split = lambda t: t.view(n, -1, heads, d // heads).transpose(1, 2)
    q, k, v = split(q), split(k), split(v)
    o = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d // heads), dim=-1) @ v
    return o.transpose(1, 2).reshape(n, l, d)


class SelfAttention(nn.Module):
    def __init__(self, dim, heads, qk_norm=None, pre_only=False):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(dim, dim * 3)
        if not pre_only:
            self.proj = nn.Linear(dim, dim)
        hd = dim // heads
        if qk_norm == "ln":
            self.ln_q = nn.LayerNorm(hd, eps=1e-6)
            self.ln_k = nn.LayerNorm(hd, eps=1e-6)
        elif qk_norm == "rms":
            self.ln_q = RMSNorm(hd)
            self.ln_k = RMSNorm(hd)
        else:
            self.ln_q = self.ln_k = None

    def pre_attention(self, x):
        n, l, d = x.shape
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        if self.ln_q is not None:
            q = self.ln_q(q.view(n, l, self.heads, -1)).view(n, l, d)
            k = self.ln_k(k.view(n, l, self.heads, -1)).view(n, l, d)
        return q, k, v


def modulate(x, shift, scale):
    return x * (1 + scale[:, None]) + shift[:, None]


class DismantledBlock(nn.Module):
    def __init__(self, dim, heads, mlp_ratio=4.0, qk_norm=None, pre_only=False, x_attn2=False):
        super().__init__()
        self.pre_only, self.x_attn2 = pre_only, x_attn2
        self.norm1 = nn.LayerNorm(dim, elementwise_affine=False, eps=1e-6)
        self.attn = SelfAttention(dim, heads, qk_norm, pre_only)
        if x_attn2:
            self.attn2 = SelfAttention(dim, heads, qk_norm)
        if not pre_only:
            self.norm2 = nn.LayerNorm(dim, elementwise_affine=False, eps=1e-6)
            self.mlp = Mlp(dim, int(dim * mlp_ratio))
        n_mods = 9 if x_attn2 else (2 if pre_only else 6)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(dim, n_mods * dim))

    def pre_attention(self, x, c):
        mods = self.adaLN_modulation(c).chunk(9 if self.x_attn2 else (2 if self.pre_only else 6), dim=1)
        n = self.norm1(x)
        qkv = self.attn.pre_attention(modulate(n, mods[0], mods[1]))
        qkv2 = self.attn2.pre_attention(modulate(n, mods[6], mods[7])) if self.x_attn2 else None
        return qkv, qkv2, (x, mods)

    def post_attention(self, a, a2, saved):
        x, mods = saved
        x = x + mods[2][:, None] * self.attn.proj(a)
        if a2 is not None:
            x = x + mods[8][:, None] * self.attn2.proj(a2)
        return x + mods[5][:, None] * self.mlp(modulate(self.norm2(x), mods[3], mods[4]))


class JointBlock(nn.Module):
    def __init__(self, dim, heads, mlp_ratio=4.0, qk_norm=None, pre_only=False, x_attn2=False):
        super().__init__()
        self.heads = heads
        self.context_block = DismantledBlock(dim, heads, mlp_ratio, qk_norm, pre_only=pre_only)
        self.x_block = DismantledBlock(dim, heads, mlp_ratio, qk_norm, x_attn2=x_attn2)

    def forward(self, context, x, c):
        cq, _, csaved = self.context_block.pre_attention(context, c)
        xq, xq2, xsaved = self.x_block.pre_attention(x, c)
        q, k, v = (torch.cat([a, b], dim=1) for a, b in zip(cq, xq))
        o = attention(q, k, v, self.heads)
        lt = context.shape[1]
        c_out = None if self.context_block.pre_only else self.context_block.post_attention(o[:, :lt], None, csaved)
        a2 = attention(*xq2, self.heads) if xq2 is not None else None
        return c_out, self.x_block.post_attention(o[:, lt:], a2, xsaved)


class FinalLayer(nn.Module):
    def __init__(self, dim, patch, out_ch):
        super().__init__()
        self.norm_final = nn.LayerNorm(dim, elementwise_affine=False, eps=1e-6)
        self.linear = nn.Linear(dim, patch * patch * out_ch)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(dim, 2 * dim))

    def forward(self, x, c):
        shift, scale = self.adaLN_modulation(c).chunk(2, dim=1)
        return self.linear(modulate(self.norm_final(x), shift, scale))


class MMDiT(nn.Module):
    def __init__(self, depth=24, hidden=1536, patch=2, in_ch=16, out_ch=16, adm=2048, context_dim=4096,
                 pos_max=192, qk_norm=None, x_attn2_layers=0, mlp_ratio=4.0, device=None):
        super().__init__()
        self.patch, self.out_ch, self.pos_max, self.hidden = patch, out_ch, pos_max, hidden
        self.x_embedder = PatchEmbed(patch, in_ch, hidden)
        self.t_embedder = TimestepEmbedder(hidden)
        self.y_embedder = VectorEmbedder(adm, hidden) if adm is not None else None
        self.context_embedder = nn.Linear(context_dim, hidden)
        self.register_buffer("pos_embed", torch.zeros(1, pos_max * pos_max, hidden, device=device))
        self.joint_blocks = nn.ModuleList(
            JointBlock(hidden, depth, mlp_ratio, qk_norm, pre_only=i == depth - 1, x_attn2=i < x_attn2_layers)
            for i in range(depth))
        self.final_layer = FinalLayer(hidden, patch, out_ch)

    def cropped_pos_embed(self, h_img, w_img):
        p = self.patch
        h, w = -(-h_img // p), -(-w_img // p)
        top, left = (self.pos_max - h) // 2, (self.pos_max - w) // 2
        grid = self.pos_embed.view(1, self.pos_max, self.pos_max, self.hidden)
        return grid[:, top:top + h, left:left + w, :].reshape(1, h * w, self.hidden)

    def unpatchify(self, x, h, w):
        n, p, c = x.shape[0], self.patch, self.out_ch
        x = x.view(n, h, w, p, p, c)
        return torch.einsum("nhwpqc->nchpwq", x).reshape(n, c, h * p, w * p)

    def forward(self, x, t, y=None, context=None, skip_layers=()):
        H, W = x.shape[-2:]
        p = self.patch
        tokens = self.x_embedder(x) + self.cropped_pos_embed(H, W)
        c = self.t_embedder(t)
        if y is not None and self.y_embedder is not None:
            c = c + self.y_embedder(y)
        context = self.context_embedder(context)
        for i, block in enumerate(self.joint_blocks):
            if i in skip_layers:
                continue
            context, tokens = block(context, tokens, c)
        out = self.unpatchify(self.final_layer(tokens, c), -(-H // p), -(-W // p))
        return out[:, :, :H, :W]

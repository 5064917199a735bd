"""The Mage autoencoder: a convolutional student encoder (DiCo blocks with channel attention) and a
diffusion-style decoder evaluated once at timestep 0 on a zero picture: a latent decoder with
windowed attention, a trunk of modulated DiCo blocks and a per-pixel MLP head over a cosine basis
of the 16x16 pixels of a latent cell. Written from the engine's description of the published
network; module names follow the model file below "first_stage_model.". Pictures are NCHW.

Sizes default to the published ones; width, encoder_width, blocks and window may be reduced for tests.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def gelu(x):
    return F.gelu(x, approximate="tanh")


def group_norm(c):
    return nn.GroupNorm(32, c, eps=1e-6)


class LayerNorm2d(nn.Module):
    def __init__(self, c, affine):
        super().__init__()
        self.c = c
        if affine:
            self.weight = nn.Parameter(torch.ones(c))
            self.bias = nn.Parameter(torch.zeros(c))
        else:
            self.weight = self.bias = None

    def forward(self, x):
        return F.layer_norm(x.permute(0, 2, 3, 1), (self.c,), self.weight, self.bias, 1e-6).permute(0, 3, 1, 2)


class TimestepEmbedder(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(256, width), nn.SiLU(), nn.Linear(width, width))

    def forward(self, t):
        half = 128
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float64) / half)
        args = t[:, None].double() * freqs[None]
        return self.mlp(torch.cat([torch.cos(args), torch.sin(args)], 1).to(self.mlp[0].weight.dtype))


class DiCoBase(nn.Module):
    def __init__(self, c, affine_norms):
        super().__init__()
        self.conv1 = nn.Conv2d(c, c, 1)
        self.conv2 = nn.Conv2d(c, c, 3, padding=1, groups=c)
        self.conv3 = nn.Conv2d(c, c, 1)
        self.ca = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Conv2d(c, c, 1))
        self.conv4 = nn.Conv2d(c, 4 * c, 1)
        self.conv5 = nn.Conv2d(4 * c, c, 1)
        self.norm1 = LayerNorm2d(c, affine_norms)
        self.norm2 = LayerNorm2d(c, affine_norms)

    def mixer(self, h):
        h = gelu(self.conv2(self.conv1(h)))
        h = h * torch.sigmoid(self.ca(h))
        return self.conv3(h)

    def mlp(self, h):
        return self.conv5(gelu(self.conv4(h)))


class EncoderDiCoBlock(DiCoBase):
    def __init__(self, c):
        super().__init__(c, True)

    def forward(self, x):
        u = x + self.mixer(self.norm1(x))
        return u + self.mlp(self.norm2(u))


class DiCoBlock(DiCoBase):
    def __init__(self, c):
        super().__init__(c, False)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(c, 6 * c))

    def forward(self, x, e):
        m = self.adaLN_modulation(e)[:, :, None, None]
        shift1, scale1, gate1, shift2, scale2, gate2 = m.chunk(6, dim=1)
        o = x + gate1 * self.mixer(self.norm1(x) * (1 + scale1) + shift1)
        return o + gate2 * self.mlp(self.norm2(o) * (1 + scale2) + shift2)


class DConvEncoder(nn.Module):
    def __init__(self, width=384, encoder_width=768, blocks=21):
        super().__init__()
        self.patch_cond_embed = nn.Conv2d(3, encoder_width, 16, 16)
        self.head_blocks = nn.ModuleList([EncoderDiCoBlock(encoder_width) for _ in range(2)])
        self.proj_down = nn.Conv2d(encoder_width, width, 1)
        self.z_proj = nn.Conv2d(128, width, 1)
        self.fuse_proj = nn.Conv2d(2 * width, width, 1)
        self.t_embedder = TimestepEmbedder(width)
        self.blocks = nn.ModuleList([DiCoBlock(width) for _ in range(blocks)])
        self.norm_out = LayerNorm2d(width, True)
        self.proj_out = nn.Conv2d(width, 256, 1)

    def forward(self, x):
        h = self.patch_cond_embed(x)
        for b in self.head_blocks:
            h = b(h)
        p = self.proj_down(h)
        z = torch.zeros(p.shape[0], 128, p.shape[2], p.shape[3], dtype=p.dtype)
        h = self.fuse_proj(torch.cat([p, self.z_proj(z)], 1))
        e = self.t_embedder(torch.zeros(x.shape[0], dtype=x.dtype))
        for b in self.blocks:
            h = b(h, e)
        return self.proj_out(self.norm_out(h))


class MageResnetBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm1 = group_norm(c)
        self.conv1 = nn.Conv2d(c, c, 3, padding=1)
        self.norm2 = group_norm(c)
        self.conv2 = nn.Conv2d(c, c, 3, padding=1)

    def forward(self, x):
        return x + self.conv2(F.silu(self.norm2(self.conv1(F.silu(self.norm1(x))))))


class MageAttnBlock(nn.Module):
    def __init__(self, c, window):
        super().__init__()
        self.window = window
        self.norm = group_norm(c)
        self.q = nn.Conv2d(c, c, 1)
        self.k = nn.Conv2d(c, c, 1)
        self.v = nn.Conv2d(c, c, 1)
        self.proj_out = nn.Conv2d(c, c, 1)

    def forward(self, x):
        n, c, h, w = x.shape
        s = self.window
        pad_w, pad_h = (s - w % s) % s, (s - h % s) % s
        f = self.norm(x)

        def windows(t):
            t = F.pad(t, (0, pad_w, 0, pad_h), mode="replicate")
            hp, wp = t.shape[2], t.shape[3]
            t = t.reshape(n, c, hp // s, s, wp // s, s).permute(0, 2, 4, 3, 5, 1)
            return t.reshape(-1, s * s, c), hp, wp

        q, hp, wp = windows(self.q(f))
        k, _, _ = windows(self.k(f))
        v, _, _ = windows(self.v(f))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), dim=-1) @ v
        a = a.reshape(n, hp // s, wp // s, s, s, c).permute(0, 5, 1, 3, 2, 4).reshape(n, c, hp, wp)
        return x + self.proj_out(a[:, :, :h, :w])


class Decoder(nn.Module):
    def __init__(self, width=384, window=32):
        super().__init__()
        self.conv_in = nn.Conv2d(128, width, 3, padding=1)
        self.block = nn.ModuleList([MageResnetBlock(width), MageAttnBlock(width, window), MageResnetBlock(width),
                                    MageAttnBlock(width, window), MageResnetBlock(width)])
        self.norm_out = group_norm(width)
        self.conv_out = nn.Conv2d(width, width, 3, padding=1)

    def forward(self, z):
        h = self.conv_in(z)
        for b in self.block:
            h = b(h)
        return self.conv_out(F.silu(self.norm_out(h)))


class RMSNorm(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(c))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * self.weight


class MLPResBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.in_ln = nn.LayerNorm(32, eps=1e-6)
        self.mlp = nn.Sequential(nn.Linear(32, 32), nn.SiLU(), nn.Linear(32, 32))
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(32, 96))

    def forward(self, x, cond):
        shift, scale, gate = self.adaLN_modulation(cond).chunk(3, dim=-1)
        return x + gate * self.mlp(self.in_ln(x) * (1 + scale) + shift)


def position_basis():
    """[256, 64]: pixel p = 16·py + px, basis b = 8·u + v."""
    f = [8.0 * i / 7.0 for i in range(8)]
    basis = torch.zeros(256, 64, dtype=torch.float64)
    for py in range(16):
        for px in range(16):
            for u in range(8):
                for v in range(8):
                    basis[16 * py + px, 8 * u + v] = (math.cos(math.pi * f[v] * py / 15) *
                                                      math.cos(math.pi * f[u] * px / 15) / (1 + f[u] * f[v]))
    return basis.float()


class DConvDenoiser(nn.Module):
    def __init__(self, width=384, blocks=21, window=32):
        super().__init__()
        self.t_embedder = TimestepEmbedder(width)
        self.y_embedder_x = nn.Conv2d(width, 8192, 1)
        self.x_embedder = nn.Module()
        self.x_embedder.embedder = nn.Sequential(nn.Linear(99, 32))
        self.s_embedder = nn.Module()
        self.s_embedder.proj1 = nn.Conv2d(3, 128, 16, 16, bias=False)
        self.s_embedder.proj2 = nn.Conv2d(128 + width, width, 1)
        self.blocks = nn.ModuleList([DiCoBlock(width) for _ in range(blocks)])
        self.dec_net = nn.Module()
        self.dec_net.cond_embed = nn.Linear(width, 8192)
        self.dec_net.input_proj = nn.Linear(32, 32)
        self.dec_net.res_blocks = nn.ModuleList([MLPResBlock() for _ in range(3)])
        self.final_layer = nn.Module()
        self.final_layer.norm = RMSNorm(32)
        self.final_layer.linear = nn.Linear(32, 3)
        self.y_embedder = nn.Module()
        self.y_embedder.decoder = Decoder(width, window)

    def forward(self, z, basis):
        n, _, h, w = z.shape
        t = n * h * w
        a = self.y_embedder.decoder(z)
        x0 = torch.zeros(n, 3, 16 * h, 16 * w, dtype=z.dtype)
        e = self.t_embedder(torch.zeros(n, dtype=z.dtype))
        k = self.s_embedder.proj2(torch.cat([self.s_embedder.proj1(x0), a], 1))
        for b in self.blocks:
            k = b(k, e)
        tokens = k.permute(0, 2, 3, 1).reshape(t, -1)  # token x + w·y + w·h·n
        y = self.y_embedder_x(a).reshape(n, 32, 256, h, w).permute(0, 3, 4, 2, 1).reshape(t, 256, 32)
        head = torch.cat([torch.zeros(t, 256, 3, dtype=z.dtype), y, basis.to(z.dtype)[None].expand(t, -1, -1)], -1)
        u = self.dec_net.input_proj(self.x_embedder.embedder(head))
        cond = self.dec_net.cond_embed(tokens).reshape(t, 256, 32)
        for b in self.dec_net.res_blocks:
            u = b(u, cond)
        o = self.final_layer.linear(self.final_layer.norm(u))  # [T, 256, 3]
        return o.reshape(n, h, w, 16, 16, 3).permute(0, 5, 1, 3, 2, 4).reshape(n, 3, 16 * h, 16 * w)


class MageVAE(nn.Module):
    def __init__(self, width=384, encoder_width=768, blocks=21, window=32):
        super().__init__()
        self.student = nn.Module()
        self.student.dconv_encoder = DConvEncoder(width, encoder_width, blocks)
        self.pipeline = DConvDenoiser(width, blocks, window)

    def encode(self, x):
        return self.student.dconv_encoder(x)

    def decode(self, z):
        return self.pipeline(z, position_basis())

"""MiniMax-H3 video autoencoder in PyTorch, written from the published architecture: a causal 3-D
convolution encoder (reflect padding in space, zero frames in front of time, per-frame group norms,
six levels of two residual blocks with strided downsampling) and a transformer decoder (one token
per latent cell, four register tokens and a zero token, pre-norm blocks with per-channel residual
gains, q/k RMS norms, three-axis rotary positions on 48 of the 64 head dimensions, a SwiGLU feed
forward, a 4x16x16 RGB patch per token). Tensors are PyTorch's (N, C, T, H, W)."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

LATENT = 24
IMAGE_MEAN = (0.485, 0.456, 0.406)
IMAGE_STD = (0.229, 0.224, 0.225)


class CausalConv3d(nn.Module):
    def __init__(self, cin, cout, kernel=3, stride=(1, 1, 1), causal=1, reflect_h=1, reflect_w=1):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(cout, cin, kernel, kernel, kernel))
        self.bias = nn.Parameter(torch.zeros(cout))
        self.stride = stride
        self.causal, self.rh, self.rw = causal, reflect_h, reflect_w

    def forward(self, x):
        for _ in range(self.rw):
            x = F.pad(x, (1, 1, 0, 0, 0, 0), mode="reflect")
        for _ in range(self.rh):
            x = F.pad(x, (0, 0, 1, 1, 0, 0), mode="reflect")
        if self.causal:
            x = F.pad(x, (0, 0, 0, 0, 2 * self.causal, 0))
        return F.conv3d(x, self.weight, self.bias, stride=self.stride)


class FrameGroupNorm(nn.GroupNorm):
    def __init__(self, c):
        super().__init__(32, c, eps=1e-6)

    def forward(self, x):
        n, c, t, h, w = x.shape
        y = x.permute(0, 2, 1, 3, 4).reshape(n * t, c, h, w)
        y = super().forward(y)
        return y.reshape(n, t, c, h, w).permute(0, 2, 1, 3, 4)


class Resnet(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.norm1 = FrameGroupNorm(cin)
        self.conv1 = CausalConv3d(cin, cout)
        self.norm2 = FrameGroupNorm(cout)
        self.conv2 = CausalConv3d(cout, cout)
        self.nin_shortcut = CausalConv3d(cin, cout, 1, causal=0, reflect_h=0, reflect_w=0) if cin != cout else None

    def forward(self, x):
        h = self.conv1(F.silu(self.norm1(x)))
        h = self.conv2(F.silu(self.norm2(h)))
        return (self.nin_shortcut(x) if self.nin_shortcut is not None else x) + h


class Down(nn.Module):
    def __init__(self, c, st, ss):
        super().__init__()
        self.ss = ss
        self.conv = CausalConv3d(c, c, 3, stride=(st, ss, ss), causal=1, reflect_h=0, reflect_w=0)

    def forward(self, x):
        if self.ss == 2:
            x = F.pad(x, (0, 1, 0, 1, 0, 0), mode="reflect")
        return self.conv(x)


class Encoder(nn.Module):
    def __init__(self, width=128):
        super().__init__()
        mult, spatial, temporal = (1, 2, 2, 4, 4, 8), (2, 2, 2, 2, 1, 1), (1, 2, 2, 1, 1, 1)
        self.conv_in = CausalConv3d(3, width)
        self.down = nn.ModuleList()
        c = width
        for level in range(6):
            out = width * mult[level]
            m = nn.Module()
            m.block = nn.ModuleList([Resnet(c, out), Resnet(out, out)])
            c = out
            if spatial[level] * temporal[level] > 1:
                m.downsample = Down(c, temporal[level], spatial[level])
            self.down.append(m)
        self.norm_out = FrameGroupNorm(c)
        self.conv_out = CausalConv3d(c, 2 * LATENT)

    def forward(self, x):
        x = self.conv_in(x)
        for m in self.down:
            for b in m.block:
                x = b(x)
            if hasattr(m, "downsample"):
                x = m.downsample(x)
        return self.conv_out(F.silu(self.norm_out(x)))


class RMSNorm(nn.Module):
    def __init__(self, d, eps=1e-5):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(d))
        self.eps = eps

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def rope_angles(W, H, T, dtype=torch.float64):
    """[L, 24] rotation angles: frame axis, row axis, column axis, 8 frequencies each (theta 100)."""
    two_pi = float(torch.tensor(2 * math.pi, dtype=torch.float32))

    def centred(n):
        return (2.0 * (torch.arange(n, dtype=torch.float32) + 0.5) / n - 1.0) * two_pi

    t, y, x = torch.meshgrid(centred(T), centred(H), centred(W), indexing="ij")
    pos = torch.stack([t.reshape(-1), y.reshape(-1), x.reshape(-1)], -1)
    pos = torch.cat([pos, torch.zeros(5, 3)], 0).to(dtype)
    freqs = 100.0 ** (-torch.arange(8, dtype=dtype) / 8.0)
    return torch.cat([pos[:, a:a + 1] * freqs[None, :] for a in range(3)], -1)


def rope_table(W, H, T):
    """The table as [L, 24, 2, 2]: cos, -sin, sin, cos."""
    a = rope_angles(W, H, T)
    return torch.stack([torch.cos(a), -torch.sin(a), torch.sin(a), torch.cos(a)], -1).reshape(a.shape[0], 24, 2, 2)


def apply_rope(x, angles):
    """x [B, heads, L, 64]; pairs (j, j + 24) of the first 48 dimensions rotated by angle j."""
    cos, sin = torch.cos(angles), torch.sin(angles)
    a, b, rest = x[..., :24], x[..., 24:48], x[..., 48:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos, rest], -1)


class Attention(nn.Module):
    def __init__(self, hidden, heads):
        super().__init__()
        self.heads = heads
        self.to_qkv = nn.Linear(hidden, 3 * hidden)
        self.to_out = nn.Linear(hidden, hidden)

    def forward(self, x, angles):
        B, L, D = x.shape
        qkv = self.to_qkv(x).reshape(B, L, self.heads, 3, 64).permute(3, 0, 2, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]

        def norm(t):
            return t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + 1e-5)

        q, k = apply_rope(norm(q), angles), apply_rope(norm(k), angles)
        w = torch.softmax(q @ k.transpose(-1, -2) / 8.0, -1)
        o = (w @ v).transpose(1, 2).reshape(B, L, D)
        return self.to_out(o)


class FeedForward(nn.Module):
    def __init__(self, hidden, inner):
        super().__init__()
        self.w1 = nn.Linear(hidden, 2 * inner)
        self.w2 = nn.Linear(inner, hidden)

    def forward(self, x):
        a, b = self.w1(x).chunk(2, -1)
        return self.w2(F.silu(a) * b)


class Block(nn.Module):
    def __init__(self, hidden, heads, inner):
        super().__init__()
        self.norm1 = RMSNorm(hidden)
        self.attn = Attention(hidden, heads)
        self.norm2 = RMSNorm(hidden)
        self.ff = FeedForward(hidden, inner)
        self.scale1 = nn.Parameter(torch.ones(hidden))
        self.scale2 = nn.Parameter(torch.ones(hidden))

    def forward(self, x, angles):
        x = x + self.scale1 * self.attn(self.norm1(x), angles)
        return x + self.scale2 * self.ff(self.norm2(x))


class Decoder(nn.Module):
    def __init__(self, hidden=2048, heads=32, inner=8192, blocks=36):
        super().__init__()
        self.x_embedder = nn.Linear(LATENT, hidden)
        self.transformer_blocks = nn.ModuleList([Block(hidden, heads, inner) for _ in range(blocks)])
        self.norm_out = nn.LayerNorm(hidden, eps=1e-5)
        self.proj_out = nn.Linear(hidden, 3 * 4 * 16 * 16)
        self.register_tokens = nn.Parameter(torch.zeros(4, hidden))
        self.mask_token = nn.Parameter(torch.zeros(hidden))

    def forward(self, z):
        B, C, T, H, W = z.shape
        n = T * H * W
        x = self.x_embedder(z.permute(0, 2, 3, 4, 1).reshape(B, n, C))
        x = torch.cat([x, self.register_tokens[None].expand(B, -1, -1), torch.zeros_like(x[:, :1])], 1)
        angles = rope_angles(W, H, T, x.dtype)
        for blk in self.transformer_blocks:
            x = blk(x, angles)
        x = self.proj_out(self.norm_out(x))[:, :n]
        x = x.reshape(B, T, H, W, 3, 4, 16, 16).permute(0, 4, 1, 5, 2, 6, 3, 7)
        return x.reshape(B, 3, 4 * T, 16 * H, 16 * W)


class MiniMaxH3VideoVAE(nn.Module):
    def __init__(self, encoder_width=128, hidden=2048, heads=32, inner=8192, blocks=36):
        super().__init__()
        self.encoder = Encoder(encoder_width)
        self.quant_conv = nn.Conv3d(2 * LATENT, 2 * LATENT, 1)
        self.post_quant_conv = nn.Conv3d(LATENT, LATENT, 1)
        self.decoder = Decoder(hidden, heads, inner, blocks)

    def stats(self, x):
        m = torch.tensor(IMAGE_MEAN, dtype=x.dtype).reshape(1, 3, 1, 1, 1)
        s = torch.tensor(IMAGE_STD, dtype=x.dtype).reshape(1, 3, 1, 1, 1)
        return m, s

    def encode(self, x):
        """x (N, 3, T, H, W) in [0, 1] -> the first 24 moment channels."""
        m, s = self.stats(x)
        return self.quant_conv(self.encoder((x - m) / s))[:, :LATENT]

    def decode(self, z):
        y = self.decoder(self.post_quant_conv(z))
        m, s = self.stats(y)
        return (y * s + m).clamp(0.0, 1.0)

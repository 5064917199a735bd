"""The LTX video autoencoder, from the published architecture: a causal video VAE over clips of
1 + 8k frames that are first patchified 4x4 into 48 channels. Its 3x3x3 convolutions pad time by
repeating frames (causal: two copies of the first frame in front; symmetric: one copy of the first
frame in front and one of the last behind). In space the encoder pads with zeros and the decoder
reflects (the maker's default "spatial_padding_mode" of the decoder, PyTorch's padding_mode
"reflect"); PyTorch cannot reflect a side of one cell, which here repeats that cell (the engine's
rule). Norms are parameter-free pixel norms over the channels (eps 1e-8); residual blocks are
pre-activation blocks without a shortcut, which the
decoder may modulate by a timestep embedding (a 4C "scale_shift_table" plus a 256-sinusoid
timestep MLP, shift/scale for each of the two norms). Downsampling stages move space-time
neighbourhoods into channels (a convolution to out/factor channels then the rearrangement, plus the
input rearranged and averaged over groups of channels); upsampling stages convolve to C·factor/r
channels and unfold them into space and time, dropping the first output frame after a temporal
doubling. The encoder ends with 129 channels (128 means and one shared log-variance, repeated to 256
channels); the decoder optionally modulates its output by a last timestep embedding. Latents are
normalised per channel by "mean-of-means" and "std-of-means". Videos are NCTHW.

Stage plans are lists of (name, num_layers, multiplier): encoder names "res_x",
"compress_space_res", "compress_time_res", "compress_all_res"; decoder names "res_x",
"compress_space", "compress_time", "compress_all" (multiplier = width divisor).

Parameters are created on the meta device; `materialize` gives them values. State-dict keys are the
model-file names without "first_stage_model.".

Run: /usr/bin/python3 tools/sdref/ltx_vae.py   (frame and size bookkeeping on a small plan)
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

PATCH = 4
LATENT = 128
STRIDES = {"compress_all_res": (2, 2), "compress_time_res": (2, 1), "compress_space_res": (1, 2),
           "compress_all": (2, 2), "compress_time": (2, 1), "compress_space": (1, 2)}


def _param(*shape):
    return nn.Parameter(torch.empty(shape, device="meta"), requires_grad=False)


def patchify(x, p):
    """b c f (h q) (w r) -> b (c r q) f h w."""
    b, c, f, h, w = x.shape
    x = x.reshape(b, c, f, h // p, p, w // p, p)  # b c f h q w r
    x = x.permute(0, 1, 6, 4, 2, 3, 5)  # b c r q f h w
    return x.reshape(b, c * p * p, f, h // p, w // p)


def unpatchify(x, p):
    """b (c r q) f h w -> b c f (h q) (w r)."""
    b, crq, f, h, w = x.shape
    c = crq // (p * p)
    x = x.reshape(b, c, p, p, f, h, w)  # b c r q f h w
    x = x.permute(0, 1, 4, 5, 3, 6, 2)  # b c f h q w r
    return x.reshape(b, c, f, h * p, w * p)


def space_to_depth(x, st, ss):
    """b c (d p1) (h p2) (w p3) -> b (c p1 p2 p3) d h w."""
    b, c, d, h, w = x.shape
    x = x.reshape(b, c, d // st, st, h // ss, ss, w // ss, ss)
    x = x.permute(0, 1, 3, 5, 7, 2, 4, 6)
    return x.reshape(b, c * st * ss * ss, d // st, h // ss, w // ss)


def depth_to_space(x, st, ss):
    """b (c p1 p2 p3) d h w -> b c (d p1) (h p2) (w p3)."""
    b, cf, d, h, w = x.shape
    c = cf // (st * ss * ss)
    x = x.reshape(b, c, st, ss, ss, d, h, w)
    x = x.permute(0, 1, 5, 2, 6, 3, 7, 4)
    return x.reshape(b, c, d * st, h * ss, w * ss)


def spatial_pad(x, p, mode):
    """Pads H and W of NCTHW by p: zeros, or reflect (a side of one cell repeated)."""
    if p == 0:
        return x
    if mode == "zeros":
        return F.pad(x, (p, p, p, p))
    for dim in (3, 4):
        if x.shape[dim] == 1:
            x = torch.cat([x] * (2 * p + 1), dim=dim)
        else:
            pad = (p, p, 0, 0, 0, 0) if dim == 4 else (0, 0, p, p, 0, 0)
            x = F.pad(x, pad, mode="reflect")
    return x


class CausalConv3d(nn.Module):
    def __init__(self, cin, cout, k=3, padding="zeros"):
        super().__init__()
        self.k = k
        self.padding = padding
        self.conv = nn.Module()
        self.conv.weight = _param(cout, cin, k, k, k)
        self.conv.bias = _param(cout)

    def forward(self, x, causal):
        k = self.k
        if causal:
            x = torch.cat([x[:, :, :1].repeat(1, 1, k - 1, 1, 1), x], dim=2)
        else:
            n = max(1, (k - 1) // 2)
            x = torch.cat([x[:, :, :1].repeat(1, 1, n, 1, 1), x, x[:, :, -1:].repeat(1, 1, n, 1, 1)], dim=2)
        x = spatial_pad(x, k // 2, self.padding)
        return F.conv3d(x, self.conv.weight.to(x.dtype), self.conv.bias.to(x.dtype))


def pixel_norm(x, eps):
    return x / torch.sqrt(torch.mean(x * x, dim=1, keepdim=True) + eps)


def sinusoids(t, dim=256, max_period=10000):
    """Cosines first, frequencies exp(-ln(max_period)·i/half)."""
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half).to(t.dtype)
    args = t.reshape(-1, 1) * freqs.reshape(1, -1)
    return torch.cat([torch.cos(args), torch.sin(args)], dim=1)


class TimestepEmbedder(nn.Module):
    """linear_2(SiLU(linear_1(sinusoids(t)))); t [N] -> [N, D]."""

    def __init__(self, dim, in_channels=256):
        super().__init__()
        self.in_channels = in_channels
        self.linear_1 = nn.Module()
        self.linear_1.weight = _param(dim, in_channels)
        self.linear_1.bias = _param(dim)
        self.linear_2 = nn.Module()
        self.linear_2.weight = _param(dim, dim)
        self.linear_2.bias = _param(dim)

    def forward(self, t):
        e = sinusoids(t, self.in_channels)
        e = F.silu(F.linear(e, self.linear_1.weight.to(e.dtype), self.linear_1.bias.to(e.dtype)))
        return F.linear(e, self.linear_2.weight.to(e.dtype), self.linear_2.bias.to(e.dtype))


class PixArtEmbedding(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.timestep_embedder = TimestepEmbedder(dim)

    def forward(self, t):
        return self.timestep_embedder(t)


class ResnetBlock3D(nn.Module):
    def __init__(self, c, conditioned, padding="zeros", eps=1e-8):
        super().__init__()
        self.c, self.conditioned, self.eps = c, conditioned, eps
        self.conv1 = CausalConv3d(c, c, padding=padding)
        self.conv2 = CausalConv3d(c, c, padding=padding)
        if conditioned:
            self.scale_shift_table = _param(4, c)

    def forward(self, x, temb, causal):
        h = pixel_norm(x, self.eps)
        if self.conditioned:
            ada = self.scale_shift_table.to(x.dtype)[None, :, :, None, None, None] + temb.reshape(
                x.shape[0], 4, self.c, 1, 1, 1)
            shift1, scale1, shift2, scale2 = ada.unbind(dim=1)
            h = h * (1 + scale1) + shift1
        h = self.conv1(F.silu(h), causal)
        h = pixel_norm(h, self.eps)
        if self.conditioned:
            h = h * (1 + scale2) + shift2
        h = self.conv2(F.silu(h), causal)
        return x + h


class UNetMidBlock3D(nn.Module):
    def __init__(self, c, layers, conditioned, padding="zeros"):
        super().__init__()
        self.conditioned = conditioned
        if conditioned:
            self.time_embedder = PixArtEmbedding(4 * c)
        self.res_blocks = nn.ModuleList([ResnetBlock3D(c, conditioned, padding) for _ in range(layers)])

    def forward(self, x, t, causal):
        temb = self.time_embedder(t.flatten()) if self.conditioned else None
        for r in self.res_blocks:
            x = r(x, temb, causal)
        return x


class SpaceToDepthDownsample(nn.Module):
    def __init__(self, cin, cout, st, ss):
        super().__init__()
        self.st, self.ss = st, ss
        self.factor = st * ss * ss
        self.group = cin * self.factor // cout
        self.conv = CausalConv3d(cin, cout // self.factor)

    def forward(self, x, causal):
        if self.st == 2:
            x = torch.cat([x[:, :, :1], x], dim=2)
        skip = space_to_depth(x, self.st, self.ss)
        b, cf, d, h, w = skip.shape
        skip = skip.reshape(b, cf // self.group, self.group, d, h, w).mean(dim=2)
        y = space_to_depth(self.conv(x, causal), self.st, self.ss)
        return y + skip


class DepthToSpaceUpsample(nn.Module):
    def __init__(self, cin, st, ss, reduction, padding="zeros"):
        super().__init__()
        self.st, self.ss = st, ss
        self.conv = CausalConv3d(cin, cin * st * ss * ss // reduction, padding=padding)

    def forward(self, x, causal):
        y = depth_to_space(self.conv(x, causal), self.st, self.ss)
        if self.st == 2:
            y = y[:, :, 1:]
        return y


class Encoder(nn.Module):
    def __init__(self, c0, plan):
        super().__init__()
        self.conv_in = CausalConv3d(3 * PATCH * PATCH, c0)
        blocks, c = [], c0
        for j, (name, layers, mult) in enumerate(plan):
            if name == "res_x":
                blocks.append(UNetMidBlock3D(c, layers, False))
            else:
                st, ss = STRIDES[name]
                blocks.append(SpaceToDepthDownsample(c, c * mult, st, ss))
                c *= mult
        self.down_blocks = nn.ModuleList(blocks)
        self.conv_out = CausalConv3d(c, LATENT + 1)

    def forward(self, x):
        h = self.conv_in(patchify(x, PATCH), True)
        for b in self.down_blocks:
            h = b(h, None, True) if isinstance(b, UNetMidBlock3D) else b(h, True)
        h = self.conv_out(F.silu(pixel_norm(h, 1e-8)), True)
        return torch.cat([h, h[:, -1:].repeat(1, LATENT - 1, 1, 1, 1)], dim=1)


class Decoder(nn.Module):
    def __init__(self, c0, plan, conditioned, base=128, padding="reflect"):
        super().__init__()
        self.conditioned = conditioned
        self.conv_in = CausalConv3d(LATENT, c0, padding=padding)
        blocks, c = [], c0
        for name, layers, mult in plan:
            if name == "res_x":
                blocks.append(UNetMidBlock3D(c, layers, conditioned, padding))
            else:
                st, ss = STRIDES[name]
                blocks.append(DepthToSpaceUpsample(c, st, ss, mult, padding))
                c //= mult
        self.up_blocks = nn.ModuleList(blocks)
        self.conv_out = CausalConv3d(c, 3 * PATCH * PATCH, padding=padding)
        if conditioned:
            assert c == base
            self.timestep_scale_multiplier = _param(1)
            self.last_time_embedder = PixArtEmbedding(2 * c)
            self.last_scale_shift_table = _param(2, base)

    def forward(self, z, timestep=None):
        t = timestep * self.timestep_scale_multiplier.to(z.dtype) if self.conditioned else None
        h = self.conv_in(z, False)
        for b in self.up_blocks:
            h = b(h, t, False) if isinstance(b, UNetMidBlock3D) else b(h, False)
        h = pixel_norm(h, 1e-8)
        if self.conditioned:
            e = self.last_time_embedder(t.flatten())
            ada = self.last_scale_shift_table.to(h.dtype)[None, :, :, None, None, None] + e.reshape(
                h.shape[0], 2, -1, 1, 1, 1)
            shift, scale = ada.unbind(dim=1)
            h = h * (1 + scale) + shift
        return unpatchify(self.conv_out(F.silu(h), False), PATCH)


class PerChannelStatistics(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_parameter("std-of-means", _param(LATENT))
        self.register_parameter("mean-of-means", _param(LATENT))

    def _stats(self, x):
        view = (1, LATENT, 1, 1, 1)
        return (getattr(self, "mean-of-means").to(x.dtype).view(view), getattr(self, "std-of-means").to(x.dtype).view(view))

    def normalize(self, x):
        m, s = self._stats(x)
        return (x - m) / s

    def un_normalize(self, x):
        m, s = self._stats(x)
        return x * s + m


class VideoVAE(nn.Module):
    """The runner's view: encode keeps 1 + 8k frames and returns normalised means; decode takes
    normalised latents and the decode timestep 0.05. A timestep-conditioned decoder first mixes
    noise into the normalised latents: 0.025·noise + 0.975·z (the maker's decode_noise_scale)."""

    NOISE_SCALE = 0.025

    def __init__(self, enc_c0, enc_plan, dec_c0, dec_plan, conditioned, padding="reflect"):
        super().__init__()
        self.encoder = Encoder(enc_c0, enc_plan)
        self.decoder = Decoder(dec_c0, dec_plan, conditioned, padding=padding)
        self.per_channel_statistics = PerChannelStatistics()
        self.conditioned = conditioned

    def encode(self, x):
        t = x.shape[2]
        x = x[:, :, :1 + 8 * ((t - 1) // 8)]
        return self.per_channel_statistics.normalize(self.encoder(x)[:, :LATENT])

    def noised(self, z, noise):
        """The latents a timestep-conditioned decoder decodes, given the standard-normal noise."""
        return noise * self.NOISE_SCALE + (1.0 - self.NOISE_SCALE) * z

    def decode(self, z):
        t = torch.tensor([0.05], dtype=z.dtype) if self.conditioned else None
        return self.decoder(self.per_channel_statistics.un_normalize(z), t)


def materialize(module, value):
    """Replaces every meta parameter by value(name, parameter)."""
    for name, p in list(module.named_parameters()):
        owner = module
        parts = name.split(".")
        for part in parts[:-1]:
            owner = getattr(owner, part)
        setattr(owner, parts[-1], nn.Parameter(value(name, p), requires_grad=False))
    return module


if __name__ == "__main__":
    torch.set_grad_enabled(False)
    torch.set_num_threads(4)
    plan = [("res_x", 1, 1), ("compress_space_res", 0, 2), ("res_x", 1, 1), ("compress_time_res", 0, 2),
            ("res_x", 1, 1), ("compress_all_res", 0, 2), ("res_x", 1, 1), ("compress_all_res", 0, 2),
            ("res_x", 1, 1)]
    dplan = [("res_x", 1, 1), ("compress_all", 0, 2), ("res_x", 1, 1), ("compress_all", 0, 2), ("compress_all", 0, 1)]
    m = materialize(VideoVAE(8, plan, 64, dplan, False), lambda n, p: torch.randn(p.shape, dtype=torch.float64) * 0.05 +
                    (1.0 if n.endswith("std-of-means") else 0.0))
    z = m.encode(torch.randn(1, 3, 12, 64, 32, dtype=torch.float64))
    print("encode 12 frames 32x64 ->", tuple(z.shape))
    print("decode ->", tuple(m.decode(z).shape))

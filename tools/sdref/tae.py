"""The tiny autoencoders, from their published architectures: the image one (TAESD: residual
blocks of three 3x3 convolutions at 64 channels, three stride-2 stages) and the video one
(TAEHV: causal memory blocks that see the previous frame, frames multiplied in the decoder and
merged in the encoder), with the Flux.2 variant's group-norm pool and the wide decoder variant.

Module and parameter names follow the tiny-autoencoder files without their "tae." prefix:
TAESD as encoder.layers.<i>... and decoder.layers.<i>..., TAEHV as encoder.<i>... and
decoder.<i>.... Pictures are NCHW; videos are NTCHW inside TAEHV.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


def conv(n_in, n_out, **kwargs):
    return nn.Conv2d(n_in, n_out, 3, padding=1, **kwargs)


class Clamp(nn.Module):
    def forward(self, x):
        return torch.tanh(x / 3) * 3


class Block(nn.Module):
    def __init__(self, n_in, n_out, use_pool=False):
        super().__init__()
        self.conv = nn.Sequential(conv(n_in, n_out), nn.ReLU(), conv(n_out, n_out), nn.ReLU(), conv(n_out, n_out))
        self.pool = None
        if use_pool:
            self.pool = nn.Sequential(nn.Conv2d(n_in, n_in * 4, 1, bias=False), nn.GroupNorm(4, n_in * 4),
                                      nn.ReLU(), nn.Conv2d(n_in * 4, n_in, 1, bias=False))

    def forward(self, x):
        if self.pool is not None:
            x = x + self.pool(x)
        return F.relu(self.conv(x) + x)


class TAESDEncoder(nn.Module):
    def __init__(self, latent_channels, use_pool):
        super().__init__()
        self.layers = nn.Sequential(
            conv(3, 64), Block(64, 64),
            conv(64, 64, stride=2, bias=False), Block(64, 64), Block(64, 64), Block(64, 64),
            conv(64, 64, stride=2, bias=False), Block(64, 64), Block(64, 64), Block(64, 64),
            conv(64, 64, stride=2, bias=False), Block(64, 64, use_pool), Block(64, 64, use_pool),
            Block(64, 64, use_pool),
            conv(64, latent_channels))

    def forward(self, x):
        return self.layers(x)


class TAESDDecoder(nn.Module):
    def __init__(self, latent_channels, use_pool):
        super().__init__()
        self.layers = nn.Sequential(
            conv(latent_channels, 64), nn.ReLU(),
            Block(64, 64, use_pool), Block(64, 64, use_pool), Block(64, 64, use_pool),
            nn.Upsample(scale_factor=2), conv(64, 64, bias=False),
            Block(64, 64), Block(64, 64), Block(64, 64),
            nn.Upsample(scale_factor=2), conv(64, 64, bias=False),
            Block(64, 64), Block(64, 64), Block(64, 64),
            nn.Upsample(scale_factor=2), conv(64, 64, bias=False),
            Block(64, 64), conv(64, 3))

    def forward(self, z):
        return self.layers(Clamp()(z))


class TAESD(nn.Module):
    """packed: the Flux.2 format, a 32-channel latent whose 2x2 cells travel as 128 channels
    (channel c * 4 + dy * 2 + dx, as pixel_unshuffle orders them)."""

    def __init__(self, latent_channels=4, packed=False):
        super().__init__()
        self.packed = packed
        self.encoder = TAESDEncoder(latent_channels, packed)
        self.decoder = TAESDDecoder(latent_channels, packed)

    def encode(self, x):
        h = self.encoder(x)
        return F.pixel_unshuffle(h, 2) if self.packed else h

    def decode(self, z):
        if self.packed:
            z = F.pixel_shuffle(z, 2)
        return self.decoder(z)


class MemBlock(nn.Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        self.conv = nn.Sequential(conv(n_in * 2, n_out), nn.ReLU(), conv(n_out, n_out), nn.ReLU(), conv(n_out, n_out))
        self.skip = nn.Conv2d(n_in, n_out, 1, bias=False) if n_in != n_out else nn.Identity()

    def forward(self, x, past):
        return F.relu(self.conv(torch.cat([x, past], 1)) + self.skip(x))


class WideMemBlock(nn.Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        groups = max(n_out // 64, 1)
        self.conv = nn.Sequential(nn.Conv2d(n_in * 2, n_out, 1), nn.ReLU(),
                                  nn.Conv2d(n_out, n_out, 3, padding=1, groups=groups), nn.ReLU(),
                                  nn.Conv2d(n_out, n_out, 1), nn.ReLU(),
                                  nn.Conv2d(n_out, n_out, 3, padding=1, groups=groups))
        self.skip = nn.Conv2d(n_in, n_out, 1, bias=False) if n_in != n_out else nn.Identity()

    def forward(self, x, past):
        return F.relu(self.conv(torch.cat([x, past], 1)) + self.skip(x))


class TPool(nn.Module):
    def __init__(self, n_f, stride):
        super().__init__()
        self.stride = stride
        self.conv = nn.Conv2d(n_f * stride, n_f, 1, bias=False)

    def forward(self, x):  # NT, C, H, W with the frames of a sample consecutive
        nt, c, h, w = x.shape
        return self.conv(x.reshape(-1, self.stride * c, h, w))


class TGrow(nn.Module):
    def __init__(self, n_f, stride):
        super().__init__()
        self.stride = stride
        self.conv = nn.Conv2d(n_f, n_f * stride, 1, bias=False)

    def forward(self, x):
        nt, c, h, w = x.shape
        x = self.conv(x)
        return x.reshape(-1, c, h, w)


def apply_with_memory(model, x):
    """Runs an nn.Sequential over x (N, T, C, H, W); memory blocks get the previous frame (zeros
    before the first), TPool / TGrow change the frame count."""
    n, t, c, h, w = x.shape
    x = x.reshape(n * t, c, h, w)
    for b in model:
        if isinstance(b, (MemBlock, WideMemBlock)):
            nt, c, h, w = x.shape
            t = nt // n
            v = x.reshape(n, t, c, h, w)
            past = torch.cat([torch.zeros_like(v[:, :1]), v[:, :-1]], 1).reshape(nt, c, h, w)
            x = b(x, past)
        else:
            x = b(x)
    nt, c, h, w = x.shape
    return x.reshape(n, nt // n, c, h, w)


class TAEHV(nn.Module):
    def __init__(self, latent_channels=16, patch_size=1, encoder_time_downscale=(True, True, False),
                 decoder_time_upscale=(False, True, True), wide=False):
        super().__init__()
        p = patch_size
        self.patch_size = p
        self.frames_to_trim = 2 ** sum(decoder_time_upscale) - 1
        self.time_downscale = 2 ** sum(encoder_time_downscale)
        self.encoder = nn.Sequential(
            conv(3 * p * p, 64), nn.ReLU(),
            TPool(64, 2 if encoder_time_downscale[0] else 1), conv(64, 64, stride=2, bias=False),
            MemBlock(64, 64), MemBlock(64, 64), MemBlock(64, 64),
            TPool(64, 2 if encoder_time_downscale[1] else 1), conv(64, 64, stride=2, bias=False),
            MemBlock(64, 64), MemBlock(64, 64), MemBlock(64, 64),
            TPool(64, 2 if encoder_time_downscale[2] else 1), conv(64, 64, stride=2, bias=False),
            MemBlock(64, 64), MemBlock(64, 64), MemBlock(64, 64),
            conv(64, latent_channels))
        nf = (1024, 512, 256, 64) if wide else (256, 128, 64, 64)
        mem = WideMemBlock if wide else MemBlock
        self.decoder = nn.Sequential(
            Clamp(), conv(latent_channels, nf[0]), nn.ReLU(),
            mem(nf[0], nf[0]), mem(nf[0], nf[0]), mem(nf[0], nf[0]),
            nn.Upsample(scale_factor=2), TGrow(nf[0], 2 if decoder_time_upscale[0] else 1),
            conv(nf[0], nf[1], bias=False),
            mem(nf[1], nf[1]), mem(nf[1], nf[1]), mem(nf[1], nf[1]),
            nn.Upsample(scale_factor=2), TGrow(nf[1], 2 if decoder_time_upscale[1] else 1),
            conv(nf[1], nf[2], bias=False),
            mem(nf[2], nf[2]), mem(nf[2], nf[2]), mem(nf[2], nf[2]),
            nn.Upsample(scale_factor=2), TGrow(nf[2], 2 if decoder_time_upscale[2] else 1),
            conv(nf[2], nf[3], bias=False),
            nn.ReLU(), conv(nf[3], 3 * p * p))

    def encode_video(self, x):
        """x (N, T, 3, H, W), T a multiple of the time downscale -> (N, T / d, C, H / 8p, W / 8p)."""
        if self.patch_size > 1:
            n, t = x.shape[:2]
            x = F.pixel_unshuffle(x.reshape(n * t, *x.shape[2:]), self.patch_size)
            x = x.reshape(n, t, *x.shape[1:])
        return apply_with_memory(self.encoder, x)

    def decode_video(self, z):
        """z (N, T, C, h, w) -> (N, t·(T − 1) + 1, 3, 8p·h, 8p·w)."""
        x = apply_with_memory(self.decoder, z)
        if self.patch_size > 1:
            n, t = x.shape[:2]
            x = F.pixel_shuffle(x.reshape(n * t, *x.shape[2:]), self.patch_size)
            x = x.reshape(n, t, *x.shape[1:])
        return x[:, self.frames_to_trim:]

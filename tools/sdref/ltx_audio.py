"""PyTorch reference of the LTX audio autoencoder's decoding path, written from the published
architecture: a causal-in-time 2-D mel decoder (pixel-normalised residual blocks, nearest 2x
up-sampling that drops its first frame, per-channel latent statistics), the anti-aliased
multi-periodicity vocoder (transposed-convolution stages, each followed by the mean of its AMP
residual blocks, its output through tanh, or clamped when the file's use_tanh_at_final is false)
and the bandwidth extension (a second generator fed with the causal log-mel
analysis of the 16 kHz waveform, added to a Hann-windowed sinc up-sampling of it).

Layouts are PyTorch's: latent [N, ch, T, F], mel [N, ch, frames, mel], waveform [N, ch, samples].
Parameter names are those of the model files.
"""
import math
from dataclasses import dataclass, field

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.audio_1d import Activation1d, AMPBlock1, upsample_with_filter


def _dil():
    return [[1, 3, 5], [1, 3, 5], [1, 3, 5]]


@dataclass
class Config:
    latent_channels: int = 8
    latent_frequency_bins: int = 16
    mel_bins: int = 64
    out_channels: int = 2
    base_channels: int = 128
    channel_multipliers: list = field(default_factory=lambda: [1, 2, 4])
    num_res_blocks: int = 2
    vocoder_initial_channels: int = 1536
    upsample_rates: list = field(default_factory=lambda: [5, 2, 2, 2, 2, 2])
    upsample_kernel_sizes: list = field(default_factory=lambda: [11, 4, 4, 4, 4, 4])
    resblock_kernel_sizes: list = field(default_factory=lambda: [3, 7, 11])
    resblock_dilation_sizes: list = field(default_factory=_dil)
    has_bwe: bool = False
    bwe_input_sample_rate: int = 16000
    bwe_output_sample_rate: int = 48000
    bwe_hop_length: int = 80
    bwe_n_fft: int = 512
    bwe_mel_bins: int = 64
    bwe_initial_channels: int = 512
    bwe_upsample_rates: list = field(default_factory=lambda: [6, 5, 2, 2, 2])
    tanh_at_final: bool = True
    bwe_upsample_kernel_sizes: list = field(default_factory=lambda: [12, 11, 4, 4, 4])
    bwe_resblock_kernel_sizes: list = field(default_factory=lambda: [3, 7, 11])
    bwe_resblock_dilation_sizes: list = field(default_factory=_dil)


class CausalConv2d(nn.Module):
    """Zero padding of kh - 1 rows before (time) and kw - 1 columns around (frequency)."""

    def __init__(self, cin, cout, k):
        super().__init__()
        self.k = k
        self.conv = nn.Conv2d(cin, cout, k)

    def forward(self, x):
        left = (self.k - 1) // 2
        return self.conv(F.pad(x, (left, self.k - 1 - left, self.k - 1, 0)))


def pixel_norm(x, eps=1e-6):
    return x / torch.sqrt(torch.mean(x * x, dim=1, keepdim=True) + eps)


class ResnetBlock(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.conv1 = CausalConv2d(cin, cout, 3)
        self.conv2 = CausalConv2d(cout, cout, 3)
        if cin != cout:
            self.nin_shortcut = CausalConv2d(cin, cout, 1)
        self.cin, self.cout = cin, cout

    def forward(self, x):
        h = self.conv1(F.silu(pixel_norm(x)))
        h = self.conv2(F.silu(pixel_norm(h)))
        return (self.nin_shortcut(x) if self.cin != self.cout else x) + h


class Upsample(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv = CausalConv2d(c, c, 3)

    def forward(self, x):
        x = self.conv(F.interpolate(x, scale_factor=2.0, mode="nearest"))
        return x[:, :, 1:, :]


class Mid(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.block_1 = ResnetBlock(c, c)
        self.block_2 = ResnetBlock(c, c)


class Level(nn.Module):
    def __init__(self, blocks, upsample):
        super().__init__()
        self.block = nn.ModuleList(blocks)
        if upsample is not None:
            self.upsample = upsample


class Decoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        mult = cfg.channel_multipliers
        c = cfg.base_channels * mult[-1]
        self.conv_in = CausalConv2d(cfg.latent_channels, c, 3)
        self.mid = Mid(c)
        levels = [None] * len(mult)
        for lv in reversed(range(len(mult))):
            out = cfg.base_channels * mult[lv]
            blocks = []
            for _ in range(cfg.num_res_blocks + 1):
                blocks.append(ResnetBlock(c, out))
                c = out
            levels[lv] = Level(blocks, Upsample(c) if lv != 0 else None)
        self.up = nn.ModuleList(levels)
        self.conv_out = CausalConv2d(c, cfg.out_channels, 3)

    def forward(self, z, mean, std, frames, bins):
        n, ch, t, f = z.shape
        s = std.reshape(1, ch, 1, f)
        m = mean.reshape(1, ch, 1, f)
        x = z * s + m
        x = self.conv_in(x)
        x = self.mid.block_2(self.mid.block_1(x))
        for lv in reversed(range(len(self.up))):
            for b in self.up[lv].block:
                x = b(x)
            if lv != 0:
                x = self.up[lv].upsample(x)
        x = self.conv_out(F.silu(pixel_norm(x)))
        return x[:, :, :frames, :bins]


class Vocoder(nn.Module):
    def __init__(self, cfg, is_bwe, clamp):
        super().__init__()
        p = "bwe_" if is_bwe else ""
        mel = cfg.bwe_mel_bins if is_bwe else cfg.mel_bins
        c0 = cfg.bwe_initial_channels if is_bwe else cfg.vocoder_initial_channels
        rates = getattr(cfg, p + "upsample_rates")
        kernels = getattr(cfg, p + "upsample_kernel_sizes")
        amp = getattr(cfg, p + "resblock_kernel_sizes")
        dil = getattr(cfg, p + "resblock_dilation_sizes")
        self.clamp = clamp
        self.tanh_at_final = cfg.tanh_at_final
        self.num_kernels = len(amp)
        self.conv_pre = nn.Conv1d(cfg.out_channels * mel, c0, 7, 1, padding=3)
        self.ups = nn.ModuleList(
            nn.ConvTranspose1d(c0 // 2 ** i, c0 // 2 ** (i + 1), k, r, padding=(k - r) // 2)
            for i, (r, k) in enumerate(zip(rates, kernels)))
        self.resblocks = nn.ModuleList()
        for i in range(len(rates)):
            for j, k in enumerate(amp):
                self.resblocks.append(AMPBlock1(c0 // 2 ** (i + 1), k, dil[j]))
        last = c0 // 2 ** len(rates)
        self.act_post = Activation1d(last)
        self.conv_post = nn.Conv1d(last, cfg.out_channels, 7, 1, padding=3, bias=False)

    def forward(self, mel):
        n, ch, m, bins = mel.shape
        x = mel.permute(0, 1, 3, 2).reshape(n, ch * bins, m)
        x = self.conv_pre(x)
        for i, up in enumerate(self.ups):
            x = up(x)
            xs = None
            for j in range(self.num_kernels):
                y = self.resblocks[i * self.num_kernels + j](x)
                xs = y if xs is None else xs + y
            x = xs / self.num_kernels
        x = self.conv_post(self.act_post(x))
        if not self.clamp:
            return x
        # The final activation: tanh unless the file's use_tanh_at_final is false.
        return torch.tanh(x) if self.tanh_at_final else torch.clamp(x, -1, 1)


def skip_filter(cfg):
    r = cfg.bwe_output_sample_rate // cfg.bwe_input_sample_rate
    taps = []
    for i in range(14 * r + 1):
        x = (i / r - 7.0) * 0.99
        w = math.cos(math.pi * min(max(x, -6.0), 6.0) / 12.0) ** 2
        s = 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)
        taps.append(0.99 * w * s / r)
    return torch.tensor(taps, dtype=torch.float32)


def log_mel(wave, forward_basis, mel_basis, hop):
    n, ch, length = wave.shape
    n_fft = forward_basis.shape[-1]
    x = F.pad(wave.reshape(n * ch, 1, length), (n_fft - hop, 0))
    spec = F.conv1d(x, forward_basis, stride=hop)
    half = spec.shape[1] // 2
    mag = torch.sqrt(spec[:, :half] ** 2 + spec[:, half:] ** 2)
    mel = torch.matmul(mel_basis, mag)
    return torch.log(torch.clamp(mel, min=1e-5)).reshape(n, ch, -1, mel.shape[-1]).transpose(2, 3)


class MelSTFT(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        n_fft = cfg.bwe_n_fft
        self.mel_basis = nn.Parameter(torch.zeros(cfg.bwe_mel_bins, n_fft // 2 + 1))
        self.stft_fn = nn.Module()
        self.stft_fn.forward_basis = nn.Parameter(torch.zeros((n_fft // 2) * 2 + 2, 1, n_fft))
        self.stft_fn.inverse_basis = nn.Parameter(torch.zeros((n_fft // 2) * 2 + 2, 1, n_fft))


class Statistics(nn.Module):
    def __init__(self, n):
        super().__init__()
        self.register_parameter("mean-of-means", nn.Parameter(torch.zeros(n)))
        self.register_parameter("std-of-means", nn.Parameter(torch.zeros(n)))


class AudioVAE(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.decoder = Decoder(cfg)
        self.per_channel_statistics = Statistics(cfg.latent_channels * cfg.latent_frequency_bins)


class VocoderSet(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.vocoder = Vocoder(cfg, False, True)
        if cfg.has_bwe:
            self.bwe_generator = Vocoder(cfg, True, False)
            self.mel_stft = MelSTFT(cfg)


class LTXAudio(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.audio_vae = AudioVAE(cfg)
        self.vocoder = VocoderSet(cfg)

    def mel(self, z):
        st = self.audio_vae.per_channel_statistics
        t = z.shape[2]
        return self.audio_vae.decoder(z, getattr(st, "mean-of-means"), getattr(st, "std-of-means"), 4 * t - 3,
                                      self.cfg.mel_bins)

    def forward(self, z):
        cfg = self.cfg
        wave = self.vocoder.vocoder(self.mel(z))
        if not cfg.has_bwe:
            return wave
        length = wave.shape[-1]
        hop = cfg.bwe_hop_length
        if length % hop:
            wave = F.pad(wave, (0, hop - length % hop))
        ms = self.vocoder.mel_stft
        feats = log_mel(wave, ms.stft_fn.forward_basis, ms.mel_basis, hop)
        residual = self.vocoder.bwe_generator(feats)
        r = cfg.bwe_output_sample_rate // cfg.bwe_input_sample_rate
        skip = F.pad(wave, (7, 7), mode="replicate")
        skip = upsample_with_filter(skip, skip_filter(cfg).to(wave.dtype), r)
        skip = skip[..., 14 * r:skip.shape[-1] - (13 * r + 1)]
        return torch.clamp(residual + skip, -1, 1)[..., :r * length]

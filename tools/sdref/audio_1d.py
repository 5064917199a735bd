"""PyTorch reference of the one-dimensional audio blocks of the waveform generators, written from
the published anti-aliased multi-periodicity generator (Snake activations with learned log-scale
alpha and beta, 2x up-sampling by a grouped transposed convolution with a 12-tap filter, 2x
down-sampling by a grouped strided convolution with a 12-tap low-pass filter, replicate padding).

Tensors are PyTorch's [batch, channels, time]. Parameter names are those of the model files.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


class SnakeBeta(nn.Module):
    """x + 1 / (exp(beta) + eps) * sin(x * exp(alpha))^2, per channel."""

    def __init__(self, channels, eps=1e-9):
        super().__init__()
        self.alpha = nn.Parameter(torch.zeros(channels))
        self.beta = nn.Parameter(torch.zeros(channels))
        self.eps = eps

    def forward(self, x):
        a = torch.exp(self.alpha)[None, :, None]
        b = torch.exp(self.beta)[None, :, None]
        return x + 1.0 / (b + self.eps) * torch.sin(x * a) ** 2


class UpSample1d(nn.Module):
    def __init__(self, ratio=2, kernel_size=12):
        super().__init__()
        self.ratio = ratio
        self.kernel_size = kernel_size
        self.pad = kernel_size // ratio - 1
        self.pad_left = self.pad * ratio + (kernel_size - ratio) // 2
        self.pad_right = self.pad * ratio + (kernel_size - ratio + 1) // 2
        self.register_buffer("filter", torch.zeros(1, 1, kernel_size))

    def forward(self, x):
        c = x.shape[1]
        x = F.pad(x, (self.pad, self.pad), mode="replicate")
        x = self.ratio * F.conv_transpose1d(x, self.filter.expand(c, -1, -1), stride=self.ratio, groups=c)
        return x[..., self.pad_left:x.shape[-1] - self.pad_right]


class LowPassFilter1d(nn.Module):
    def __init__(self, stride=2, kernel_size=12):
        super().__init__()
        self.stride = stride
        even = kernel_size % 2 == 0
        self.pad_left = kernel_size // 2 - int(even)
        self.pad_right = kernel_size // 2
        self.register_buffer("filter", torch.zeros(1, 1, kernel_size))

    def forward(self, x):
        c = x.shape[1]
        x = F.pad(x, (self.pad_left, self.pad_right), mode="replicate")
        return F.conv1d(x, self.filter.expand(c, -1, -1), stride=self.stride, groups=c)


class DownSample1d(nn.Module):
    def __init__(self, ratio=2, kernel_size=12):
        super().__init__()
        self.lowpass = LowPassFilter1d(ratio, kernel_size)

    def forward(self, x):
        return self.lowpass(x)


class Activation1d(nn.Module):
    """Anti-aliased Snake-beta: up-sample by 2, activate, low-pass and down-sample by 2."""

    def __init__(self, channels):
        super().__init__()
        self.act = SnakeBeta(channels)
        self.upsample = UpSample1d(2, 12)
        self.downsample = DownSample1d(2, 12)

    def forward(self, x):
        return self.downsample(self.act(self.upsample(x)))


def upsample_with_filter(x, taps, ratio):
    """ratio times the per-channel transposed convolution at stride ratio with one shared filter:
    len(taps) + ratio * (n - 1) samples."""
    c = x.shape[1]
    k = taps.reshape(1, 1, -1).expand(c, -1, -1)
    return ratio * F.conv_transpose1d(x, k, stride=ratio, groups=c)


class AMPBlock1(nn.Module):
    """Three residual steps x + convs2[j](acts2[j](convs1[j](acts1[j](x)))), dilated first convs."""

    def __init__(self, channels, kernel_size, dilations):
        super().__init__()
        self.convs1 = nn.ModuleList(
            nn.Conv1d(channels, channels, kernel_size, 1, dilation=d, padding=d * (kernel_size - 1) // 2)
            for d in dilations[:3])
        self.convs2 = nn.ModuleList(
            nn.Conv1d(channels, channels, kernel_size, 1, padding=kernel_size // 2) for _ in range(3))
        self.acts1 = nn.ModuleList(Activation1d(channels) for _ in range(3))
        self.acts2 = nn.ModuleList(Activation1d(channels) for _ in range(3))

    def forward(self, x):
        for j in range(3):
            x = x + self.convs2[j](self.acts2[j](self.convs1[j](self.acts1[j](x))))
        return x

"""The residual-in-residual dense block network (ESRGAN) in PyTorch, from the published
architecture, with the model files' names (conv_first, body.<i>.rdb<k>.conv<j>, conv_body,
conv_up1, conv_up2, conv_hr, conv_last). Trunk width 64, growth 32, leaky ReLU slope 0.2,
nearest 2x upsampling before each up convolution; pictures in 0..1, no clamping.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


def _conv(i, o):
    return nn.Conv2d(i, o, 3, 1, 1)


def _lrelu(x):
    return F.leaky_relu(x, 0.2)


class ResidualDenseBlock(nn.Module):
    def __init__(self, f=64, g=32):
        super().__init__()
        for j in range(1, 5):
            setattr(self, f"conv{j}", _conv(f + (j - 1) * g, g))
        self.conv5 = _conv(f + 4 * g, f)

    def forward(self, x):
        c = x
        for j in range(1, 5):
            c = torch.cat([c, _lrelu(getattr(self, f"conv{j}")(c))], dim=1)
        return x + 0.2 * self.conv5(c)


class RRDB(nn.Module):
    def __init__(self, f=64, g=32):
        super().__init__()
        self.rdb1, self.rdb2, self.rdb3 = ResidualDenseBlock(f, g), ResidualDenseBlock(f, g), ResidualDenseBlock(f, g)

    def forward(self, x):
        return x + 0.2 * self.rdb3(self.rdb2(self.rdb1(x)))


class RRDBNet(nn.Module):
    def __init__(self, num_block=1, scale=4, f=64, g=32):
        super().__init__()
        self.scale = scale
        self.conv_first = _conv(3, f)
        self.body = nn.Sequential(*[RRDB(f, g) for _ in range(num_block)])
        self.conv_body = _conv(f, f)
        if scale >= 2:
            self.conv_up1 = _conv(f, f)
        if scale == 4:
            self.conv_up2 = _conv(f, f)
        self.conv_hr = _conv(f, f)
        self.conv_last = _conv(f, 3)

    def forward(self, x):
        feat = self.conv_first(x)
        feat = feat + self.conv_body(self.body(feat))
        if self.scale >= 2:
            feat = _lrelu(self.conv_up1(F.interpolate(feat, scale_factor=2, mode="nearest")))
        if self.scale == 4:
            feat = _lrelu(self.conv_up2(F.interpolate(feat, scale_factor=2, mode="nearest")))
        return self.conv_last(_lrelu(self.conv_hr(feat)))

"""The residual-in-residual dense block network (RRDBNet) of ESRGAN, from the published architecture.

Parameter names follow the current checkpoint naming (conv_first, body.<i>.rdb<k>.conv<j>,
conv_body, conv_up1, conv_up2, conv_hr, conv_last). Every convolution is 3x3 with padding 1 and a
bias; leaky ReLU has slope 0.2; the dense blocks and RRDBs scale their residual by 0.2. Scale 4 has
two nearest-neighbour 2x upsamplings, scale 2 one, scale 1 none. Pictures are NCHW and go in as
they are (no normalisation); the output is not clamped.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


def conv(cin, cout):
    return nn.Conv2d(cin, cout, 3, 1, 1, bias=True)


class ResidualDenseBlock(nn.Module):
    def __init__(self, num_feat=64, num_grow_ch=32):
        super().__init__()
        self.conv1 = conv(num_feat, num_grow_ch)
        self.conv2 = conv(num_feat + num_grow_ch, num_grow_ch)
        self.conv3 = conv(num_feat + 2 * num_grow_ch, num_grow_ch)
        self.conv4 = conv(num_feat + 3 * num_grow_ch, num_grow_ch)
        self.conv5 = conv(num_feat + 4 * num_grow_ch, num_feat)

    def forward(self, x):
        lrelu = lambda t: F.leaky_relu(t, 0.2)
        x1 = lrelu(self.conv1(x))
        x2 = lrelu(self.conv2(torch.cat((x, x1), 1)))
        x3 = lrelu(self.conv3(torch.cat((x, x1, x2), 1)))
        x4 = lrelu(self.conv4(torch.cat((x, x1, x2, x3), 1)))
        x5 = self.conv5(torch.cat((x, x1, x2, x3, x4), 1))
        return x5 * 0.2 + x


class RRDB(nn.Module):
    def __init__(self, num_feat, num_grow_ch=32):
        super().__init__()
        self.rdb1 = ResidualDenseBlock(num_feat, num_grow_ch)
        self.rdb2 = ResidualDenseBlock(num_feat, num_grow_ch)
        self.rdb3 = ResidualDenseBlock(num_feat, num_grow_ch)

    def forward(self, x):
        return self.rdb3(self.rdb2(self.rdb1(x))) * 0.2 + x


class RRDBNet(nn.Module):
    def __init__(self, scale=4, num_block=23, num_in_ch=3, num_out_ch=3, num_feat=64, num_grow_ch=32):
        super().__init__()
        self.scale = scale
        self.conv_first = conv(num_in_ch, num_feat)
        self.body = nn.Sequential(*[RRDB(num_feat, num_grow_ch) for _ in range(num_block)])
        self.conv_body = conv(num_feat, num_feat)
        if scale >= 2:
            self.conv_up1 = conv(num_feat, num_feat)
        if scale == 4:
            self.conv_up2 = conv(num_feat, num_feat)
        self.conv_hr = conv(num_feat, num_feat)
        self.conv_last = conv(num_feat, num_out_ch)

    def forward(self, x):
        lrelu = lambda t: F.leaky_relu(t, 0.2)
        feat = self.conv_first(x)
        feat = feat + self.conv_body(self.body(feat))
        if self.scale >= 2:
            feat = lrelu(self.conv_up1(F.interpolate(feat, scale_factor=2, mode="nearest")))
        if self.scale == 4:
            feat = lrelu(self.conv_up2(F.interpolate(feat, scale_factor=2, mode="nearest")))
        return self.conv_last(lrelu(self.conv_hr(feat)))

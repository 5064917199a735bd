"""The LTX latent upsampler, from the published architecture: a convolutional network over video
latents NCTHW that enlarges them in space (by a pixel shuffle of 2, or by the rational resampler:
a pixel shuffle of num followed by a 5x5 binomial blur with stride den) or in time (a pixel shuffle
of the frames by 2 that drops the first output frame).

initial_conv (3x3x3, in -> mid), initial_norm (GroupNorm 32), SiLU; n residual blocks
(conv1, norm1, SiLU, conv2, norm2, SiLU of the sum with the input); the upsampling step; n more
residual blocks; final_conv (mid -> in). All convolutions have kernel 3, padding 1 (zeros in every
axis) and a bias. The spatial steps run per frame as 2-D convolutions.

Parameters are created on the meta device; `materialize` (of ltx_vae) gives them values. State-dict keys are the
model-file names.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from .ltx_vae import materialize  # noqa: F401  (gives the meta parameters their values)


def conv3d(cin, cout):
    return nn.Conv3d(cin, cout, 3, padding=1, device="meta", dtype=torch.float64)


def conv2d(cin, cout):
    return nn.Conv2d(cin, cout, 3, padding=1, device="meta", dtype=torch.float64)


def group_norm(c):
    return nn.GroupNorm(32, c, eps=1e-5, device="meta", dtype=torch.float64)


class ResBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv1 = conv3d(c, c)
        self.norm1 = group_norm(c)
        self.conv2 = conv3d(c, c)
        self.norm2 = group_norm(c)

    def forward(self, x):
        h = F.silu(self.norm1(self.conv1(x)))
        h = self.norm2(self.conv2(h))
        return F.silu(h + x)


def pixel_shuffle_2d(x, r):
    """(B, c*r*r, H, W) -> (B, c, H*r, W*r): channel c*r*r + i*r + j goes to row h*r + i, column w*r + j."""
    b, cr, h, w = x.shape
    c = cr // (r * r)
    x = x.reshape(b, c, r, r, h, w).permute(0, 1, 4, 2, 5, 3)
    return x.reshape(b, c, h * r, w * r)


def pixel_shuffle_time(x, r):
    """(B, c*r, T, H, W) -> (B, c, T*r, H, W): channel c*r + k goes to frame t*r + k."""
    b, cr, t, h, w = x.shape
    c = cr // r
    x = x.reshape(b, c, r, t, h, w).permute(0, 1, 3, 2, 4, 5)
    return x.reshape(b, c, t * r, h, w)


def per_frame(fn, x):
    b, c, t, h, w = x.shape
    y = fn(x.permute(0, 2, 1, 3, 4).reshape(b * t, c, h, w))
    return y.reshape(b, t, y.shape[1], y.shape[2], y.shape[3]).permute(0, 2, 1, 3, 4)


class BlurDownsample(nn.Module):
    def __init__(self, channels, stride):
        super().__init__()
        self.channels, self.stride = channels, stride
        k = torch.tensor([1.0, 4.0, 6.0, 4.0, 1.0], dtype=torch.float64)
        self.kernel = (k[:, None] * k[None, :] / 256.0).expand(channels, 1, 5, 5).contiguous()

    def forward(self, x):
        if self.stride == 1:
            return x
        return F.conv2d(x, self.kernel, stride=self.stride, padding=2, groups=self.channels)


class SpatialRationalResampler(nn.Module):
    def __init__(self, c, num, den):
        super().__init__()
        self.num = num
        self.conv = conv2d(c, num * num * c)
        self.blur_down = BlurDownsample(c, den)

    def forward(self, x):
        return per_frame(lambda f: self.blur_down(pixel_shuffle_2d(self.conv(f), self.num)), x)


class LatentUpsampler(nn.Module):
    """mode: "spatial" (x2), "temporal" (x2 frames, 2T - 1) or "rational" with num / den."""

    def __init__(self, cin, mid, n, mode, num=2, den=1):
        super().__init__()
        self.mode = mode
        self.initial_conv = conv3d(cin, mid)
        self.initial_norm = group_norm(mid)
        self.res_blocks = nn.ModuleList([ResBlock(mid) for _ in range(n)])
        if mode == "rational":
            self.upsampler = SpatialRationalResampler(mid, num, den)
        elif mode == "temporal":
            self.upsampler = nn.ModuleList([conv3d(mid, 2 * mid)])
        else:
            self.upsampler = nn.ModuleList([conv2d(mid, 4 * mid)])
        self.post_upsample_res_blocks = nn.ModuleList([ResBlock(mid) for _ in range(n)])
        self.final_conv = conv3d(mid, cin)

    def forward(self, x):
        h = F.silu(self.initial_norm(self.initial_conv(x)))
        for block in self.res_blocks:
            h = block(h)
        if self.mode == "rational":
            h = self.upsampler(h)
        elif self.mode == "temporal":
            h = pixel_shuffle_time(self.upsampler[0](h), 2)[:, :, 1:]
        else:
            h = per_frame(lambda f: pixel_shuffle_2d(self.upsampler[0](f), 2), h)
        for block in self.post_upsample_res_blocks:
            h = block(h)
        return self.final_conv(h)

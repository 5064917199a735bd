"""The video variant of the KL decoder (the temporal decoder of Stable Video Diffusion), from the
published architecture: every residual block of the decoder's middle and up levels is followed by a
residual block along the frames ("time_stack", 3x1x1 convolutions) and blended with it by
sigmoid(mix_factor), weighing the temporal result; the output convolution is followed by a 3-tap
convolution along the frames ("time_mix_conv"). The frames of one video travel as the batch axis.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.vae import Decoder, ResnetBlock, group_norm


class TimeStack(nn.Module):
    """The UNet's residual block in its 3-D form without a time embedding, over [1, C, T, H, W]."""

    def __init__(self, channels, time_kernel_size):
        super().__init__()
        conv = lambda: nn.Conv3d(channels, channels, (time_kernel_size, 1, 1), padding=(time_kernel_size // 2, 0, 0))
        self.in_layers = nn.Sequential(group_norm(channels), nn.SiLU(), conv())
        self.out_layers = nn.Sequential(group_norm(channels), nn.SiLU(), nn.Dropout(0.0), conv())

    def forward(self, x):
        return x + self.out_layers(self.in_layers(x))


def frames_to_video(x):  # [T, C, H, W] -> [1, C, T, H, W]
    return x.permute(1, 0, 2, 3).unsqueeze(0)


def video_to_frames(x):
    return x[0].permute(1, 0, 2, 3)


class VideoResnetBlock(ResnetBlock):
    def __init__(self, in_channels, out_channels, time_kernel_size=3):
        super().__init__(in_channels, out_channels)
        self.time_stack = TimeStack(out_channels, time_kernel_size)
        self.mix_factor = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        spatial = frames_to_video(super().forward(x))
        temporal = self.time_stack(spatial)
        alpha = torch.sigmoid(self.mix_factor)
        return video_to_frames(alpha * temporal + (1.0 - alpha) * spatial)


class AE3DConv(nn.Conv2d):
    def __init__(self, in_channels, out_channels, time_kernel_size=3, **kwargs):
        super().__init__(in_channels, out_channels, **kwargs)
        self.time_mix_conv = nn.Conv3d(out_channels, out_channels, (time_kernel_size, 1, 1),
                                       padding=(time_kernel_size // 2, 0, 0))

    def forward(self, x):
        return video_to_frames(self.time_mix_conv(frames_to_video(super().forward(x))))


class VideoDecoder(Decoder):
    def __init__(self, ch=128, out_ch=3, ch_mult=(1, 2, 4, 4), num_res_blocks=2, z_channels=4):
        super().__init__(ch, out_ch, ch_mult, num_res_blocks, z_channels)
        block_in = ch * ch_mult[-1]
        self.mid.block_1 = VideoResnetBlock(block_in, block_in)
        self.mid.block_2 = VideoResnetBlock(block_in, block_in)
        for level in reversed(range(self.num_resolutions)):
            block_out = ch * ch_mult[level]
            for j in range(num_res_blocks + 1):
                self.up[level].block[j] = VideoResnetBlock(block_in, block_out)
                block_in = block_out
        self.conv_out = AE3DConv(block_in, out_ch, kernel_size=3, stride=1, padding=1)

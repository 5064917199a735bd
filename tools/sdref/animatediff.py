"""AnimateDiff motion modules in PyTorch, written from the published method.

A motion module is a temporal transformer over the frames of one video at every pixel: group norm,
proj_in, one block of two frame self-attentions (each with its learned position table added to its
input) and a GEGLU feed-forward, proj_out, residual. Module paths equal the checkpoint's tensor
names below "motion_module.<down_blocks.i|up_blocks.i|mid_block>.motion_modules.j.".

    mm = MotionModule(320)
    y = mm(x)          # x [F, C, H, W]: the frames of one video as the batch
"""
import torch
import torch.nn as nn

from sdref.unet import FeedForward, attention


class PositionalEncoding(nn.Module):
    def __init__(self, channels, max_len=32):
        super().__init__()
        self.pe = nn.Parameter(torch.zeros(1, max_len, channels))

    def forward(self, x):
        return x + self.pe[:, :x.shape[1]]


class TemporalAttention(nn.Module):
    def __init__(self, channels, heads, max_len=32):
        super().__init__()
        self.heads = heads
        self.pos_encoder = PositionalEncoding(channels, max_len)
        self.to_q = nn.Linear(channels, channels, bias=False)
        self.to_k = nn.Linear(channels, channels, bias=False)
        self.to_v = nn.Linear(channels, channels, bias=False)
        self.to_out = nn.Sequential(nn.Linear(channels, channels), nn.Dropout(0.0))

    def forward(self, x):  # x [S, F, C]
        x = self.pos_encoder(x)
        return self.to_out(attention(self.to_q(x), self.to_k(x), self.to_v(x), self.heads))


class TemporalTransformerBlock(nn.Module):
    def __init__(self, channels, heads, max_len=32):
        super().__init__()
        self.attention_blocks = nn.ModuleList([TemporalAttention(channels, heads, max_len) for _ in range(2)])
        self.norms = nn.ModuleList([nn.LayerNorm(channels) for _ in range(2)])
        self.ff = FeedForward(channels)
        self.ff_norm = nn.LayerNorm(channels)

    def forward(self, x):
        for attn, norm in zip(self.attention_blocks, self.norms):
            x = attn(norm(x)) + x
        return self.ff(self.ff_norm(x)) + x


class TemporalTransformer(nn.Module):
    def __init__(self, channels, heads=8, groups=32, max_len=32, norm_eps=1e-5):
        super().__init__()
        self.norm = nn.GroupNorm(groups, channels, eps=norm_eps)
        self.proj_in = nn.Linear(channels, channels)
        self.transformer_blocks = nn.ModuleList([TemporalTransformerBlock(channels, heads, max_len)])
        self.proj_out = nn.Linear(channels, channels)

    def forward(self, x):  # x [F, C, H, W]
        f, c, h, w = x.shape
        n = self.norm(x).permute(2, 3, 0, 1).reshape(h * w, f, c)  # one frame sequence per pixel
        n = self.proj_out(self.transformer_blocks[0](self.proj_in(n)))
        return n.reshape(h, w, f, c).permute(2, 3, 0, 1) + x


class MotionModule(nn.Module):
    def __init__(self, channels, heads=8, groups=32, max_len=32, norm_eps=1e-5):
        super().__init__()
        self.temporal_transformer = TemporalTransformer(channels, heads, groups, max_len, norm_eps)

    def forward(self, x):
        return self.temporal_transformer(x)

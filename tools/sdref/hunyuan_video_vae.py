"""The Hunyuan Video autoencoder, from the published architecture: a causal 3-D VAE with 32 latent
channels, 16x spatial and 4x temporal compression (the first frame compressed in space only).
Videos are NCTHW.

- CausalConv3d: replicate padding, kt - 1 frames in front (the first frame repeated) and k // 2
  columns and rows on both sides, then a plain 3-D convolution (the weights under ".conv").
- RMS_norm over the channels with a learned gamma of shape (C, 1, 1, 1); SiLU activations.
- ResnetBlock (norm1, conv1, norm2, conv2, nin_shortcut when the width changes); AttnBlock: one head,
  causal over frames (a position attends to every position of its own and the earlier frames; the
  maker's prepare_causal_attention_mask), q, k, v, proj_out 1x1x1 convolutions; MidBlock block_1,
  attn_1, block_2.
- Downsample: a 3x3x3 convolution to out / factor channels, then space (and time) folded into
  channels, "b c (t r1) (h r2) (w r3) -> b (r1 r2 r3 c) t h w", plus a shortcut that folds the input
  the same way and averages groups of consecutive channels. Compressing time, frame 0 is folded in
  space only and its convolution half is doubled along the channels.
- Upsample: the inverse, "b (r1 r2 r3 c) t h w -> b c (t r1) (h r2) (w r3)", of a convolution to
  out * factor channels plus the input with every channel repeated (repeat_interleave); expanding
  time, frame 0 is unfolded in space only (the first half of the channels kept, the shortcut
  repeated half as often).
- Encoder: conv_in, five levels (two ResnetBlocks each; resamplers at the first four, time
  compressed at levels 2 and 3), mid, norm_out, conv_out to 2 * latent channels plus the means of
  groups of the mid output's channels; the first half is the latent (the mean, no sampling).
- Decoder: conv_in plus the latent's channels repeated, mid, five levels of three ResnetBlocks
  (time expanded at levels 0 and 1), norm_out, conv_out.

The whole clip passes each layer at once: every causal convolution sees the real frames before each
frame, which a decoder run one latent frame at a time with two-frame caches must reproduce.

CONFIGS: "full" (the published widths) and "tiny" (every width divided by 16, two latent channels).
Parameters are created on the meta device; `materialize` of tools/sdref/wan_vae.py gives them values.

Run: cd tools && /usr/bin/python3 -m sdref.hunyuan_video_vae   (state-dict summary of both configurations)
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.wan_vae import RMS_norm, _param

CONFIGS = {
    "full": dict(image_channels=3, latent_channels=32, encoder_channels=(128, 256, 512, 1024, 1024),
                 decoder_channels=(1024, 1024, 512, 256, 128)),
    "tiny": dict(image_channels=3, latent_channels=2, encoder_channels=(8, 16, 32, 64, 64),
                 decoder_channels=(64, 64, 32, 16, 8)),
}
RES_BLOCKS = 2
SPATIAL, TEMPORAL = 16, 4


def norm(c):
    return RMS_norm(c, (c, 1, 1, 1))


class Conv3d(nn.Module):
    def __init__(self, cin, cout, k):
        super().__init__()
        self.weight = _param(cout, cin, k, k, k)
        self.bias = _param(cout)

    def forward(self, x):
        return F.conv3d(x, self.weight.to(x.dtype), self.bias.to(x.dtype))


class CausalConv3d(nn.Module):
    def __init__(self, cin, cout, k):
        super().__init__()
        self.k = k
        self.conv = Conv3d(cin, cout, k)

    def forward(self, x):
        k = self.k
        if k > 1:
            x = F.pad(x, (k // 2, k // 2, k // 2, k // 2, k - 1, 0), mode="replicate")
        return self.conv(x)


def fold(x, rt, rs):
    """b c (t r1) (h r2) (w r3) -> b (r1 r2 r3 c) t h w."""
    b, c, t, h, w = x.shape
    x = x.reshape(b, c, t // rt, rt, h // rs, rs, w // rs, rs)
    x = x.permute(0, 3, 5, 7, 1, 2, 4, 6)
    return x.reshape(b, rt * rs * rs * c, t // rt, h // rs, w // rs)


def unfold(x, rt, rs):
    """b (r1 r2 r3 c) t h w -> b c (t r1) (h r2) (w r3)."""
    b, cc, t, h, w = x.shape
    c = cc // (rt * rs * rs)
    x = x.reshape(b, rt, rs, rs, c, t, h, w)
    x = x.permute(0, 4, 5, 1, 6, 2, 7, 3)
    return x.reshape(b, c, t * rt, h * rs, w * rs)


def group_mean(x, g):
    b, c, t, h, w = x.shape
    return x.reshape(b, c // g, g, t, h, w).mean(2)


class Downsample(nn.Module):
    def __init__(self, cin, cout, temporal):
        super().__init__()
        self.rt = 2 if temporal else 1
        factor = self.rt * 4
        assert cout % factor == 0 and factor * cin % cout == 0
        self.group = factor * cin // cout
        self.conv = CausalConv3d(cin, cout // factor, 3)

    def forward(self, x):
        h = self.conv(x)
        if self.rt == 1:
            return fold(h, 1, 2) + group_mean(fold(x, 1, 2), self.group)
        h0 = fold(h[:, :, :1], 1, 2)
        s0 = group_mean(fold(x[:, :, :1], 1, 2), self.group // 2)
        if x.shape[2] == 1:
            return torch.cat([h0, h0], 1) + s0
        main = torch.cat([torch.cat([h0, h0], 1), fold(h[:, :, 1:], 2, 2)], 2)
        s = torch.cat([s0, group_mean(fold(x[:, :, 1:], 2, 2), self.group)], 2)
        return main + s


class Upsample(nn.Module):
    def __init__(self, cin, cout, temporal):
        super().__init__()
        self.rt = 2 if temporal else 1
        factor = self.rt * 4
        assert cout * factor % cin == 0
        self.repeats = cout * factor // cin
        self.cout = cout
        self.conv = CausalConv3d(cin, cout * factor, 3)

    def forward(self, x):
        h = self.conv(x)
        if self.rt == 1:
            return unfold(h, 1, 2) + unfold(x.repeat_interleave(self.repeats, 1), 1, 2)
        h0 = unfold(h[:, :, :1], 1, 2)[:, :self.cout]
        s0 = unfold(x[:, :, :1].repeat_interleave(self.repeats // 2, 1), 1, 2)
        if x.shape[2] == 1:
            return h0 + s0
        main = unfold(h[:, :, 1:], 2, 2)
        s = unfold(x[:, :, 1:].repeat_interleave(self.repeats, 1), 2, 2)
        return torch.cat([h0, main], 2) + torch.cat([s0, s], 2)


class ResnetBlock(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.norm1, self.conv1 = norm(cin), CausalConv3d(cin, cout, 3)
        self.norm2, self.conv2 = norm(cout), CausalConv3d(cout, cout, 3)
        self.nin_shortcut = CausalConv3d(cin, cout, 1) if cin != cout else None

    def forward(self, x):
        h = self.conv1(F.silu(self.norm1(x)))
        h = self.conv2(F.silu(self.norm2(h)))
        return h + (self.nin_shortcut(x) if self.nin_shortcut is not None else x)


class AttnBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm = norm(c)
        self.q, self.k, self.v, self.proj_out = (Conv3d(c, c, 1) for _ in range(4))

    def forward(self, x):
        b, c, t, hh, w = x.shape
        h = self.norm(x)
        q, k, v = (m(h).reshape(b, c, t * hh * w).transpose(1, 2) for m in (self.q, self.k, self.v))
        # Causal over frames: a position sees its own frame and the frames before it.
        frame = torch.arange(t * hh * w) // (hh * w)
        blocked = frame[None, :] > frame[:, None]
        scores = (q @ k.transpose(1, 2) / math.sqrt(c)).masked_fill(blocked, float("-inf"))
        a = torch.softmax(scores, -1) @ v
        return self.proj_out(a.transpose(1, 2).reshape(b, c, t, hh, w)) + x


class MidBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.block_1, self.attn_1, self.block_2 = ResnetBlock(c, c), AttnBlock(c), ResnetBlock(c, c)

    def forward(self, x):
        return self.block_2(self.attn_1(self.block_1(x)))


class Level(nn.Module):
    def __init__(self, cin, cout, count, resample_out, temporal, up):
        super().__init__()
        self.block = nn.ModuleList([ResnetBlock(cin if j == 0 else cout, cout) for j in range(count)])
        if resample_out:
            if up:
                self.upsample = Upsample(cout, resample_out, temporal)
            else:
                self.downsample = Downsample(cout, resample_out, temporal)

    def forward(self, x):
        for b in self.block:
            x = b(x)
        for name in ("downsample", "upsample"):
            if hasattr(self, name):
                x = getattr(self, name)(x)
        return x


class Encoder(nn.Module):
    def __init__(self, cin, z, chans):
        super().__init__()
        self.z = z
        self.conv_in = CausalConv3d(cin, chans[0], 3)
        ls, lt0 = int(math.log2(SPATIAL)), int(math.log2(SPATIAL // TEMPORAL))
        levels, c = [], chans[0]
        for i, ch in enumerate(chans):
            if i < ls:
                levels.append(Level(c, ch, RES_BLOCKS, chans[i + 1], i >= lt0, False))
                c = chans[i + 1]
            else:
                levels.append(Level(c, ch, RES_BLOCKS, 0, False, False))
                c = ch
        self.down = nn.ModuleList(levels)
        self.mid = MidBlock(c)
        self.norm_out = norm(c)
        self.conv_out = CausalConv3d(c, 2 * z, 3)

    def forward(self, x):
        h = self.conv_in(x)
        for level in self.down:
            h = level(h)
        h = self.mid(h)
        shortcut = group_mean(h, h.shape[1] // (2 * self.z))
        h = self.conv_out(F.silu(self.norm_out(h))) + shortcut
        return h[:, :self.z]


class Decoder(nn.Module):
    def __init__(self, z, cout, chans):
        super().__init__()
        self.repeat = chans[0] // z
        self.conv_in = CausalConv3d(z, chans[0], 3)
        self.mid = MidBlock(chans[0])
        ls, lt = int(math.log2(SPATIAL)), int(math.log2(TEMPORAL))
        levels, c = [], chans[0]
        for i, ch in enumerate(chans):
            if i < ls or i < lt:
                levels.append(Level(c, ch, RES_BLOCKS + 1, chans[i + 1], i < lt, True))
                c = chans[i + 1]
            else:
                levels.append(Level(c, ch, RES_BLOCKS + 1, 0, False, True))
        self.up = nn.ModuleList(levels)
        self.norm_out = norm(chans[-1])
        self.conv_out = CausalConv3d(chans[-1], cout, 3)

    def forward(self, z):
        h = self.conv_in(z) + z.repeat_interleave(self.repeat, 1)
        h = self.mid(h)
        for level in self.up:
            h = level(h)
        return self.conv_out(F.silu(self.norm_out(h)))


class HunyuanVideoVAE(nn.Module):
    def __init__(self, config="full", encoder=True, decoder=True):
        super().__init__()
        cfg = CONFIGS[config]
        if encoder:
            self.encoder = Encoder(cfg["image_channels"], cfg["latent_channels"], cfg["encoder_channels"])
        if decoder:
            self.decoder = Decoder(cfg["latent_channels"], cfg["image_channels"], cfg["decoder_channels"])

    def encode(self, x):
        return self.encoder(x)

    def decode(self, z):
        return self.decoder(z)


def summary():
    for config in CONFIGS:
        sd = HunyuanVideoVAE(config).state_dict()
        total = sum(t.numel() for t in sd.values())
        enc = sum(t.numel() for k, t in sd.items() if k.startswith("encoder."))
        print("%-5s %4d tensors, %8.2f M parameters (encoder %7.2f M, decoder %7.2f M)"
              % (config, len(sd), total / 1e6, enc / 1e6, (total - enc) / 1e6))


if __name__ == "__main__":
    summary()

"""The Wan autoencoder, from the published architecture: a causal 3-D VAE whose convolutions pad only
in front along the frames (CausalConv3d), with RMS norms over the channels with a learned gamma,
residual blocks, per-frame single-head attention in the middle, Resample blocks (nearest 2x
enlargement or a stride-2 convolution per frame, plus a 3x1x1 "time_conv" that doubles or halves
the frames), and, in the residual-stage variant (Wan 2.2 TI2V, Qwen Image 2.1), stages whose
shortcut is an averaging (AvgDown3D) or duplicating (DupUp3D) rearrangement. Videos are NCTHW.

A video is encoded chunk by chunk (frame 0, then four frames at a time) and decoded one latent
frame at a time; every causal convolution keeps the last two input frames of the previous chunk in
a feature-cache slot. `decode_partial` continues a decode with the caches of an earlier call, as the
engine's stateful temporal tiles do.

Forms: "3d" (time-causal convolutions) and "2d" (the same layers as per-frame 2-D convolutions: the
encoder takes frames 0, 1, 5, 9, ..., the decoder repeats each latent frame after the first four
times). Configurations (CONFIGS): "std" (16 latent channels), "layered" (std with 4 picture
channels), "ti2v" (48 channels, patch 2, residual stages), "q21" (64 channels, residual stages,
every convolution at scale 1/128, and its 2-D form keeps the temporal resamplers: the input is multiplied by the scale before the convolution and
the result divided by it before the bias is added, which is neutral in exact arithmetic).

Parameters are created on the meta device; `materialize` gives them values. Convolution weights may
be stored at a lower precision than the computation: each forward casts them to the input's type.
State-dict keys are the model-file names without "first_stage_model.".

Run: /usr/bin/python3 tools/sdref/wan_vae.py           (prints a state-dict summary of every configuration)
     /usr/bin/python3 tools/sdref/wan_vae.py --check   (frame counts and split decodes on reduced widths)
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

CONFIGS = {
    "std": dict(image_channels=3, patch=1, enc_dim=96, dec_dim=96, z_dim=16, dim_mult=(1, 2, 4, 4),
                residual_stages=False, temporal_downsample=(False, True, True), conv_scale=1.0, temporal_2d=False),
    "layered": dict(image_channels=4, patch=1, enc_dim=96, dec_dim=96, z_dim=16, dim_mult=(1, 2, 4, 4),
                    residual_stages=False, temporal_downsample=(False, True, True), conv_scale=1.0, temporal_2d=False),
    "ti2v": dict(image_channels=12, patch=2, enc_dim=160, dec_dim=256, z_dim=48, dim_mult=(1, 2, 4, 4),
                 residual_stages=True, temporal_downsample=(False, True, True), conv_scale=1.0, temporal_2d=False),
    "q21": dict(image_channels=4, patch=1, enc_dim=96, dec_dim=144, z_dim=64, dim_mult=(1, 2, 4, 8, 8),
                residual_stages=True, temporal_downsample=(False, True, True, True), conv_scale=1.0 / 128,
                temporal_2d=True),
}
NUM_RES_BLOCKS = 2
RMS_EPS = 1e-12


def _param(*shape):
    return nn.Parameter(torch.empty(shape, device="meta"), requires_grad=False)


def _scaled(conv, x, weight, bias, scale, **kw):
    """conv(x * scale) / scale + bias: the engine's convolution scale."""
    if scale != 1.0:
        x = x * scale
    y = conv(x, weight.to(x.dtype), None, **kw)
    if scale != 1.0:
        y = y * (1.0 / scale)
    if bias is not None:
        y = y + bias.to(x.dtype).view(1, -1, *([1] * (y.dim() - 2)))
    return y


class Conv2d(nn.Module):
    """A 2-D convolution of NCHW pictures."""

    def __init__(self, cin, cout, k, stride=1, padding=0):
        super().__init__()
        self.weight = _param(cout, cin, k, k)
        self.bias = _param(cout)
        self.stride, self.padding, self.scale = stride, padding, 1.0

    def forward(self, x):
        return _scaled(F.conv2d, x, self.weight, self.bias, self.scale, stride=self.stride, padding=self.padding)


class Conv2dBut3d(Conv2d):
    """A 2-D convolution applied to every frame of an NCTHW video."""

    def forward(self, x):
        n, c, t, h, w = x.shape
        y = super().forward(x.permute(0, 2, 1, 3, 4).reshape(n * t, c, h, w))
        return y.reshape(n, t, *y.shape[1:]).permute(0, 2, 1, 3, 4)


class CausalConv3d(nn.Module):
    """A 3-D convolution padded by 2*pt zero frames in front and none behind (fewer when cached frames
    precede the input)."""

    def __init__(self, cin, cout, k, stride=(1, 1, 1), padding=(0, 0, 0)):
        super().__init__()
        self.weight = _param(cout, cin, *k)
        self.bias = _param(cout)
        self.stride, self.pad, self.scale = stride, padding, 1.0

    def forward(self, x, cache_x=None):
        pt, ph, pw = self.pad
        front = 2 * pt
        if cache_x is not None and pt > 0:
            x = torch.cat([cache_x, x], 2)
            front -= cache_x.shape[2]
        x = F.pad(x, (pw, pw, ph, ph, front, 0))
        return _scaled(F.conv3d, x, self.weight, self.bias, self.scale, stride=self.stride)


def k3_conv(cin, cout, is_2d):
    return Conv2dBut3d(cin, cout, 3, padding=1) if is_2d else CausalConv3d(cin, cout, (3, 3, 3), padding=(1, 1, 1))


def k1_conv(cin, cout, is_2d):
    return Conv2dBut3d(cin, cout, 1) if is_2d else CausalConv3d(cin, cout, (1, 1, 1))


class RMS_norm(nn.Module):
    """x / sqrt(mean over channels of x^2 + eps) * gamma; channels on axis 1."""

    def __init__(self, dim, gamma_shape):
        super().__init__()
        self.dim = dim
        self.gamma = _param(*gamma_shape)

    def forward(self, x):
        g = self.gamma.to(x.dtype).reshape(1, self.dim, *([1] * (x.dim() - 2)))
        return x * torch.rsqrt(x.pow(2).mean(1, keepdim=True) + RMS_EPS) * g


def norm3(dim, is_2d):
    """The norm of residual blocks and heads: gamma stored as (dim, 1, 1, 1) in the 3-D form and
    (dim, 1, 1) in the 2-D form."""
    return RMS_norm(dim, (dim, 1, 1) if is_2d else (dim, 1, 1, 1))


class FeatCache:
    """The feature-cache slots of one network half and the running slot index."""

    def __init__(self):
        self.slots = {}
        self.idx = 0

    def take(self):
        s = self.idx
        self.idx += 1
        return s


def cached_step(conv, x, cache):
    """Apply a causal convolution with the frames its slot keeps from the previous chunk; the slot
    then holds the two most recent input frames."""
    s = cache.take()
    if isinstance(conv, Conv2dBut3d):
        return conv(x)
    prev = cache.slots.get(s)
    tail = x[:, :, -2:].clone()
    if tail.shape[2] < 2 and prev is not None:
        tail = torch.cat([prev[:, :, -1:], tail], 2)
    y = conv(x, prev)
    cache.slots[s] = tail
    return y


class ResidualBlock(nn.Module):
    def __init__(self, in_dim, out_dim, is_2d):
        super().__init__()
        self.residual = nn.Sequential(norm3(in_dim, is_2d), nn.SiLU(), k3_conv(in_dim, out_dim, is_2d),
                                      norm3(out_dim, is_2d), nn.SiLU(), nn.Identity(), k3_conv(out_dim, out_dim, is_2d))
        self.shortcut = k1_conv(in_dim, out_dim, is_2d) if in_dim != out_dim else None

    def forward(self, x, cache):
        h = self.shortcut(x) if self.shortcut is not None else x
        r = self.residual
        x = cached_step(r[2], F.silu(r[0](x)), cache)
        x = cached_step(r[6], F.silu(r[3](x)), cache)
        return x + h


class AttentionBlock(nn.Module):
    """Single-head attention over the positions of each frame."""

    def __init__(self, dim):
        super().__init__()
        self.norm = RMS_norm(dim, (dim, 1, 1))
        self.to_qkv = Conv2d(dim, 3 * dim, 1)
        self.proj = Conv2d(dim, dim, 1)

    def forward(self, x):
        n, c, t, h, w = x.shape
        f = x.permute(0, 2, 1, 3, 4).reshape(n * t, c, h, w)
        qkv = self.to_qkv(self.norm(f)).reshape(n * t, 3 * c, h * w).transpose(1, 2)
        q, k, v = qkv.chunk(3, dim=-1)
        a = torch.softmax(q @ k.transpose(1, 2) / c ** 0.5, dim=-1) @ v
        y = self.proj(a.transpose(1, 2).reshape(n * t, c, h, w))
        return x + y.reshape(n, t, c, h, w).permute(0, 2, 1, 3, 4)


class Resample(nn.Module):
    def __init__(self, dim, mode, keep_channels, is_2d):
        super().__init__()
        self.mode, self.is_2d = mode, is_2d
        if mode.startswith("upsample"):
            self.resample = nn.Sequential(nn.Identity(), Conv2d(dim, dim if keep_channels else dim // 2, 3, padding=1))
        elif mode.startswith("downsample"):
            self.resample = nn.Sequential(nn.Identity(), Conv2d(dim, dim, 3, stride=2))
        else:
            raise ValueError("invalid mode " + mode)
        if mode == "upsample3d":
            self.time_conv = (Conv2dBut3d(dim, 2 * dim, 1) if is_2d
                              else CausalConv3d(dim, 2 * dim, (3, 1, 1), padding=(1, 0, 0)))
        elif mode == "downsample3d":
            self.time_conv = (Conv2dBut3d(dim, dim, 1) if is_2d
                              else CausalConv3d(dim, dim, (3, 1, 1), stride=(2, 1, 1)))

    def forward(self, x, cache, chunk):
        if self.mode == "upsample3d":
            s = cache.take()
            if chunk > 0:
                if self.is_2d:
                    raise NotImplementedError("temporal upsampling of the 2-D form is not defined")
                prev = cache.slots.get(s)
                tail = x[:, :, -2:].clone()
                if tail.shape[2] < 2 and prev is not None:
                    tail = torch.cat([prev[:, :, -1:], tail], 2)
                if chunk == 1:
                    if tail.shape[2] < 2:
                        tail = torch.cat([torch.zeros_like(tail), tail], 2)
                    y = self.time_conv(x)
                else:
                    y = self.time_conv(x, prev)
                cache.slots[s] = tail
                n, c2, t, h, w = y.shape
                y = y.reshape(n, 2, c2 // 2, t, h, w)
                x = torch.stack((y[:, 0], y[:, 1]), 3).reshape(n, c2 // 2, 2 * t, h, w)
        n, c, t, h, w = x.shape
        f = x.permute(0, 2, 1, 3, 4).reshape(n * t, c, h, w)
        if self.mode.startswith("upsample"):
            f = F.interpolate(f, scale_factor=2.0, mode="nearest")
        else:
            f = F.pad(f, (0, 1, 0, 1))
        f = self.resample[1](f)
        x = f.reshape(n, t, *f.shape[1:]).permute(0, 2, 1, 3, 4)
        if self.mode == "downsample3d":
            s = cache.idx
            prev = cache.slots.get(s)
            if prev is None:
                cache.slots[s] = x.clone()
            else:
                if self.is_2d:
                    raise NotImplementedError("temporal downsampling of the 2-D form is not defined")
                last = x[:, :, -1:].clone()
                x = self.time_conv(torch.cat([prev[:, :, -1:], x], 2))
                cache.slots[s] = last
            cache.idx += 1
        return x


class AvgDown3D(nn.Module):
    def __init__(self, cin, cout, factor_t, factor_s):
        super().__init__()
        self.cin, self.cout, self.ft, self.fs = cin, cout, factor_t, factor_s
        self.factor = factor_t * factor_s * factor_s
        assert cin * self.factor % cout == 0
        self.group_size = cin * self.factor // cout

    def forward(self, x):
        ft, fs = self.ft, self.fs
        x = F.pad(x, (0, 0, 0, 0, (ft - x.shape[2] % ft) % ft, 0))
        n, c, t, h, w = x.shape
        x = x.reshape(n, c, t // ft, ft, h // fs, fs, w // fs, fs).permute(0, 1, 3, 5, 7, 2, 4, 6)
        x = x.reshape(n, self.cout, self.group_size, t // ft, h // fs, w // fs)
        return x.mean(2)


class DupUp3D(nn.Module):
    def __init__(self, cin, cout, factor_t, factor_s):
        super().__init__()
        self.cin, self.cout, self.ft, self.fs = cin, cout, factor_t, factor_s
        self.factor = factor_t * factor_s * factor_s
        assert cout * self.factor % cin == 0
        self.repeats = cout * self.factor // cin

    def forward(self, x, first_chunk):
        ft, fs = self.ft, self.fs
        n, _, t, h, w = x.shape
        x = x.repeat_interleave(self.repeats, dim=1)
        x = x.reshape(n, self.cout, ft, fs, fs, t, h, w).permute(0, 1, 5, 2, 6, 3, 7, 4)
        x = x.reshape(n, self.cout, t * ft, h * fs, w * fs)
        return x[:, :, ft - 1:] if first_chunk else x


class Down_ResidualBlock(nn.Module):
    def __init__(self, in_dim, out_dim, mult, temporal_down, down_flag, is_2d):
        super().__init__()
        self.avg_shortcut = AvgDown3D(in_dim, out_dim, 2 if temporal_down else 1, 2 if down_flag else 1)
        blocks = [ResidualBlock(in_dim if i == 0 else out_dim, out_dim, is_2d) for i in range(mult)]
        if down_flag:
            blocks.append(Resample(out_dim, "downsample3d" if temporal_down else "downsample2d", True, is_2d))
        self.downsamples = nn.Sequential(*blocks)

    def forward(self, x, cache, chunk):
        y = x
        for m in self.downsamples:
            y = m(y, cache, chunk) if isinstance(m, Resample) else m(y, cache)
        return y + self.avg_shortcut(x)


class Up_ResidualBlock(nn.Module):
    def __init__(self, in_dim, out_dim, mult, temporal_up, up_flag, is_2d):
        super().__init__()
        self.avg_shortcut = DupUp3D(in_dim, out_dim, 2 if temporal_up else 1, 2) if up_flag else None
        blocks = [ResidualBlock(in_dim if i == 0 else out_dim, out_dim, is_2d) for i in range(mult)]
        if up_flag:
            blocks.append(Resample(out_dim, "upsample3d" if temporal_up else "upsample2d", True, is_2d))
        self.upsamples = nn.Sequential(*blocks)

    def forward(self, x, cache, chunk):
        y = x
        for m in self.upsamples:
            y = m(y, cache, chunk) if isinstance(m, Resample) else m(y, cache)
        if self.avg_shortcut is None:
            return y
        return y + self.avg_shortcut(x, chunk == 0)


def _flag(v, i):
    return i < len(v) and v[i]


class Encoder3d(nn.Module):
    def __init__(self, dim, out_channels, in_channels, dim_mult, num_res_blocks, temporal_downsample,
                 residual_stages, is_2d):
        super().__init__()
        self.is_2d = is_2d
        dims = [dim] + [dim * m for m in dim_mult]
        last = len(dim_mult) - 1
        self.conv1 = k3_conv(in_channels, dims[0], is_2d)
        blocks = []
        for i in range(len(dim_mult)):
            if residual_stages:
                blocks.append(Down_ResidualBlock(dims[i], dims[i + 1], num_res_blocks, _flag(temporal_downsample, i),
                                                 i != last, is_2d))
                continue
            for j in range(num_res_blocks):
                blocks.append(ResidualBlock(dims[i] if j == 0 else dims[i + 1], dims[i + 1], is_2d))
            if i != last:
                mode = "downsample3d" if _flag(temporal_downsample, i) else "downsample2d"
                blocks.append(Resample(dims[i + 1], mode, False, False))
        self.downsamples = nn.Sequential(*blocks)
        d = dims[-1]
        self.middle = nn.Sequential(ResidualBlock(d, d, is_2d), AttentionBlock(d), ResidualBlock(d, d, is_2d))
        self.head = nn.Sequential(norm3(d, is_2d), nn.SiLU(), k3_conv(d, out_channels, is_2d))

    def forward(self, x, cache, chunk):
        x = self.conv1(x) if self.is_2d else cached_step(self.conv1, x, cache)
        for m in self.downsamples:
            x = m(x, cache) if isinstance(m, ResidualBlock) else m(x, cache, chunk)
        x = self.middle[2](self.middle[1](self.middle[0](x, cache)), cache)
        x = F.silu(self.head[0](x))
        return self.head[2](x) if self.is_2d else cached_step(self.head[2], x, cache)


class Decoder3d(nn.Module):
    def __init__(self, dim, z_dim, out_channels, dim_mult, num_res_blocks, temporal_upsample, residual_stages, is_2d):
        super().__init__()
        self.is_2d = is_2d
        dims = [dim * dim_mult[-1]] + [dim * m for m in reversed(dim_mult)]
        last = len(dim_mult) - 1
        self.conv1 = k3_conv(z_dim, dims[0], is_2d)
        self.middle = nn.Sequential(ResidualBlock(dims[0], dims[0], is_2d), AttentionBlock(dims[0]),
                                    ResidualBlock(dims[0], dims[0], is_2d))
        blocks = []
        for i in range(len(dim_mult)):
            if residual_stages:
                blocks.append(Up_ResidualBlock(dims[i], dims[i + 1], num_res_blocks + 1, _flag(temporal_upsample, i),
                                               i != last, is_2d))
                continue
            cin = dims[i] // 2 if i in (1, 2, 3) else dims[i]
            for j in range(num_res_blocks + 1):
                blocks.append(ResidualBlock(cin if j == 0 else dims[i + 1], dims[i + 1], is_2d))
            if i != last:
                mode = "upsample3d" if _flag(temporal_upsample, i) else "upsample2d"
                blocks.append(Resample(dims[i + 1], mode, False, False))
        self.upsamples = nn.Sequential(*blocks)
        self.head = nn.Sequential(norm3(dims[-1], is_2d), nn.SiLU(), k3_conv(dims[-1], out_channels, is_2d))

    def forward(self, x, cache, chunk):
        x = self.conv1(x) if self.is_2d else cached_step(self.conv1, x, cache)
        x = self.middle[2](self.middle[1](self.middle[0](x, cache)), cache)
        for m in self.upsamples:
            x = m(x, cache) if isinstance(m, ResidualBlock) else m(x, cache, chunk)
        x = F.silu(self.head[0](x))
        return self.head[2](x) if self.is_2d else cached_step(self.head[2], x, cache)


def video_patchify(x, p):
    """NCTHW -> N(C p p)T(H/p)(W/p): channel (c*p + w%p)*p + h%p."""
    if p == 1:
        return x
    n, c, t, h, w = x.shape
    x = x.reshape(n, c, t, h // p, p, w // p, p).permute(0, 1, 6, 4, 2, 3, 5)
    return x.reshape(n, c * p * p, t, h // p, w // p)


def video_unpatchify(x, p):
    if p == 1:
        return x
    n, cpp, t, h, w = x.shape
    c = cpp // (p * p)
    x = x.reshape(n, c, p, p, t, h, w).permute(0, 1, 4, 5, 3, 6, 2)
    return x.reshape(n, c, t, h * p, w * p)


class WanVAE(nn.Module):
    """config: a key of CONFIGS (or a dict of the same fields); form: "3d" or "2d"; encoder / decoder:
    which halves to build (the model file has both)."""

    def __init__(self, config="std", form="3d", encoder=True, decoder=True):
        super().__init__()
        cfg = dict(CONFIGS[config]) if isinstance(config, str) else dict(config)
        self.is_2d = form == "2d"
        tdown = cfg["temporal_downsample"]
        if self.is_2d and not cfg["temporal_2d"]:
            tdown = (False,) * (len(cfg["dim_mult"]) - 1)
        tup = tuple(reversed(tdown))
        self.patch, self.z_dim = cfg["patch"], cfg["z_dim"]
        z = cfg["z_dim"]
        if encoder:
            self.encoder = Encoder3d(cfg["enc_dim"], 2 * z, cfg["image_channels"], cfg["dim_mult"], NUM_RES_BLOCKS, tdown,
                                     cfg["residual_stages"], self.is_2d)
            self.conv1 = k1_conv(2 * z, 2 * z, self.is_2d)
        if decoder:
            self.decoder = Decoder3d(cfg["dec_dim"], z, cfg["image_channels"], cfg["dim_mult"], NUM_RES_BLOCKS, tup,
                                     cfg["residual_stages"], self.is_2d)
            self.conv2 = k1_conv(z, z, self.is_2d)
        for m in self.modules():
            if isinstance(m, (Conv2d, CausalConv3d)):
                m.scale = cfg["conv_scale"]
        self.dec_cache = FeatCache()

    def encode(self, x):
        """Pictures (N=1, C, T, H, W) in [-1, 1] -> latent mean (1, z_dim, T', H', W')."""
        assert x.shape[0] == 1
        x = video_patchify(x, self.patch)
        t = x.shape[2]
        chunks = [x[:, :, :1]]
        for k in range(1, (t - 1) // 4 + 1):
            chunks.append(x[:, :, 4 * k - 3:4 * k - 2] if self.is_2d else x[:, :, 4 * k - 3:4 * k + 1])
        cache = self.enc_cache = FeatCache()  # kept for inspection
        outs = []
        for i, c in enumerate(chunks):
            cache.idx = 0
            outs.append(self.encoder(c, cache, i))
        return self.conv1(torch.cat(outs, 2))[:, :self.z_dim]

    def clear_cache(self):
        self.dec_cache = FeatCache()

    def decode(self, z):
        """Latent (1, z_dim, T', H', W') -> pictures (1, C, 1 + 4 (T' - 1), H, W), unclamped."""
        self.clear_cache()
        y = self.decode_partial(z, 0)
        self.clear_cache()
        return y

    def decode_partial(self, z, first_frame):
        """Decode latent frames first_frame ... with the decoder caches as the previous call left them."""
        assert z.shape[0] == 1
        x = self.conv2(z)
        outs = []
        for i in range(x.shape[2]):
            self.dec_cache.idx = 0
            y = self.decoder(x[:, :, i:i + 1], self.dec_cache, first_frame + i)
            outs.extend([y] * (4 if self.is_2d and first_frame + i > 0 else 1))
        return video_unpatchify(torch.cat(outs, 2), self.patch)


def full_names(model):
    """(name, module, parameter name) of every parameter, in state-dict order."""
    for mname, m in model.named_modules():
        for pname in m._parameters:
            yield (mname + "." if mname else "") + pname, m, pname


def materialize(model, value):
    """Replace every meta parameter by value(name, parameter) (a tensor of the parameter's shape)."""
    for name, m, pname in list(full_names(model)):
        m._parameters[pname] = nn.Parameter(value(name, m._parameters[pname]), requires_grad=False)
    return model


def is_gamma(name):
    return name.endswith(".gamma")


def summary():
    for config in CONFIGS:
        for form in ("3d", "2d"):
            sd = WanVAE(config, form).state_dict()
            total = sum(t.numel() for t in sd.values())
            enc = sum(t.numel() for k, t in sd.items() if k.startswith("encoder.") or k.startswith("conv1."))
            print("%-8s %s: %4d tensors, %7.2f M parameters (encoder %6.2f M, decoder %6.2f M)"
                  % (config, form, len(sd), total / 1e6, enc / 1e6, (total - enc) / 1e6))
    sd = WanVAE("std").state_dict()
    for k in ("encoder.conv1.weight", "encoder.downsamples.2.resample.1.weight", "encoder.downsamples.5.time_conv.weight",
              "encoder.middle.1.norm.gamma", "encoder.head.0.gamma", "decoder.upsamples.3.time_conv.weight",
              "decoder.upsamples.4.shortcut.weight", "decoder.head.2.weight", "conv1.weight", "conv2.weight"):
        print("  std %-42s %s" % (k, tuple(sd[k].shape)))


def self_check():
    """Frame counts, slot use, and the equality of a decode split in two calls that carry the caches,
    on reduced widths with random weights."""
    g = torch.Generator().manual_seed(0)

    def rnd(name, p):
        if is_gamma(name):
            return 1 + 0.1 * torch.randn(p.shape, generator=g, dtype=torch.float64)
        scale = 0.1 if p.dim() == 1 else (2.0 / (p.numel() // p.shape[0])) ** 0.5
        return scale * torch.randn(p.shape, generator=g, dtype=torch.float64)

    for key in CONFIGS:
        cfg = dict(CONFIGS[key], enc_dim=8, dec_dim=8)
        side = 8 * cfg["patch"] * 2 ** (len(cfg["dim_mult"]) - 4)
        cin = cfg["image_channels"] // cfg["patch"] ** 2
        for form in ("3d", "2d"):
            m = materialize(WanVAE(cfg, form), rnd)
            counts = []
            for t in (1, 3, 5, 8, 9) if key != "q21" else (1,):  # q21 serves pictures only
                counts.append((t, m.encode(torch.randn(1, cin, t, side, side, dtype=torch.float64)).shape[2]))
            z = torch.randn(1, cfg["z_dim"], 3 if key != "q21" else 1, 1, 1, dtype=torch.float64)
            y = m.decode_partial(z, 0)
            line = "%-7s %s: frames -> latent frames %s; %d latent frames -> %d frames; slots used: encoder %d, decoder %d" % (
                key, form, counts, z.shape[2], y.shape[2], m.enc_cache.idx, m.dec_cache.idx)
            if key != "q21":
                for cut in (1, 2):
                    m.clear_cache()
                    parts = [m.decode_partial(z[:, :, :cut], 0), m.decode_partial(z[:, :, cut:], cut)]
                    m.clear_cache()
                    line += "; split at %d: max diff %.3g" % (cut, (torch.cat(parts, 2) - y).abs().max())
            print(line)


if __name__ == "__main__":
    import sys
    torch.set_grad_enabled(False)
    torch.set_num_threads(4)
    self_check() if "--check" in sys.argv else summary()

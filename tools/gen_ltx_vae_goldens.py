#!/usr/bin/python3
"""Tensor names and golden values of the LTX video autoencoder tests, from tools/sdref/ltx_vae.py.

Names (ltx_names_<config>.txt): every tensor of a configuration as "first_stage_model.<name>
<extents>" (extents in the tensor library's order, PyTorch's shape reversed), sorted. Both
configurations share the encoder of the built-in stage plan at an input width of 8 (widths 8, 16,
32, 64, 128; 4, 6, 6, 2 and 2 residual blocks):
- tiny: an unconditioned decoder from 64 channels: res_x 1, compress_all /2, res_x 1,
  compress_all /2, res_x 1, compress_all /1, res_x 1 (widths 64, 32, 16, 16).
- cond: a timestep-conditioned decoder at 128 channels: res_x 1, compress_time, res_x 1,
  compress_space, res_x 1.

Goldens (ltx_golden.txt): parameters by the hash fill of tools/sdref/fill.py, param_value(name,
shape, GAIN, BIAS_SCALE) with the PyTorch shape and the full name (blocks under their own prefix,
the autoencoders under "first_stage_model."), except "std-of-means" = 1 + 0.5 * hash_fill and
"timestep_scale_multiplier" = 1000. GAIN = 2, BIAS_SCALE = 0.1. Inputs by the sinusoid fill
tensor(shape, seed). Computed in double precision. Each record is "name count values..." in PyTorch
order (N, C, T, H, W) flattened with W fastest; the first record "fill_gain_bias" holds GAIN and
BIAS_SCALE.
- blocks: conv_causal, conv_symmetric (CausalConv3d 4 -> 6 on 3 frames of 5x6, "conv", zero
  padding), conv_causal_one and conv_symmetric_one (one frame), conv_reflect (the symmetric one with
  reflect padding), conv_reflect_one_wide (reflect padding on 2 frames of 5 rows and 1 column), mid
  (2 unconditioned residual blocks of 8 channels, "mid", zero padding), mid_cond (the same
  conditioned, timestep 50, "midc", reflect padding as in a decoder), s2d_space / s2d_time / s2d_all
  (8 -> 16, 16, 32 on 3 frames of 4x4, "s2d"), s2d_all_one (one frame), up_all (16 channels,
  reduction 2), up_time (8, 1), up_space (8, 2) on 2 frames of 3x3 ("up", reflect padding), temb
  (TimestepEmbedder of width 16 at t = 50 and 3, "temb"). Decoders pad with reflect.
- ltx_golden_full.txt: mid_full, one conditioned residual block at the widest decoder width (1024
  channels, time embedding 4096 wide, "midf", reflect padding) on 2 frames of 2x2 at timestep 50,
  not causal.
- tiny_encode_clip (9 frames of 64x32), tiny_encode_picture (32x32), tiny_decode_clip (latent 1x1,
  2 frames), cond_decode (latent 1x2, 2 frames), cond_decode_noise (latent 2x2, 2 frames, seed
  9.25, mixed with the noise of torch.Generator().manual_seed(42): torch.randn of the latent's
  NCTHW shape in float32, as the engine's "cpu" generator draws it).
- tiny_decode_streaming_t<tile>_o<overlap>: the streaming temporal tiled decode (class Streaming) of
  a latent of 9 frames (1x1, seed 2) in tiles of 4 overlapping by 1 and 0, and of 3 overlapping by 2;
  of the 65 decoded 32x32 frames only rows and columns 0, 8, 16 and 24 are kept.
  cond_decode_streaming_t3_o1: the same for the conditioned decoder (one temporal doubling) on a
  latent of 5 frames (1x2, seed 9.5) in tiles of 3 overlapping by 1, whole.

Run: /usr/bin/python3 tools/gen_ltx_vae_goldens.py tests/data/vae [full]   (full: ltx_golden_full.txt only)
"""
import contextlib
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, hash_fill, name_seed, param_value, tensor  # noqa: E402
from sdref import ltx_vae as L  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
PREFIX = "first_stage_model."
GAIN, BIAS_SCALE = 2.0, 0.1
NOISE_SEED = 42

ENCODER_PLAN = [("res_x", 4, 1), ("compress_space_res", 0, 2), ("res_x", 6, 1), ("compress_time_res", 0, 2),
                ("res_x", 6, 1), ("compress_all_res", 0, 2), ("res_x", 2, 1), ("compress_all_res", 0, 2),
                ("res_x", 2, 1)]
CONFIGS = {
    "tiny": (64, [("res_x", 1, 1), ("compress_all", 0, 2), ("res_x", 1, 1), ("compress_all", 0, 2),
                  ("res_x", 1, 1), ("compress_all", 0, 1), ("res_x", 1, 1)], False),
    "cond": (128, [("res_x", 1, 1), ("compress_time", 0, 1), ("res_x", 1, 1), ("compress_space", 0, 1),
                   ("res_x", 1, 1)], True),
}


def value_for(prefix):
    def value(name, p):
        full = prefix + name
        if name.endswith("std-of-means"):
            v = 1.0 + 0.5 * hash_fill(int(p.numel()), name_seed(full)).astype(np.float64)
            return torch.from_numpy(v.reshape(tuple(p.shape)))
        if name.endswith("timestep_scale_multiplier"):
            return torch.full(tuple(p.shape), 1000.0, dtype=torch.float64)
        return param_value(full, tuple(p.shape), GAIN, BIAS_SCALE)
    return value


def filled(module, prefix):
    return L.materialize(module, value_for(prefix))


def vae(config):
    c0, plan, conditioned = CONFIGS[config]
    return L.VideoVAE(8, ENCODER_PLAN, c0, plan, conditioned)


def write_names(out_dir):
    for config in CONFIGS:
        with open(os.path.join(out_dir, "ltx_names_%s.txt" % config), "w") as f:
            for name, t in sorted(vae(config).state_dict().items()):
                f.write("%s%s %s\n" % (PREFIX, name, ",".join(str(d) for d in reversed(t.shape))))


def write_blocks():
    clip = tensor((1, 4, 3, 5, 6), 1.0).double()
    conv = filled(L.CausalConv3d(4, 6), "conv.")
    emit("conv_causal", conv(clip, True))
    emit("conv_symmetric", conv(clip, False))
    one = tensor((1, 4, 1, 5, 6), 2.0).double()
    emit("conv_causal_one", conv(one, True))
    emit("conv_symmetric_one", conv(one, False))
    conv.padding = "reflect"
    emit("conv_reflect", conv(clip, False))
    emit("conv_reflect_one_wide", conv(tensor((1, 4, 2, 5, 1), 2.5).double(), False))
    x = tensor((1, 8, 3, 4, 4), 3.0).double()
    emit("mid", filled(L.UNetMidBlock3D(8, 2, False), "mid.")(x, None, True))
    emit("mid_cond", filled(L.UNetMidBlock3D(8, 2, True, "reflect"), "midc.")(
        x, torch.tensor([50.0], dtype=torch.float64), False))
    for name, cout, st, ss in (("s2d_space", 16, 1, 2), ("s2d_time", 16, 2, 1), ("s2d_all", 32, 2, 2)):
        emit(name, filled(L.SpaceToDepthDownsample(8, cout, st, ss), "s2d.")(x, True))
    emit("s2d_all_one", filled(L.SpaceToDepthDownsample(8, 32, 2, 2), "s2d.")(tensor((1, 8, 1, 4, 4), 4.0).double(),
                                                                              True))
    for name, c, st, ss, r in (("up_all", 16, 2, 2, 2), ("up_time", 8, 2, 1, 1), ("up_space", 8, 1, 2, 2)):
        up = filled(L.DepthToSpaceUpsample(c, st, ss, r, "reflect"), "up.")
        emit(name, up(tensor((1, c, 2, 3, 3), 5.0).double(), False))
    temb = filled(L.TimestepEmbedder(16), "temb.")
    emit("temb", temb(torch.tensor([50.0, 3.0], dtype=torch.float64)))


class Streaming:
    """A streaming temporal tiled decode: tiles of `tile` latent frames overlapping by `overlap`,
    one decode each. Every decoder convolution, in the order the decode reaches it, owns a slot
    holding the input frames just before the tile's overlap; the next tile puts them in front of
    its first frame instead of copies of that frame. Only the tile starting at frame 0 drops the
    first frame of a temporal doubling; a tile's decoded overlap is cut."""

    def __init__(self):
        self.slots, self.index, self.pad, self.begin = {}, 0, 0, 0

    def conv(self, module, x, causal):
        k = module.k
        pad = k - 1 if causal else (k - 1) // 2
        s = self.index
        self.index += 1
        front = self.slots.get(s)
        e = x.shape[2] - self.pad
        b = max(e - pad, 0)
        if b < e:
            self.slots[s] = x[:, :, b:e]
        if pad > 0:
            head = front if front is not None else x[:, :, :1].repeat(1, 1, pad, 1, 1)
            x = torch.cat([head, x], dim=2)
            if not causal:
                x = torch.cat([x, x[:, :, -1:].repeat(1, 1, pad, 1, 1)], dim=2)
        x = L.spatial_pad(x, k // 2, module.padding)
        return F.conv3d(x, module.conv.weight.to(x.dtype), module.conv.bias.to(x.dtype))

    def upsample(self, module, x, causal):
        y = L.depth_to_space(module.conv(x, causal), module.st, module.ss)
        if module.st == 2 and self.begin == 0:
            y = y[:, :, 1:]
        self.pad *= module.st
        return y

    def decode(self, model, z, tile, overlap):
        n = z.shape[2]
        step = max(tile - overlap, 1)
        saved = (L.CausalConv3d.forward, L.DepthToSpaceUpsample.forward)
        L.CausalConv3d.forward = lambda m, x, causal: self.conv(m, x, causal)
        L.DepthToSpaceUpsample.forward = lambda m, x, causal: self.upsample(m, x, causal)
        try:
            outs, begin = [], 0
            while begin < n - overlap:
                end = min(begin + tile, n)
                self.index, self.begin = 0, begin
                self.pad = overlap if begin + tile < n else 0
                y = model.decode(z[:, :, begin:end])
                if self.pad > 0:
                    y = y[:, :, : y.shape[2] - self.pad]
                outs.append(y)
                begin += step
        finally:
            L.CausalConv3d.forward, L.DepthToSpaceUpsample.forward = saved
        return torch.cat(outs, dim=2)


def write_golden(path):
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        write_blocks()
        m = filled(vae("tiny"), PREFIX)
        emit("tiny_encode_clip", m.encode(tensor((1, 3, 9, 32, 64), 6.0).double()))
        emit("tiny_encode_picture", m.encode(tensor((1, 3, 1, 32, 32), 7.0).double()))
        emit("tiny_decode_clip", m.decode(tensor((1, 128, 2, 1, 1), 8.0).double()))
        long_z = tensor((1, 128, 9, 1, 1), 2.0).double()
        for tile, overlap in ((4, 1), (4, 0), (3, 2)):
            emit("tiny_decode_streaming_t%d_o%d" % (tile, overlap),
                 Streaming().decode(m, long_z, tile, overlap)[:, :, :, ::8, ::8])
        m = filled(vae("cond"), PREFIX)
        emit("cond_decode", m.decode(tensor((1, 128, 2, 2, 1), 9.0).double()))
        z = tensor((1, 128, 2, 2, 2), 9.25).double()
        noise = torch.randn(tuple(z.shape), generator=torch.Generator().manual_seed(NOISE_SEED)).double()
        emit("cond_decode_noise", m.decode(m.noised(z, noise)))
        emit("cond_decode_streaming_t3_o1", Streaming().decode(m, tensor((1, 128, 5, 2, 1), 9.5).double(), 3, 1))


def write_full(path):
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        mid = filled(L.UNetMidBlock3D(1024, 1, True, "reflect"), "midf.")
        emit("mid_full", mid(tensor((1, 1024, 2, 2, 2), 10.0).double(), torch.tensor([50.0], dtype=torch.float64),
                             False))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/vae"
    if sys.argv[2:] != ["full"]:
        write_names(out)
        write_golden(os.path.join(out, "ltx_golden.txt"))
    write_full(os.path.join(out, "ltx_golden_full.txt"))

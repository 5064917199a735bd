#!/usr/bin/python3
"""Tensor names and golden values of the Hunyuan Video autoencoder tests, from
tools/sdref/hunyuan_video_vae.py.

Names (hunyuan_video_vae_names.txt): every tensor of the published configuration, as
"first_stage_model.<name> <extents>" (the tensor library's order, PyTorch's shape reversed), sorted.

Goldens: parameters by the hash fill of tools/sdref/fill.py, param_value(name, shape, GAIN, BIAS_SCALE)
with the PyTorch shape and the full name (network names under "first_stage_model.", block names
under the block's own prefix), except that every RMS-norm gamma is filled as a flat vector of its
channel count and viewed as (C, 1, 1, 1); GAIN = 2, BIAS_SCALE = 0.1. Inputs by the sinusoid fill
tensor(shape, seed). Computed in double precision; decodes are the network's output, not clamped.
Each record is "name count values..." in PyTorch order (N, C, T, H, W) flattened with W fastest; the
first record "fill_gain_bias" holds GAIN and BIAS_SCALE.
- hunyuan_video_vae_golden.txt: the layers at reduced widths (block_<case>, inputs and prefixes in
  BLOCKS) and the "tiny" configuration: a 9-frame 32x32 clip and a 16x16 picture encoded, a 3-frame
  2x2 latent and a 1x1 picture latent decoded.
- hunyuan_video_vae_golden_full.txt: the decoder's middle block at the published width 1024 on a
  2-frame 2x2 input (weights kept in half precision, widened by each layer).

Run: /usr/bin/python3 tools/gen_hunyuan_video_vae_goldens.py tests/data/vae        (all files)
     ... tests/data/vae names|golden|full                                          (one group)
"""
import contextlib
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import hunyuan_video_vae as hv  # noqa: E402
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref.wan_vae import is_gamma, materialize  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
PREFIX = "first_stage_model."
GAIN, BIAS_SCALE = 2.0, 0.1

# case: (prefix, module, input shape, input seed)
BLOCKS = {
    "conv3": ("blk.conv3", lambda: hv.CausalConv3d(3, 5, 3), (1, 3, 3, 6, 5), 1.0),
    "conv1": ("blk.conv1", lambda: hv.CausalConv3d(3, 5, 1), (1, 3, 3, 6, 5), 1.0),
    "down_t": ("blk.down_t", lambda: hv.Downsample(8, 16, True), (1, 8, 5, 8, 6), 2.0),
    "down_t1": ("blk.down_t", lambda: hv.Downsample(8, 16, True), (1, 8, 1, 8, 6), 2.0),
    "down_s": ("blk.down_s", lambda: hv.Downsample(8, 16, False), (1, 8, 3, 8, 6), 2.0),
    "up_t": ("blk.up_t", lambda: hv.Upsample(16, 8, True), (1, 16, 3, 4, 3), 3.0),
    "up_t1": ("blk.up_t", lambda: hv.Upsample(16, 8, True), (1, 16, 1, 4, 3), 3.0),
    "up_s": ("blk.up_s", lambda: hv.Upsample(16, 8, False), (1, 16, 2, 4, 3), 3.0),
    "res": ("blk.res", lambda: hv.ResnetBlock(4, 6), (1, 4, 3, 4, 5), 4.0),
    "attn": ("blk.attn", lambda: hv.AttnBlock(8), (1, 8, 2, 4, 3), 5.0),
}


def filler(prefix, half=False):
    def value(name, p):
        full = prefix + name
        if is_gamma(name):
            return param_value(full, (p.shape[0],)).reshape(p.shape)
        v = param_value(full, tuple(p.shape), GAIN, BIAS_SCALE)
        return v.half() if half and p.dim() >= 4 else v
    return value


def write_names(out_dir):
    sd = hv.HunyuanVideoVAE("full").state_dict()
    with open(os.path.join(out_dir, "hunyuan_video_vae_names.txt"), "w") as f:
        for name, t in sorted(sd.items()):
            f.write("%s%s %s\n" % (PREFIX, name, ",".join(str(d) for d in reversed(t.shape))))


def write_golden(path):
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        for case, (prefix, make, shape, seed) in BLOCKS.items():
            m = materialize(make(), filler(prefix + "."))
            emit("block_" + case, m(tensor(shape, seed).double()))
        m = materialize(hv.HunyuanVideoVAE("tiny"), filler(PREFIX))
        emit("tiny_encode_clip", m.encode(tensor((1, 3, 9, 32, 32), 1.0).double()))
        emit("tiny_encode_picture", m.encode(tensor((1, 3, 1, 16, 16), 3.0).double()))
        emit("tiny_decode_clip", m.decode(tensor((1, 2, 3, 2, 2), 2.0).double()))
        emit("tiny_decode_picture", m.decode(tensor((1, 2, 1, 1, 1), 4.0).double()))


def write_golden_full(path):
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        m = materialize(hv.MidBlock(1024), filler(PREFIX + "decoder.mid.", half=True))
        emit("full_decoder_mid", m(tensor((1, 1024, 2, 2, 2), 6.0).double()))


def main():
    out_dir = sys.argv[1]
    groups = sys.argv[2:] or ["names", "golden", "full"]
    if "names" in groups:
        write_names(out_dir)
    if "golden" in groups:
        write_golden(os.path.join(out_dir, "hunyuan_video_vae_golden.txt"))
    if "full" in groups:
        write_golden_full(os.path.join(out_dir, "hunyuan_video_vae_golden_full.txt"))


if __name__ == "__main__":
    main()

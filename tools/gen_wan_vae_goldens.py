#!/usr/bin/python3
"""Tensor names and golden values of the Wan autoencoder tests, from tools/sdref/wan_vae.py.

Names (wan_names_<config>.txt): every tensor of a configuration, encoder included, as
"first_stage_model.<name> <extents>" (extents in the tensor library's order, PyTorch's shape
reversed), sorted: std, ti2v, layered and q21 in the 3-D form, std_2d in the 2-D form.

Goldens: parameters by the hash fill of tools/sdref/fill.py, param_value(PREFIX + name, shape, GAIN,
BIAS_SCALE) with the PyTorch shape, except that every RMS-norm gamma is filled as a flat vector of its
channel count and then viewed in its stored shape; GAIN = 2 (weights), BIAS_SCALE = 0.1 (biases), so
that the outputs follow the inputs rather than the biases. Inputs by the sinusoid fill tensor(shape,
seed). Computed in double precision; decodes are the network's output, not clamped. Each record is
"name count values..." in PyTorch order (N, C, T, H, W) flattened with W fastest, the first record
"fill_gain_bias" holding GAIN and BIAS_SCALE.
- wan_golden.txt: the standard configuration, 3-D form: a 9-frame 32x32 clip encoded to 3 latent
  frames and a 3-frame 4x4 latent decoded to 9 frames, a picture each way; 2-D form: the same clip
  and latent (frames 0, 1 and 5 encoded; latent frames after the first repeated four times).
- wan_golden_big.txt: Wan 2.2 TI2V (a 32x32 picture encoded, a 2-frame 2x2 latent decoded to 5
  frames) and Qwen Image 2.1 (a 4-channel 32x32 picture encoded, a 2x2 latent decoded, also in the
  2-D form).

Run: /usr/bin/python3 tools/gen_wan_vae_goldens.py tests/data/vae   (writes all files above)
     ... tests/data/vae names|golden|big   (one group only)
"""
import contextlib
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref.wan_vae import WanVAE, is_gamma, materialize  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
PREFIX = "first_stage_model."
GAIN, BIAS_SCALE = 2.0, 0.1
NAME_FILES = (("std", "std", "3d"), ("ti2v", "ti2v", "3d"), ("layered", "layered", "3d"), ("q21", "q21", "3d"),
              ("std_2d", "std", "2d"))


def fill_value(name, p):
    """The golden fill; convolution weights (16-bit exact after the fill) are kept in half precision
    to bound the memory of the large configurations and widened by each forward."""
    if is_gamma(name):
        return param_value(PREFIX + name, (p.shape[0],)).reshape(p.shape)
    v = param_value(PREFIX + name, tuple(p.shape), GAIN, BIAS_SCALE)
    return v.half() if p.dim() >= 4 else v


def filled(config, form="3d", encoder=True, decoder=True):
    return materialize(WanVAE(config, form, encoder, decoder), fill_value)


def write_names(out_dir):
    for suffix, config, form in NAME_FILES:
        sd = WanVAE(config, form).state_dict()
        with open(os.path.join(out_dir, "wan_names_%s.txt" % suffix), "w") as f:
            for name, t in sorted(sd.items()):
                f.write("%s%s %s\n" % (PREFIX, name, ",".join(str(d) for d in reversed(t.shape))))


def log(msg, t0):
    print("%s (%.1f s)" % (msg, time.time() - t0), file=sys.stderr)


def write_golden(path):
    t0 = time.time()
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        m = filled("std")
        clip, z_clip = tensor((1, 3, 9, 32, 32), 1.0).double(), tensor((1, 16, 3, 4, 4), 2.0).double()
        emit("std_encode_clip", m.encode(clip))
        emit("std_decode_clip", m.decode(z_clip))
        emit("std_encode_picture", m.encode(tensor((1, 3, 1, 32, 32), 3.0).double()))
        emit("std_decode_picture", m.decode(tensor((1, 16, 1, 4, 4), 4.0).double()))
        log("std 3-D", t0)
        del m
        m = filled("std", "2d")
        emit("std2d_encode_clip", m.encode(clip))
        emit("std2d_decode_clip", m.decode(z_clip))
        log("std 2-D", t0)


def write_golden_big(path):
    t0 = time.time()
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        picture = tensor((1, 3, 1, 32, 32), 3.0).double()
        emit("ti2v_encode_picture", filled("ti2v", decoder=False).encode(picture))
        log("ti2v encode", t0)
        emit("ti2v_decode_clip", filled("ti2v", encoder=False).decode(tensor((1, 48, 2, 2, 2), 2.0).double()))
        log("ti2v decode", t0)
        emit("q21_encode_picture", filled("q21", decoder=False).encode(tensor((1, 4, 1, 32, 32), 3.0).double()))
        log("q21 encode", t0)
        z = tensor((1, 64, 1, 2, 2), 4.0).double()
        emit("q21_decode_picture", filled("q21", encoder=False).decode(z))
        log("q21 decode", t0)
        emit("q21_2d_decode_picture", filled("q21", "2d", encoder=False).decode(z))
        log("q21 2-D decode", t0)


def main():
    out_dir = sys.argv[1]
    groups = sys.argv[2:] or ["names", "golden", "big"]
    if "names" in groups:
        write_names(out_dir)
    if "golden" in groups:
        write_golden(os.path.join(out_dir, "wan_golden.txt"))
    if "big" in groups:
        write_golden_big(os.path.join(out_dir, "wan_golden_big.txt"))


if __name__ == "__main__":
    main()

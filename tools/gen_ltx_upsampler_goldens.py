#!/usr/bin/python3
"""Tensor names and golden values of the LTX latent upsampler tests, from tools/sdref/ltx_upsampler.py.

Configurations at a small width: 16 latent channels, 32 inside, one residual block per stage:
- spatial: the x2 pixel-shuffle step ("upsampler.0", 4·mid outputs);
- temporal: the frame step ("upsampler.0", 2·mid outputs), 2T − 1 frames;
- x1_5: the rational resampler with pixel shuffle 3 and blur stride 2;
- x4: the rational resampler with pixel shuffle 4 and blur stride 1.

Names (ltx_upsampler_names_<config>.txt): every tensor as "ltx_latent_upsampler.<name> <extents>"
(extents in the tensor library's order, PyTorch's shape reversed), sorted.

Goldens (ltx_upsampler_golden.txt): parameters by the hash fill of tools/sdref/fill.py,
param_value(full name, PyTorch shape, GAIN, BIAS_SCALE), GAIN = 2, BIAS_SCALE = 0.1; the input by the
sinusoid fill tensor((1, 16, 3, 5, 4), 1.0) (NCTHW: 3 frames of 4x5). Computed in double precision;
records "name count values..." in PyTorch order flattened with W fastest; the first record
"fill_gain_bias" holds GAIN and BIAS_SCALE.

ltx_upsampler_golden_full.txt: res_full, one residual block at the published width of 1024
channels (parameters under "resf.") on tensor((1, 1024, 2, 3, 2), 2.0).

Run: /usr/bin/python3 tools/gen_ltx_upsampler_goldens.py tests/data/upscaler
"""
import contextlib
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref import ltx_upsampler as U  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
PREFIX = "ltx_latent_upsampler."
GAIN, BIAS_SCALE = 2.0, 0.1
CONFIGS = {
    "spatial": ("spatial", 2, 1),
    "temporal": ("temporal", 2, 1),
    "x1_5": ("rational", 3, 2),
    "x4": ("rational", 4, 1),
}


def network(config):
    mode, num, den = CONFIGS[config]
    return U.LatentUpsampler(16, 32, 1, mode, num, den)


def filled(config):
    return U.materialize(network(config), lambda name, p: param_value(PREFIX + name, tuple(p.shape), GAIN, BIAS_SCALE))


def write_names(out_dir):
    for config in CONFIGS:
        with open(os.path.join(out_dir, "ltx_upsampler_names_%s.txt" % config), "w") as f:
            for name, t in sorted(network(config).state_dict().items()):
                f.write("%s%s %s\n" % (PREFIX, name, ",".join(str(d) for d in reversed(t.shape))))


def write_golden(path):
    x = tensor((1, 16, 3, 5, 4), 1.0).double()
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        for config in CONFIGS:
            emit(config, filled(config)(x))


def write_full(path):
    block = U.materialize(U.ResBlock(1024), lambda name, p: param_value("resf." + name, tuple(p.shape), GAIN,
                                                                        BIAS_SCALE))
    with open(path, "w") as f, contextlib.redirect_stdout(f):
        emit("fill_gain_bias", torch.tensor([GAIN, BIAS_SCALE], dtype=torch.float64))
        emit("res_full", block(tensor((1, 1024, 2, 3, 2), 2.0).double()))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/upscaler"
    write_names(out)
    write_golden(os.path.join(out, "ltx_upsampler_golden.txt"))
    write_full(os.path.join(out, "ltx_upsampler_golden_full.txt"))

#!/usr/bin/python3
"""Golden values for the KL autoencoder tests (tests/model/vae), from tools/sdref/vae.py.

A small configuration with the real names: base width 32 (channels 32, 64, 128, 128), two
residual blocks per encoder level, 4 latent channels, quantisation convolutions. Parameters are
filled with an integer hash of the element index and of the seed of their full name (sum of the
bytes of "first_stage_model.<name>" mod 101), uniform in [-1, 1): a smooth fill would make the
channels of every layer linear combinations of a few sinusoids, and the group norms would then
amplify rounding noise. Weights of two or more dimensions are scaled by 1/sqrt(fan-in) in single
precision, and convolution weights are rounded to 16-bit floats as the engine stores them. Inputs
use the sinusoid fill of tools/model_blocks_goldens.py.
Everything else is computed in double precision.

Tensors are written flat in the tensor library's order (dimension 0 fastest), which is PyTorch's
row-major order with the shape reversed.

Run: /usr/bin/python3 tools/gen_vae_goldens.py > tests/data/vae/kl_golden.txt
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import vae  # noqa: E402
from sdref.fill import emit, param_value, tensor, fill  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "first_stage_model."

model = vae.AutoencoderKL(ch=32).double()
for name, p in model.state_dict().items():
    p.copy_(param_value(PREFIX + name, tuple(p.shape)))

# Encode: a picture in [0, 1] (NCHW 1x3x24x32), mapped to [-1, 1] in single precision as the engine does.
x01 = ((fill(3 * 24 * 32, 1.0) + np.float32(1.0)) / np.float32(2.0)).astype(np.float32)
xin = (np.float32(2.0) * x01 - np.float32(1.0)).astype(np.float32)
moments = model.encode(torch.from_numpy(xin.reshape(1, 3, 24, 32)).double())
emit("kl_encode_moments", moments)

# Sampling the moments with the noise the test generator hands out (the fill formula, seed 3).
post = vae.DiagonalGaussian(moments)
noise = tensor(tuple(post.mean.shape), 3.0).double()
emit("kl_latents", post.sample(noise))

# Decode a batch of two latents (NCHW 2x4x3x4).
z = tensor((2, 4, 3, 4), 2.0).double()
raw = model.decode(z)
emit("kl_decode_raw", raw)
emit("kl_decode_picture", torch.clamp((raw + 1.0) / 2.0, 0.0, 1.0))

# The Flux.2 latent format: 32 latent channels, the mean packed 2x2 into 128 channels (channel
# c * 4 + dy * 2 + dx at (x, y) holds channel c at (2x + dx, 2y + dy)).
def pack(t):
    n, c, h, w = t.shape
    return t.reshape(n, c, h // 2, 2, w // 2, 2).permute(0, 1, 3, 5, 2, 4).reshape(n, c * 4, h // 2, w // 2)


def unpack(t):
    n, c4, h, w = t.shape
    c = c4 // 4
    return t.reshape(n, c, 2, 2, h, w).permute(0, 1, 4, 2, 5, 3).reshape(n, c, h * 2, w * 2)


flux2 = vae.AutoencoderKL(ch=32, z_channels=32).double()
for name, p in flux2.state_dict().items():
    p.copy_(param_value(PREFIX + name, tuple(p.shape)))
x01 = ((fill(3 * 32 * 32, 6.0) + np.float32(1.0)) / np.float32(2.0)).astype(np.float32)
xin = (np.float32(2.0) * x01 - np.float32(1.0)).astype(np.float32)
mean = torch.chunk(flux2.encode(torch.from_numpy(xin.reshape(1, 3, 32, 32)).double()), 2, dim=1)[0]
emit("flux2_encode_packed", pack(mean))
zp = tensor((1, 128, 2, 2), 7.0).double()
emit("flux2_decode_raw", flux2.decode(unpack(zp)))

# The 16-channel kinds (SD3, Flux, ...): no quantisation convolutions.
sd3 = vae.AutoencoderKL(ch=32, z_channels=16, use_quant_conv=False).double()
for name, p in sd3.state_dict().items():
    p.copy_(param_value(PREFIX + name, tuple(p.shape)))
emit("sd3_encode_moments", sd3.encode(torch.from_numpy(xin.reshape(1, 3, 32, 32)).double()))
emit("sd3_decode_raw", sd3.decode(tensor((1, 16, 3, 4), 8.0).double()))

# The video decoder (frames of one video on the batch axis, no quantisation convolutions):
# three frames, and one frame, where the frame convolutions see only their centre tap.
from sdref.vae_video import VideoDecoder  # noqa: E402

video = VideoDecoder(ch=32).double()
for name, p in video.state_dict().items():
    p.copy_(param_value(PREFIX + "decoder." + name, tuple(p.shape)))
emit("kl_video_decode", video(tensor((3, 4, 3, 4), 9.0).double()))
emit("kl_video_decode_one_frame", video(tensor((1, 4, 3, 4), 10.0).double()))

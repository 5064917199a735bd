#!/usr/bin/python3
"""Golden values for the tiny autoencoder tests (tests/model/vae), from tools/sdref/tae.py.

Parameters use the hash fill of tools/sdref/fill.py under their full names ("tae.<name>") with
weight gain 2 and biases scaled by 0.1, so that these deep ReLU networks keep their input's signal
instead of settling on their biases; inputs use the sinusoid fill; everything is computed in
double precision. Around the published networks the
script applies the engine's own rules: videos cross the interface as [W, H, T, C, N] (NCTHW
here) and are run as NTCHW; latents of the picture kinds are frames of one video; an encode
repeats the last frame up to a multiple of the time downscale; MiniMax-H3 encodes groups of 17
frames after three zero frames and drops the last 3 latent frames, and its decode keeps the first
4·d + 1 of every 5·d frames (d the time upscale) and drops the last 3·d.

Tensors are written flat in the tensor library's order (dimension 0 fastest), which is PyTorch's
row-major order with the shape reversed.

Run: /usr/bin/python3 tools/gen_tae_goldens.py > tests/data/vae/tae_golden.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref.tae_configs import CONFIGS  # noqa: E402

torch.set_grad_enabled(False)
GAIN, BIAS_SCALE = 2.0, 0.1


def build(config):
    model = CONFIGS[config]().double()
    for name, p in model.state_dict().items():
        p.copy_(param_value("tae." + name, tuple(p.shape), GAIN, BIAS_SCALE))
    return model


def picture(shape, seed):
    return ((tensor(shape, seed) + 1.0) / 2.0).double()


def repeat_last(x, multiple):  # x NTCHW
    extra = (-x.shape[1]) % multiple
    if extra:
        x = torch.cat([x, x[:, -1:].expand(-1, extra, -1, -1, -1)], 1)
    return x


def ncthw(x):
    return x.permute(0, 2, 1, 3, 4)


# Image autoencoder, 4 latent channels.
taesd = build("taesd")
emit("taesd_decode", taesd.decode(tensor((1, 4, 3, 4), 2.0).double()))
emit("taesd_encode", taesd.encode(picture((1, 3, 24, 32), 1.0)))

# Flux.2 variant: packed 128-channel latents, group-norm pools.
flux2 = build("taesd_flux2")
emit("taesd_flux2_encode", flux2.encode(picture((1, 3, 32, 32), 6.0)))
emit("taesd_flux2_decode", flux2.decode(tensor((1, 128, 2, 2), 7.0).double()))

# Video autoencoder, 16 latent channels: a 3-frame video latent, a 6-frame video (padded to 8),
# and a one-frame picture latent of a picture kind.
taehv = build("taehv")
emit("taehv_decode", ncthw(taehv.decode_video(ncthw(tensor((1, 16, 3, 1, 2), 4.0).double()))))
emit("taehv_encode",
     ncthw(taehv.encode_video(repeat_last(ncthw(picture((1, 3, 6, 16, 16), 5.0)), taehv.time_downscale))))
emit("taehv_picture_decode", taehv.decode_video(tensor((1, 16, 2, 3), 4.0).double().unsqueeze(0))[0])

# Patch 2, 48 latent channels.
ti2v = build("taehv_ti2v")
emit("taehv_ti2v_decode", ncthw(ti2v.decode_video(ncthw(tensor((1, 48, 2, 1, 1), 8.0).double()))))
emit("taehv_ti2v_encode", ncthw(ti2v.encode_video(ncthw(picture((1, 3, 4, 32, 32), 9.0)))))

# The wide decoder.
wide = build("taehv_wide")
emit("taehv_wide_decode", ncthw(wide.decode_video(ncthw(tensor((1, 16, 2, 2, 2), 10.0).double()))))

# MiniMax-H3: 24 latent channels, patch 2, grouped encode and decode.
minimax = build("taehv_minimax")
d = 4
out = minimax.decode_video(ncthw(tensor((1, 24, 2, 1, 1), 11.0).double()))
out = torch.cat([out, torch.zeros_like(out[:, :1]).expand(-1, (-out.shape[1]) % (5 * d), -1, -1, -1)], 1)
out = torch.cat([out[:, g:g + 4 * d + 1] for g in range(0, out.shape[1], 5 * d)], 1)[:, :-3 * d]
emit("taehv_minimax_decode", ncthw(out))
x = repeat_last(ncthw(picture((1, 3, 20, 16, 16), 12.0)), 17)
zeros = torch.zeros_like(x[:, :3])
groups = [minimax.encode_video(torch.cat([zeros, x[:, g:g + 17]], 1)) for g in range(0, x.shape[1], 17)]
emit("taehv_minimax_encode", ncthw(torch.cat(groups, 1)[:, :-3]))

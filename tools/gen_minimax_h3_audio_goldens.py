#!/usr/bin/python3
"""Golden values of the MiniMax-H3 audio autoencoder (tests/model/vae/minimax_h3_audio_vae_test.cpp)
from tools/sdref/minimax_h3_audio.py at reduced widths (encoder channels 16, so 512 features and
heads of 64; decoder channels 256), computed in double precision.

Parameters: the hash fill of tools/sdref/fill.py keyed by the full tensor name under the empty
prefix, laid out as tests/support/param_fill.h fills them: tensors of two or more dimensions in the
tensor library's order (trailing extents of 1 dropped) scaled by gain/sqrt(fan-in), 1-D ".bias"
tensors by 0.1; the 1-D convolution weights (not the transposed ones) and the low-pass filters
rounded to half precision as the engine stores them. The anti-aliasing filters are one Hann-windowed
sinc low-pass and the latent deviations are positive ("filter_12", "latents_std"). Inputs use the
sinusoid fill.

With --full: the attention projection at the family's width (2048 features, heads of 256) over
four frames, for tests/slow.

Run: /usr/bin/python3 tools/gen_minimax_h3_audio_goldens.py > tests/data/vae/minimax_h3_audio_golden.txt
     /usr/bin/python3 tools/gen_minimax_h3_audio_goldens.py --full > tests/data/vae/minimax_h3_audio_full_golden.txt
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, engine_layout_value, hash_fill, tensor  # noqa: E402
from sdref.minimax_h3_audio import AttentionProjection, AudioVAE  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
BIAS_SCALE = 0.1
BASE, DEC = 16, 256


def lowpass_taps(k=12, cutoff=0.25):
    t = np.arange(k) - (k - 1) / 2.0
    h = 2 * cutoff * np.sinc(2 * cutoff * t) * (0.5 + 0.5 * np.cos(2 * np.pi * t / (k + 1)))
    return (h / h.sum()).astype(np.float32)


FILTER = lowpass_taps()
STD = (1.0 + 0.5 * hash_fill(32, 5)).astype(np.float32)


def fill(model, prefix=""):
    convs = {n + ".weight" for n, m in model.named_modules() if type(m) is torch.nn.Conv1d}
    for name, p in model.state_dict().items():
        name = prefix + name
        if name.endswith(".filter"):
            v = FILTER.astype(np.float16) if name.endswith("lowpass.filter") else FILTER
            p.copy_(torch.from_numpy(v.astype(np.float32)).reshape(p.shape))
        elif name == "latents_std":
            p.copy_(torch.from_numpy(STD))
        else:
            p.copy_(engine_layout_value(name, tuple(p.shape), 1.0, BIAS_SCALE, name[len(prefix):] in convs))
    return model.double()


if "--full" in sys.argv:
    full = fill(AttentionProjection(2048), "pre_block.")
    emit("full_pre_block_t4", full(tensor((1, 4, 2048), 1.0).double()))
    sys.exit(0)

model = fill(AudioVAE(BASE, DEC))
F = model.encoder.features
emit("filter_12", torch.from_numpy(FILTER))
emit("latents_std", torch.from_numpy(STD))

x3 = tensor((1, 3, F), 1.0).double()
emit("causal_attn_t3", model.pre_block.attn(x3))
emit("pre_block_t3", model.pre_block(x3))
emit("pre_block_t1", model.pre_block(tensor((1, 1, F), 2.0).double()))

emit("encoder_s1600", model.encoder(tensor((1, 1, 1600), 0.5).double()))
emit("decoder_t2", model.decoder(tensor((1, F, 2), 1.5).double()))

# Runner layouts: the latent [T, 2, 32] holds frame t of stereo channel c and latent channel k at
# t + T·c + 2T·k; the waveform [S, 1, 2] and [S, 2] outputs are planar.
wave = tensor((2, 2400), 3.0).double()
z = model.encode(wave)  # [2, 32, T]
emit("encode_s2400", z.permute(1, 0, 2))
lat = tensor((32, 2, 2), 4.0).double().permute(1, 0, 2)  # [c, k, t] from the [T, 2, 32] fill
emit("decode_t2", model.decode(lat))

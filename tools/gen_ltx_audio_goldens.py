#!/usr/bin/python3
"""Golden values for the one-dimensional audio blocks (tests/model/common/audio_blocks_1d_test.cpp)
and the LTX audio autoencoder (tests/model/vae/ltx_audio_vae_test.cpp), from tools/sdref/audio_1d.py
and tools/sdref/ltx_audio.py, computed in double precision.

Parameters: the hash fill of tools/sdref/fill.py keyed by the full tensor name, laid out as the
engine's tests fill them (tests/support/param_fill.h): tensors of two or more dimensions in the
tensor library's order (trailing extents of 1 dropped) are scaled by gain/sqrt(fan-in), 1-D ".bias"
tensors by the bias scale, and the tensors the engine keeps in 16 bits (1-D and 2-D convolution
weights except the transposed ones, the low-pass filters) are rounded to half precision. The
bandwidth extension's analysis bases are a Hann-windowed Fourier basis and non-negative mel weights,
written out as records so that the tests load the same values. Inputs use the sinusoid fill.

The last record holds every 96th channel of a full-width AMP block (tests/slow).

Run: /usr/bin/python3 tools/gen_ltx_audio_goldens.py > tests/data/vae/ltx_audio_golden.txt
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.audio_1d import Activation1d, AMPBlock1, SnakeBeta, upsample_with_filter  # noqa: E402
from sdref.fill import emit, hash_fill, name_seed, tensor  # noqa: E402
from sdref.ltx_audio import Config, Decoder, LTXAudio, Vocoder, skip_filter  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
GAIN, BIAS_SCALE = 1.0, 0.1


def half_precision(name, shape):
    if name.endswith("lowpass.filter"):
        return True
    if len(shape) == 4:
        return True
    return len(shape) == 3 and not name.endswith(".filter") and "mel_stft" not in name


def value(name, shape, gain=GAIN, half=None):
    n = int(np.prod(shape))
    v = hash_fill(n, name_seed(name))
    ne = list(reversed(shape))
    while len(ne) > 1 and ne[-1] == 1:
        ne.pop()
    if len(ne) >= 2:
        v = v * np.float32(gain / math.sqrt(n // ne[-1]))
    elif name.endswith(".bias"):
        v = v * np.float32(BIAS_SCALE)
    if half_precision(name, shape) if half is None else half:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(v.reshape(shape)).double()


def lowpass_taps(k=12, cutoff=0.25):
    """A Hann-windowed sinc low-pass of k taps with unit gain at 0 Hz."""
    t = np.arange(k) - (k - 1) / 2.0
    h = 2 * cutoff * np.sinc(2 * cutoff * t) * (0.5 + 0.5 * np.cos(2 * np.pi * t / (k + 1)))
    return (h / h.sum()).astype(np.float32)


FILTER = lowpass_taps()


def fill_module(module, prefix, gain=GAIN):
    """The hash fill, with every anti-aliasing filter set to FILTER; transposed convolutions keep
    single-precision weights."""
    single = {(n + "." if n else "") + "weight" for n, m in module.named_modules()
              if isinstance(m, torch.nn.ConvTranspose1d)}
    for name, p in module.state_dict().items():
        if name.endswith(".filter"):
            v = FILTER.astype(np.float16) if name.endswith("lowpass.filter") else FILTER
            p.copy_(torch.from_numpy(v.astype(np.float32)).reshape(p.shape))
        else:
            p.copy_(value(prefix + name, tuple(p.shape), gain, False if name in single else None))
    return module.double()


# ---- one-dimensional blocks -------------------------------------------------------------------
emit("filter_12", torch.from_numpy(FILTER))
act = fill_module(Activation1d(3), "act.")
emit("act_lengths", torch.tensor([act(tensor((1, 3, t), 0.5).double()).shape[-1] for t in range(1, 65)]))
act4 = fill_module(Activation1d(4), "act4.")
emit("act_out", act4(tensor((1, 4, 13), 1.0).double()))
emit("act_out_t1", act4(tensor((1, 4, 1), 1.5).double()))

snake = SnakeBeta(3).double()
emit("snake_zero", snake(3.0 * tensor((1, 3, 9), 2.0).double()))

taps = skip_filter(Config(has_bwe=True)).double()
emit("skip_taps", taps)
emit("up3", upsample_with_filter(tensor((1, 2, 10), 3.0).double(), taps, 3))
taps5 = tensor((5,), 4.0).double()
emit("up1_taps", taps5)
emit("up1", upsample_with_filter(tensor((1, 2, 10), 3.0).double(), taps5, 1))

conv = fill_module(torch.nn.Conv1d(3, 5, 5, stride=2, padding=3, dilation=2), "c1.")
emit("conv1d", conv(tensor((1, 3, 17), 1.0).double()))
# A BF16 entry: the engine holds the bfloat16 values in a half-precision tensor.
conv_bf = fill_module(torch.nn.Conv1d(3, 5, 5, stride=1, padding=2), "cb.")
conv_bf.weight.copy_(value("cb.weight", (5, 3, 5), half=False).to(torch.bfloat16).double())
emit("conv1d_bf16", conv_bf(tensor((1, 3, 11), 1.0).double()))
convt = fill_module(torch.nn.ConvTranspose1d(4, 3, 7, stride=3, padding=2), "ct.")
emit("convt", convt(tensor((1, 4, 6), 2.0).double()))
convt0 = fill_module(torch.nn.ConvTranspose1d(4, 3, 4, stride=2, padding=0), "c0.")
emit("convt_pad0", convt0(tensor((1, 4, 6), 2.0).double()))
amp = fill_module(AMPBlock1(4, 3, [1, 3, 5]), "amp.")
emit("amp", amp(tensor((1, 4, 20), 1.0).double()))

# ---- LTX audio autoencoder at tiny widths -----------------------------------------------------
TINY = dict(latent_channels=4, latent_frequency_bins=4, mel_bins=16, base_channels=8, num_res_blocks=1,
            vocoder_initial_channels=64, bwe_hop_length=48, bwe_n_fft=64, bwe_mel_bins=8, bwe_initial_channels=32,
            bwe_upsample_rates=[4, 3, 3, 2, 2], bwe_upsample_kernel_sizes=[8, 7, 7, 4, 4],
            bwe_resblock_kernel_sizes=[3, 7], bwe_resblock_dilation_sizes=[[1, 3, 5], [1, 2, 4]])


def analysis_bases(cfg):
    n_fft = cfg.bwe_n_fft
    freqs = n_fft // 2 + 1
    n = np.arange(n_fft)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / n_fft)
    k = np.arange(freqs)[:, None]
    re = np.cos(2 * np.pi * k * n / n_fft) * window
    im = -np.sin(2 * np.pi * k * n / n_fft) * window
    forward = np.concatenate([re, im], 0).reshape(2 * freqs, 1, n_fft).astype(np.float32)
    mel = (np.abs(hash_fill(cfg.bwe_mel_bins * freqs, 7)) / freqs).reshape(cfg.bwe_mel_bins, freqs)
    return torch.from_numpy(forward).double(), torch.from_numpy(mel.astype(np.float32)).double()


def tiny_model(has_bwe):
    cfg = Config(has_bwe=has_bwe, **TINY)
    model = fill_module(LTXAudio(cfg), "")
    if has_bwe:
        forward, mel = analysis_bases(cfg)
        model.vocoder.mel_stft.stft_fn.forward_basis.copy_(forward)
        model.vocoder.mel_stft.mel_basis.copy_(mel)
    return cfg, model


cfg, model = tiny_model(False)
z = tensor((1, 4, 3, 4), 1.0).double()  # [N, ch, T, F]
emit("decoder_mel_t3", model.mel(z))
mel_in = tensor((1, 2, 3, 16), 2.0).double()  # [N, ch, frames, mel]
emit("vocoder_t3", model.vocoder.vocoder(mel_in))
model.vocoder.vocoder.tanh_at_final = False
emit("vocoder_t3_clamp", model.vocoder.vocoder(mel_in))
model.vocoder.vocoder.tanh_at_final = True
z4 = tensor((1, 4, 4, 4), 3.0).double()
emit("decode_t4", model(z4))

cfg, model = tiny_model(True)
forward, mel = analysis_bases(cfg)
emit("bwe_forward_basis", forward)
emit("bwe_mel_basis", mel)
emit("decode_bwe_t4", model(z4))

# ---- one AMP block of the published vocoder's first stage (768 channels, kernel 11) ------------
big = fill_module(AMPBlock1(768, 11, [1, 3, 5]), "big.")
emit("amp_768_every_96th_channel", big(tensor((1, 768, 64), 1.0).double())[0, ::96, :])

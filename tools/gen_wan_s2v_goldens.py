#!/usr/bin/python3
"""Goldens of the Wan speech-to-video tests (tests/data/wan_s2v/blocks.txt), from the PyTorch
references tools/sdref/wan_s2v.py and tools/sdref/wan.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py, with the fan-in the
engine's tensor layout gives (tools/gen_wan_goldens.py: "modulation" as 2-D, 3-D patch convolutions by
their kernel volume and rounded to 16-bit floats, 1-D convolutions by kernel times input channels and
rounded to 16-bit floats, the mask [3, dim] by dim). Inputs use the sinusoid fill by fixed seeds.
Records are "<name> <count> <values...>", flat in the tensor library's order.

- enc.*: the causal audio encoder (features 16 wide, 5 layers, hidden width 32, 4 tokens per frame)
  on 9 feature frames (9 -> 5 -> 3: the odd counts round up): local tokens [32, 5, 3], global [32, 3];
- inj.*: the audio injector (width 64, 2 heads, 2 injectors) applying injector 1 to 12 video tokens
  of 2 frames followed by 6 reference tokens;
- net_*: small networks (width 256 in 2 heads, 3 blocks, audio injected after blocks 0 and 2, audio
  features 16 wide in 25 layers) on a 4x4 latent of 2 frames: with audio and a one-frame reference
  latent at two timesteps (the reference at timestep 0, its positions from frame 30); with audio and
  one timestep; with neither (the mask row only).

Run: /usr/bin/python3 tools/gen_wan_s2v_goldens.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_wan_goldens as wan_goldens  # noqa: E402
from sdref import wan_s2v  # noqa: E402
from sdref.fill import hash_fill, name_seed, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "wan_s2v")
rec = wan_goldens.rec


def engine_param(name, shape):
    if len(shape) == 3 and not name.endswith("modulation"):  # 1-D convolution kernel (out, in, k), stored F16
        v = hash_fill(int(np.prod(shape)), name_seed(name)) * np.float32(1.0 / np.sqrt(np.prod(shape[1:])))
        return torch.from_numpy(v.astype(np.float16).astype(np.float64).reshape(shape))
    return wan_goldens.engine_param(name, shape)


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(engine_param(prefix + name, tuple(p.shape)))


def encoder_records():
    enc = wan_s2v.CausalAudioEncoder(16, 32, 4, 5).double()
    fill_params(enc, "enc.")
    audio = tensor((5, 9, 16), 1.0).double()
    local, glob = enc(audio)
    return [rec("enc.audio", audio), rec("enc.local", local), rec("enc.global", glob)]


def injector_records():
    inj = wan_s2v.AudioInjector(64, 2, 2).double()
    fill_params(inj, "inj.")
    x = tensor((1, 18, 64), 2.0).double()
    local = tensor((2, 5, 64), 3.0).double()
    glob = tensor((2, 64), 4.0).double()
    out = inj(x, 12, 2, 1, local, glob)
    return [rec("inj.x", x), rec("inj.local", local), rec("inj.global", glob), rec("inj.out", out)]


def network_records():
    lines = []
    net = wan_s2v.WanS2V([0, 2], audio_dim=16, in_dim=4, dim=256, ffn_dim=64, text_dim=32, out_dim=4, heads=2,
                         layers=3).double()
    fill_params(net, "model.diffusion_model.")
    x = tensor((1, 4, 2, 4, 4), 5.0).double()
    ctx = tensor((1, 3, 32), 6.0).double()
    audio = tensor((25, 8, 16), 7.0).double()
    ref = tensor((1, 4, 1, 4, 4), 8.0).double()
    lines += [rec("net.x", x), rec("net.ctx", ctx), rec("net.audio", audio), rec("net.ref", ref)]
    cases = (
        ("net_audio_ref", torch.tensor([900.0, 500.0], dtype=torch.float64), audio, ref),
        ("net_audio", torch.tensor([700.0], dtype=torch.float64), audio, None),
        ("net_plain", torch.tensor([700.0], dtype=torch.float64), None, None),
    )
    for name, t, a, r in cases:
        lines.append(rec(name, net(x, t, ctx, a, r)))
    return lines


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(encoder_records() + injector_records() + network_records()) + "\n")


if __name__ == "__main__":
    main()

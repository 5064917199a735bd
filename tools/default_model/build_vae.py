"""The default model's KL autoencoder (SD 1.x layout and names, base width 32, 4 latent channels),
set by construction rather than trained.

The encoder takes each 8 x 8 block's mean colour: every residual branch and the attention are
zero (exact identities), the stride-2 convolutions average 2 x 2 pixels, and each colour travels as
a group of four channels (v, -v, K, -K) so that the 32-group norms before the output (four channels
a group at width 128) keep its absolute value: the group's mean is 0 and its spread is set by K.
The latent is 1 / 0.18215 times the block colours (R, G, B, 0), so the scaled latent is the colour.

The decoder's last group norm has one channel a group (width 32), which forgets each channel's
level and scale, so the decoder draws a palette: at 16 x 16 (width 128) one residual branch turns
the interpolated colours into steps u = [colour > threshold] for the midpoints between the scene
palette's levels of each component; a 3 x 3 convolution at full size makes the top left pixel
weaker than the rest, so that even a step that is on (or off) everywhere keeps its sign through
the channel's norm; the norm with a large weight and two biases makes each step a bounded switch
again, and the output convolution adds the level differences.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model.scenes import COLOURS  # noqa: E402
from sdref.vae import LATENT_SCALE_SHIFT, AutoencoderKL  # noqa: E402

SCALE = LATENT_SCALE_SHIFT["sd1"][0]
BASE = 32
K = 1000.0      # the constant of the colour groups
K2 = 10000.0    # the constant of the threshold groups
GAIN = 100.0    # slope of a threshold (per unit of colour)
STEP = 4.0      # width of the first bounded switch
SWITCH = 2000.0  # norm weight of the final switches
HEIGHT = 10.0   # height of the final switches
LINEAR = 20.0   # bias that keeps SiLU in its linear range


def thresholds():
    """[(component, threshold, level step)] and the lowest level of each component, colour scale [-1, 1]."""
    out, base = [], []
    for c in range(3):
        levels = sorted({v[c] for v in COLOURS.values()})
        levels = [lv / 127.5 - 1.0 for lv in levels]
        base.append(levels[0])
        for lo, hi in zip(levels, levels[1:]):
            out.append((c, (lo + hi) / 2, hi - lo))
    return out, base


def make_vae():
    return AutoencoderKL(ch=BASE)


def _pack(w, b, rows, v_src, scale=1.0):
    """Writes colour groups (v, -v, K, -K) for c = 0..2 into the centre tap of conv weight w."""
    kc = w.shape[2] // 2
    for c in range(3):
        w[4 * c, v_src[c], kc, kc] = scale
        w[4 * c + 1, v_src[c], kc, kc] = -scale
        b[4 * c + 2] = K
        b[4 * c + 3] = -K


def _eye(w, n, kernel=None):
    """Channel identity for the first n channels; kernel [kh, kw] per channel (default: the centre tap)."""
    for i in range(n):
        if kernel is None:
            w[i, i, w.shape[2] // 2, w.shape[3] // 2] = 1.0
        else:
            w[i, i] = kernel


def build():
    vae = make_vae()
    sd = {k: torch.zeros_like(v) for k, v in vae.state_dict().items()}
    for k in sd:  # norms start as identities, every other tensor zero
        if ("norm" in k) and k.endswith(".weight"):
            sd[k].fill_(1.0)

    # Encoder.
    _pack(sd["encoder.conv_in.weight"], sd["encoder.conv_in.bias"], None, [0, 1, 2])
    avg = torch.zeros(3, 3)
    avg[:2, :2] = 0.25
    for level in range(3):
        w = sd[f"encoder.down.{level}.downsample.conv.weight"]
        _eye(w, w.shape[0], avg)
    for level, (cin, cout) in ((1, (32, 64)), (2, (64, 128))):
        _eye(sd[f"encoder.down.{level}.block.0.nin_shortcut.weight"], cin)
    g = sd["encoder.norm_out.weight"]
    g.zero_()
    for c in range(3):
        g[4 * c] = K / np.sqrt(2.0)
        sd["encoder.norm_out.bias"][4 * c] = LINEAR
    w, b = sd["encoder.conv_out.weight"], sd["encoder.conv_out.bias"]
    for c in range(3):
        w[c, 4 * c, 1, 1] = 1.0 / SCALE
        b[c] = -LINEAR / SCALE
    b[4:] = -30.0
    _eye(sd["quant_conv.weight"], 8)

    # Decoder.
    _eye(sd["post_quant_conv.weight"], 4)
    for c in range(3):
        sd["post_quant_conv.weight"][c, c] *= SCALE
    _pack(sd["decoder.conv_in.weight"], sd["decoder.conv_in.bias"], None, [0, 1, 2])
    smooth = torch.tensor([[1.0, 2.0, 1.0], [2.0, 4.0, 2.0], [1.0, 2.0, 1.0]]) / 16.0
    _eye(sd["decoder.up.3.upsample.conv.weight"], 12, smooth)
    _eye(sd["decoder.up.2.upsample.conv.weight"], 128)
    steps, base = thresholds()
    n = len(steps)
    p = "decoder.up.2.block.0."
    g, gb = sd[p + "norm1.weight"], sd[p + "norm1.bias"]
    g.zero_()
    for c in range(3):
        g[4 * c] = K / np.sqrt(2.0)
        gb[4 * c] = LINEAR
        g[4 * c + 2] = 1.0 / np.sqrt(2.0)
        gb[4 * c + 2] = LINEAR
    w1, b1 = sd[p + "conv1.weight"], sd[p + "conv1.bias"]
    g2, gb2 = sd[p + "norm2.weight"], sd[p + "norm2.bias"]
    g2.zero_()
    w2, b2 = sd[p + "conv2.weight"], sd[p + "conv2.bias"]
    for k, (c, t, _) in enumerate(steps):
        # GAIN * (v - t) * a, with a the smoothing's weakening at the border (the K channel's level)
        for sign, row in ((1.0, 4 * k), (-1.0, 4 * k + 1)):
            w1[row, 4 * c, 1, 1] = sign * GAIN
            w1[row, 4 * c + 2, 1, 1] = -sign * GAIN * t
            b1[row] = -sign * GAIN * LINEAR * (1.0 - t)
        b1[4 * k + 2] = K2
        b1[4 * k + 3] = -K2
        g2[4 * k] = K2 / np.sqrt(2.0)
        g2[4 * k + 1] = -K2 / np.sqrt(2.0)
        gb2[4 * k + 1] = -STEP
        w2[12 + k, 4 * k, 1, 1] = 1.0 / STEP
        w2[12 + k, 4 * k + 1, 1, 1] = -1.0 / STEP
        b2[12 + k] = -0.5
    ws = sd["decoder.up.1.block.0.nin_shortcut.weight"]
    for k in range(n):
        ws[k, 12 + k] = 1.0
    corner = torch.tensor([[-1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [0.0, 0.0, 0.0]])
    _eye(sd["decoder.up.1.upsample.conv.weight"], n, corner)
    ws = sd["decoder.up.0.block.0.nin_shortcut.weight"]
    for k in range(n):
        ws[2 * k, k] = 1.0
        ws[2 * k + 1, k] = 1.0
    g, gb = sd["decoder.norm_out.weight"], sd["decoder.norm_out.bias"]
    g.zero_()
    w, b = sd["decoder.conv_out.weight"], sd["decoder.conv_out.bias"]
    for k, (c, _, d) in enumerate(steps):
        g[2 * k] = SWITCH
        g[2 * k + 1] = SWITCH
        gb[2 * k + 1] = -HEIGHT
        w[c, 2 * k, 1, 1] = d / HEIGHT
        w[c, 2 * k + 1, 1, 1] = -d / HEIGHT
    for c in range(3):
        b[c] = base[c]
    vae.load_state_dict(sd)
    return vae.eval()


if __name__ == "__main__":
    from PIL import Image
    from default_model.scenes import batch
    from sdref.vae import DiagonalGaussian
    torch.set_num_threads(2)
    vae = build()
    prompts, pics = batch(1, 0, 16)
    x = torch.from_numpy(pics).permute(0, 3, 1, 2).float() / 127.5 - 1.0
    with torch.no_grad():
        z = DiagonalGaussian(vae.encode(x)).mean
        ref = torch.nn.functional.avg_pool2d(x, 8)
        print("latent vs block means", float((z[:, :3] * SCALE - ref).abs().max()), float(z[:, 3].abs().max()))
        y = vae.decode(z)
    print("decode range", float(y.min()), float(y.max()), "L1", float((y - x).abs().mean()))
    out = ((y.clamp(-1, 1) + 1) * 127.5).round().byte().permute(0, 2, 3, 1).numpy()
    grid = np.concatenate([np.concatenate([pics[i], out[i]], axis=1) for i in range(16)], axis=0)
    Image.fromarray(grid).resize((256, 1024), Image.NEAREST).save("/tmp/vae_roundtrip.png")

"""The default model's KL autoencoder (SD 1.x layout and names, base width 96, 4 latent
channels), set by construction rather than trained.

Each colour component travels as a group of channels (v, -v, K): K is a large constant, so a
32-group norm over the group (three channels a group at width 96, more at the wider levels) has a
mean set by K alone and a spread set almost only by K, and keeps v's absolute value (to about
3e-4); a norm's output pair (v, -v) then passes SiLU exactly as SiLU(v) - SiLU(-v) = v. Every
residual branch and the middle attention are zero (exact identities), so only these convolutions
act:

- encoder: the stride-2 convolutions average 2 x 2 pixels (never reading their zero padding), so
  the latent is 1 / 0.18215 times each 8 x 8 block's mean colour (R, G, B, 0) and the scaled
  latent is the colour itself; the log-variance is -30 (a deterministic encoder);
- decoder: nearest-neighbour upsampling with centre-tap convolutions, so a picture decodes to its
  blocks' mean colours. No convolution mixes neighbours: at the border its zero padding would
  change K's level and with it the norms.
"""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from sdref.vae import LATENT_SCALE_SHIFT, AutoencoderKL  # noqa: E402

SCALE = LATENT_SCALE_SHIFT["sd1"][0]
BASE = 96
# The group constants: larger keeps v's level better against v^2, smaller keeps more float32
# digits of v next to K; the encoder's wide groups favour the latter.
K_ENCODER = 1024.0
K_DECODER = 8192.0
PACK = 9  # channels of the three colour groups


def make_vae():
    return AutoencoderKL(ch=BASE)


def _pack(w, b, k):
    """Colour groups (v, -v, K) of components 0..2 from the centre tap of conv weight w."""
    kc = w.shape[2] // 2
    for c in range(3):
        w[3 * c, c, kc, kc] = 1.0
        w[3 * c + 1, c, kc, kc] = -1.0
        b[3 * c + 2] = k


def _eye(w, n, kernel=None):
    for i in range(n):
        if kernel is None:
            w[i, i, w.shape[2] // 2, w.shape[3] // 2] = 1.0
        else:
            w[i, i] = kernel


def _norm_pass(weight, bias, k):
    """Sets a 32-group norm so that the colour groups' (v, -v) channels come out as (v, -v)
    (for v = 0 exactly; otherwise within about v^2 / (9 K)) and every other channel as 0."""
    n = weight.shape[0]
    size = n // 32
    x = torch.zeros(n)
    for c in range(3):
        x[3 * c + 2] = k
    weight.zero_()
    bias.zero_()
    for g in range(32):
        xs = x[g * size:(g + 1) * size]
        mu = float(xs.mean())
        sd = float(((xs - mu) ** 2).mean().sqrt())
        for i in range(g * size, (g + 1) * size):
            if i < PACK and i % 3 != 2:
                weight[i] = sd
                bias[i] = mu
    return weight, bias


def build():
    vae = make_vae()
    sd = {k: torch.zeros_like(v) for k, v in vae.state_dict().items()}
    for k in sd:  # norms start as identities, every other tensor zero
        if "norm" in k and k.endswith(".weight"):
            sd[k].fill_(1.0)

    # Encoder.
    _pack(sd["encoder.conv_in.weight"], sd["encoder.conv_in.bias"], K_ENCODER)
    avg = torch.zeros(3, 3)
    avg[:2, :2] = 0.25
    for level in range(3):
        _eye(sd[f"encoder.down.{level}.downsample.conv.weight"], PACK, avg)
    for level in (1, 2):
        _eye(sd[f"encoder.down.{level}.block.0.nin_shortcut.weight"], PACK)
    _norm_pass(sd["encoder.norm_out.weight"], sd["encoder.norm_out.bias"], K_ENCODER)
    w, b = sd["encoder.conv_out.weight"], sd["encoder.conv_out.bias"]
    for c in range(3):
        w[c, 3 * c, 1, 1] = 1.0 / SCALE
        w[c, 3 * c + 1, 1, 1] = -1.0 / SCALE
    b[4:] = -30.0
    _eye(sd["quant_conv.weight"], 8)

    # Decoder.
    _eye(sd["post_quant_conv.weight"], 3)
    sd["post_quant_conv.weight"] *= SCALE
    _pack(sd["decoder.conv_in.weight"], sd["decoder.conv_in.bias"], K_DECODER)
    for level in (1, 2, 3):
        _eye(sd[f"decoder.up.{level}.upsample.conv.weight"], PACK)
    for level in (0, 1):
        _eye(sd[f"decoder.up.{level}.block.0.nin_shortcut.weight"], PACK)
    _norm_pass(sd["decoder.norm_out.weight"], sd["decoder.norm_out.bias"], K_DECODER)
    w = sd["decoder.conv_out.weight"]
    for c in range(3):
        w[c, 3 * c, 1, 1] = 1.0
        w[c, 3 * c + 1, 1, 1] = -1.0
    vae.load_state_dict(sd)
    return vae.eval()


if __name__ == "__main__":
    import numpy as np
    from PIL import Image
    from default_model.scenes import batch
    from sdref.vae import DiagonalGaussian
    torch.set_num_threads(1)
    vae = build()
    prompts, pics = batch(1, 0, 8)
    x = torch.from_numpy(pics).permute(0, 3, 1, 2).float() / 127.5 - 1.0
    with torch.no_grad():
        z = DiagonalGaussian(vae.encode(x)).mean
        ref = F.avg_pool2d(x, 8)
        print("latent vs block means", float((z[:, :3] * SCALE - ref).abs().max()), float(z[:, 3].abs().max()))
        y = vae.decode(z)
        mosaic = F.interpolate(ref, scale_factor=8, mode="nearest")
    print("decode vs mosaic", float((y - mosaic).abs().max()), "L1 vs picture", float((y - x).abs().mean()))
    out = ((y.clamp(-1, 1) + 1) * 127.5).round().byte().permute(0, 2, 3, 1).numpy()
    grid = np.concatenate([np.concatenate([pics[i], out[i]], axis=1) for i in range(8)], axis=0)
    Image.fromarray(grid).resize((256, 1024), Image.NEAREST).save("/tmp/vae_roundtrip.png")

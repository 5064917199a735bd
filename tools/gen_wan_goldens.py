#!/usr/bin/python3
"""Goldens of the Wan network tests (tests/data/wan/blocks.txt), from the PyTorch reference
tools/sdref/wan.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py, with the fan-in the
engine's tensor layout gives: "modulation" and "emb_pos" tensors as 2-D (rows, width), 3-D patch
convolutions by their kernel volume (the engine stores them [kw, kh, kt, in*out]) and rounded to
16-bit floats. Inputs use the sinusoid fill by fixed seeds. Records are "<name> <count> <values...>",
flat in the tensor library's order (PyTorch's row-major order with the shape reversed).

- blk.*: the blocks at width 64 (2 heads of 32, rotary axes 12/10/10) over a 2x2x3 token grid with
  a context of 3 image and 4 text tokens: self-attention, both cross-attentions, the block with one
  timestep and with one per frame (t2v and i2v cross-attention), the head, the image projector
  with and without its position table, and the first VACE block;
- net_t2v, net_i2v, net_vace: small networks (width 256 in 2 heads of 128, the published rotary
  axes 44/42/42, feed-forward 64, text width 32, 4 channels) on a 5x4 latent of 2 or 3 frames
  (odd width: padded and cropped): text-to-video with one timestep; image-to-video with three
  CLIP tokens through a 3-row position table and one timestep per frame; VACE with 4 main and 2
  VACE blocks at strength 0.7.

full_net.txt (slow): the whole 1.3B-class text-to-video network (30 blocks, width 1536 in 12 heads,
feed-forward 8960, text width 4096) on a 2-frame 8x8 latent with 6 text tokens, built one block at
a time to stay small. Its matrices are the engine's Q8_0 test file's: each value a multiple q·g of
the power of two g nearest 1/(127·sqrt(fan-in)) (a quarter of that inside the blocks, so
that the residual stream stays of order one through 30 blocks), q = floor(127·hash + 0.5) with q = 127 at the start of
every 32-value block, so that the 8-bit blocks hold them exactly; 1-D tensors are the plain hash
fill, "modulation" the hash fill over sqrt(1536) in float32, the patch convolution half the hash
fill rounded to 16-bit floats.

Run: /usr/bin/python3 tools/gen_wan_goldens.py [--skip-full]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import wan  # noqa: E402
from sdref.fill import hash_fill, name_seed, param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "wan")


def engine_param(name, shape):
    if name.endswith("modulation") or name.endswith("emb_pos"):
        return param_value(name, tuple(shape[1:])).reshape(shape)
    if len(shape) == 5:  # 3-D convolution kernel
        n = int(np.prod(shape))
        v = hash_fill(n, name_seed(name)) * np.float32(1.0 / np.sqrt(np.prod(shape[2:])))
        return torch.from_numpy(v.astype(np.float16).astype(np.float64).reshape(shape))
    return param_value(name, tuple(shape))


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(engine_param(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    D, heads = 64, 2
    freqs = wan.rope_freqs(wan.video_ids(2, 2, 3), wan.rope_axes(D // heads))
    x = tensor((1, 12, D), 1.0).double()
    ctx = tensor((1, 7, D), 2.0).double()
    lines += [rec("blk.x", x), rec("blk.ctx", ctx)]

    sa = wan.SelfAttention(D, heads).double()
    fill_params(sa, "sa.")
    lines.append(rec("blk.self_attn", sa(x, freqs)))
    t2v = wan.T2VCrossAttention(D, heads).double()
    fill_params(t2v, "t2v.")
    lines.append(rec("blk.t2v", t2v(x, ctx, 3)))
    i2v = wan.I2VCrossAttention(D, heads).double()
    fill_params(i2v, "i2v.")
    lines.append(rec("blk.i2v", i2v(x, ctx, 3)))

    e1 = tensor((1, 1, 6, D), 3.0).double()
    e2 = tensor((1, 2, 6, D), 4.0).double()
    lines += [rec("blk.e1", e1), rec("blk.e2", e2)]
    for name, t2v_cross, e in (("block_t2v", True, e1), ("block_i2v", False, e2)):
        blk = wan.AttentionBlock(t2v_cross, D, 96, heads).double()
        fill_params(blk, name + ".")
        lines.append(rec("blk." + name, blk(x, e, freqs, ctx, 3)))

    head = wan.Head(D, 4, (1, 2, 2)).double()
    fill_params(head, "head.")
    eh = tensor((1, 2, D), 5.0).double()
    lines += [rec("blk.head_e", eh), rec("blk.head", head(x, eh))]

    img = tensor((1, 4, 48), 6.0).double()
    lines.append(rec("blk.img", img))
    for name, flf in (("proj", 0), ("proj_flf", 4)):
        proj = wan.MLPProj(48, D, flf).double()
        fill_params(proj, name + ".")
        lines.append(rec("blk." + name, proj(img)))

    vace = wan.VaceBlock(True, D, 96, heads, 0).double()
    fill_params(vace, "vace.")
    u = tensor((1, 12, D), 7.0).double()
    hint, u2 = vace.forward_vace(u, x, e1, freqs, ctx, 3)
    lines += [rec("blk.vace_u", u), rec("blk.vace_hint", hint), rec("blk.vace_next", u2)]
    return lines


SMALL = dict(patch=(1, 2, 2), in_dim=4, dim=256, ffn_dim=64, freq_dim=256, text_dim=32, out_dim=4, heads=2)


def net_records():
    lines = []
    prefix = "model.diffusion_model."
    ctx = tensor((1, 5, 32), 11.0).double()
    lines.append(rec("net.ctx", ctx))

    net = wan.WanModel("t2v", layers=2, **SMALL).double()
    fill_params(net, prefix)
    x = tensor((1, 4, 2, 4, 5), 12.0).double()
    lines += [rec("net_t2v.x", x), rec("net_t2v.out", net(x, torch.tensor([500.0]), ctx))]

    net = wan.WanModel("i2v", layers=2, flf_tokens=3, **SMALL).double()
    fill_params(net, prefix)
    x = tensor((1, 4, 3, 4, 5), 13.0).double()
    clip = tensor((1, 3, 1280), 14.0).double()
    t = torch.tensor([900.0, 500.0, 100.0])
    lines += [rec("net_i2v.x", x), rec("net_i2v.clip", clip), rec("net_i2v.out", net(x, t, ctx, clip_fea=clip))]

    net = wan.WanModel("t2v", layers=4, vace_layers=2, vace_in_dim=8, **SMALL).double()
    fill_params(net, prefix)
    x = tensor((1, 4, 2, 4, 5), 15.0).double()
    vc = tensor((1, 8, 2, 4, 5), 16.0).double()
    out = net(x, torch.tensor([700.0]), ctx, vace_context=vc, vace_strength=0.7)
    lines += [rec("net_vace.x", x), rec("net_vace.vace", vc), rec("net_vace.out", out)]
    return lines


def grid_param(name, shape):
    """The values of the engine's Q8_0 test file (see the module text)."""
    n = int(np.prod(shape))
    h = hash_fill(n, name_seed(name))
    if name.endswith("modulation"):
        return torch.from_numpy((h * np.float32(1.0 / np.sqrt(shape[-1]))).reshape(shape)).double()
    if name.endswith("patch_embedding.weight"):
        v = (h * np.float32(0.5)).astype(np.float16).astype(np.float64)
        return torch.from_numpy(v.reshape(shape))
    if len(shape) == 1:
        return torch.from_numpy(h.reshape(shape)).double()
    fan_in = n // shape[0]
    g = 2.0 ** (round(np.log2(1.0 / (127.0 * np.sqrt(fan_in)))) - (2 if ".blocks." in name else 0))
    q = np.floor(h * np.float32(127.0) + np.float32(0.5))
    q[0::32] = 127.0
    return torch.from_numpy((q.astype(np.float64) * g).reshape(shape))


def fill_grid(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(grid_param(prefix + name, tuple(p.shape)))


def full_net_records():
    prefix = "model.diffusion_model."
    cfg = dict(patch=(1, 2, 2), in_dim=16, dim=1536, ffn_dim=8960, freq_dim=256, text_dim=4096, out_dim=16, heads=12)
    net = wan.WanModel("t2v", layers=0, **cfg).double()
    fill_grid(net, prefix)
    x = tensor((1, 16, 2, 8, 8), 31.0).double()
    ctx_in = tensor((1, 6, 4096), 32.0).double()
    t = torch.tensor([600.0])
    freqs = wan.rope_freqs(wan.video_ids(2, 4, 4), wan.rope_axes(128))
    xt = net.tokens(net.patch_embedding, x)
    e = net.time_embedding(wan.sinusoid(256, t))[None]
    e0 = net.time_projection(e).unflatten(2, (6, 1536))
    ctx = net.text_embedding(ctx_in)
    for i in range(30):
        blk = wan.AttentionBlock(True, 1536, 8960, 12).double()
        fill_grid(blk, prefix + "blocks.%d." % i)
        xt = blk(xt, e0, freqs, ctx, 0)
        del blk
    out = net.head(xt, e).view(1, 2, 4, 4, 1, 2, 2, 16)
    out = torch.einsum("bfhwpqrc->bcfphqwr", out).reshape(1, 16, 2, 8, 8)
    return [rec("full.x", x), rec("full.ctx", ctx_in), rec("full.out", out)]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_net.txt"), "w") as f:
            f.write("\n".join(full_net_records()) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fixtures for the Flux tests (tests/data/flux/), from the PyTorch reference tools/sdref/flux.py.

Each file holds, one a line:
    tensor <name> <ne0> <ne1> ...      a parameter of the case (extents dimension 0 first)
    value <name> <count> <v0> <v1> ... an input or an output, flat in the tensor library's order
Parameters follow tools/sdref/fill.py (hash fill by full name, weights scaled by 1/sqrt(fan-in),
convolution kernels rounded to 16-bit floats); inputs are the sinusoid fill of the given seeds
and are written out as well. The reference runs in float64.

Cases (small widths, the real tensor names):
    blocks.txt     double- and single-stream blocks of three layouts (FLUX.1, FLUX.2's gated SiLU
                   without biases, Yak perceptrons) over text, picture and two reference pictures
    flux_dev.txt   a whole FLUX.1-dev layout through the runner: guidance and pooled vector, an odd
                   latent width, one reference latent; also with two blocks skipped
    flux2.txt      the FLUX.2 layout (shared modulation, four axes, increasing reference index)
    fill.txt       the Fill kind with its masked latent and mask channels
    chroma.txt     Chroma's approximator alone, and a Chroma forward with a text mask
    chroma_prompt.txt  a prompt through the small T5 of tools/gen_t5_goldens.py and a Chroma forward,
                   with the encoder and network masks of the published Chroma pipeline
    radiance.txt   a Chroma Radiance forward (pixel head, x0 prediction, padded picture)
    sefi_pulid.txt SeFi's dual timestep embedding and one PuLID cross-attention

Run: /usr/bin/python3 tools/gen_flux_goldens.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_t5_goldens as t5g  # noqa: E402
from sdref import flux as fx  # noqa: E402
from sdref import t5  # noqa: E402
from sdref.fill import fill, param_value  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "model.diffusion_model."
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "flux")


class Writer:
    def __init__(self, name):
        self.path = os.path.join(OUT, name)
        self.lines = []

    def params(self, module, prefix):
        for n, p in module.state_dict().items():
            full = prefix + n
            self.lines.append("tensor %s %s" % (full, " ".join(str(d) for d in reversed(p.shape))))
            p.copy_(param_value(full, tuple(p.shape)))

    def value(self, name, t):
        v = t.detach().reshape(-1).double().numpy()
        self.lines.append("value %s %d %s" % (name, v.size, " ".join("%.9g" % a for a in v)))

    def close(self):
        with open(self.path, "w") as f:
            f.write("\n".join(self.lines) + "\n")


def inp(w, name, shape, seed, scale=1.0):
    t = torch.from_numpy(fill(int(np.prod(shape)), seed).reshape(shape)).double() * scale
    w.value(name, t)
    return t


def ids_of(txt, img, refs=()):
    return torch.cat([txt, img, *refs], dim=0).unsqueeze(0)


def small(**over):
    base = dict(in_channels=16, out_channels=16, vec_in_dim=24, context_in_dim=32, hidden_size=96, mlp_ratio=4.0,
                num_heads=3, depth=2, depth_single_blocks=2, axes_dim=(8, 12, 12), theta=10000)
    base.update(over)
    return fx.FluxParams(**base)


def runner_sized(**over):
    """The runner takes the rotary axes of the kind: heads of 128 (16, 56, 56) for FLUX.1 kinds."""
    base = dict(hidden_size=128, num_heads=1, axes_dim=(16, 56, 56))
    base.update(over)
    return small(**base)


def blocks():
    w = Writer("blocks.txt")
    # Text of 5 tokens, a 6x5 latent (3x3 patches), references of 4x4 and 2x6 latent cells in fixed mode.
    ids = ids_of(fx.text_ids(5, 3), fx.image_ids(6, 5, 2, 3), fx.ref_ids([(4, 4), (2, 6)], 2, 3))
    w.value("ids", ids[0])
    layouts = {
        "flux1": small(),
        "silu": small(qkv_bias=False, bias=False, mlp_silu_act=True, mlp_ratio=3.0),
        "yak": small(yak_mlp=True),
    }
    img = inp(w, "img", (1, 16, 96), 1.0)
    txt = inp(w, "txt", (1, 5, 96), 2.0)
    vec = inp(w, "vec", (1, 96), 3.0)
    x = inp(w, "x", (1, 21, 96), 4.0)
    for name, p in layouts.items():
        pe = fx.embed_nd(ids, p.axes_dim, p.theta)
        d = fx.DoubleStreamBlock(p).double()
        s = fx.SingleStreamBlock(p).double()
        w.params(d, "%s.double_blocks.0." % name)
        w.params(s, "%s.single_blocks.0." % name)
        out_img, out_txt = d(img, txt, vec, pe)
        w.value(name + ".double.img", out_img)
        w.value(name + ".double.txt", out_txt)
        w.value(name + ".single", s(x, vec, pe))
    w.close()


def flux_dev():
    w = Writer("flux_dev.txt")
    p = runner_sized(in_channels=64, out_channels=64, vec_in_dim=768, guidance_embed=True)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 16, 6, 5), 1.0)
    ctx = inp(w, "context", (1, 5, 32), 2.0)
    y = inp(w, "y", (1, 768), 3.0)
    ref = inp(w, "ref", (1, 16, 4, 4), 4.0)
    t = torch.tensor([0.7], dtype=torch.float64)
    g = torch.tensor([3.5], dtype=torch.float64)
    ids = ids_of(fx.text_ids(5, 3), fx.image_ids(6, 5, 2, 3), fx.ref_ids([(4, 4)], 2, 3))
    w.value("output", net.forward_latent(x, ids, ctx, t, y, g, refs=[ref]))
    # Double block 1 and single block 0 (layer depth + 0) skipped.
    saved = (net.double_blocks, net.single_blocks)
    net.double_blocks = torch.nn.ModuleList([saved[0][0]])
    net.single_blocks = torch.nn.ModuleList([saved[1][1]])
    w.value("output_skip", net.forward_latent(x, ids, ctx, t, y, g, refs=[ref]))
    net.double_blocks, net.single_blocks = saved
    w.close()


def flux2():
    w = Writer("flux2.txt")
    p = small(in_channels=128, out_channels=128, vec_in_dim=0, hidden_size=256, num_heads=2, mlp_ratio=3.0,
              axes_dim=(32, 32, 32, 32), theta=2000, qkv_bias=False, bias=False, share_modulation=True,
              mlp_silu_act=True, guidance_embed=True, patch_size=1)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 128, 2, 3), 1.0)
    ctx = inp(w, "context", (1, 4, 32), 2.0)
    refs = [inp(w, "ref0", (1, 128, 2, 2), 4.0), inp(w, "ref1", (1, 128, 1, 2), 5.0)]
    t = torch.tensor([0.4], dtype=torch.float64)
    g = torch.tensor([4.0], dtype=torch.float64)
    ids = ids_of(fx.text_ids(4, 4, (3,)), fx.image_ids(2, 3, 1, 4),
                 fx.ref_ids([(2, 2), (2, 1)], 1, 4, mode="increase", scale=10.0))
    w.value("ids", ids[0])
    w.value("output", net.forward_latent(x, ids, ctx, t, None, g, refs=refs))
    w.close()


def flux_fill():
    w = Writer("fill.txt")
    p = runner_sized(in_channels=384, out_channels=64, vec_in_dim=768, guidance_embed=True)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 16, 4, 4), 1.0)
    cc = inp(w, "c_concat", (1, 80, 4, 4), 2.0)
    ctx = inp(w, "context", (1, 3, 32), 3.0)
    y = inp(w, "y", (1, 768), 4.0)
    t = torch.tensor([0.25], dtype=torch.float64)
    g = torch.tensor([30.0], dtype=torch.float64)
    ids = ids_of(fx.text_ids(3, 3), fx.image_ids(4, 4, 2, 3))
    w.value("output", net.forward_latent(x, ids, ctx, t, y, g, c_concat_parts=[cc[:, :16], cc[:, 16:]]))
    w.close()


def chroma():
    w = Writer("chroma.txt")
    appr = fx.Approximator(64, 96, 32).double()
    w.params(appr, "approximator.")
    rows = inp(w, "approximator.input", (1, 6, 64), 5.0)  # rows are independent
    w.value("approximator.output", appr(rows))

    p = small(chroma=True, approximator_hidden=32, guidance_embed=False, vec_in_dim=0)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 4, 4, 6), 1.0)
    ctx = inp(w, "context", (1, 5, 32), 2.0)
    mask = torch.tensor([0.0, 0.0, 0.0, -1e4, -1e4], dtype=torch.float64)
    w.value("mask", mask)
    t = torch.tensor([0.6], dtype=torch.float64)
    g = torch.tensor([0.0], dtype=torch.float64)
    ids = ids_of(fx.text_ids(5, 3), fx.image_ids(4, 6, 2, 3))
    w.value("output", net.forward_latent(x, ids, ctx, t, None, g, txt_mask=mask))
    w.value("output_unmasked", net.forward_latent(x, ids, ctx, t, None, g))
    w.close()


def chroma_prompt():
    """The published ChromaPipeline from token ids to one transformer call: the prompt padded to
    512 tokens; the T5 encoder given the tokenizer's mask (prompt and end token; the padding hidden
    by the library's additive (1 - m) * finfo.min); the transformer given the text positions up to
    and including the sequence length, so the first padding token too. Also the same call on the
    states of an unmasked encoder, the form the masks must be told apart from."""
    w = Writer("chroma_prompt.txt")
    p = small(chroma=True, approximator_hidden=32, guidance_embed=False, vec_in_dim=0,
              context_in_dim=t5g.SMALL_T5.model)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    prompt = t5g.t5_ids()["a photo of a cat"] + [t5g.EOS]
    ids = torch.tensor(prompt + [t5g.PAD] * (512 - len(prompt)))
    tokenizer_mask = (torch.arange(512) < len(prompt)).float()
    seq_len = int(tokenizer_mask.sum())
    visible = torch.arange(512) <= seq_len
    txt_mask = torch.zeros(512, dtype=torch.float64).masked_fill(~visible, float("-inf"))
    sd = {k: v.double() for k, v in t5g.t5_state(t5g.SMALL_T5).items()}
    encoded = t5.encode(sd, t5g.SMALL_T5, ids, (1.0 - tokenizer_mask.double()) * torch.finfo(torch.float64).min)
    unmasked = t5.encode(sd, t5g.SMALL_T5, ids)
    x = inp(w, "x", (1, 4, 4, 6), 1.0)
    t = torch.tensor([0.6], dtype=torch.float64)
    g = torch.tensor([0.0], dtype=torch.float64)
    pos = ids_of(fx.text_ids(512, 3), fx.image_ids(4, 6, 2, 3))
    w.value("output", net.forward_latent(x, pos, encoded.unsqueeze(0), t, None, g, txt_mask=txt_mask))
    w.value("output_unmasked_encoder", net.forward_latent(x, pos, unmasked.unsqueeze(0), t, None, g, txt_mask=txt_mask))
    w.close()


def radiance():
    w = Writer("radiance.txt")
    p = small(in_channels=3, out_channels=3, patch_size=16, chroma=True, approximator_hidden=32, radiance=True,
              guidance_embed=False, vec_in_dim=0, depth=1, depth_single_blocks=1, nerf_hidden_size=16,
              nerf_mlp_ratio=2, nerf_depth=2, nerf_max_freqs=8, x0_prediction=True)
    net = fx.Flux(p).double()
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 3, 20, 30), 1.0)
    ctx = inp(w, "context", (1, 4, 32), 2.0)
    t = torch.tensor([0.5], dtype=torch.float64)
    g = torch.tensor([0.0], dtype=torch.float64)
    ids = ids_of(fx.text_ids(4, 3), fx.image_ids(32, 32, 16, 3))
    w.value("dct4", net.nerf_image_embedder.fetch_pos(4, torch.float64))  # the table for 4x4 patches
    w.value("output", net.forward_pixels(x, ids, ctx, t, g))
    w.close()


def sefi_pulid():
    w = Writer("sefi_pulid.txt")
    dual = fx.SefiDualTimestepEmbeddings(256, 96).double()
    w.params(dual, "dual_time_embed.")
    t = torch.tensor([30.0, 80.0], dtype=torch.float64)
    w.value("timesteps", t)
    w.value("dual_time_embed.output", dual(t[0:1], t[1:2]))
    ca = fx.PerceiverAttentionCA(96, 16, 4, 32).double()
    w.params(ca, "pulid_ca.0.")
    ident = inp(w, "identity", (1, 3, 32), 6.0)
    lat = inp(w, "latents", (1, 10, 96), 7.0)
    w.value("pulid_ca.output", ca(ident, lat))
    w.close()


def main():
    os.makedirs(OUT, exist_ok=True)
    blocks()
    flux_dev()
    flux2()
    flux_fill()
    chroma()
    chroma_prompt()
    radiance()
    sefi_pulid()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Goldens of the LLaDA-Image diffusion network (tests/data/llada_image/network.txt), from
tools/sdref/llada_image.py.

A tiny network in the checkpoint names (hidden 256 = 2 heads of 128, 128 latent channels, caption
width 40 and SigVQ width 24 as the small prompt encoder of tools/gen_llada_image_goldens.py gives
them, 2 main layers, 2 layers per refiner). Parameters by the hash fill of tools/sdref/fill.py
(param_value: weights scaled by 1/sqrt(fan-in), biases and pad tokens as filled); inputs by its
sinusoid fill; double precision.

Cases (latents (C, H, W), stored in the engine's order [W, H, C, 1]):
- t2i_direct: 7 caption rows, a 5-wide, 3-high latent (both streams padded to 32), t = 625;
- t2i_cond: the prompt encoder's caption features for "  a red fox \\n" (the reference of
  tools/gen_llada_image_goldens.py: small LLaDA2 model, query former, text projection), a 4 x 4
  latent, t = 300;
- edit_cond: the same caption, the SigVQ tokens of that script's edited picture, a 4 x 4 reference;
- edit_nosig: 7 caption rows, a 5 x 3 target and reference, no SigVQ tokens, t = 625.

Run: /usr/bin/python3 tools/gen_llada_image_network_goldens.py (writes the file).
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_llada_image_goldens as te  # noqa: E402
import gen_llm_goldens  # noqa: E402
from sdref import llm  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402
from sdref.llada_image import LLaDAImageNet, shapes  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "llada_image", "network.txt")
PREFIX = "model.diffusion_model."
SIZES = dict(hidden=256, in_ch=128, out_ch=128, cap_dim=40, sem_dim=24, layers=2, refiners=2)


def put(lines, name, values):
    v = np.asarray(values, dtype=np.float64).reshape(-1)
    lines.append(name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v))


def prompt_condition(prompt, width, height):
    """Caption features (L, 40) and SigVQ tokens (P, 24) of the small prompt encoder."""
    arch = llm.ARCHS["llada2_moe"]
    layers, hidden, inter, moe = 2, te.EQF["h"], 48, 512
    llm_shp = gen_llm_goldens.shapes(arch, layers, hidden, inter, te.VOCAB_ROWS, moe_width=moe)
    sd_llm = {k: gen_llm_goldens.value("text_encoders.llm." + k, s) for k, s in llm_shp.items()}
    sd_qf = te.load(te.qf_shapes(te.EQF["h"], te.EQF["queries"], te.EQF["mlp"]), "queryformer.")
    sd_tp = te.load(te.tp_shapes(te.ETP["h"], te.ETP["mlp"], te.ETP["out"], te.ETP["layers"]), "text_projection.")
    _, sd_sq = te.sigvq_params()
    ids = te.encode(te.template(prompt))
    n, Q = len(ids), te.EQF["queries"]
    emb = sd_llm["model.embed_tokens.weight"][torch.tensor(ids)]
    queries = te.query_former(sd_qf, emb[None], te.EQF["heads"])[0]
    mask = torch.zeros(n + Q, n + Q, dtype=torch.float64)
    mask[:n, n:] = -8.507059e37
    hs = llm.forward(arch, sd_llm, layers, ids + [te.PAD_ID] * Q, out_layers=(layers + 1,),
                     image_embeds=[(n, queries)], attention_mask=mask)
    ctx = te.text_projection(sd_tp, hs[None], te.ETP["heads"], te.ETP["layers"])[0]
    ref = picture()
    small = F.interpolate(ref, size=(height // 2, width // 2), mode="bilinear", align_corners=False, antialias=False)
    feats = te.run_sigvq(sd_sq, small * 2.0 - 1.0)[0]
    return ctx, feats


def picture():
    """The edited picture (1, 3, 30, 40), values in 0..1."""
    return torch.from_numpy((0.5 + 0.45 * np.sin(np.arange(3 * 30 * 40) * 0.021)).reshape(1, 3, 30, 40))


def main():
    shp = shapes(SIZES["hidden"], SIZES["in_ch"], SIZES["out_ch"], SIZES["cap_dim"], SIZES["sem_dim"],
                 SIZES["layers"], SIZES["refiners"])
    sd = {k: param_value(PREFIX + k, s) for k, s in shp.items()}
    net = LLaDAImageNet(sd, SIZES["hidden"], SIZES["layers"], SIZES["refiners"])
    lines = []
    for k, s in shp.items():
        put(lines, "param:" + PREFIX + k, list(reversed(s)))

    C = SIZES["in_ch"]
    x53 = tensor((C, 3, 5), 1.0).double()
    r53 = tensor((C, 3, 5), 2.0).double()
    x44 = tensor((C, 4, 4), 3.0).double()
    r44 = tensor((C, 4, 4), 4.0).double()
    y7 = (2.0 * tensor((7, SIZES["cap_dim"]), 5.0)).double()
    width, height = 52, 38
    ctx, feats = prompt_condition("  a red fox \n", width, height)
    put(lines, "size", [width, height])
    put(lines, "picture", picture().numpy())
    put(lines, "picture_shape", [40, 30, 3, 1])
    put(lines, "cond_context", ctx.numpy())
    put(lines, "cond_sigvq", feats.numpy())
    print("condition", tuple(ctx.shape), tuple(feats.shape))

    cases = {
        "t2i_direct": (x53, 625.0, y7, None, None),
        "t2i_cond": (x44, 300.0, ctx, None, None),
        "edit_cond": (x44, 300.0, ctx, r44, feats),
        "edit_nosig": (x53, 625.0, y7, r53, None),
    }
    for name, (x, t, y, ref, s) in cases.items():
        out = net.text_to_image(x, t, y) if ref is None else net.edit(x, t, y, ref, s)
        put(lines, name + ":x", x.numpy())
        put(lines, name + ":shape", [x.shape[2], x.shape[1], x.shape[0], 1])
        put(lines, name + ":t", [t])
        put(lines, name + ":context", y.numpy())
        if ref is not None:
            put(lines, name + ":ref", ref.numpy())
        put(lines, name + ":out", out.numpy())
        print(name, tuple(out.shape), float(out.abs().max()))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

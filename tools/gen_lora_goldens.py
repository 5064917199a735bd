#!/usr/bin/python3
"""Writes small LoRA, LoHa and LoKr adapter files in trainer naming and the PyTorch goldens of
their weight deltas and of a small conv/linear network with the adapters merged.

Outputs tests/data/lora/{lora,loha,lokr}.safetensors and tests/data/lora/golden.txt
("<name> <count> <values...>" per line, values in row-major PyTorch order).
Run: /usr/bin/python3 tools/gen_lora_goldens.py
"""
import json
import os
import struct
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.lora import lora_delta, loha_delta, lokr_delta  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "lora")
torch.manual_seed(20261217)
D = torch.float64

# Engine name -> (trainer name without wrapper, shape).
LAYERS = {
    "c1": ("model.diffusion_model.input_blocks.1.0.in_layers.2", "down_blocks_0_resnets_0_conv1", (6, 4, 3, 3)),
    "c2": ("model.diffusion_model.input_blocks.1.1.proj_in", "down_blocks_0_attentions_0_proj_in", (8, 6, 1, 1)),
    "l1": ("model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q",
           "down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q", (8, 8)),
    "l2": ("model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_k",
           "down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_k", (12, 8)),
    "l3": ("model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_v",
           "down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_v", (8, 12)),
}
ORDER = ["c1", "c2", "l1", "l2", "l3"]


def rnd(*shape, s=0.3):
    return (torch.randn(*shape, dtype=D) * s)


def f16(t):
    return t.to(torch.float16).to(D)


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, (t, dtype) in tensors.items():
        data = t.to(torch.float16 if dtype == "F16" else torch.float32).contiguous().numpy().tobytes()
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def adapter_lora():
    """kohya style: lora_unet_<path>.lora_down.weight / .lora_up.weight / .alpha, and a .diff."""
    t, deltas = {}, {}
    w = "lora_unet_"
    # c1: conv 3x3, rank 2, alpha 1.5, stored as F16.
    down, up = f16(rnd(2, 4, 3, 3)), f16(rnd(6, 2, 1, 1))
    t[w + LAYERS["c1"][1] + ".lora_down.weight"] = (down, "F16")
    t[w + LAYERS["c1"][1] + ".lora_up.weight"] = (up, "F16")
    t[w + LAYERS["c1"][1] + ".alpha"] = (torch.tensor(1.5, dtype=D), "F32")
    deltas["c1"] = lora_delta(down, up, alpha=1.5).reshape(6, 4, 3, 3)
    # c2: conv 1x1, rank 3, no alpha.
    down, up = rnd(3, 6, 1, 1), rnd(8, 3, 1, 1)
    t[w + LAYERS["c2"][1] + ".lora_down.weight"] = (down, "F32")
    t[w + LAYERS["c2"][1] + ".lora_up.weight"] = (up, "F32")
    deltas["c2"] = lora_delta(down, up).reshape(8, 6, 1, 1)
    # l1: rank 2, alpha 4 (scale 2).
    down, up = rnd(2, 8), rnd(8, 2)
    t[w + LAYERS["l1"][1] + ".lora_down.weight"] = (down, "F32")
    t[w + LAYERS["l1"][1] + ".lora_up.weight"] = (up, "F32")
    t[w + LAYERS["l1"][1] + ".alpha"] = (torch.tensor(4.0, dtype=D), "F32")
    deltas["l1"] = lora_delta(down, up, alpha=4.0)
    # l2: rank 3, no alpha.
    down, up = rnd(3, 8), rnd(12, 3)
    t[w + LAYERS["l2"][1] + ".lora_down.weight"] = (down, "F32")
    t[w + LAYERS["l2"][1] + ".lora_up.weight"] = (up, "F32")
    deltas["l2"] = lora_delta(down, up)
    # l3: full difference.
    diff = rnd(8, 12, s=0.05)
    t[w + LAYERS["l3"][1] + ".diff"] = (diff, "F32")
    deltas["l3"] = diff
    return t, deltas


def adapter_loha():
    """LyCORIS style with the lycoris_ wrapper: hada_w1_a/b, hada_w2_a/b, alpha."""
    t, deltas = {}, {}
    w = "lycoris_"

    def add(key, out_f, in_f, r, alpha, shape):
        parts = {"hada_w1_a": rnd(out_f, r, s=0.5), "hada_w1_b": rnd(r, in_f, s=0.5),
                 "hada_w2_a": rnd(out_f, r, s=0.5), "hada_w2_b": rnd(r, in_f, s=0.5)}
        for k, v in parts.items():
            t[w + LAYERS[key][1] + "." + k] = (v, "F32")
        if alpha is not None:
            t[w + LAYERS[key][1] + ".alpha"] = (torch.tensor(alpha, dtype=D), "F32")
        deltas[key] = loha_delta(parts["hada_w1_a"], parts["hada_w1_b"], parts["hada_w2_a"], parts["hada_w2_b"],
                                 alpha).reshape(shape)

    add("c1", 6, 4 * 3 * 3, 2, 1.0, (6, 4, 3, 3))
    add("l1", 8, 8, 2, 3.0, (8, 8))
    add("l2", 12, 8, 3, None, (12, 8))
    return t, deltas


def adapter_lokr():
    """LyCORIS LoKr in kohya naming: lokr_w1[_a/_b], lokr_w2[_a/_b], alpha."""
    t, deltas = {}, {}
    w = "lora_unet_"

    def put(key, parts, alpha):
        for k, v in parts.items():
            t[w + LAYERS[key][1] + "." + k] = (v, "F32")
        if alpha is not None:
            t[w + LAYERS[key][1] + ".alpha"] = (torch.tensor(alpha, dtype=D), "F32")
        args = {k.replace("lokr_", ""): v for k, v in parts.items()}
        deltas[key] = lokr_delta(alpha=alpha, **args).reshape(LAYERS[key][2])

    # l1: both factors whole; alpha present but ignored.
    put("l1", {"lokr_w1": rnd(2, 2), "lokr_w2": rnd(4, 4)}, 8.0)
    # l2: W1 whole (3 x 2), W2 factorised rank 2 (4 x 4), alpha 1 -> scale 1/2.
    put("l2", {"lokr_w1": rnd(3, 2), "lokr_w2_a": rnd(4, 2), "lokr_w2_b": rnd(2, 4)}, 1.0)
    # l3: W1 factorised rank 2 (2 x 3), W2 whole (4 x 4), no alpha.
    put("l3", {"lokr_w1_a": rnd(2, 2), "lokr_w1_b": rnd(2, 3), "lokr_w2": rnd(4, 4)}, None)
    # c1: W1 (3 x 2), W2 kernel (2, 2, 3, 3) whole.
    put("c1", {"lokr_w1": rnd(3, 2), "lokr_w2": rnd(2, 2, 3, 3)}, None)
    # c2: W1 (2 x 2), W2 factorised kernel: w2_a (4, 2), w2_b (2, 3, 1, 1), alpha 1 -> scale 1/2.
    put("c2", {"lokr_w1": rnd(2, 2), "lokr_w2_a": rnd(4, 2), "lokr_w2_b": rnd(2, 3, 1, 1)}, 1.0)
    return t, deltas


def adapter_tucker():
    """Tucker cores (LoCon lora_mid, LoHa hada_t1/t2) and a tensor with both scale and alpha."""
    t, deltas = {}, {}
    w = "lora_unet_"
    # c1: LoCon with a 3x3 core: down (2, 4, 1, 1), mid (2, 2, 3, 3), up (6, 2, 1, 1), alpha 1.
    down, mid, up = rnd(2, 4, 1, 1, s=0.5), rnd(2, 2, 3, 3, s=0.5), rnd(6, 2, 1, 1, s=0.5)
    for k, v in (("lora_down.weight", down), ("lora_mid.weight", mid), ("lora_up.weight", up)):
        t[w + LAYERS["c1"][1] + "." + k] = (v, "F32")
    t[w + LAYERS["c1"][1] + ".alpha"] = (torch.tensor(1.0, dtype=D), "F32")
    deltas["c1"] = lora_delta(down, up, alpha=1.0, mid=mid)
    # c2: LoHa with cores; w*_a (r, out), w*_b (r, in), t* (r, r, 1, 1), alpha 3 (scale 1.5).
    p = {"hada_w1_a": rnd(2, 8, s=0.5), "hada_w1_b": rnd(2, 6, s=0.5), "hada_t1": rnd(2, 2, 1, 1, s=0.5),
         "hada_w2_a": rnd(2, 8, s=0.5), "hada_w2_b": rnd(2, 6, s=0.5), "hada_t2": rnd(2, 2, 1, 1, s=0.5)}
    for k, v in p.items():
        t[w + LAYERS["c2"][1] + "." + k] = (v, "F32")
    t[w + LAYERS["c2"][1] + ".alpha"] = (torch.tensor(3.0, dtype=D), "F32")
    r1 = torch.einsum("ijkl,jr,ip->prkl", p["hada_t1"], p["hada_w1_b"], p["hada_w1_a"])
    r2 = torch.einsum("ijkl,jr,ip->prkl", p["hada_t2"], p["hada_w2_b"], p["hada_w2_a"])
    deltas["c2"] = r1 * r2 * (3.0 / 2)
    # l1: scale 0.25 and alpha 8: the stored scale wins.
    down, up = rnd(2, 8), rnd(8, 2)
    t[w + LAYERS["l1"][1] + ".lora_down.weight"] = (down, "F32")
    t[w + LAYERS["l1"][1] + ".lora_up.weight"] = (up, "F32")
    t[w + LAYERS["l1"][1] + ".scale"] = (torch.tensor(0.25, dtype=D), "F32")
    t[w + LAYERS["l1"][1] + ".alpha"] = (torch.tensor(8.0, dtype=D), "F32")
    deltas["l1"] = lora_delta(down, up, alpha=8.0, scale=0.25)
    return t, deltas


def adapter_bad():
    """Factors that do not fit their layers or each other; nothing may be applied."""
    t = {}
    w = "lora_unet_"
    # l1: up rank 3 against down rank 2.
    t[w + LAYERS["l1"][1] + ".lora_down.weight"] = (rnd(2, 8), "F32")
    t[w + LAYERS["l1"][1] + ".lora_up.weight"] = (rnd(8, 3), "F32")
    # c1: down kernel for 5 input channels (the layer has 4).
    t[w + LAYERS["c1"][1] + ".lora_down.weight"] = (rnd(2, 5, 3, 3), "F32")
    t[w + LAYERS["c1"][1] + ".lora_up.weight"] = (rnd(6, 2, 1, 1), "F32")
    # l2: LoHa pair of ranks 2 and 3.
    for k, v in (("hada_w1_a", rnd(12, 2)), ("hada_w1_b", rnd(3, 8)), ("hada_w2_a", rnd(12, 2)), ("hada_w2_b", rnd(2, 8))):
        t[w + LAYERS["l2"][1] + "." + k] = (v, "F32")
    # l3: LoKr whose first factor does not divide the 12 inputs (5 groups).
    t[w + LAYERS["l3"][1] + ".lokr_w1"] = (rnd(2, 5), "F32")
    t[w + LAYERS["l3"][1] + ".lokr_w2"] = (rnd(4, 2), "F32")
    t[w + LAYERS["l3"][1] + ".alpha"] = (torch.zeros(0, dtype=D), "F32")  # empty: ignored
    # c2: LoKr kernel factor for 4 channels per group (the layer's 6 inputs split as 2 x 3).
    t[w + LAYERS["c2"][1] + ".lokr_w1"] = (rnd(2, 2), "F32")
    t[w + LAYERS["c2"][1] + ".lokr_w2"] = (rnd(4, 4, 1, 1), "F32")
    return t


def adapter_te_qkv():
    """kohya text-encoder style for the second encoder: lora_te2_..._self_attn_{q,k,v}_proj."""
    t, parts = {}, []
    for proj in ("q_proj", "k_proj", "v_proj"):
        key = "lora_te2_text_model_encoder_layers_0_self_attn_" + proj
        down, up = rnd(2, 8), rnd(8, 2)
        t[key + ".lora_down.weight"] = (down, "F32")
        t[key + ".lora_up.weight"] = (up, "F32")
        t[key + ".alpha"] = (torch.tensor(1.0, dtype=D), "F32")
        parts.append(lora_delta(down, up, alpha=1.0))
    # The engine keeps one fused in_proj weight (24 x 8): q, k and v rows in that order.
    return t, {"in_proj": torch.cat(parts, 0)}


def network(x, p):
    """conv 3x3 (pad 1) -> tanh -> conv 1x1 -> tokens -> linear -> tanh -> linear -> tanh -> linear."""
    y = torch.nn.functional.conv2d(x, p["c1.weight"], p["c1.bias"], padding=1)
    y = torch.tanh(y)
    y = torch.nn.functional.conv2d(y, p["c2.weight"], p["c2.bias"])
    y = y.reshape(y.shape[1], -1).T  # (tokens, channels)
    y = torch.tanh(y @ p["l1.weight"].T + p["l1.bias"])
    y = torch.tanh(y @ p["l2.weight"].T + p["l2.bias"])
    return y @ p["l3.weight"].T + p["l3.bias"]


def main():
    os.makedirs(OUT, exist_ok=True)
    base = {}
    for key in ORDER:
        shape = LAYERS[key][2]
        wgt = rnd(*shape)
        if len(shape) == 4:
            wgt = f16(wgt)  # the convolution blocks hold F16 kernels
        base[key + ".weight"] = wgt
        base[key + ".bias"] = rnd(shape[0], s=0.1)
    x = rnd(1, 4, 5, 5, s=1.0)

    lines = []

    def rec(name, t):
        v = t.flatten().tolist()
        lines.append(name + " " + str(len(v)) + " " + " ".join("%.9g" % a for a in v))

    rec("x", x)
    for k, v in base.items():
        rec("base." + k, v)
    rec("out.base", network(x, base))
    for name, make in (("lora", adapter_lora), ("loha", adapter_loha), ("lokr", adapter_lokr),
                       ("tucker", adapter_tucker)):
        tensors, deltas = make()
        write_safetensors(os.path.join(OUT, name + ".safetensors"), tensors)
        merged = dict(base)
        for key, d in deltas.items():
            rec("delta.%s.%s" % (name, key), d)
            merged[key + ".weight"] = base[key + ".weight"] + d
        rec("out." + name, network(x, merged))
    write_safetensors(os.path.join(OUT, "bad.safetensors"), adapter_bad())
    tensors, deltas = adapter_te_qkv()
    write_safetensors(os.path.join(OUT, "te_qkv.safetensors"), tensors)
    rec("delta.te_qkv.in_proj", deltas["in_proj"])
    with open(os.path.join(OUT, "golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Goldens of the LLM text encoder (tests/data/te/llm/): small models of every family under the
checkpoint names and with the published head layouts, run by tools/sdref/llm.py.

Each case file holds the tensor list ("param:<name>" with the extents in the tensor library's order,
row width first), the token ids, the requested layers and the hidden states of the chosen token rows.
Parameters are filled by the rule of tests/support/llm_test_util.h: the integer hash of
tools/sdref/fill.py per full name; matrices and stacked experts scaled by 1/sqrt(row width); norm
weights and layer scalars 1 + 0.25 h; biases, expert biases and sinks 0.5 h. Run with
/usr/bin/python3 from the repository root.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import llm, llm_vision  # noqa: E402
from sdref.fill import hash_fill, name_seed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "te", "llm")
PREFIX = "text_encoders.llm."
torch.set_grad_enabled(False)


def value(name, shape):
    n = int(np.prod(shape))
    h = hash_fill(n, name_seed(name))
    if len(shape) >= 2:
        v = h * np.float32(1.0 / np.sqrt(shape[-1]))
        if "patch_embed.proj" in name:  # convolution kernels are stored as 16-bit floats
            v = v.astype(np.float16).astype(np.float32)
    elif name.endswith(".bias") or name.endswith("expert_bias") or name.endswith("sinks"):
        v = h * np.float32(0.5)
    else:
        v = np.float32(1.0) + np.float32(0.25) * h
    return torch.from_numpy(v.astype(np.float32).reshape(shape)).double()


def shapes(arch, layers, hidden, inter, vocab, moe_width=0, fused_gate_up=False, flat_down=False,
           prefix="model."):
    """Tensor shapes (PyTorch order) of a text model."""
    out = {prefix + "embed_tokens.weight": (vocab, hidden), prefix + "norm.weight": (hidden,)}
    for i in range(layers):
        p = f"{prefix}layers.{i}."
        window = arch.windows[i % len(arch.windows)] if arch.windows else 0
        full = window == 0
        H = arch.heads
        K = arch.global_kv_heads if full and arch.global_kv_heads else arch.kv_heads
        d = arch.global_head_dim if full and arch.global_head_dim else arch.head_dim
        a = p + "self_attn."
        if arch.fused_qkv:
            out[a + "query_key_value.weight"] = ((H + 2 * K) * d, hidden)
        else:
            out[a + "q_proj.weight"] = (H * d, hidden)
            out[a + "k_proj.weight"] = (K * d, hidden)
            if not (arch.k_eq_v and full):
                out[a + "v_proj.weight"] = (K * d, hidden)
            if arch.qkv_bias:
                out[a + "q_proj.bias"] = (H * d,)
                out[a + "k_proj.bias"] = (K * d,)
                out[a + "v_proj.bias"] = (K * d,)
        out[a + "o_proj.weight"] = (hidden, H * d)
        if arch.o_bias:
            out[a + "o_proj.bias"] = (hidden,)
        if arch.qk_norm:
            out[a + "q_norm.weight"] = (d,)
            out[a + "k_norm.weight"] = (d,)
        if arch.sinks:
            out[a + "sinks"] = (H,)
        for n in arch.norms:
            if n:
                out[p + n + ".weight"] = (hidden,)
        out[p + "input_layernorm.weight"] = (hidden,)
        if arch.layer_scalar:
            out[p + "layer_scalar"] = (1,)
        m = p + "mlp."
        E = arch.experts
        if arch.moe == "gptoss":
            out[m + "router.weight"] = (E, hidden)
            out[m + "router.bias"] = (E,)
            if fused_gate_up:
                out[m + "experts.gate_up_proj.weight"] = (E, 2 * inter, hidden)
                out[m + "experts.gate_up_proj.bias"] = (E, 2 * inter)
            else:
                for n in ("gate_proj", "up_proj"):
                    out[m + f"experts.{n}.weight"] = (E, inter, hidden)
                    out[m + f"experts.{n}.bias"] = (E, inter)
            out[m + "experts.down_proj.weight"] = (E, hidden, inter)
            out[m + "experts.down_proj.bias"] = (E, hidden)
        elif arch.moe == "llada2" and i >= arch.first_dense:
            out[m + "gate.weight"] = (E, hidden)
            out[m + "gate.expert_bias"] = (E,)
            if arch.image_router:
                out[m + "image_gate.weight"] = (E, hidden)
                out[m + "image_gate.expert_bias"] = (E,)
            if fused_gate_up:
                out[m + "experts.gate_up_proj.weight"] = (E, 2 * moe_width, hidden)
            else:
                out[m + "experts.gate_proj.weight"] = (E, moe_width, hidden)
                out[m + "experts.up_proj.weight"] = (E, moe_width, hidden)
            out[m + "experts.down_proj.weight"] = (E * hidden, moe_width) if flat_down else (E, hidden, moe_width)
            for n in ("gate_proj", "up_proj"):
                out[m + f"shared_experts.{n}.weight"] = (moe_width, hidden)
            out[m + "shared_experts.down_proj.weight"] = (hidden, moe_width)
        else:
            out[m + "gate_proj.weight"] = (inter, hidden)
            out[m + "up_proj.weight"] = (inter, hidden)
            out[m + "down_proj.weight"] = (hidden, inter)
    return out


def ids_for(T, vocab, salt):
    return [(i * 7919 + salt * 104729 + 13) % vocab for i in range(T)]


def put(lines, name, values):
    v = np.asarray(values, dtype=np.float64).reshape(-1)
    lines.append(name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v))


def emit_case(name, arch_name, layers, hidden, inter, vocab, T, out_layers=(), all_hidden=False, rows=None,
              moe_width=0, fused_gate_up=False, flat_down=False, images=(), deep=None, grids=(), image_mask=None,
              arch=None):
    arch = arch or llm.ARCHS[arch_name]
    shp = shapes(arch, layers, hidden, inter, vocab, moe_width, fused_gate_up, flat_down)
    sd = {k: value(PREFIX + k, s) for k, s in shp.items()}
    ids = ids_for(T, vocab, len(name))
    img = [(i, torch.from_numpy(np.sin(np.arange(n * hidden) * 0.37 + i).reshape(n, hidden)).double())
           for i, n in images]
    dp = None
    if deep:
        dp = [[(i, torch.from_numpy(0.5 * np.cos(np.arange(n * hidden) * 0.21 + i).reshape(n, hidden)).double())
               for i, n in layer] for layer in deep]
    out = llm.forward(arch, sd, layers, ids, out_layers, all_hidden, img, dp, grids, image_mask)
    rows = list(range(T)) if rows is None else rows
    lines = []
    for k, s in shp.items():
        put(lines, "param:" + PREFIX + k, list(reversed(s)))
    put(lines, "ids", ids)
    put(lines, "out_layers", list(out_layers))
    put(lines, "meta", [1 if all_hidden else 0, out.shape[1]])
    put(lines, "rows", rows)
    for (i, n), (_, e) in zip(images, img):
        put(lines, f"image:{i}", e.numpy())
    if dp:
        for li, layer in enumerate(dp):
            for i, e in layer:
                put(lines, f"deep:{li}:{i}", e.numpy())
    for g in grids:
        put(lines, "grid", list(g))
    if image_mask is not None:
        put(lines, "image_mask", image_mask.numpy())
    put(lines, "out", out[rows].numpy())
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(name, tuple(out.shape))


def emit_vision_case(name, arch_name, hidden, inter, vocab, vcfg, vhidden, vinter, H, W, text_layers=2, index=3):
    """A text model with a vision tower: the tower's outputs for one picture and the hidden states of
    a prompt with the picture's tokens spliced in at index."""
    arch = llm.ARCHS[arch_name]
    shp = shapes(arch, text_layers, hidden, inter, vocab)
    shp.update(llm_vision.param_shapes(vcfg, vhidden, vinter, hidden))
    sd = {k: value(PREFIX + k, s) for k, s in shp.items()}
    ch = 3
    picture = torch.from_numpy(np.sin(np.arange(ch * H * W) * 0.013).reshape(ch, H, W) * 0.9).double()
    y, deep = llm_vision.forward(sd, vcfg, picture)
    N = y.shape[0]
    T = N + 6
    ids = ids_for(T, vocab, len(name))
    grid = [(index, N, H // vcfg["patch"], W // vcfg["patch"])] if arch.rope in ("imrope", "mrope") else []
    dp = [[(index, d)] for d in deep] if deep else None
    out = llm.forward(arch, sd, text_layers, ids, (), False, [(index, y)], dp, grid)
    lines = []
    for k, sh in shp.items():
        put(lines, "param:" + PREFIX + k, list(reversed(sh)))
    put(lines, "picture", picture.numpy())
    put(lines, "picture_shape", [W, H, ch, 1])
    put(lines, "vision", y.numpy())
    for i, d in enumerate(deep):
        put(lines, f"vision_deep:{i}", d.numpy())
    if vcfg["kind"] == 1:  # a block of two different frames
        frames = torch.stack([picture, torch.flip(picture, dims=[2])])
        vy, vdeep = llm_vision.forward(sd, vcfg, frames)
        put(lines, "video_frames", frames.permute(1, 0, 2, 3).numpy())   # [ch, T, H, W]: extents [W, H, T, ch]
        put(lines, "video", vy.numpy())
        for i, d in enumerate(vdeep):
            put(lines, f"video_deep:{i}", d.numpy())
    put(lines, "ids", ids)
    put(lines, "splice", [index, N])
    put(lines, "out", out.numpy())
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(name, tuple(y.shape), len(deep), tuple(out.shape))


def ltxav_project(sd, hidden_states, valid, split, width, states, proj="text_embedding_projection."):
    """The LTXAV text projection of the valid positions of all hidden states [T, states * width]."""
    h = hidden_states[-valid:].reshape(valid, states, width)          # [valid, state, feature]
    if split:
        h = h * torch.rsqrt(h.pow(2).mean(-1, keepdim=True) + 1e-6)
    else:
        mean = h.mean(dim=(0, 2), keepdim=True)
        lo = h.amin(dim=(0, 2), keepdim=True)
        hi = h.amax(dim=(0, 2), keepdim=True)
        h = 8.0 / (hi - lo + 1e-6) * (h - mean)
    x = h.permute(0, 2, 1).reshape(valid, width * states)              # the states of one feature side by side
    if split:
        v = torch.nn.functional.linear(x * 1.0327955, sd[proj + "video_aggregate_embed.weight"],
                                       sd[proj + "video_aggregate_embed.bias"])
        a = torch.nn.functional.linear(x * 0.7302968, sd[proj + "audio_aggregate_embed.weight"],
                                       sd[proj + "audio_aggregate_embed.bias"])
        return torch.cat([v, a], dim=-1)
    return torch.nn.functional.linear(x, sd[proj + "projection.weight"])


def emit_ltxav_case(name, split, prompt, layers=2, hidden=16, inter=24, vocab=262208):
    """The LTXAV conditioner on a small Gemma 3: the prompt's published Gemma token ids after the
    start token (2), padded on the left with 0 to 1024 positions; every hidden state of the valid
    positions, normalised per state, projected."""
    import json
    with open(os.path.join(ROOT, "tests", "data", "tokenizers", "bpe_goldens.json")) as f:
        gemma = {e["text"]: e["ids"] for e in json.load(f)["gemma"]}
    arch = llm.ARCHS["gemma3_12b"]
    shp = shapes(arch, layers, hidden, inter, vocab, prefix="model.")
    states = layers + 1
    width = hidden * states
    proj = {}
    if split:
        proj = {"video_aggregate_embed.weight": (8, width), "video_aggregate_embed.bias": (8,),
                "audio_aggregate_embed.weight": (4, width), "audio_aggregate_embed.bias": (4,)}
    else:
        proj = {"projection.weight": (12, width)}
    sd = {k: value(PREFIX + k, s) for k, s in shp.items()}
    for k, s in proj.items():
        sd["text_embedding_projection." + k] = value("text_embedding_projection." + k, s)
    ids = [2] + gemma[prompt]
    valid = len(ids)
    T = max(1024, valid)
    ids = [0] * (T - valid) + ids
    key_hidden = torch.tensor([1.0 if i < T - valid else 0.0 for i in range(T)], dtype=torch.float64)
    mask = key_hidden[None, :] * -8.5070587e37 + torch.triu(torch.full((T, T), -8.5070587e37, dtype=torch.float64), 1)
    hs = llm.forward(arch, sd, layers, ids, all_hidden=True, attention_mask=mask)
    out = ltxav_project(sd, hs, valid, split, hidden, states)
    lines = []
    for k, sh in shp.items():
        put(lines, "param:" + PREFIX + k, list(reversed(sh)))
    for k, sh in proj.items():
        put(lines, "param:text_embedding_projection." + k, list(reversed(sh)))
    put(lines, "ids", ids)
    put(lines, "out", out.numpy())
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(name, tuple(out.shape))


def main():
    os.makedirs(OUT, exist_ok=True)
    # two raw layer outputs and the normed output
    emit_case("qwen25vl", "qwen2.5vl", 2, 64, 96, 300, 9, out_layers=(1, 3))
    emit_case("qwen3", "qwen3", 2, 64, 96, 300, 10)
    # a picture of 4 x 4 patches (2 x 2 merged tokens) at token 2, a deepstack addition after layer 1
    emit_case("qwen3vl", "qwen3vl", 2, 64, 96, 300, 10, out_layers=(1, 3), images=[(2, 4)],
              deep=[[(2, 4)]], grids=[(2, 4, 4, 4)])
    emit_case("mistral", "mistral_small3.2", 2, 64, 96, 300, 8, out_layers=(2,))
    emit_case("ministral", "ministral3.3b", 2, 64, 96, 300, 8)
    # past the 1024-token window of the local layers; layer 6 is global
    emit_case("gemma3", "gemma3_12b", 6, 32, 48, 300, 12, out_layers=(5, 7))
    emit_case("gemma3_long", "gemma3_12b", 6, 32, 48, 300, 1030, out_layers=(5, 7), rows=[0, 1, 700, 1026, 1027, 1028, 1029])
    emit_case("gemma2", "gemma2_2b", 2, 64, 96, 300, 8, all_hidden=True)
    emit_case("gemma4", "gemma4_12b", 6, 32, 48, 300, 12, out_layers=(6, 7))
    # layer 1 local (window 128), layer 2 global; fused gate/up experts
    emit_case("gptoss", "gpt_oss_20b", 2, 64, 32, 300, 140, out_layers=(1, 3), rows=[0, 5, 127, 128, 129, 139],
              fused_gate_up=True)
    emit_case("gptoss_split", "gpt_oss_20b", 1, 64, 32, 300, 6)
    # layer 1 dense, layer 2 mixture of experts (256 experts of width 512, as the preset), the down
    # projection stored flattened
    emit_case("llada2", "llada2_moe", 2, 32, 64, 300, 8, moe_width=512, flat_down=True)
    emit_case("qwen2", "qwen2", 2, 64, 96, 300, 8)
    # Bailing text model with the picture router: tokens 2..5 are picture tokens; experts of width 16
    bailing = llm.Arch("bailing_moe", 16, 4, 128, qk_norm=True, fused_qkv=True, rope="mrope", moe="llada2",
                       experts=256, top_k=8, n_group=8, topk_group=4, routed_scale=2.5, first_dense=1,
                       image_router=True)
    mask = torch.tensor([0, 0, 1, 1, 1, 1, 0, 0], dtype=torch.float64)
    # Qwen2.5-VL tower in the converted layout (2-D kernel per frame, separate q/k/v): 8 blocks (block 7 full attention, the others windowed), 16 heads of 8, a
    # 224 x 168 picture: 16 x 12 patches, 8 x 6 merged positions in windows of 4 (edge windows 4 x 2)
    emit_vision_case("qwen25vl_vision", "qwen2.5vl", 64, 96, 300,
                     {"kind": 0, "patch": 14, "merge": 2, "heads": 16, "depth": 8, "window": 112, "fullatt": [7],
                      "split_qkv": True},
                     128, 64, 168, 224)
    # Qwen3-VL tower: 24 blocks with deepstack mergers after blocks 5, 11, 17, a 4 x 4 position table,
    # patches of 16, a 96 x 64 picture: 6 x 4 patches, 3 x 2 merged tokens
    emit_vision_case("qwen3vl_vision", "qwen3vl", 64, 96, 300,
                     {"kind": 1, "patch": 16, "merge": 2, "heads": 16, "depth": 24, "positions": 16,
                      "deepstack": [5, 11, 17]},
                     64, 32, 64, 96)
    emit_ltxav_case("ltxav_split", True, "a photo of a cat")
    emit_ltxav_case("ltxav_single", False, "hello, world!")
    # LLaDA2 with one expert per token: raw sigmoid weight times the scaling factor, experts of width 16
    top1 = llm.Arch("llada2_moe", 16, 4, 128, qk_norm=True, fused_qkv=True, bidirectional=True, rope_dims=64,
                    base=600000.0, moe="llada2", experts=256, top_k=1, n_group=8, topk_group=4, routed_scale=2.5,
                    first_dense=1)
    emit_case("llada2_top1", "llada2_moe", 2, 32, 64, 300, 6, moe_width=16, arch=top1)
    emit_case("bailing", "bailing_moe", 2, 32, 64, 300, 8, moe_width=16, fused_gate_up=True, image_mask=mask,
              arch=bailing)


if __name__ == "__main__":
    main()

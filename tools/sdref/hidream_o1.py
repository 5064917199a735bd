"""HiDream O1 in PyTorch, written from the published description of the model: a Qwen3-VL decoder
reads one sequence of prompt tokens (vision-tower embeddings replacing the rows from their token
index on), a timestep token in place of the last prompt token, and the 32x32 patches of the noisy
RGB picture and of the reference pictures; a linear head maps the decoder's outputs at the noisy
picture's rows to pixels (the clean-picture estimate x0) and the model returns the flow velocity
(x - x0) / max(1 - t, 1e-6).

- Timestep token: sinusoids of 1000 t over 256 frequencies exp(-ln(10000) i / 128), cosines first,
  then mlp.0, SiLU, mlp.2.
- Patches: the picture zero-padded at its right and bottom to multiples of 32, patches in row-major
  order, each flattened channel, row, column; x_embedder is proj1 (no bias) then proj2.
- Positions: temporal / height / width rows; text counts on from one past the largest position so
  far on any of the three axes (a picture's last row and column included); vision-tower pictures
  (kind 0) start after the text before them, picture blocks (kind 1, opened by their own 151652
  token) start at 4096 for the first and one past that largest position for the others.
- Mask: rows of type 0 are causal, rows of type 1 see the whole sequence.

The decoder layers are those of tools/sdref/llm.py (architecture "qwen3vl"). Tensors are PyTorch
[out, in] matrices under "model." ("model.language_model.layers.N...", "model.x_embedder.proj1",
...). Pictures are [3, H, W]. Everything runs in the parameters' precision.
"""
import math

import torch
import torch.nn.functional as F

from sdref import llm

PATCH = 32
VISION_START = 151652
IMAGE_PAD = 151655


def mrope_positions(ids, grids):
    """[4, n] positions of the sequence; grids: (T, rows, columns, kind) per picture in order."""
    ids = list(ids)
    n = len(ids)
    rows = [[], [], []]

    def nxt():  # one past the largest position of the blocks so far, over all three axes
        return max(max(r) for r in rows) + 1 if rows[0] else 0

    def push(t, h, w):
        rows[0].append(t), rows[1].append(h), rows[2].append(w)

    scan, pic, offset = 0, 0, 4096
    while scan < n:
        pads = [i for i in range(scan, n) if ids[i] == IMAGE_PAD]
        base = nxt()
        if not pads or pic >= len(grids):
            for j in range(n - scan):
                push(base + j, base + j, base + j)
            break
        c = pads[0] - scan
        T, gh, gw, kind = grids[pic]
        pic += 1
        t = c - kind
        for j in range(max(t, 0)):
            push(base + j, base + j, base + j)
        if kind == 0:
            start = base + max(t, 0)
        else:
            start = offset if offset > 0 else nxt()
            offset = 0
        for f in range(T):
            for r in range(gh):
                for k in range(gw):
                    push(start + f, start + r, start + k)
        scan += T * gh * gw + c
    assert len(rows[0]) == n
    return torch.tensor(rows + [[0] * n], dtype=torch.long)


def attention_mask(types):
    n = len(types)
    m = torch.zeros(n, n, dtype=torch.float64)
    for i, ty in enumerate(types):
        if ty <= 0:
            m[i, i + 1:] = float("-inf")
    return m


def timestep_token(sd, t, prefix="model."):
    half = 128
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    a = t * 1000.0 * freqs
    p = prefix + "t_embedder1.mlp."
    f = torch.cat([torch.cos(a), torch.sin(a)]).to(sd[p + "0.weight"].dtype)
    h = F.silu(F.linear(f, sd[p + "0.weight"], sd[p + "0.bias"]))
    return F.linear(h, sd[p + "2.weight"], sd[p + "2.bias"])


def patchify(picture):
    """[3, H, W] -> [U, 3 * 32 * 32] after zero padding to multiples of 32."""
    c, H, W = picture.shape
    Hp, Wp = -(-H // PATCH) * PATCH, -(-W // PATCH) * PATCH
    x = torch.zeros(c, Hp, Wp, dtype=picture.dtype)
    x[:, :H, :W] = picture
    x = x.reshape(c, Hp // PATCH, PATCH, Wp // PATCH, PATCH).permute(1, 3, 0, 2, 4)
    return x.reshape((Hp // PATCH) * (Wp // PATCH), c * PATCH * PATCH)


def unpatchify(rows, H, W):
    gh, gw = -(-H // PATCH), -(-W // PATCH)
    x = rows.reshape(gh, gw, 3, PATCH, PATCH).permute(2, 0, 3, 1, 4).reshape(3, gh * PATCH, gw * PATCH)
    return x[:, :H, :W]


def assemble(sd, ids, image_embeds, t, x, refs, prefix="model."):
    """The input sequence [n, D]."""
    e = sd[prefix + "language_model.embed_tokens.weight"][torch.as_tensor(ids)].clone()
    for index, emb in image_embeds:
        e[index: index + emb.shape[0]] = emb
    et = timestep_token(sd, t, prefix)[None, :]
    head = et if len(ids) < 2 else torch.cat([e[: len(ids) - 1], et])
    patches = torch.cat([patchify(p) for p in [x] + list(refs)])
    p = prefix + "x_embedder."
    patches = F.linear(F.linear(patches, sd[p + "proj1.weight"]), sd[p + "proj2.weight"], sd[p + "proj2.bias"])
    return torch.cat([head, patches])


def forward(arch, sd, layers, ids, image_embeds, t, x, refs, positions, types, start, prefix="model."):
    """Velocity [3, H, W] and the clean-picture estimate."""
    h = assemble(sd, ids, image_embeds, t, x, refs, prefix)
    mask = attention_mask(types)
    pos = positions[:3]
    lp = prefix + "language_model."
    for i in range(layers):
        p = f"{lp}layers.{i}."
        a = llm.attention(arch, sd, p + "self_attn.", llm.rms_norm(h, sd[p + "input_layernorm.weight"], arch.eps),
                          pos, mask, True)
        h = h + a
        m = llm.dense_mlp(arch, sd, p + "mlp.", llm.rms_norm(h, sd[p + "post_attention_layernorm.weight"], arch.eps))
        h = h + m
    h = llm.rms_norm(h, sd[lp + "norm.weight"], arch.eps)
    out = F.linear(h, sd[prefix + "final_layer2.linear.weight"], sd[prefix + "final_layer2.linear.bias"])
    H, W = x.shape[1], x.shape[2]
    U = (-(-H // PATCH)) * (-(-W // PATCH))
    x0 = unpatchify(out[start: start + U], H, W)
    return (x - x0) / max(1.0 - t, 1e-6), x0


def param_shapes(hidden, inter, heads, kv_heads, head_dim, layers, vocab, prefix="model."):
    pw = 3 * PATCH * PATCH
    s = {
        prefix + "x_embedder.proj1.weight": (hidden // 4, pw),
        prefix + "x_embedder.proj2.weight": (hidden, hidden // 4),
        prefix + "x_embedder.proj2.bias": (hidden,),
        prefix + "t_embedder1.mlp.0.weight": (hidden, 256),
        prefix + "t_embedder1.mlp.0.bias": (hidden,),
        prefix + "t_embedder1.mlp.2.weight": (hidden, hidden),
        prefix + "t_embedder1.mlp.2.bias": (hidden,),
        prefix + "final_layer2.linear.weight": (pw, hidden),
        prefix + "final_layer2.linear.bias": (pw,),
    }
    lp = prefix + "language_model."
    s[lp + "embed_tokens.weight"] = (vocab, hidden)
    s[lp + "norm.weight"] = (hidden,)
    for i in range(layers):
        p = f"{lp}layers.{i}."
        s[p + "self_attn.q_proj.weight"] = (heads * head_dim, hidden)
        s[p + "self_attn.k_proj.weight"] = (kv_heads * head_dim, hidden)
        s[p + "self_attn.v_proj.weight"] = (kv_heads * head_dim, hidden)
        s[p + "self_attn.o_proj.weight"] = (hidden, heads * head_dim)
        s[p + "self_attn.q_norm.weight"] = (head_dim,)
        s[p + "self_attn.k_norm.weight"] = (head_dim,)
        s[p + "mlp.gate_proj.weight"] = (inter, hidden)
        s[p + "mlp.up_proj.weight"] = (inter, hidden)
        s[p + "mlp.down_proj.weight"] = (hidden, inter)
        s[p + "input_layernorm.weight"] = (hidden,)
        s[p + "post_attention_layernorm.weight"] = (hidden,)
    return s

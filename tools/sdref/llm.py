"""Decoder-only language models in PyTorch, written from the published architectures, run forward
to read hidden states: Qwen2 / Qwen2.5-VL / Qwen3 / Qwen3-VL, Mistral Small 3.2, Ministral, Gemma 2 /
3 / 4, GPT-OSS and the LLaDA2 / Bailing mixtures of experts.

Every model is a token embedding, pre-norm decoder layers (RMS-normalised grouped-query attention
with rotary positions, then an RMS-normalised MLP or mixture of experts) and a final RMS norm. What
differs per family is given by `Arch` (the published configuration values of each family):

- rotary embedding: half-split pairs (i, i + n/2) ("neox", Llama / Qwen / Gemma / GPT-OSS), adjacent
  pairs (2i, 2i + 1) (the original Mistral checkpoints), multi-section positions (Qwen2.5-VL: the
  frequency pairs split in sections [16, 24, 24] reading the temporal, height and width position),
  interleaved multi-section (Qwen3-VL: pair i reads height when i % 3 == 1, width when i % 3 == 2,
  within 3 x section, else temporal), linear scaling (Gemma 3 global layers, factor 8), YaRN
  (GPT-OSS: factor 32 over 4096 positions, beta 32 / 1, attention factor 1 + 0.1 ln 32, the
  correction range rounded to whole dimensions as in the YaRN paper), partial rotation (LLaDA2 turns
  half of each head; Gemma 4 global layers turn a quarter of their frequency pairs);
- attention: q/k per-head RMS norms (Qwen3, Gemma 3/4, LLaDA2), value RMS norm, keys reused as
  values and a wider single-KV-head global attention (Gemma 4), learned per-head sink logits joined
  to the soft-max (GPT-OSS), sliding windows on the local layers (Gemma 3/4 every layer but each
  sixth, GPT-OSS every other layer);
- norms: Gemma 2 scales by (1 + weight); Gemma 2/3/4 add post-attention and post-feedforward norms
  and scale the embeddings by sqrt(hidden);
- MLP: SiLU or GELU(tanh) gated MLP; GPT-OSS experts (soft-max over the top-k router logits,
  clamped SwiGLU with alpha 1.702 and limit 7, gate and up interleaved in the fused projection,
  biases); LLaDA2 / Bailing experts (sigmoid scores plus a selection bias, group-limited routing by
  the sum of each group's two best scores, top-k, weights normalised and scaled, a shared expert;
  Bailing routes picture tokens through a second router).

State dicts use the checkpoint names below the text model ("model.embed_tokens.weight",
"model.layers.N.self_attn.q_proj.weight", ...), matrices in PyTorch order [out, in]; stacked expert
weights are [experts, out, in]. Everything runs in float64.
"""
import math
from dataclasses import dataclass, field

import torch
import torch.nn.functional as F


@dataclass
class Arch:
    name: str
    heads: int
    kv_heads: int
    head_dim: int
    eps: float = 1e-6
    qkv_bias: bool = False
    o_bias: bool = False
    qk_norm: bool = False
    plus_one: bool = False
    scale_embed: bool = False
    gelu: bool = False
    rope: str = "neox"           # neox, normal, mrope, imrope
    rope_dims: int = 0           # 0 = the head width
    base: float = 1e6
    local_base: float = 0.0      # base of the sliding-window layers (Gemma 3/4); 0 = base
    global_scale: float = 1.0    # linear position scale of full-attention layers
    windows: list = field(default_factory=list)
    norms: tuple = ("post_attention_layernorm", None, None)  # pre-ff, post-attn, post-ff
    global_head_dim: int = 0
    global_kv_heads: int = 0
    global_rot_fraction: float = 1.0
    k_eq_v: bool = False
    v_norm: bool = False
    layer_scalar: bool = False
    query_scale: bool = False
    fused_qkv: bool = False
    bidirectional: bool = False
    yarn: bool = False
    sinks: bool = False
    moe: str = ""                # "", gptoss, llada2
    experts: int = 0
    top_k: int = 0
    n_group: int = 0
    topk_group: int = 0
    routed_scale: float = 1.0
    first_dense: int = 0
    image_router: bool = False


GEMMA3_NORMS = ("post_attention_layernorm", "post_attention_norm", "post_ffw_norm")
GEMMA2_NORMS = ("pre_feedforward_layernorm", "post_attention_layernorm", "post_feedforward_layernorm")
GEMMA_WINDOWS = [1024, 1024, 1024, 1024, 1024, 0]

ARCHS = {
    "qwen2.5vl": Arch("qwen2.5vl", 28, 4, 128, qkv_bias=True, rope="mrope"),
    "qwen3": Arch("qwen3", 32, 8, 128, qk_norm=True),
    "qwen3vl": Arch("qwen3vl", 32, 8, 128, qk_norm=True, rope="imrope", base=5e6),
    "mistral_small3.2": Arch("mistral_small3.2", 32, 8, 128, eps=1e-5, rope="normal", base=1e9),
    "ministral3.3b": Arch("ministral3.3b", 32, 8, 128, eps=1e-5),
    "gemma3_12b": Arch("gemma3_12b", 16, 8, 256, qk_norm=True, scale_embed=True, gelu=True, global_scale=0.125,
                       local_base=1e4, windows=GEMMA_WINDOWS, norms=GEMMA3_NORMS),
    "gemma2_2b": Arch("gemma2_2b", 8, 4, 256, plus_one=True, scale_embed=True, gelu=True, base=1e4,
                      norms=GEMMA2_NORMS),
    "gemma4_12b": Arch("gemma4_12b", 16, 8, 256, qk_norm=True, scale_embed=True, gelu=True, windows=GEMMA_WINDOWS,
                       local_base=1e4, norms=GEMMA2_NORMS, global_head_dim=512, global_kv_heads=1, global_rot_fraction=0.25,
                       k_eq_v=True, v_norm=True, layer_scalar=True, query_scale=True),
    "gpt_oss_20b": Arch("gpt_oss_20b", 64, 8, 64, eps=1e-5, qkv_bias=True, o_bias=True, base=150000.0,
                        windows=[128, 0], norms=("post_attention_norm", None, None), yarn=True, sinks=True,
                        moe="gptoss", experts=32, top_k=4),
    "llada2_moe": Arch("llada2_moe", 16, 4, 128, qk_norm=True, fused_qkv=True, bidirectional=True, rope_dims=64,
                       base=600000.0, moe="llada2", experts=256, top_k=8, n_group=8, topk_group=4,
                       routed_scale=2.5, first_dense=1),
    "qwen2": Arch("qwen2", 12, 2, 128, qkv_bias=True, bidirectional=True),
}


def rms_norm(x, w, eps, plus_one=False):
    n = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)
    if w is None:
        return n
    return n * (1.0 + w) if plus_one else n * w


def inv_freq(dims, base):
    return base ** (-torch.arange(0, dims, 2, dtype=torch.float64) / dims)


def yarn_inv_freq(dims, base, factor=32.0, original=4096, beta_fast=32.0, beta_slow=1.0):
    """YaRN: interpolated frequencies below the correction range, extrapolated above, a linear ramp
    between; returns (inverse frequencies, attention factor)."""
    def corr_dim(rot):
        return dims * math.log(original / (rot * 2 * math.pi)) / (2 * math.log(base))
    low = max(math.floor(corr_dim(beta_fast)), 0)
    high = min(math.ceil(corr_dim(beta_slow)), dims - 1)
    extra = inv_freq(dims, base)
    inter = extra / factor
    ramp = (torch.arange(dims // 2, dtype=torch.float64) - low) / max(high - low, 0.001)
    ramp = ramp.clamp(0, 1)
    extra_share = 1 - ramp
    freqs = inter * (1 - extra_share) + extra * extra_share
    return freqs, 0.1 * math.log(factor) + 1.0


def rotate_half_pairs(x, cos, sin, n):
    """Pairs (i, i + n/2) of the first n features; cos/sin [T, n/2]."""
    x1, x2, rest = x[..., : n // 2], x[..., n // 2: n], x[..., n:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, rest], dim=-1)


def rotate_adjacent(x, cos, sin):
    x1, x2 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = x1 * cos - x2 * sin
    out[..., 1::2] = x2 * cos + x1 * sin
    return out


def rope_angles(arch, positions, d, full_layer):
    """Angles [T, pairs] and the magnitude factor; positions [3, T] for the multi-section kinds."""
    mag = 1.0
    if arch.rope in ("mrope", "imrope"):
        freqs = inv_freq(d, arch.base)
        npairs = d // 2
        rows = torch.zeros(npairs, dtype=torch.long)
        if arch.rope == "mrope":
            sections = [16, 24, 24]
            rows[sections[0]: sections[0] + sections[1]] = 1
            rows[sections[0] + sections[1]: sum(sections)] = 2
        else:
            sections = [24, 20, 20]
            for i in range(npairs):
                if i % 3 == 1 and i < 3 * sections[1]:
                    rows[i] = 1
                elif i % 3 == 2 and i < 3 * sections[2]:
                    rows[i] = 2
        pos = positions.double()[rows]          # [pairs, T]
        return (pos * freqs[:, None]).T, mag
    n = arch.rope_dims or d
    base = arch.base
    scale = 1.0
    if arch.local_base and not full_layer:
        base = arch.local_base
    if full_layer:
        scale = arch.global_scale
    if arch.yarn:
        freqs, mag = yarn_inv_freq(n, base)
    else:
        freqs = inv_freq(n, base) * scale
    if arch.global_rot_fraction != 1.0 and full_layer:
        keep = int(arch.global_rot_fraction * d * 0.5)
        freqs = freqs.clone()
        freqs[keep:] = 0.0
    return positions.double()[:, None] * freqs[None, :], mag


def apply_rope(arch, x, angles, mag, d):
    cos, sin = (torch.cos(angles) * mag).to(x.dtype), (torch.sin(angles) * mag).to(x.dtype)   # [T, pairs]
    if arch.rope == "normal":
        return rotate_adjacent(x, cos, sin)
    n = 2 * cos.shape[-1]
    return rotate_half_pairs(x, cos, sin, n)


def attention(arch, sd, p, x, positions, mask, full_layer):
    T = x.shape[0]
    H = arch.heads
    K = arch.global_kv_heads if full_layer and arch.global_kv_heads else arch.kv_heads
    d = arch.global_head_dim if full_layer and arch.global_head_dim else arch.head_dim

    def lin(name, inp):
        b = sd.get(p + name + ".bias")
        return F.linear(inp, sd[p + name + ".weight"], b)
    if arch.fused_qkv:
        qkv = lin("query_key_value", x)
        q, k, v = qkv[:, : H * d], qkv[:, H * d: (H + K) * d], qkv[:, (H + K) * d:]
    else:
        q, k = lin("q_proj", x), lin("k_proj", x)
        v = k if (arch.k_eq_v and full_layer) else lin("v_proj", x)
    q, k, v = q.view(T, H, d), k.view(T, K, d), v.view(T, K, d)
    if arch.qk_norm:
        q = rms_norm(q, sd[p + "q_norm.weight"], arch.eps, arch.plus_one)
        k = rms_norm(k, sd[p + "k_norm.weight"], arch.eps, arch.plus_one)
    if arch.v_norm:
        v = rms_norm(v, None, arch.eps)
    angles, mag = rope_angles(arch, positions, d, full_layer)
    q = apply_rope(arch, q, angles[:, None, :], mag, d)
    k = apply_rope(arch, k, angles[:, None, :], mag, d)
    if arch.query_scale:
        q = q * math.sqrt(d)
    rep = H // K
    k, v = k.repeat_interleave(rep, dim=1), v.repeat_interleave(rep, dim=1)   # head h reads kv head h // rep
    scores = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(d) + mask.to(q.dtype)
    if arch.sinks:
        sink = sd[p + "sinks"].view(H, 1, 1).expand(H, T, 1)
        probs = torch.softmax(torch.cat([scores, sink], dim=-1), dim=-1)[..., :T]
    else:
        probs = torch.softmax(scores, dim=-1)
    out = torch.einsum("hqk,khd->qhd", probs, v).reshape(T, H * d)
    return lin("o_proj", out)


def dense_mlp(arch, sd, p, x):
    g = F.linear(x, sd[p + "gate_proj.weight"])
    g = F.gelu(g, approximate="tanh") if arch.gelu else F.silu(g)
    return F.linear(g * F.linear(x, sd[p + "up_proj.weight"]), sd[p + "down_proj.weight"])


def gptoss_moe(arch, sd, p, x):
    logits = F.linear(x, sd[p + "router.weight"], sd[p + "router.bias"])
    top, idx = torch.topk(logits, arch.top_k, dim=-1)
    w = torch.softmax(top, dim=-1)
    out = torch.zeros_like(x)
    fused = p + "experts.gate_up_proj.weight" in sd
    for t in range(x.shape[0]):
        for s in range(arch.top_k):
            e = int(idx[t, s])
            if fused:
                gu = sd[p + "experts.gate_up_proj.weight"][e] @ x[t] + sd[p + "experts.gate_up_proj.bias"][e]
                gate, up = gu[0::2], gu[1::2]
            else:
                gate = sd[p + "experts.gate_proj.weight"][e] @ x[t] + sd[p + "experts.gate_proj.bias"][e]
                up = sd[p + "experts.up_proj.weight"][e] @ x[t] + sd[p + "experts.up_proj.bias"][e]
            gate = gate.clamp(max=7.0)
            up = up.clamp(-7.0, 7.0)
            a = gate * torch.sigmoid(1.702 * gate) * (up + 1)
            y = sd[p + "experts.down_proj.weight"][e] @ a + sd[p + "experts.down_proj.bias"][e]
            out[t] += w[t, s] * y
    return out


def expert_matrix(sd, name, e, experts):
    w = sd[name]
    if w.dim() == 2:   # flattened [experts * out, in]
        w = w.view(experts, -1, w.shape[-1])
    return w[e]


def llada2_route(arch, logits, bias):
    """Expert indices and weights [T, k] of sigmoid routing with group limits."""
    s = torch.sigmoid(logits)
    q = s + bias
    T, E = q.shape
    G = arch.n_group
    group_scores = q.view(T, G, E // G).topk(2, dim=-1).values.sum(-1)        # [T, G]
    keep_groups = group_scores.topk(arch.topk_group, dim=-1).indices
    group_mask = torch.zeros(T, G, dtype=torch.float64).scatter_(1, keep_groups, 1.0)
    expert_mask = group_mask.repeat_interleave(E // G, dim=1)
    q = q.masked_fill(expert_mask == 0, float("-inf"))
    idx = q.topk(arch.top_k, dim=-1).indices
    w = s.gather(1, idx)
    if arch.top_k > 1:
        w = w / (w.sum(-1, keepdim=True) + 1e-20)
    return idx, w * arch.routed_scale


def llada2_moe(arch, sd, p, x, image_mask=None):
    logits = F.linear(x, sd[p + "gate.weight"])
    bias = sd[p + "gate.expert_bias"].expand_as(logits)
    if arch.image_router:
        g = image_mask.double()[:, None]
        logits = logits * (1 - g) + F.linear(x, sd[p + "image_gate.weight"]) * g
        bias = bias * (1 - g) + sd[p + "image_gate.expert_bias"].expand_as(logits) * g
    idx, w = llada2_route(arch, logits, bias)
    E = arch.experts
    fused = p + "experts.gate_up_proj.weight" in sd
    out = torch.zeros_like(x)
    for t in range(x.shape[0]):
        for s in range(arch.top_k):
            e = int(idx[t, s])
            if fused:
                gu = expert_matrix(sd, p + "experts.gate_up_proj.weight", e, E) @ x[t]
                half = gu.shape[0] // 2
                a = F.silu(gu[:half]) * gu[half:]
            else:
                a = F.silu(expert_matrix(sd, p + "experts.gate_proj.weight", e, E) @ x[t]) * \
                    (expert_matrix(sd, p + "experts.up_proj.weight", e, E) @ x[t])
            out[t] += w[t, s] * (expert_matrix(sd, p + "experts.down_proj.weight", e, E) @ a)
    if p + "shared_experts.gate_proj.weight" in sd:
        out = out + dense_mlp(arch, sd, p + "shared_experts.", x)
    return out


def masks(arch, T, window):
    causal = torch.triu(torch.full((T, T), float("-inf"), dtype=torch.float64), diagonal=1)
    base = torch.zeros(T, T, dtype=torch.float64) if arch.bidirectional else causal
    if window <= 0:
        return base
    qi = torch.arange(T)[:, None]
    ki = torch.arange(T)[None, :]
    return base.masked_fill(qi >= ki + window, float("-inf"))


def qwen3vl_positions(T, grids, merge=2):
    """Temporal / height / width position rows [3, T]: text counts on, a picture of gh x gw merged
    patches takes positions (start, start + row, start + column) and text after it resumes at
    start + max(gh, gw)."""
    pos = torch.zeros(3, T, dtype=torch.long)
    nxt, u = 0, 0
    for (index, size, h, w) in grids:
        while u < index:
            pos[:, u] = nxt
            nxt, u = nxt + 1, u + 1
        gh, gw = h // merge, w // merge
        for i in range(size):
            pos[0, u + i] = nxt
            pos[1, u + i] = nxt + i // gw
            pos[2, u + i] = nxt + i % gw
        nxt += max(gh, gw)
        u += size
    while u < T:
        pos[:, u] = nxt
        nxt, u = nxt + 1, u + 1
    return pos


def qwen25vl_positions(T, grids, merge=2):
    """Qwen2.5-VL rope index [3, T] of a prompt with still pictures (one temporal patch each):
    each text run continues from st = 1 + the largest index of everything before it; a picture of
    h x w patches becomes (h / merge) x (w / merge) merged tokens at (st, st + row, st + column)
    in row-major order; no pictures: 0 .. T - 1 on the three rows."""
    rows = [[], [], []]
    u = 0

    def start():
        return max(max(r) for r in rows) + 1 if rows[0] else 0

    for (index, size, h, w) in sorted(grids):
        st = start()
        for j in range(index - u):
            for r in rows:
                r.append(st + j)
        st = start()
        gh, gw = h // merge, w // merge
        assert gh * gw == size
        for row in range(gh):
            for col in range(gw):
                rows[0].append(st)
                rows[1].append(st + row)
                rows[2].append(st + col)
        u = index + size
    st = start()
    for j in range(T - u):
        for r in rows:
            r.append(st + j)
    return torch.tensor(rows, dtype=torch.long)


def forward(arch, sd, layers, ids, out_layers=(), all_hidden=False, image_embeds=(), deepstack=None,
            grids=(), image_mask=None, prefix="model.", attention_mask=None):
    """Hidden states [T, F] of one sequence: the layers of out_layers (1-based; layers + 1 is the
    normed output) concatenated over the features, all of them with all_hidden, else the normed
    output."""
    ids = torch.as_tensor(ids)
    T = ids.shape[0]
    x = sd[prefix + "embed_tokens.weight"][ids].clone()
    for index, e in image_embeds:
        x[index: index + e.shape[0]] = e
    hidden = x.shape[1]
    if arch.scale_embed:
        x = x * math.sqrt(hidden)
    if arch.rope == "imrope":
        positions = qwen3vl_positions(T, grids)
    elif arch.rope == "mrope":
        positions = qwen25vl_positions(T, grids)
    else:
        positions = torch.arange(T)
    outs = [x] if all_hidden else []
    for i in range(layers):
        p = f"{prefix}layers.{i}."
        window = arch.windows[i % len(arch.windows)] if arch.windows else 0
        full = window == 0
        mask = masks(arch, T, window)
        if attention_mask is not None:
            mask = attention_mask.clone()
            if window > 0:
                qi, ki = torch.arange(T)[:, None], torch.arange(T)[None, :]
                mask = mask.masked_fill(qi >= ki + window, float("-inf"))
        pre, post_attn, post_ff = arch.norms
        h = rms_norm(x, sd[p + "input_layernorm.weight"], arch.eps, arch.plus_one)
        a = attention(arch, sd, p + "self_attn.", h, positions, mask, full)
        if post_attn:
            a = rms_norm(a, sd[p + post_attn + ".weight"], arch.eps, arch.plus_one)
        h = a + x
        m = rms_norm(h, sd[p + pre + ".weight"], arch.eps, arch.plus_one)
        if arch.moe == "gptoss":
            m = gptoss_moe(arch, sd, p + "mlp.", m)
        elif arch.moe == "llada2" and i >= arch.first_dense:
            m = llada2_moe(arch, sd, p + "mlp.", m, image_mask)
        else:
            m = dense_mlp(arch, sd, p + "mlp.", m)
        if post_ff:
            m = rms_norm(m, sd[p + post_ff + ".weight"], arch.eps, arch.plus_one)
        x = m + h
        if arch.layer_scalar:
            x = x * sd[p + "layer_scalar"]
        if deepstack and i < len(deepstack):
            for index, e in deepstack[i]:
                x = x.clone()
                x[index: index + e.shape[0]] += e
        if all_hidden:
            if i != layers - 1:
                outs.append(x)
        elif (i + 1) in out_layers:
            outs.append(x)
    if prefix + "norm.weight" in sd:
        x = rms_norm(x, sd[prefix + "norm.weight"], arch.eps, arch.plus_one)
    if all_hidden:
        return torch.cat(outs + [x], dim=-1)
    if outs:
        if (layers + 1) in out_layers:
            outs.append(x)
        return torch.cat(outs, dim=-1)
    return x

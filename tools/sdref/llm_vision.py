"""The vision towers of Qwen2.5-VL and Qwen3-VL in PyTorch, written from the published vision
transformers, in float64.

Pictures become patch rows as the published image processors make them: the picture repeated over
the two frames of a temporal patch, cut into p x p patches, each flattened channel, frame, row,
column, the rows ordered by m x m merge blocks. A 3-D convolution of kernel = stride (as a product
with the flattened kernel; converted files store it as one 2-D kernel per frame, with separate q, k,
v projections) embeds the patches. Rotary positions turn the first half of every head by
the patch row and the second half by the patch column (base 10000, rotate-half pairing).

Qwen2.5-VL (kind 0): the merged positions are regrouped into windows of window_size / p / m merged
positions per side (row-major windows; edge windows smaller); every block but the full-attention ones
attends only inside its window; RMS norms, gated SiLU MLP; the merger RMS-normalises each patch,
joins the m x m patches of a merged position and applies mlp.0, GELU, mlp.2 (the exact erf GELU:
the published merger's nn.GELU()); outputs return to row-major order.

Qwen3-VL (kind 1): learned position embeddings on an s x s grid, interpolated bilinearly
(linspace over the grid) to the patch grid and added after the patch embedding; full attention;
layer norms, fc1 / GELU (tanh) / fc2 MLP; the merger layer-normalises each patch before joining,
the deepstack mergers after joining, both with erf GELU; the deepstack mergers read the outputs of
the listed blocks.
"""
import math

import torch
import torch.nn.functional as F


def patchify(picture, p, m, T=2):
    """picture [ch, H, W] (repeated over the T frames) or frames [T, ch, H, W] -> rows [N_patches, ch * T * p * p]."""
    x = picture if picture.dim() == 4 else picture.unsqueeze(0).expand(T, *picture.shape)
    ch, H, W = x.shape[1:]
    gh, gw = H // p, W // p
    x = x.reshape(1, T, ch, gh // m, m, p, gw // m, m, p)
    x = x.permute(0, 3, 6, 4, 7, 2, 1, 5, 8)
    return x.reshape(gh * gw, ch * T * p * p)


def rot_pos(gh, gw, m, head_dim):
    """Angles [P, head_dim / 2] in merge-block order: row frequencies then column frequencies."""
    hpos = torch.arange(gh).unsqueeze(1).expand(-1, gw)
    hpos = hpos.reshape(gh // m, m, gw // m, m).permute(0, 2, 1, 3).flatten()
    wpos = torch.arange(gw).unsqueeze(0).expand(gh, -1)
    wpos = wpos.reshape(gh // m, m, gw // m, m).permute(0, 2, 1, 3).flatten()
    dim = head_dim // 2
    inv = 1.0 / (10000 ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim))
    return torch.cat([hpos[:, None].double() * inv, wpos[:, None].double() * inv], dim=1)


def window_index(gh, gw, m, window, p):
    vws = window // m // p
    lh, lw = gh // m, gw // m
    index = torch.arange(lh * lw).reshape(lh, lw)
    pad_h, pad_w = vws - lh % vws, vws - lw % vws
    nh, nw = (lh + pad_h) // vws, (lw + pad_w) // vws
    padded = F.pad(index, (0, pad_w, 0, pad_h), value=-100)
    padded = padded.reshape(nh, vws, nw, vws).permute(0, 2, 1, 3).reshape(nh * nw, vws, vws)
    seqlens = (padded != -100).sum([1, 2]).reshape(-1)
    order = padded.reshape(-1)
    order = order[order != -100]
    cu = torch.cat([torch.zeros(1, dtype=torch.long), torch.cumsum(seqlens, 0) * m * m])
    return order, torch.unique_consecutive(cu)


def rotate_half(x):
    h = x.shape[-1] // 2
    return torch.cat([-x[..., h:], x[..., :h]], dim=-1)


def attention(sd, p, x, angles, heads, bounds, split_qkv):
    L, h = x.shape
    d = h // heads
    if split_qkv:
        q = F.linear(x, sd[p + "q_proj.weight"], sd[p + "q_proj.bias"])
        k = F.linear(x, sd[p + "k_proj.weight"], sd[p + "k_proj.bias"])
        v = F.linear(x, sd[p + "v_proj.weight"], sd[p + "v_proj.bias"])
    else:
        q, k, v = F.linear(x, sd[p + "qkv.weight"], sd[p + "qkv.bias"]).reshape(L, 3, h).unbind(1)
    q, k, v = q.reshape(L, heads, d), k.reshape(L, heads, d), v.reshape(L, heads, d)
    emb = torch.cat([angles, angles], dim=-1)[:, None, :]
    q = q * emb.cos() + rotate_half(q) * emb.sin()
    k = k * emb.cos() + rotate_half(k) * emb.sin()
    out = torch.zeros_like(q)
    for a, b in zip(bounds[:-1].tolist(), bounds[1:].tolist()):
        s = torch.einsum("qhd,khd->hqk", q[a:b], k[a:b]) / math.sqrt(d)
        out[a:b] = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v[a:b])
    return F.linear(out.reshape(L, h), sd[p + "proj.weight"], sd[p + "proj.bias"])


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def ln(x, sd, p, eps=1e-6):
    return F.layer_norm(x, (x.shape[-1],), sd[p + "weight"], sd[p + "bias"], eps)


def pos_embed_interpolate(table, gh, gw, m):
    s = int(math.isqrt(table.shape[0]))
    hi = torch.linspace(0, s - 1, gh, dtype=torch.float64)
    wi = torch.linspace(0, s - 1, gw, dtype=torch.float64)
    h0, w0 = hi.floor().long(), wi.floor().long()
    h1, w1 = (h0 + 1).clamp(max=s - 1), (w0 + 1).clamp(max=s - 1)
    dh, dw = hi - h0, wi - w0
    t = table.reshape(s, s, -1)
    out = (t[h0][:, w0] * ((1 - dh)[:, None, None] * (1 - dw)[None, :, None])
           + t[h0][:, w1] * ((1 - dh)[:, None, None] * dw[None, :, None])
           + t[h1][:, w0] * (dh[:, None, None] * (1 - dw)[None, :, None])
           + t[h1][:, w1] * (dh[:, None, None] * dw[None, :, None]))   # [gh, gw, hidden]
    out = out.reshape(gh // m, m, gw // m, m, -1).permute(0, 2, 1, 3, 4)
    return out.reshape(gh * gw, -1)


def forward(sd, cfg, picture, prefix="visual."):
    """Vision tokens [N, out] (and the deepstack outputs) of picture [ch, H, W] or frames [T, ch, H, W]."""
    kind, p, m, heads = cfg["kind"], cfg["patch"], cfg["merge"], cfg["heads"]
    ch, H, W = picture.shape[-3:]
    gh, gw = H // p, W // p
    rows = patchify(picture, p, m)
    if prefix + "patch_embed.proj.0.weight" in sd:   # converted layout: one 2-D kernel per frame
        kernel = torch.stack([sd[prefix + "patch_embed.proj.0.weight"], sd[prefix + "patch_embed.proj.1.weight"]], 2)
    else:
        kernel = sd[prefix + "patch_embed.proj.weight"]
    w = kernel.reshape(kernel.shape[0], -1)
    x = rows @ w.T
    if prefix + "patch_embed.proj.bias" in sd:
        x = x + sd[prefix + "patch_embed.proj.bias"]
    hidden = x.shape[1]
    angles = rot_pos(gh, gw, m, hidden // heads)
    unit = m * m
    P = gh * gw
    full_bounds = torch.tensor([0, P])
    if kind == 1:
        x = x + pos_embed_interpolate(sd[prefix + "pos_embed.weight"], gh, gw, m)
        win_bounds = full_bounds
        order = None
    else:
        order, win_bounds = window_index(gh, gw, m, cfg["window"], p)
        x = x.reshape(P // unit, unit, -1)[order].reshape(P, -1)
        angles = angles.reshape(P // unit, unit, -1)[order].reshape(P, -1)
    deep = []
    for i in range(cfg["depth"]):
        b = f"{prefix}blocks.{i}."
        bounds = full_bounds if (kind == 1 or i in cfg["fullatt"]) else win_bounds
        n1 = ln(x, sd, b + "norm1.") if kind == 1 else rms(x, sd[b + "norm1.weight"])
        x = x + attention(sd, b + "attn.", n1, angles, heads, bounds, cfg.get("split_qkv", False))
        n2 = ln(x, sd, b + "norm2.") if kind == 1 else rms(x, sd[b + "norm2.weight"])
        if kind == 1:
            h = F.gelu(F.linear(n2, sd[b + "mlp.linear_fc1.weight"], sd[b + "mlp.linear_fc1.bias"]), approximate="tanh")
            x = x + F.linear(h, sd[b + "mlp.linear_fc2.weight"], sd[b + "mlp.linear_fc2.bias"])
        else:
            g = F.silu(F.linear(n2, sd[b + "mlp.gate_proj.weight"], sd[b + "mlp.gate_proj.bias"]))
            u = F.linear(n2, sd[b + "mlp.up_proj.weight"], sd[b + "mlp.up_proj.bias"])
            x = x + F.linear(g * u, sd[b + "mlp.down_proj.weight"], sd[b + "mlp.down_proj.bias"])
        if i in cfg.get("deepstack", []):
            k = cfg["deepstack"].index(i)
            d = f"{prefix}deepstack_merger_list.{k}."
            y = ln(x.reshape(-1, hidden * unit), sd, d + "norm.")
            y = F.gelu(F.linear(y, sd[d + "linear_fc1.weight"], sd[d + "linear_fc1.bias"]))
            deep.append(F.linear(y, sd[d + "linear_fc2.weight"], sd[d + "linear_fc2.bias"]))
    mg = prefix + "merger."
    if kind == 1:
        y = ln(x, sd, mg + "norm.").reshape(-1, hidden * unit)
        y = F.gelu(F.linear(y, sd[mg + "linear_fc1.weight"], sd[mg + "linear_fc1.bias"]))
        y = F.linear(y, sd[mg + "linear_fc2.weight"], sd[mg + "linear_fc2.bias"])
    else:
        y = rms(x, sd[mg + "ln_q.weight"]).reshape(-1, hidden * unit)
        y = F.gelu(F.linear(y, sd[mg + "mlp.0.weight"], sd[mg + "mlp.0.bias"]))
        y = F.linear(y, sd[mg + "mlp.2.weight"], sd[mg + "mlp.2.bias"])
        y = y[torch.argsort(order)]
    return y, deep


def param_shapes(cfg, hidden, inter, out, prefix="visual."):
    p, m, T, ch = cfg["patch"], cfg["merge"], 2, 3
    kind = cfg["kind"]
    split = cfg.get("split_qkv", False)
    if split:
        s = {prefix + "patch_embed.proj.0.weight": (hidden, ch, p, p), prefix + "patch_embed.proj.1.weight": (hidden, ch, p, p)}
    else:
        s = {prefix + "patch_embed.proj.weight": (hidden, ch, T, p, p)}
    if kind == 1:
        s[prefix + "patch_embed.proj.bias"] = (hidden,)
        s[prefix + "pos_embed.weight"] = (cfg["positions"], hidden)
    for i in range(cfg["depth"]):
        b = f"{prefix}blocks.{i}."
        if split:
            for n in ("q_proj", "k_proj", "v_proj"):
                s[b + f"attn.{n}.weight"] = (hidden, hidden)
                s[b + f"attn.{n}.bias"] = (hidden,)
        else:
            s[b + "attn.qkv.weight"] = (3 * hidden, hidden)
            s[b + "attn.qkv.bias"] = (3 * hidden,)
        s[b + "attn.proj.weight"] = (hidden, hidden)
        s[b + "attn.proj.bias"] = (hidden,)
        for n in ("norm1", "norm2"):
            s[b + n + ".weight"] = (hidden,)
            if kind == 1:
                s[b + n + ".bias"] = (hidden,)
        if kind == 1:
            s[b + "mlp.linear_fc1.weight"] = (inter, hidden)
            s[b + "mlp.linear_fc1.bias"] = (inter,)
            s[b + "mlp.linear_fc2.weight"] = (hidden, inter)
            s[b + "mlp.linear_fc2.bias"] = (hidden,)
        else:
            for n in ("gate_proj", "up_proj"):
                s[b + f"mlp.{n}.weight"] = (inter, hidden)
                s[b + f"mlp.{n}.bias"] = (inter,)
            s[b + "mlp.down_proj.weight"] = (hidden, inter)
            s[b + "mlp.down_proj.bias"] = (hidden,)
    width = hidden * m * m
    mg = prefix + "merger."
    if kind == 1:
        s[mg + "norm.weight"] = (hidden,)
        s[mg + "norm.bias"] = (hidden,)
        names = ("linear_fc1", "linear_fc2")
    else:
        s[mg + "ln_q.weight"] = (hidden,)
        names = ("mlp.0", "mlp.2")
    s[mg + names[0] + ".weight"] = (width, width)
    s[mg + names[0] + ".bias"] = (width,)
    s[mg + names[1] + ".weight"] = (out, width)
    s[mg + names[1] + ".bias"] = (out,)
    for k in range(len(cfg.get("deepstack", []))):
        d = f"{prefix}deepstack_merger_list.{k}."
        s[d + "norm.weight"] = (width,)
        s[d + "norm.bias"] = (width,)
        s[d + "linear_fc1.weight"] = (width, width)
        s[d + "linear_fc1.bias"] = (width,)
        s[d + "linear_fc2.weight"] = (out, width)
        s[d + "linear_fc2.bias"] = (out,)
    return s

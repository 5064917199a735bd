"""The Krea 2 transformer in PyTorch, written from the published architecture: a single-stream DiT
over text tokens, latent tokens (2x2 patches) and reference tokens. Norms are zero-centred RMS
norms (x / rms · (1 + scale)); attention is grouped-query (consecutive query heads share a key/value
head) with zero-centred RMS-normed heads, a three-axis rotary embedding over interleaved pairs and
a sigmoid gate from the block input on its output; feed-forwards are SwiGLU with a hidden width of
mult·(2·dim//3) rounded up to 128. The prompt arrives as text_layers hidden states per token: two
blocks attend across one token's layers, a bias-free linear weighs the layers into one vector, two
more blocks attend across the prompt, then RMS norm, linear, GELU(tanh), linear. The timestep
(times 1000, cosines first) goes through linear, GELU, linear to the time vector; GELU and a linear
give the six-way modulation shared by all blocks, to which each block adds its own offset "mod.lin";
with force_ref_timestep_zero the reference tokens take the modulation of timestep 0. The last layer
modulates the RMS-normed image tokens by (lin[:, 0] + t, lin[:, 1] + t) of the time vector.

Module paths equal the checkpoints' tensor names below "model.diffusion_model.", so the state_dict
of Krea2Model(...) is a model file's transformer section once param_names() drops the "layers."
level of the text MLP.

Tensors are PyTorch-ordered: tokens [B, S, D], latents [B, C, H, W]. Position ids are [S, 3]
floats; rotary angles are formed in float64.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def swiglu_width(dim, mult):
    h = mult * (2 * dim // 3)
    return (h + 127) // 128 * 128


def rope_axes(head_dim):
    q = head_dim // 16
    return (head_dim - 12 * q, 6 * q, 6 * q)


def position_ids(text_len, h, w, refs=(), mode="increase", patch=2):
    """Text tokens (0, 0, 0); image grid (0, r, c) row-major; then each reference latent (H_r, W_r)
    as a grid of ceil(H_r/patch) x ceil(W_r/patch): increasing index from 1, or index 1 in fixed
    mode with the grids offset past the earlier references (offsets counted in latent rows and
    columns: below when the sum of heights does not exceed that of widths, else to the right)."""
    rows = [[0.0, 0.0, 0.0] for _ in range(text_len)]
    rows += [[0.0, float(r), float(c)] for r in range(h) for c in range(w)]
    index, cur_h, cur_w = 1, 0, 0
    for H, W in refs:
        hk, wk = (H + patch // 2) // patch, (W + patch // 2) // patch
        ho = wo = 0
        if mode == "fixed":
            if H + cur_h > W + cur_w:
                wo = cur_w
            else:
                ho = cur_h
        rows += [[float(index), float(r + ho), float(c + wo)] for r in range(hk) for c in range(wk)]
        cur_h, cur_w = max(cur_h, H + ho), max(cur_w, W + wo)
        if mode == "increase":
            index += 1
    return torch.tensor(rows, dtype=torch.float64)


def rope_table(ids, axes, theta):
    """cos and sin [S, sum(axes)/2]: per axis of width d the angles pos·theta^(-2k/d), k < d/2."""
    angles = []
    for a, d in enumerate(axes):
        k = torch.arange(d // 2, dtype=torch.float64)
        omega = theta ** (-2.0 * k / d)
        angles.append(ids[:, a:a + 1] * omega[None, :])
    ang = torch.cat(angles, -1)
    return torch.cos(ang), torch.sin(ang)


def rotate(x, cos, sin):
    """x [B, H, S, d]: pairs (2i, 2i+1) rotated by the angle of frequency i."""
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = cos[None, None].to(x.dtype), sin[None, None].to(x.dtype)
    out = torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1)
    return out.flatten(-2)


class KreaRMSNorm(nn.Module):
    def __init__(self, dim, eps=1e-5):
        super().__init__()
        self.eps = eps
        self.scale = nn.Parameter(torch.zeros(dim))

    def forward(self, x):
        n = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps)
        return n * (1.0 + self.scale)


class QKNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.qnorm = KreaRMSNorm(dim, eps)
        self.knorm = KreaRMSNorm(dim, eps)


class KreaAttention(nn.Module):
    def __init__(self, dim, heads, kv_heads, eps=1e-5):
        super().__init__()
        self.heads, self.kv_heads, self.hd = heads, kv_heads, dim // heads
        self.wq = nn.Linear(dim, heads * self.hd, bias=False)
        self.wk = nn.Linear(dim, kv_heads * self.hd, bias=False)
        self.wv = nn.Linear(dim, kv_heads * self.hd, bias=False)
        self.gate = nn.Linear(dim, dim, bias=False)
        self.qknorm = QKNorm(self.hd, eps)
        self.wo = nn.Linear(dim, dim, bias=False)

    def forward(self, x, rope=None):
        B, S, _ = x.shape
        q = self.qknorm.qnorm(self.wq(x).view(B, S, self.heads, self.hd)).transpose(1, 2)
        k = self.qknorm.knorm(self.wk(x).view(B, S, self.kv_heads, self.hd)).transpose(1, 2)
        v = self.wv(x).view(B, S, self.kv_heads, self.hd).transpose(1, 2)
        if rope is not None:
            q, k = rotate(q, *rope), rotate(k, *rope)
        rep = self.heads // self.kv_heads
        k = k.repeat_interleave(rep, dim=1)
        v = v.repeat_interleave(rep, dim=1)
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.hd), dim=-1)
        a = (w @ v).transpose(1, 2).reshape(B, S, self.heads * self.hd)
        return self.wo(a * torch.sigmoid(self.gate(x)))


class KreaSwiGLU(nn.Module):
    def __init__(self, dim, mult):
        super().__init__()
        h = swiglu_width(dim, mult)
        self.gate = nn.Linear(dim, h, bias=False)
        self.up = nn.Linear(dim, h, bias=False)
        self.down = nn.Linear(h, dim, bias=False)

    def forward(self, x):
        return self.down(F.silu(self.gate(x)) * self.up(x))


class Modulation(nn.Module):
    """Holds "lin": [6·dim] (a block) or [2, dim] (the last layer)."""

    def __init__(self, shape):
        super().__init__()
        self.lin = nn.Parameter(torch.zeros(shape))


class KreaSingleStreamBlock(nn.Module):
    def __init__(self, dim, heads, kv_heads, mult, eps=1e-5):
        super().__init__()
        self.mod = Modulation((6 * dim,))
        self.prenorm = KreaRMSNorm(dim, eps)
        self.postnorm = KreaRMSNorm(dim, eps)
        self.attn = KreaAttention(dim, heads, kv_heads, eps)
        self.mlp = KreaSwiGLU(dim, mult)

    def mod_set(self, shared):
        return (shared + self.mod.lin).chunk(6, dim=-1)  # each [B, 1, d]

    def forward(self, x, shared, rope, ref_shared=None, split=None):
        m = self.mod_set(shared)
        if ref_shared is None or split is None:
            sets = [(slice(None), m)]
        else:
            sets = [(slice(0, split), m), (slice(split, None), self.mod_set(ref_shared))]

        def each(t, f):
            return torch.cat([f(t[:, s], p) for s, p in sets], dim=1)

        h = each(self.prenorm(x), lambda t, p: t + t * p[0] + p[1])
        x1 = x + each(self.attn(h, rope), lambda t, p: t * p[2])
        u = each(self.postnorm(x1), lambda t, p: t + t * p[3] + p[4])
        return x1 + each(self.mlp(u), lambda t, p: t * p[5])


class KreaTextFusionBlock(nn.Module):
    def __init__(self, dim, heads, kv_heads, mult, eps=1e-5):
        super().__init__()
        self.prenorm = KreaRMSNorm(dim, eps)
        self.postnorm = KreaRMSNorm(dim, eps)
        self.attn = KreaAttention(dim, heads, kv_heads, eps)
        self.mlp = KreaSwiGLU(dim, mult)

    def forward(self, x):
        h = x + self.attn(self.prenorm(x))
        return h + self.mlp(self.postnorm(h))


class KreaTextFusion(nn.Module):
    def __init__(self, text_dim, text_layers, heads, kv_heads, mult, eps=1e-5):
        super().__init__()
        self.text_dim, self.text_layers = text_dim, text_layers
        self.layerwise_blocks = nn.ModuleList(
            [KreaTextFusionBlock(text_dim, heads, kv_heads, mult, eps) for _ in range(2)])
        self.refiner_blocks = nn.ModuleList(
            [KreaTextFusionBlock(text_dim, heads, kv_heads, mult, eps) for _ in range(2)])
        self.projector = nn.Linear(text_layers, 1, bias=False)

    def forward(self, c):
        """c [B, L, text_layers·text_dim] (layer 0 first) -> [B, L, text_dim]."""
        B, L, _ = c.shape
        y = c.reshape(B * L, self.text_layers, self.text_dim)
        for blk in self.layerwise_blocks:
            y = blk(y)
        y = self.projector(y.transpose(1, 2)).squeeze(-1)  # [B·L, text_dim]
        z = y.reshape(B, L, self.text_dim)
        for blk in self.refiner_blocks:
            z = blk(z)
        return z


class KreaTextMLP(nn.Module):
    def __init__(self, text_dim, dim, eps=1e-5):
        super().__init__()
        self.layers = nn.ModuleDict({"0": KreaRMSNorm(text_dim, eps), "1": nn.Linear(text_dim, dim),
                                     "3": nn.Linear(dim, dim)})

    def forward(self, x):
        return self.layers["3"](F.gelu(self.layers["1"](self.layers["0"](x)), approximate="tanh"))


def timestep_features(t, dim, max_period=10000.0, factor=1000.0):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    args = (t.double() * factor)[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


class KreaLastLayer(nn.Module):
    def __init__(self, dim, out, eps=1e-5):
        super().__init__()
        self.norm = KreaRMSNorm(dim, eps)
        self.linear = nn.Linear(dim, out)
        self.modulation = Modulation((2, dim))

    def forward(self, x, t):
        """x [B, n, d], t [B, d] (B = 1)."""
        scale = self.modulation.lin[0] + t[:, None]
        shift = self.modulation.lin[1] + t[:, None]
        h = self.norm(x)
        return self.linear(h + h * scale + shift)


class Krea2Model(nn.Module):
    def __init__(self, dim, heads, kv_heads, layers, text_dim, text_layers, text_heads, text_kv_heads,
                 in_channels=16, out_channels=16, patch=2, time_dim=256, mult=4, eps=1e-5, theta=1000.0):
        super().__init__()
        self.dim, self.patch, self.time_dim, self.out_channels = dim, patch, time_dim, out_channels
        self.axes, self.theta = rope_axes(dim // heads), theta
        self.first = nn.Linear(in_channels * patch * patch, dim)
        self.tmlp = nn.ModuleDict({"0": nn.Linear(time_dim, dim), "2": nn.Linear(dim, dim)})
        self.txtfusion = KreaTextFusion(text_dim, text_layers, text_heads, text_kv_heads, mult, eps)
        self.txtmlp = KreaTextMLP(text_dim, dim, eps)
        self.tproj = nn.ModuleDict({"1": nn.Linear(dim, 6 * dim)})
        self.blocks = nn.ModuleList([KreaSingleStreamBlock(dim, heads, kv_heads, mult, eps) for _ in range(layers)])
        self.last = KreaLastLayer(dim, out_channels * patch * patch, eps)

    def patchify(self, x):
        """[B, C, H, W] padded to whole patches -> tokens [B, h·w, C·p·p] (channel, row, column)."""
        p = self.patch
        B, C, H, W = x.shape
        x = F.pad(x, (0, (p - W % p) % p, 0, (p - H % p) % p))
        h, w = x.shape[2] // p, x.shape[3] // p
        x = x.reshape(B, C, h, p, w, p).permute(0, 2, 4, 1, 3, 5)
        return x.reshape(B, h * w, C * p * p), h, w

    def time_vector(self, t):
        e = timestep_features(t, self.time_dim).to(self.first.weight.dtype)
        return self.tmlp["2"](F.gelu(self.tmlp["0"](e), approximate="tanh"))  # [B, d]

    def forward(self, x, t, context, refs=(), force_ref_timestep_zero=False, mode="increase"):
        B, C, H, W = x.shape
        tokens, h, w = self.patchify(x)
        ref_grids = []
        for r in refs:
            rt, _, _ = self.patchify(r)
            tokens = torch.cat([tokens, rt], dim=1)
            ref_grids.append((r.shape[2], r.shape[3]))
        img = self.first(tokens)
        temb = self.time_vector(t)
        mod = self.tproj["1"](F.gelu(temb, approximate="tanh"))[:, None]
        ref_mod = None
        if refs and force_ref_timestep_zero:
            ref_mod = self.tproj["1"](F.gelu(self.time_vector(t * 0), approximate="tanh"))[:, None]
        txt = self.txtmlp(self.txtfusion(context))
        L = txt.shape[1]
        seq = torch.cat([txt, img], dim=1)
        ids = position_ids(L, h, w, ref_grids, mode, self.patch)
        rope = rope_table(ids, self.axes, self.theta)
        split = L + h * w
        for blk in self.blocks:
            seq = blk(seq, mod, rope, ref_mod, split if ref_mod is not None else None)
        out = self.last(seq[:, L:L + h * w], temb)  # [B, h·w, C·p·p]
        p = self.patch
        out = out.reshape(B, h, w, self.out_channels, p, p).permute(0, 3, 1, 4, 2, 5)
        out = out.reshape(B, self.out_channels, h * p, w * p)
        return out[:, :, :H, :W]


def param_names(module):
    """(file name, parameter) pairs: the state_dict names with the ModuleDict level "layers." of the
    text MLP dropped (its children are "0", "1", "3" directly)."""
    return [(name.replace("layers.", ""), p) for name, p in module.state_dict().items()]

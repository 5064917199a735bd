"""The Qwen Image 2.1 denoising network: a single-stream transformer over one sequence made of the
prompt's text tokens, the latent tokens of the reference pictures (each placed where the prompt's
vision placeholders for it stand) and, last, the latent tokens of the picture being drawn. Tokens
before the target (the prefix) are modulated with the embedding of timestep 0 and never attend to
later tokens; text tokens attend causally within their run. Written from the engine's description
of the published network; module names follow the model file below "model.diffusion_model".
Latents are [1, C, H, W] with patch size 1 (one token per latent pixel, row-major).

Also the prefix-cached evaluation: the blocks' prefix keys and values are computed once, then the
target tokens alone attend to them (optionally rounded to float16, as the cache stores them).
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

AXES_DIM = (16, 56, 56)


def layer_norm(x):
    return F.layer_norm(x, (x.shape[-1],), None, None, 1e-6)


def rms_norm(x, weight, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def lin(a, b):
    return nn.Linear(a, b, bias=False)


class TimestepEmbedding(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        self.linear_1 = lin(256, hidden)
        self.linear_2 = lin(hidden, hidden)

    def forward(self, t):
        freqs = torch.exp(-math.log(10000) * torch.arange(128, dtype=torch.float64) / 128)
        args = t[:, None].double() * freqs[None]
        emb = torch.cat([torch.cos(args), torch.sin(args)], 1).to(self.linear_1.weight.dtype)
        return self.linear_2(F.silu(self.linear_1(emb)))


class TimeTextEmbed(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        self.timestep_embedder = TimestepEmbedding(hidden)


class ZeroCenterRMSNorm(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(dim))

    def forward(self, x):
        return rms_norm(x, self.weight + 1)


class TextProjection(nn.Module):
    def __init__(self, context_dim, hidden):
        super().__init__()
        self.text_norm = ZeroCenterRMSNorm(context_dim)
        self.in_layer = lin(context_dim, hidden)
        self.out_layer = lin(hidden, hidden)

    def forward(self, c):
        return self.out_layer(F.gelu(self.in_layer(self.text_norm(c)), approximate="tanh"))


class Attention(nn.Module):
    def __init__(self, hidden, head_dim):
        super().__init__()
        self.head_dim = head_dim
        self.to_q = lin(hidden, hidden)
        self.to_k = lin(hidden, hidden)
        self.to_v = lin(hidden, hidden)
        self.norm_q = nn.Module()
        self.norm_q.weight = nn.Parameter(torch.ones(head_dim))
        self.norm_k = nn.Module()
        self.norm_k.weight = nn.Parameter(torch.ones(head_dim))
        self.to_out = nn.ModuleList([lin(hidden, hidden)])

    def qkv(self, x, rope):
        """x [L, D] -> rotated q, k and plain v, each [heads, L, head_dim]."""
        L = x.shape[0]
        split = lambda y: y.view(L, -1, self.head_dim).transpose(0, 1)  # noqa: E731
        q = rms_norm(split(self.to_q(x)), self.norm_q.weight)
        k = rms_norm(split(self.to_k(x)), self.norm_k.weight)
        return apply_rope(q, rope), apply_rope(k, rope), split(self.to_v(x))

    def attend(self, q, k, v, mask=None):
        s = q @ k.transpose(-1, -2) / math.sqrt(self.head_dim)
        if mask is not None:
            s = s + mask.to(s.dtype)
        o = torch.softmax(s, -1) @ v  # [heads, Lq, head_dim]
        return o.transpose(0, 1).reshape(q.shape[1], -1)


class MLP(nn.Module):
    def __init__(self, hidden, mlp_hidden, gated):
        super().__init__()
        self.gated = gated
        if gated:
            self.gate_up = lin(hidden, 2 * mlp_hidden)
        else:
            self.proj = lin(hidden, mlp_hidden)
            self.gate_layer = lin(hidden, mlp_hidden)
        self.out = lin(mlp_hidden, hidden)

    def forward(self, g):
        if self.gated:
            u0, u1 = self.gate_up(g).chunk(2, -1)
            y = u1 * F.silu(u0)
        else:
            y = self.proj(g) * F.silu(self.gate_layer(g))
        return self.out(y)


def modulate(y, m, prefix, gate):
    """Tokens from `prefix` on use column 0 (the step's time), the others column 1 (time 0)."""
    f = (lambda c: torch.tanh(c)) if gate else (lambda c: 1 + c)  # noqa: E731
    return torch.cat([y[:prefix] * f(m[1]), y[prefix:] * f(m[0])], 0)


class Block(nn.Module):
    def __init__(self, hidden, head_dim, mlp_hidden, gated):
        super().__init__()
        self.attn = Attention(hidden, head_dim)
        self.img_mlp = MLP(hidden, mlp_hidden, gated)

    def forward(self, h, m, rope, layout, cache=None, store=None):
        """Full sequence (cache None): per-segment attention. Cached: h holds only the target and
        cache = (k, v) of the prefix. store, a list, receives this block's prefix (k, v)."""
        P = 0 if cache is not None else layout.prefix_count
        q, k, v = self.attn.qkv(modulate(layer_norm(h), m[0], P, False), rope)
        if cache is not None:
            a = self.attn.attend(q, torch.cat([cache[0], k], 1), torch.cat([cache[1], v], 1))
        else:
            if store is not None:
                store.append((k[:, :P], v[:, :P]))
            outs = []
            for seg, mask in zip(layout.segments, layout.masks):
                s, e = seg[0], seg[1]
                outs.append(self.attn.attend(q[:, s:e], k[:, :e], v[:, :e], mask))
            a = torch.cat(outs, 0)
        a = self.attn.to_out[0](a)
        h = h + modulate(a, m[1], P, True)
        h = h + modulate(self.img_mlp(modulate(layer_norm(h), m[2], P, False)), m[3], P, True)
        return h


class NormOut(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        self.linear = lin(hidden, hidden)


class Layout:
    """Token placement. n context tokens, slots (list of ints or None), grids [(H, W)] of the
    references then the target."""

    def __init__(self, n, slots, grids):
        slots = slots if slots is not None else [0] * n
        assert len(slots) == n
        self.segments, self.positions, self.regions = [], [], []
        tokens, p, r, c = 0, 0, 0, 0

        def picture(H, W, text_index, slot):
            nonlocal tokens, p
            self.segments.append((tokens, tokens + H * W, text_index, slot))
            tokens += H * W
            for i in range(H):
                for j in range(W):
                    self.positions.append((p, i - (H + 1) // 2, j - (W + 1) // 2))
            p += max(H, W)

        while c < n:
            e = c
            while e < n and slots[e] == slots[c]:
                e += 1
            L, v = e - c, slots[c]
            if v == 0:
                self.segments.append((tokens, tokens + L, c, -1))
                tokens += L
                for _ in range(L):
                    self.positions.append((p, p, p))
                    p += 1
            else:
                assert v == r + 1 and v < len(grids) and grids[r][0] * grids[r][1] == 4 * L
                picture(grids[r][0], grids[r][1], c, r)
                r = v
            c = e
        assert r + 1 == len(grids)
        self.prefix_count = tokens
        picture(grids[-1][0], grids[-1][1], n, r)
        self.masks = []
        for s, e, _, slot in self.segments:
            if slot >= 0:
                self.masks.append(None)
                continue
            m = torch.zeros(e - s, e, dtype=torch.float64)
            for q in range(e - s):
                m[q, s + q + 1:] = float("-inf")
            self.masks.append(m)


def rope_table(positions):
    """[L, 64] complex rotations: 8, 28, 28 frequencies of the frame, row and column axes."""
    pos = torch.tensor(positions, dtype=torch.float64)
    angles = []
    for a, d in enumerate(AXES_DIM):
        omega = 1.0 / (10000.0 ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
        angles.append(pos[:, a:a + 1] * omega[None])
    return torch.cat(angles, 1)


def apply_rope(x, angles):
    """x [heads, L, d]: adjacent pairs rotated by angles [L, d/2]."""
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = torch.cos(angles).to(x.dtype), torch.sin(angles).to(x.dtype)
    return torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], -1).flatten(-2)


def tokens_of(latent):
    return latent[0].flatten(1).transpose(0, 1)  # [H*W, C]


class QwenImage21(nn.Module):
    def __init__(self, in_channels=64, out_channels=64, hidden=4096, context_dim=4096, head_dim=128,
                 mlp_hidden=12288, num_layers=32, gated=False):
        super().__init__()
        self.time_text_embed = TimeTextEmbed(hidden)
        self.txt_in = TextProjection(context_dim, hidden)
        self.img_in = lin(in_channels, hidden)
        self.modulation = nn.ModuleList([nn.Identity(), lin(hidden, 4 * hidden)])
        self.norm_out = NormOut(hidden)
        self.proj_out = lin(hidden, out_channels)
        self.transformer_blocks = nn.ModuleList(
            [Block(hidden, head_dim, mlp_hidden, gated) for _ in range(num_layers)])

    def modulation_of(self, t):
        s = F.silu(self.time_text_embed.timestep_embedder(torch.tensor([float(t), 0.0], dtype=torch.float64)))
        m = self.modulation[1](s)  # [2, 4D]: row 0 the step's time, row 1 time 0
        return s, [(part[0], part[1]) for part in m.chunk(4, -1)]

    def forward(self, x, t, context, refs=(), slots=None, cache=None, store=None):
        """x [1, C, H, W]; context [n, context_dim]; refs: reference latents. cache: per-block
        prefix (k, v) for the cached evaluation; store: a list receiving them."""
        H, W = x.shape[2], x.shape[3]
        layout = Layout(context.shape[0], slots, [(r.shape[2], r.shape[3]) for r in refs] + [(H, W)])
        s, m = self.modulation_of(t)
        if cache is not None:
            h = self.img_in(tokens_of(x))
            rope = rope_table(layout.positions[layout.prefix_count:])
        else:
            T = self.txt_in(context)
            parts = []
            for start, end, text_index, slot in layout.segments:
                if slot < 0:
                    parts.append(T[text_index:text_index + end - start])
                else:
                    parts.append(self.img_in(tokens_of(refs[slot] if slot < len(refs) else x)))
            h = torch.cat(parts, 0)
            rope = rope_table(layout.positions)
        for i, block in enumerate(self.transformer_blocks):
            h = block(h, m, rope, layout, None if cache is None else cache[i], store)
        if cache is None:
            h = h[layout.prefix_count:]
        e = self.norm_out.linear(s[0])
        out = self.proj_out(layer_norm(h) * (1 + e))  # [H*W, out_channels]
        return out.transpose(0, 1).reshape(1, -1, H, W), layout

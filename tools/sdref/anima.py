"""The Anima diffusion transformer in PyTorch, written from the published architecture: a DiT over
2x2 latent patches (one zero channel appended to the latent, channels slowest inside a patch) whose
blocks run self attention (three-axis rotary positions with NTK-scaled bases on the row and column
axes), cross attention to the text context and an exact (erf) GELU MLP, each behind a parameter-free layer
norm modulated by a low-rank adaptive projection of the timestep (shift, scale, gate) plus a shared
timestep embedding. Attention heads have RMS-normed queries and keys; rotations pair feature i with
feature i + d/2. The context comes from the LLM adapter: T5-vocabulary target ids embedded and run
through pre-norm blocks (self attention, cross attention to the LLM hidden states, MLP) with one-axis
rotary positions 0.. on both sides, then an output projection and an RMS norm; the network weights
its tokens and pads it with zeros to at least 512 tokens, keeping every token of a longer one. A
source mask hides LLM tokens from the adapter's cross attention; a query that sees no key gets a zero
attention output (the empty prompt's one zeroed, masked token). The output patches are read channel
fastest.

Module paths equal the model files' tensor names below "model.diffusion_model.net.".
Tensors are PyTorch-ordered: tokens [B, L, D], latents [B, C, H, W].

    from sdref.anima import AnimaNet
    net = AnimaNet(hidden=64, heads=2, head_dim=32, axes=(12, 10, 10), context_dim=64, layers=2)
    v = net(x, timesteps, context, target_ids, target_weights)
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

EPS = 1e-6


class RMSNorm(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * self.weight




def sinusoid(t, dim, max_period=10000.0):
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    a = t.double()[:, None] * f[None, :]
    return torch.cat([torch.cos(a), torch.sin(a)], dim=-1)


def rotations(positions, dim, theta):
    """(cos, sin) [L, dim/2] of one axis: angle pos·theta^(-2k/dim)."""
    k = torch.arange(dim // 2, dtype=torch.float64)
    omega = 1.0 / (theta ** (2.0 * k / dim))
    a = positions.double()[:, None] * omega[None, :]
    return torch.cos(a), torch.sin(a)


def multi_axis_rotations(ids, axes, bases):
    cos, sin = [], []
    for a, (d, base) in enumerate(zip(axes, bases)):
        c, s = rotations(ids[:, a], d, base)
        cos.append(c)
        sin.append(s)
    return torch.cat(cos, -1), torch.cat(sin, -1)


def ntk_bases(axes, theta=10000.0, ratios=(1.0, 4.0, 4.0)):
    out = []
    for d, r in zip(axes, ratios):
        if r != 1.0 and d >= 3:
            # single precision, as the published code's numpy float32 arithmetic
            out.append(float(torch.tensor(theta, dtype=torch.float32) *
                             torch.tensor(r, dtype=torch.float32) ** torch.tensor(d / (d - 2), dtype=torch.float32)))
        else:
            out.append(float(theta))
    return out


def image_ids(h_tokens, w_tokens, index=0.0, row0=0, col0=0):
    rows = [[index, float(row0 + r), float(col0 + c)] for r in range(h_tokens) for c in range(w_tokens)]
    return torch.tensor(rows, dtype=torch.float64)


def rotate(x, rot):
    """x [B, H, L, d]; rot (cos, sin) [L, d/2]; half-split pairs."""
    cos, sin = rot
    cos, sin = cos.to(x.dtype), sin.to(x.dtype)
    h = x.shape[-1] // 2
    x1, x2 = x[..., :h], x[..., h:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)


class Attention(nn.Module):
    def __init__(self, query_dim, context_dim, heads, head_dim, out_name):
        super().__init__()
        self.heads, self.head_dim, self.out_name = heads, head_dim, out_name
        inner = heads * head_dim
        self.q_proj = nn.Linear(query_dim, inner, bias=False)
        self.k_proj = nn.Linear(context_dim, inner, bias=False)
        self.v_proj = nn.Linear(context_dim, inner, bias=False)
        self.q_norm = RMSNorm(head_dim)
        self.k_norm = RMSNorm(head_dim)
        setattr(self, out_name, nn.Linear(inner, query_dim, bias=False))

    def forward(self, x, context=None, q_rot=None, k_rot=None, key_mask=None):
        """key_mask [Lk] bool: the keys each query may see (all when None)."""
        src = x if context is None else context
        B, Lq, _ = x.shape
        Lk = src.shape[1]
        q = self.q_norm(self.q_proj(x).view(B, Lq, self.heads, self.head_dim)).transpose(1, 2)
        k = self.k_norm(self.k_proj(src).view(B, Lk, self.heads, self.head_dim)).transpose(1, 2)
        v = self.v_proj(src).view(B, Lk, self.heads, self.head_dim).transpose(1, 2)
        if q_rot is not None or k_rot is not None:
            q = rotate(q, q_rot if q_rot is not None else k_rot)
            k = rotate(k, k_rot if k_rot is not None else q_rot)
        logits = q @ k.transpose(-1, -2) / math.sqrt(self.head_dim)
        if key_mask is not None:
            logits = logits.masked_fill(~key_mask.view(1, 1, 1, Lk), float("-inf"))
        w = torch.softmax(logits, dim=-1)
        if key_mask is not None:
            w = torch.nan_to_num(w, nan=0.0)  # no visible key: a zero output
        o = (w @ v).transpose(1, 2).reshape(B, Lq, self.heads * self.head_dim)
        return getattr(self, self.out_name)(o)


class AdaLN(nn.Module):
    """Parameter-free layer norm; modulation "2"("1"(SiLU(emb))) (+ temb), parts shift, scale[, gate]."""

    def __init__(self, hidden, lora_dim, parts):
        super().__init__()
        self.hidden, self.parts = hidden, parts
        self.mod = nn.Sequential(nn.SiLU(), nn.Linear(hidden, lora_dim, bias=False),
                                 nn.Linear(lora_dim, parts * hidden, bias=False))

    def forward(self, x, emb, temb=None):
        m = self.mod(emb)
        if temb is not None:
            m = m + temb[..., :self.parts * self.hidden]
        chunks = m.chunk(self.parts, dim=-1)
        n = F.layer_norm(x, (self.hidden,), eps=EPS)
        out = n * (1 + chunks[1][:, None, :]) + chunks[0][:, None, :]
        return (out, chunks[2][:, None, :]) if self.parts == 3 else out


class Block(nn.Module):
    def __init__(self, hidden, context_dim, heads, head_dim, mlp_ratio=4, lora_dim=256):
        super().__init__()
        self.adaln_modulation_self_attn = AdaLN(hidden, lora_dim, 3)
        self.self_attn = Attention(hidden, hidden, heads, head_dim, "output_proj")
        self.adaln_modulation_cross_attn = AdaLN(hidden, lora_dim, 3)
        self.cross_attn = Attention(hidden, context_dim, heads, head_dim, "output_proj")
        self.adaln_modulation_mlp = AdaLN(hidden, lora_dim, 3)
        self.mlp = nn.Module()
        self.mlp.layer1 = nn.Linear(hidden, mlp_ratio * hidden, bias=False)
        self.mlp.layer2 = nn.Linear(mlp_ratio * hidden, hidden, bias=False)

    def forward(self, x, context, emb, temb, rot):
        h, g = self.adaln_modulation_self_attn(x, emb, temb)
        x = x + self.self_attn(h, None, rot, rot) * g
        h, g = self.adaln_modulation_cross_attn(x, emb, temb)
        x = x + self.cross_attn(h, context) * g
        h, g = self.adaln_modulation_mlp(x, emb, temb)
        return x + self.mlp.layer2(F.gelu(self.mlp.layer1(h))) * g


class FinalLayer(nn.Module):
    def __init__(self, hidden, patch, out_channels):
        super().__init__()
        self.adaln_modulation = AdaLN(hidden, 256, 2)
        self.linear = nn.Linear(hidden, patch * patch * out_channels, bias=False)

    def forward(self, x, emb, temb):
        return self.linear(self.adaln_modulation(x, emb, temb))


class AdapterBlock(nn.Module):
    def __init__(self, dim, context_dim, heads):
        super().__init__()
        hd = dim // heads
        self.norm_self_attn = RMSNorm(dim)
        self.self_attn = Attention(dim, dim, heads, hd, "o_proj")
        self.norm_cross_attn = RMSNorm(dim)
        self.cross_attn = Attention(dim, context_dim, heads, hd, "o_proj")
        self.norm_mlp = RMSNorm(dim)
        self.mlp = nn.Sequential(nn.Linear(dim, 4 * dim), nn.GELU(), nn.Linear(4 * dim, dim))

    def forward(self, x, context, t_rot, s_rot, source_mask=None):
        x = x + self.self_attn(self.norm_self_attn(x), None, t_rot, t_rot)
        x = x + self.cross_attn(self.norm_cross_attn(x), context, t_rot, s_rot, source_mask)
        return x + self.mlp(self.norm_mlp(x))


class LLMAdapter(nn.Module):
    def __init__(self, source_dim=1024, target_dim=1024, model_dim=1024, layers=6, heads=16, vocab=32128):
        super().__init__()
        self.head_dim = model_dim // heads
        self.embed = nn.Embedding(vocab, target_dim)
        self.blocks = nn.ModuleList([AdapterBlock(model_dim, source_dim, heads) for _ in range(layers)])
        self.out_proj = nn.Linear(model_dim, target_dim)
        self.norm = RMSNorm(target_dim)

    def forward(self, source, ids, source_mask=None):
        """source [B, S, source_dim], ids [B, n] (long), source_mask [S] bool."""
        t_rot = rotations(torch.arange(ids.shape[1]), self.head_dim, 10000.0)
        s_rot = rotations(torch.arange(source.shape[1]), self.head_dim, 10000.0)
        x = self.embed(ids).to(source.dtype)
        for b in self.blocks:
            x = b(x, source, t_rot, s_rot, source_mask)
        return self.norm(self.out_proj(x))


class TimestepEmbedder(nn.Module):
    def __init__(self, hidden, out):
        super().__init__()
        inner = nn.Module()
        inner.linear_1 = nn.Linear(hidden, hidden, bias=False)
        inner.linear_2 = nn.Linear(hidden, out, bias=False)
        self.seq = nn.ModuleList([nn.Identity(), inner])

    def forward(self, emb):
        m = self.seq[1]
        return m.linear_2(F.silu(m.linear_1(emb)))


def rename_state(sd):
    """Module paths of the helper containers above → the model files' names."""
    out = {}
    for k, v in sd.items():
        k = k.replace(".mod.1.", ".1.").replace(".mod.2.", ".2.").replace("t_embedder.seq.1.", "t_embedder.1.")
        k = k.replace("x_embedder.1.", "x_embedder.proj.1.")
        out[k] = v
    return out


def patch_tokens(x, p):
    """[B, C, H, W] + zero channel, padded at the ends to whole patches -> [B, n, (C+1)·p²], feature
    c·p² + py·p + px, tokens row-major."""
    B, C, H, W = x.shape
    x = torch.cat([x, torch.zeros(B, 1, H, W, dtype=x.dtype)], dim=1)
    x = F.pad(x, (0, (-W) % p, 0, (-H) % p))
    Hp, Wp = x.shape[2] // p, x.shape[3] // p
    x = x.reshape(B, C + 1, Hp, p, Wp, p).permute(0, 2, 4, 1, 3, 5)
    return x.reshape(B, Hp * Wp, (C + 1) * p * p), Hp, Wp


class AnimaNet(nn.Module):
    def __init__(self, hidden=2048, heads=16, head_dim=128, axes=(44, 42, 42), context_dim=1024, layers=28,
                 in_channels=16, out_channels=16, patch=2, adapter_dim=None):
        super().__init__()
        self.hidden, self.patch, self.axes, self.out_channels = hidden, patch, axes, out_channels
        self.x_embedder = nn.Sequential(nn.Identity(), nn.Linear(patch * patch * (in_channels + 1), hidden, bias=False))
        self.t_embedder = TimestepEmbedder(hidden, 3 * hidden)
        self.t_embedding_norm = RMSNorm(hidden)
        self.blocks = nn.ModuleList([Block(hidden, context_dim, heads, head_dim) for _ in range(layers)])
        self.final_layer = FinalLayer(hidden, patch, out_channels)
        a = adapter_dim or context_dim
        self.llm_adapter = LLMAdapter(a, a, a, 6, 16)

    def named_state(self):
        return rename_state(self.state_dict())

    def forward(self, x, t, context, target_ids=None, target_weights=None, refs=(), source_mask=None):
        """x [1, C, H, W]; t [1]; context [1, T, context_dim]; ids [n] long; weights [n];
        refs: list of [1, C, Hr, Wr]; source_mask [T] bool over the context the adapter reads."""
        p = self.patch
        B, C, H, W = x.shape
        tokens, hp, wp = patch_tokens(x, p)
        ids = image_ids(hp, wp)
        assert len(refs) <= 1
        for r in refs:
            rt, rh, rw = patch_tokens(r, p)
            tokens = torch.cat([tokens, rt], dim=1)
            ids = torch.cat([ids, image_ids(rh, rw, 1.0)], dim=0)
        # the first reference grid of the fixed index mode: index 1, no row or column offset
        rot = multi_axis_rotations(ids, self.axes, ntk_bases(self.axes))
        h = self.x_embedder(tokens)
        emb = sinusoid(t, self.hidden).to(x.dtype)
        temb = self.t_embedder(emb)
        emb_n = self.t_embedding_norm(emb)
        if target_ids is not None:
            c = self.llm_adapter(context, target_ids[None, :], source_mask)
            if target_weights is not None:
                c = c * target_weights.to(c.dtype)[None, :, None]
            n = c.shape[1]
            if n < 512:
                c = torch.cat([c, torch.zeros(1, 512 - n, c.shape[2], dtype=c.dtype)], dim=1)
            context = c
        for b in self.blocks:
            h = b(h, context, emb_n, temb, rot)
        h = h[:, :hp * wp]
        out = self.final_layer(h, emb_n, temb)  # [1, n, p²·C], feature (py·p + px)·C + c
        out = out.reshape(B, hp, wp, p, p, self.out_channels).permute(0, 5, 1, 3, 2, 4)
        out = out.reshape(B, self.out_channels, hp * p, wp * p)
        return out[:, :, :H, :W]

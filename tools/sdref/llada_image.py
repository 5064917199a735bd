"""PyTorch reference of the LLaDA-Image diffusion transformer, written from the published
single-stream design (Lumina-Image 2 / Z-Image style): patch embedder, timestep MLP, caption and
SigVQ embedders behind weight-free RMS norms, refiner stacks for each stream, main layers over the
joint sequence, and an adaptive final layer. Blocks scale by (1 + s) and gate by tanh(g), with
RMS norms before and after attention and the SwiGLU feed-forward; queries and keys are RMS-normed
per head and rotated by a three-axis rotary embedding on adjacent pairs. Every stream is padded
to a multiple of 32 tokens with its learned pad token; pad rows have position (0, 0, 0).

Editing joins two caption copies, the reference and target pictures' tokens and the SigVQ tokens;
the caption copies and the reference see the embedding of timestep 0 where the target sees the
step's time. State dicts use the checkpoint names below "model.diffusion_model.". Tensors are in
the usual torch order: a latent is (C, H, W), a token sequence (L, D). The network computes in the
type of its weights (double for the goldens, float32 for the benchmark peer).
"""
import math

import torch
import torch.nn.functional as F

HEAD_DIM = 128
AXES = (32, 48, 48)
THETA = 256.0


def rms(x, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)


def pad32(n):
    return (n + 31) // 32 * 32


def ffn_width(dim, multiple_of=256, mult=8.0 / 3.0):
    w = int(torch.tensor(float(dim), dtype=torch.float32) * torch.tensor(mult, dtype=torch.float32))
    return multiple_of * ((w + multiple_of - 1) // multiple_of)


def shapes(hidden, in_ch, out_ch, cap_dim, sem_dim, layers, refiners, heads=None, kv_heads=None):
    """Checkpoint names and torch shapes of a network of these sizes."""
    heads = heads or hidden // HEAD_DIM
    kv_heads = kv_heads or heads
    t_hidden = min(hidden, 1024)
    ada = min(hidden, 256)
    ff = ffn_width(hidden)
    s = {"x_embedder.weight": (hidden, in_ch), "x_embedder.bias": (hidden,),
         "t_embedder.mlp.0.weight": (t_hidden, 256), "t_embedder.mlp.0.bias": (t_hidden,),
         "t_embedder.mlp.2.weight": (256, t_hidden), "t_embedder.mlp.2.bias": (256,),
         "cap_embedder.1.weight": (hidden, cap_dim), "cap_embedder.1.bias": (hidden,),
         "semantic_embedder.1.weight": (hidden, sem_dim), "semantic_embedder.1.bias": (hidden,),
         "sigvq_embedder.1.weight": (hidden, sem_dim), "sigvq_embedder.1.bias": (hidden,),
         "cap_pad_token": (hidden,), "x_pad_token": (hidden,), "sigvq_pad_token": (hidden,)}

    def block(p, modulated):
        s[p + "attention.to_q.weight"] = (heads * HEAD_DIM, hidden)
        s[p + "attention.to_k.weight"] = (kv_heads * HEAD_DIM, hidden)
        s[p + "attention.to_v.weight"] = (kv_heads * HEAD_DIM, hidden)
        s[p + "attention.to_out.0.weight"] = (hidden, heads * HEAD_DIM)
        s[p + "feed_forward.w1.weight"] = (ff, hidden)
        s[p + "feed_forward.w2.weight"] = (hidden, ff)
        s[p + "feed_forward.w3.weight"] = (ff, hidden)
        if modulated:
            s[p + "adaLN_modulation.0.weight"] = (4 * hidden, ada)
            s[p + "adaLN_modulation.0.bias"] = (4 * hidden,)

    for i in range(refiners):
        block(f"noise_refiner.{i}.", True)
        block(f"context_refiner.{i}.", False)
        block(f"sigvq_refiner.{i}.", False)
    for i in range(layers):
        block(f"layers.{i}.", True)
    s["final_layer.linear.weight"] = (out_ch, hidden)
    s["final_layer.linear.bias"] = (out_ch,)
    s["final_layer.adaLN_modulation.1.weight"] = (hidden, ada)
    s["final_layer.adaLN_modulation.1.bias"] = (hidden,)
    return s


def rope_table(ids):
    """ids (L, 3) -> cos, sin (L, HEAD_DIM / 2), the pairs of axis 0, then 1, then 2."""
    cos, sin = [], []
    for axis, dim in enumerate(AXES):
        omega = 1.0 / THETA ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)
        angle = ids[:, axis:axis + 1].double() * omega[None]
        cos.append(torch.cos(angle))
        sin.append(torch.sin(angle))
    return torch.cat(cos, 1), torch.cat(sin, 1)


def rotate(x, cos, sin):
    """x (L, H, d): element pairs (2i, 2i + 1) rotated by the token's angle i."""
    a, b = x[..., 0::2], x[..., 1::2]
    c, s = cos[:, None], sin[:, None]
    return torch.stack([a * c - b * s, a * s + b * c], -1).flatten(-2)


class LLaDAImageNet:
    def __init__(self, sd, hidden, layers, refiners, norm_eps=1e-5):
        self.sd, self.hidden, self.layers, self.refiners, self.eps = sd, hidden, layers, refiners, norm_eps

    def lin(self, x, name, bias=True):
        return F.linear(x, self.sd[name + ".weight"], self.sd[name + ".bias"] if bias else None)

    def t_embed(self, t):
        half = 128
        freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
        args = torch.tensor([float(t)], dtype=torch.float64)[:, None] * freqs[None]
        e = torch.cat([torch.cos(args), torch.sin(args)], -1).to(self.sd["t_embedder.mlp.0.weight"].dtype)
        return self.lin(F.silu(self.lin(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")  # (1, 256)

    def attention(self, p, x, cos, sin):
        L = x.shape[0]
        q = self.lin(x, p + "attention.to_q", False).view(L, -1, HEAD_DIM)
        k = self.lin(x, p + "attention.to_k", False).view(L, -1, HEAD_DIM)
        v = self.lin(x, p + "attention.to_v", False).view(L, -1, HEAD_DIM)
        q, k = rotate(rms(q, 1e-6), cos, sin), rotate(rms(k, 1e-6), cos, sin)
        rep = q.shape[1] // k.shape[1]
        k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
        q, k, v = (z.transpose(0, 1) for z in (q, k, v))
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(HEAD_DIM), -1)
        a = (w @ v).transpose(0, 1).reshape(L, -1)
        return self.lin(a, p + "attention.to_out.0", False)

    def ffn(self, p, x):
        return self.lin(F.silu(self.lin(x, p + "feed_forward.w1", False)) * self.lin(x, p + "feed_forward.w3", False),
                        p + "feed_forward.w2", False)

    def block(self, p, x, cos, sin, mod=None):
        """mod None, (1, 256) or (L, 256)."""
        e = self.eps
        if mod is None:
            h = x + rms(self.attention(p, rms(x, e), cos, sin), e)
            return h + rms(self.ffn(p, rms(h, e)), e)
        scale_msa, gate_msa, scale_mlp, gate_mlp = self.lin(mod, p + "adaLN_modulation.0").chunk(4, -1)
        a = rms(self.attention(p, rms(x, e) * (1 + scale_msa), cos, sin), e)
        h = x + torch.tanh(gate_msa) * a
        f = rms(self.ffn(p, rms(h, e) * (1 + scale_mlp)), e)
        return h + torch.tanh(gate_mlp) * f

    def final(self, x, mod):
        s = self.lin(F.silu(mod), "final_layer.adaLN_modulation.1")
        y = F.layer_norm(x, (x.shape[-1],), eps=1e-6) * (1 + s)
        return self.lin(y, "final_layer.linear")

    def embed(self, y, name, pad):
        z = self.lin(rms(y, self.eps), name + ".1")
        n = pad32(z.shape[0]) - z.shape[0]
        return torch.cat([z, self.sd[pad][None].expand(n, -1)], 0)

    @staticmethod
    def text_ids(n, first):
        ids = torch.zeros(pad32(n), 3, dtype=torch.float64)
        ids[:n, 0] = torch.arange(n, dtype=torch.float64) + first
        return ids

    @staticmethod
    def image_ids(H, W, index):
        ids = torch.zeros(pad32(H * W), 3, dtype=torch.float64)
        ids[:H * W, 0] = index
        ids[:H * W, 1] = torch.arange(H, dtype=torch.float64).repeat_interleave(W)
        ids[:H * W, 2] = torch.arange(W, dtype=torch.float64).repeat(H)
        return ids

    def text_to_image(self, x, t, y):
        """x (C, H, W), y (N, cap_dim) -> (C_out, H, W)."""
        C, H, W = x.shape
        N = y.shape[0]
        ids = torch.cat([self.text_ids(N, 1), self.image_ids(H, W, pad32(N) + 1)])
        cos, sin = (z.to(y.dtype) for z in rope_table(ids))
        t_emb = self.t_embed(t)
        cap = self.embed(y, "cap_embedder", "cap_pad_token")
        img = self.lin(x.reshape(C, H * W).T, "x_embedder")
        img = torch.cat([img, self.sd["x_pad_token"][None].expand(pad32(H * W) - H * W, -1)])
        Lc = cap.shape[0]
        for i in range(self.refiners):
            cap = self.block(f"context_refiner.{i}.", cap, cos[:Lc], sin[:Lc])
        for i in range(self.refiners):
            img = self.block(f"noise_refiner.{i}.", img, cos[Lc:], sin[Lc:], t_emb)
        seq = torch.cat([cap, img])
        for i in range(self.layers):
            seq = self.block(f"layers.{i}.", seq, cos, sin, t_emb)
        out = self.final(seq, t_emb)[Lc:Lc + H * W]
        return -out.T.reshape(-1, H, W)

    def edit(self, x, t, y, ref, s=None):
        """x, ref (C, H, W), y (N, cap_dim), s (S, sem_dim) or None -> (C_out, H, W)."""
        C, H, W = x.shape
        N = y.shape[0]
        Np, Ip = pad32(N), pad32(H * W)
        parts = [self.text_ids(N, 1), self.text_ids(N, N + 3), self.image_ids(H, W, N + 1),
                 self.image_ids(H, W, 2 * N + 3)]
        if s is not None:
            parts.append(self.text_ids(s.shape[0], 2 * Np + 2 * Ip + 1))
        ids = torch.cat(parts)
        cos, sin = (z.to(y.dtype) for z in rope_table(ids))
        t_noisy, t_clean = self.t_embed(t), self.t_embed(0.0)
        cap = self.embed(y, "cap_embedder", "cap_pad_token")
        Lc = cap.shape[0]
        caps = torch.cat([cap, cap])

        def image(z):
            z = self.lin(z.reshape(C, H * W).T, "x_embedder")
            return torch.cat([z, self.sd["x_pad_token"][None].expand(Ip - H * W, -1)])

        imgs = torch.cat([image(ref), image(x)])
        Li = Ip
        m_img = torch.cat([t_clean.expand(Li, -1), t_noisy.expand(Li, -1)])
        sig = self.embed(s, "sigvq_embedder", "sigvq_pad_token") if s is not None else None
        a, b = 2 * Lc, 2 * Lc + 2 * Li
        for i in range(self.refiners):
            caps = self.block(f"context_refiner.{i}.", caps, cos[:a], sin[:a])
        for i in range(self.refiners):
            imgs = self.block(f"noise_refiner.{i}.", imgs, cos[a:b], sin[a:b], m_img)
        mods = [t_clean.expand(Lc, -1), t_noisy.expand(Lc, -1), m_img]
        seq = [caps, imgs]
        if sig is not None:
            for i in range(self.refiners):
                sig = self.block(f"sigvq_refiner.{i}.", sig, cos[b:], sin[b:])
            seq.append(sig)
            mods.append(t_clean.expand(sig.shape[0], -1))
        seq, m = torch.cat(seq), torch.cat(mods)
        for i in range(self.layers):
            seq = self.block(f"layers.{i}.", seq, cos, sin, m)
        out = self.final(seq, m)[2 * Lc + Li:2 * Lc + Li + H * W]
        return -out.T.reshape(-1, H, W)

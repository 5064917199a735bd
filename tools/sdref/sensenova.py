"""PyTorch reference of the SenseNova U1.5 network (unified language-and-picture model drawing in
pixel space), written from the published architecture description: a decoder-only language model
whose layers carry an understanding weight set and a generation weight set (names ending in
"_mot_gen"), three-axis rotary positions (each head's first half rotated at the text/time index
with base 5e6, NEOX pairing; its second half split into a row quarter and a column quarter with
base 1e4), a picture embedding (16x16 patch convolution, exact GELU, a 2-D feature rotation with
adjacent pairs, a 2x2 merging convolution), sinusoidal timestep and noise-scale embedders and a
pixel decoder of depth-to-space steps (2, conv 3x3 to 1024, GELU, 2, conv 3x3 to 192, 8).

Torch layouts: tokens [L, D]; pictures [C, H, W]. Parameters are looked up by their full names
through a callable P(name, shape) (the hash fill of tools/sdref/fill.py).
"""
import math

import torch
import torch.nn.functional as F

GEN = "_mot_gen"


class Config:
    def __init__(self, **kw):
        self.hidden = 4096
        self.inter = 12288
        self.layers = 42
        self.heads = 32
        self.kv_heads = 8
        self.head_dim = 128
        self.vocab = 151936
        self.vision_dim = 1024
        self.patch = 16
        self.merge = 2
        self.in_channels = 3
        self.freq_dim = 256
        self.eps = 1e-6
        self.t_theta = 5000000.0
        self.hw_theta = 10000.0
        self.noise_base = 64.0
        self.noise_max = 16.0
        self.min_one_minus_t = 0.02
        self.noise_scale = False
        for k, v in kw.items():
            setattr(self, k, v)


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope_neox(x, pos, base):
    """x [L, heads, n]: element j pairs with j + n/2; angle pos * base^(-2j/n)."""
    n = x.shape[-1]
    inv = base ** (-torch.arange(0, n, 2, dtype=torch.float64) / n)
    ang = pos.double()[:, None, None] * inv[None, None, :]
    cos, sin = torch.cos(ang).to(x.dtype), torch.sin(ang).to(x.dtype)
    a, b = x[..., : n // 2], x[..., n // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)


def rope_adjacent(x, pos, base):
    """x [L, n]: elements 2j and 2j + 1 pair; angle pos * base^(-2j/n)."""
    n = x.shape[-1]
    inv = base ** (-torch.arange(0, n, 2, dtype=torch.float64) / n)
    ang = pos.double()[:, None] * inv[None, :]
    cos, sin = torch.cos(ang).to(x.dtype), torch.sin(ang).to(x.dtype)
    a, b = x[..., 0::2], x[..., 1::2]
    out = torch.stack([a * cos - b * sin, a * sin + b * cos], dim=-1)
    return out.reshape(x.shape)


def rotate_heads(cfg, P, base, norm, x, pt, ph, pw, sfx):
    """x [L, heads, d] -> normalised and rotated: time half, row quarter, column quarter."""
    d = x.shape[-1]
    t = rms_norm(x[..., : d // 2], P(base + norm + sfx + ".weight", (d // 2,)), cfg.eps)
    t = rope_neox(t, pt, cfg.t_theta)
    hw = rms_norm(x[..., d // 2:], P(base + norm + "_hw" + sfx + ".weight", (d // 2,)), cfg.eps)
    r = rope_neox(hw[..., : d // 4], ph, cfg.hw_theta)
    c = rope_neox(hw[..., d // 4:], pw, cfg.hw_theta)
    return torch.cat([t, r, c], dim=-1)


def linear(P, name, x, out_f, in_f, bias=False):
    y = x @ P(name + ".weight", (out_f, in_f)).t()
    if bias:
        y = y + P(name + ".bias", (out_f,))
    return y


def attention(cfg, P, base, x, pt, ph, pw, mask, gen, prefix_kv=None):
    """Returns (output, rotated k, v); with gen the cached prompt keys/values come first."""
    sfx = GEN if gen else ""
    L, D = x.shape
    h, g, d = cfg.heads, cfg.kv_heads, cfg.head_dim
    q = linear(P, base + "q_proj" + sfx, x, h * d, D).reshape(L, h, d)
    k = linear(P, base + "k_proj" + sfx, x, g * d, D).reshape(L, g, d)
    v = linear(P, base + "v_proj" + sfx, x, g * d, D).reshape(L, g, d)
    q = rotate_heads(cfg, P, base, "q_norm", q, pt, ph, pw, sfx)
    k = rotate_heads(cfg, P, base, "k_norm", k, pt, ph, pw, sfx)
    own_k, own_v = k, v
    if prefix_kv is not None:
        k = torch.cat([prefix_kv[0], k], dim=0)
        v = torch.cat([prefix_kv[1], v], dim=0)
    rep = h // g
    kk = k.repeat_interleave(rep, dim=1).permute(1, 0, 2)  # [h, M, d]
    vv = v.repeat_interleave(rep, dim=1).permute(1, 0, 2)
    qq = q.permute(1, 0, 2)
    s = qq @ kk.transpose(1, 2) / math.sqrt(d)
    if mask is not None:
        s = s + mask
    o = torch.softmax(s, dim=-1) @ vv  # [h, L, d]
    o = o.permute(1, 0, 2).reshape(L, h * d)
    return linear(P, base + "o_proj" + sfx, o, D, h * d), own_k, own_v


def text_model(cfg, P, x, pt, ph, pw, mask, gen, prefix=None):
    """Runs every layer on one branch; returns (final norm output, [(k, v)] per layer)."""
    sfx = GEN if gen else ""
    D, I = cfg.hidden, cfg.inter
    kvs = []
    for i in range(cfg.layers):
        b = "language_model.model.layers.%d." % i
        n = rms_norm(x, P(b + "input_layernorm" + sfx + ".weight", (D,)), cfg.eps)
        a, k, v = attention(cfg, P, b + "self_attn.", n, pt, ph, pw, mask, gen,
                            None if prefix is None else prefix[i])
        kvs.append((k, v))
        x = x + a
        n = rms_norm(x, P(b + "post_attention_layernorm" + sfx + ".weight", (D,)), cfg.eps)
        m = b + "mlp" + sfx + "."
        y = F.silu(linear(P, m + "gate_proj", n, I, D)) * linear(P, m + "up_proj", n, I, D)
        x = x + linear(P, m + "down_proj", y, D, I)
    norm = "language_model.model.norm" + sfx + ".weight"
    return rms_norm(x, P(norm, (D,)), cfg.eps), kvs


def prompt_prefix(cfg, P, ids):
    """The understanding pass over the prompt: causal mask, positions (i, 0, 0)."""
    n = len(ids)
    e = P("language_model.model.embed_tokens.weight", (cfg.vocab, cfg.hidden))[torch.tensor(ids)]
    pos = torch.arange(n)
    zero = torch.zeros(n, dtype=torch.long)
    mask = torch.full((n, n), float("-inf"), dtype=e.dtype).triu(1)
    return text_model(cfg, P, e, pos, zero, zero, mask, False)


def conv(P, name, x, out_c, in_c, k, stride, pad):
    w = P(name + ".weight", (out_c, in_c, k, k))
    b = P(name + ".bias", (out_c,))
    return F.conv2d(x[None], w, b, stride=stride, padding=pad)[0]


def feature_rope(x, px, py, base):
    """x [T, C]: first C/2 features at px, last C/2 at py, adjacent pairs."""
    c = x.shape[-1]
    return torch.cat([rope_adjacent(x[:, : c // 2], px, base), rope_adjacent(x[:, c // 2:], py, base)], dim=-1)


def vision_embeddings(cfg, P, x):
    """x [C, H, W] -> picture tokens [m, D] (row-major, column fastest)."""
    b = "fm_modules.vision_model_mot_gen.embeddings."
    a = F.gelu(conv(P, b + "patch_embedding", x, cfg.vision_dim, cfg.in_channels, cfg.patch, cfg.patch, 0))
    cv, hp, wp = a.shape
    tok = a.reshape(cv, hp * wp).t()
    i = torch.arange(hp * wp)
    tok = feature_rope(tok, i % wp, i // wp, cfg.hw_theta)
    a = tok.t().reshape(cv, hp, wp)
    m = conv(P, b + "dense_embedding", a, cfg.hidden, cfg.vision_dim, cfg.merge, cfg.merge, 0)
    return m.reshape(cfg.hidden, -1).t()


def timestep_embedder(cfg, P, name, t):
    half = cfg.freq_dim // 2
    f = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    a = torch.tensor([float(t)], dtype=torch.float64)[:, None] * f[None]
    e = torch.cat([torch.cos(a), torch.sin(a)], dim=-1).to(P.dtype)
    h = F.silu(linear(P, name + ".mlp.0", e, cfg.hidden, cfg.freq_dim, True))
    return linear(P, name + ".mlp.2", h, cfg.hidden, cfg.hidden, True)


def pixel_decoder(cfg, P, x):
    """x [D, h32, w32] -> [3, 32 h32, 32 w32]."""
    b = "fm_modules.fm_head."
    x = F.pixel_shuffle(x[None], 2)[0]
    x = F.gelu(conv(P, b + "conv1", x, 1024, cfg.hidden // 4, 3, 1, 1))
    x = F.pixel_shuffle(x[None], 2)[0]
    x = conv(P, b + "conv2", x, 192, 256, 3, 1, 1)
    return F.pixel_shuffle(x[None], 8)[0]


def noise_scale(cfg, m):
    return min(math.sqrt(m / cfg.noise_base), cfg.noise_max) / cfg.noise_max


def generation(cfg, P, x, t, prefix, n_prompt):
    """x [C, H, W], the prompt's (k, v) per layer -> the velocity [C, H, W]."""
    C, H, W = x.shape
    s = cfg.patch * cfg.merge
    h32, w32 = H // s, W // s
    m = h32 * w32
    tok = vision_embeddings(cfg, P, x)
    tok = tok + timestep_embedder(cfg, P, "fm_modules.timestep_embedder", t)
    if cfg.noise_scale:
        tok = tok + timestep_embedder(cfg, P, "fm_modules.noise_scale_embedder", noise_scale(cfg, m))
    i = torch.arange(m)
    pt = torch.full((m,), n_prompt, dtype=torch.long)
    hcat, _ = text_model(cfg, P, tok, pt, i // w32, i % w32, None, True, prefix)
    pred = pixel_decoder(cfg, P, hcat.t().reshape(cfg.hidden, h32, w32))
    return (pred - x) / max(1.0 - t, cfg.min_one_minus_t)


def network(cfg, P, x, t, ids):
    _, prefix = prompt_prefix(cfg, P, ids)
    return generation(cfg, P, x, t, prefix, len(ids))

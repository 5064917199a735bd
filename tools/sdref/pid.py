"""The PiD pixel-space diffusion network in PyTorch, written from the published architecture: a
patch stream of joint text/patch MMDiT blocks (RMS-normed q/k, adjacent-pair 2-D rotary on the
patches, 1-D rotary on the text, SwiGLU feed-forwards) steered by gated features of a low-quality
latent, and a pixel stream of per-pixel-modulated blocks whose attention runs over one compressed
token per patch, ending in a per-pixel linear head.

Module paths equal the checkpoints' tensor names below "model.diffusion_model.net.". Tensors are
PyTorch-ordered: pictures [B, C, H, W], tokens [B, L, D].
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.mmdit import RMSNorm


def rms(dim):
    return RMSNorm(dim, 1e-6)


def grid_rope(nr, nc, d, base_h, base_w, theta=10000.0, span=16.0):
    """[nr·nc, d/2] angles of the adjacent pairs: pair 2k turns with the column frequency k, pair
    2k + 1 with the row frequency k; positions spread over 0..span, frequencies scaled for grids
    larger or smaller than the base."""
    half, q = d // 2, d // 4
    sy = sx = 1.0
    if d >= 6 and base_h >= 1 and base_w >= 1:
        e = half / (half - 2)
        sy, sx = (nr / base_h) ** e, (nc / base_w) ** e
    y = torch.arange(nr, dtype=torch.float64) * (span / (nr - 1) if nr >= 2 else 0.0)
    x = torch.arange(nc, dtype=torch.float64) * (span / (nc - 1) if nc >= 2 else 0.0)
    eps = torch.arange(q, dtype=torch.float64) * ((half - 2) / half) / (q - 1) if q > 1 else torch.zeros(1)
    wx, wy = (theta * sx) ** (-eps), (theta * sy) ** (-eps)
    yy, xx = torch.meshgrid(y, x, indexing="ij")
    ax = xx.reshape(-1, 1) * wx[None, :]
    ay = yy.reshape(-1, 1) * wy[None, :]
    return torch.stack([ax, ay], dim=-1).reshape(nr * nc, half)


def text_rope(k, d, theta):
    w = theta ** (-2.0 * torch.arange(d // 2, dtype=torch.float64) / d)
    return torch.arange(k, dtype=torch.float64)[:, None] * w[None, :]


def rotate_adjacent(x, angles):
    """x [B, L, H, D], angles [L, D/2]: elements (2m, 2m + 1) turn by angle m."""
    x = x.double()
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = torch.cos(angles)[None, :, None, :], torch.sin(angles)[None, :, None, :]
    return torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1).flatten(-2)


def sdpa(q, k, v):
    q, k, v = (t.transpose(1, 2) for t in (q, k, v))
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return (w @ v).transpose(1, 2).flatten(2)


def sincos(p, width, period=10000.0):
    """[len(p), width]: sines then cosines of p at width/2 frequencies exp(-ln(period)·k/(width/2))."""
    half = width // 2
    f = torch.exp(-math.log(period) * torch.arange(half, dtype=torch.float64) / half)
    a = p.double()[:, None] * f[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], dim=-1)


def pixel_pos_embed(nr, nc, d):
    j = torch.arange(nc, dtype=torch.float64).repeat(nr)
    i = torch.arange(nr, dtype=torch.float64).repeat_interleave(nc)
    return torch.cat([sincos(j, d // 2), sincos(i, d // 2)], dim=-1)  # [nr·nc, d]


class FeedForward(nn.Module):
    def __init__(self, dim, hidden):
        super().__init__()
        self.w1 = nn.Linear(dim, hidden, bias=False)
        self.w2 = nn.Linear(hidden, dim, bias=False)
        self.w3 = nn.Linear(dim, hidden, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


class Mlp(nn.Module):
    def __init__(self, dim, hidden):
        super().__init__()
        self.fc1 = nn.Linear(dim, hidden)
        self.fc2 = nn.Linear(hidden, dim)

    def forward(self, x):
        return self.fc2(F.gelu(self.fc1(x), approximate="tanh"))


class JointAttention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads, self.hd = heads, dim // heads
        self.qkv_x = nn.Linear(dim, 3 * dim, bias=False)
        self.qkv_y = nn.Linear(dim, 3 * dim, bias=False)
        self.q_norm_x, self.k_norm_x = rms(self.hd), rms(self.hd)
        self.q_norm_y, self.k_norm_y = rms(self.hd), rms(self.hd)
        self.proj_x = nn.Linear(dim, dim)
        self.proj_y = nn.Linear(dim, dim)

    def split(self, qkv, t, qn, kn):
        B, L, _ = t.shape
        q, k, v = (u.reshape(B, L, self.heads, self.hd) for u in qkv(t).chunk(3, dim=-1))
        return qn(q), kn(k), v

    def forward(self, x, y, ax, ay):
        qx, kx, vx = self.split(self.qkv_x, x, self.q_norm_x, self.k_norm_x)
        qy, ky, vy = self.split(self.qkv_y, y, self.q_norm_y, self.k_norm_y)
        ang = torch.cat([ay, ax], dim=0)
        q = rotate_adjacent(torch.cat([qy, qx], dim=1), ang).to(x.dtype)
        k = rotate_adjacent(torch.cat([ky, kx], dim=1), ang).to(x.dtype)
        o = sdpa(q, k, torch.cat([vy, vx], dim=1))
        Ly = y.shape[1]
        return self.proj_x(o[:, Ly:]), self.proj_y(o[:, :Ly])


class MMDiTBlock(nn.Module):
    def __init__(self, dim, heads, hidden):
        super().__init__()
        self.norm_x1, self.norm_y1 = rms(dim), rms(dim)
        self.attn = JointAttention(dim, heads)
        self.norm_x2, self.norm_y2 = rms(dim), rms(dim)
        self.mlp_x, self.mlp_y = FeedForward(dim, hidden), FeedForward(dim, hidden)
        self.adaLN_modulation_img = nn.Sequential(nn.Linear(dim, 6 * dim))
        self.adaLN_modulation_txt = nn.Sequential(nn.Linear(dim, 6 * dim))

    def forward(self, x, y, tc, ax, ay):
        m = [c[:, None] for c in self.adaLN_modulation_img(tc).chunk(6, dim=-1)]
        n = [c[:, None] for c in self.adaLN_modulation_txt(tc).chunk(6, dim=-1)]
        xa = self.norm_x1(x) * (1 + m[1]) + m[0]
        ya = self.norm_y1(y) * (1 + n[1]) + n[0]
        a_x, a_y = self.attn(xa, ya, ax, ay)
        x = x + a_x * m[2]
        y = y + a_y * n[2]
        x = x + self.mlp_x(self.norm_x2(x) * (1 + m[4]) + m[3]) * m[5]
        y = y + self.mlp_y(self.norm_y2(y) * (1 + n[4]) + n[3]) * n[5]
        return x, y


class RotaryAttention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads, self.hd = heads, dim // heads
        self.qkv = nn.Linear(dim, 3 * dim, bias=False)
        self.q_norm, self.k_norm = rms(self.hd), rms(self.hd)
        self.proj = nn.Linear(dim, dim)

    def forward(self, u, ang):
        B, T, _ = u.shape
        q, k, v = (t.reshape(B, T, self.heads, self.hd) for t in self.qkv(u).chunk(3, dim=-1))
        q = rotate_adjacent(self.q_norm(q), ang).to(u.dtype)
        k = rotate_adjacent(self.k_norm(k), ang).to(u.dtype)
        return self.proj(sdpa(q, k, v))


class PiTBlock(nn.Module):
    def __init__(self, a, h, p, c, heads):
        super().__init__()
        self.a, self.pp = a, p * p
        self.compress_to_attn = nn.Linear(p * p * a, c)
        self.expand_from_attn = nn.Linear(c, p * p * a)
        self.norm1 = rms(a)
        self.attn = RotaryAttention(c, heads)
        self.norm2 = rms(a)
        self.mlp = Mlp(a, 4 * a)
        self.adaLN_modulation = nn.Sequential(nn.Linear(h, 6 * p * p * a))

    def forward(self, x, cond, ang):
        """x [L, p², a] (L patches of one picture), cond [L, h]."""
        L = x.shape[0]
        mod = self.adaLN_modulation(cond).reshape(L, self.pp, 6, self.a)
        sh0, sc0, g0, sh1, sc1, g1 = (mod[:, :, k] for k in range(6))
        u = self.norm1(x) * (1 + sc0) + sh0
        u = self.compress_to_attn(u.reshape(L, -1))[None]
        u = self.expand_from_attn(self.attn(u, ang)[0]).reshape(L, self.pp, self.a)
        x = x + u * g0
        return x + self.mlp(self.norm2(x) * (1 + sc1) + sh1) * g1


class PiDResBlock(nn.Module):
    def __init__(self, c, replicate):
        super().__init__()
        self.replicate = replicate
        self.block = nn.ModuleDict({"0": nn.GroupNorm(4, c, eps=1e-5), "2": nn.Conv2d(c, c, 3, 1, 0 if replicate else 1),
                                    "3": nn.GroupNorm(4, c, eps=1e-5), "5": nn.Conv2d(c, c, 3, 1, 0 if replicate else 1)})

    def pad(self, v):
        return F.pad(v, (1, 1, 1, 1), mode="replicate") if self.replicate else v

    def forward(self, x):
        v = self.block["2"](self.pad(F.silu(self.block["0"](x))))
        v = self.block["5"](self.pad(F.silu(self.block["3"](v))))
        return x + v


class SigmaAwareGate(nn.Module):
    def __init__(self, h, scalar):
        super().__init__()
        self.content_proj = nn.Linear(2 * h, 1 if scalar else h)
        self.log_alpha = nn.Parameter(torch.zeros(1))

    def forward(self, x, f, sigma):
        g = self.content_proj(torch.cat([x, f], dim=-1))
        gate = torch.sigmoid(g - torch.exp(self.log_alpha) * sigma.reshape(-1, 1, 1))
        return x + f * gate


class LQProjection2D(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        u, rep, hid, h = cfg["unpatchify"], cfg["replicate"], cfg["lq_hidden"], cfg["hidden"]
        n = (cfg["patch_depth"] + cfg["lq_interval"] - 1) // cfg["lq_interval"]
        layers = {"0": nn.Conv2d(cfg["lq_channels"] // (u * u), hid, 3, 1, 0 if rep else 1),
                  "2": nn.Conv2d(hid, hid, 3, 1, 0 if rep else 1)}
        for i in range(cfg["lq_res_blocks"]):
            layers[str(3 + i)] = PiDResBlock(hid, rep)
        self.latent_proj = nn.ModuleDict(layers)
        self.output_heads = nn.ModuleList([nn.Linear(hid, h) for _ in range(n)])
        self.gate_modules = nn.ModuleList([SigmaAwareGate(h, cfg["gate_scalar"]) for _ in range(n)])
        if cfg["pit_head"]:
            self.pit_head = nn.Linear(hid, h)

    def forward(self, z, hp, wp):
        cfg, u = self.cfg, self.cfg["unpatchify"]
        if u >= 2:
            z = F.pixel_shuffle(z, u)  # channel c'·u² + py·u + px to pixel (u·X + px, u·Y + py)
        if z.shape[-2:] != (hp, wp):
            z = F.interpolate(z, size=(hp, wp), mode="nearest")
        pad = (lambda v: F.pad(v, (1, 1, 1, 1), mode="replicate")) if cfg["replicate"] else (lambda v: v)
        z = F.silu(self.latent_proj["0"](pad(z)))
        z = self.latent_proj["2"](pad(z))
        for i in range(cfg["lq_res_blocks"]):
            z = self.latent_proj[str(3 + i)](z)
        tok = z.flatten(2).transpose(1, 2)  # [B, hp·wp, hid]
        feats = [head(tok) for head in self.output_heads]
        if cfg["pit_head"]:
            feats.append(self.pit_head(tok))
        return feats


class TimestepEmbedder(nn.Module):
    def __init__(self, h):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(256, h), nn.SiLU(), nn.Linear(h, h))

    def forward(self, t):
        f = torch.exp(-math.log(10.0) * torch.arange(128, dtype=torch.float64) / 128)
        a = t.double()[:, None] * f[None, :]
        return self.mlp(torch.cat([torch.cos(a), torch.sin(a)], dim=-1).to(self.mlp[0].weight.dtype))


class PatchEmbedder(nn.Module):
    def __init__(self, cin, h, norm):
        super().__init__()
        self.proj = nn.Linear(cin, h)
        if norm:
            self.norm = rms(h)

    def forward(self, u):
        u = self.proj(u)
        return self.norm(u) if hasattr(self, "norm") else u


class PixelDiT(nn.Module):
    """cfg keys: in_channels, hidden, heads, patch_mlp, pixel_dim, pixel_attn, pixel_heads, patch_depth,
    pixel_depth, patch, context_dim, max_text, rope_theta, lq_channels, lq_hidden, lq_res_blocks,
    lq_interval, unpatchify, replicate, gate_scalar, pit_head, base_h, base_w."""

    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        C, h, p, a = cfg["in_channels"], cfg["hidden"], cfg["patch"], cfg["pixel_dim"]
        self.pixel_embedder = nn.Module()
        self.pixel_embedder.proj = nn.Linear(C, a)
        self.s_embedder = PatchEmbedder(C * p * p, h, False)
        self.t_embedder = TimestepEmbedder(h)
        self.y_embedder = PatchEmbedder(cfg["context_dim"], h, True)
        self.patch_blocks = nn.ModuleList([MMDiTBlock(h, cfg["heads"], cfg["patch_mlp"])
                                           for _ in range(cfg["patch_depth"])])
        self.pixel_blocks = nn.ModuleList([PiTBlock(a, h, p, cfg["pixel_attn"], cfg["pixel_heads"])
                                           for _ in range(cfg["pixel_depth"])])
        self.final_layer = nn.Module()
        self.final_layer.norm = rms(a)
        self.final_layer.linear = nn.Linear(a, C)
        self.lq_proj = LQProjection2D(cfg)
        if cfg["pit_head"]:
            self.pit_lq_gate = SigmaAwareGate(h, cfg["gate_scalar"])
        self.y_pos_embedding = nn.Parameter(torch.zeros(1, cfg["max_text"], h))

    def forward(self, x, t, ctx, lq, sigma):
        """x [1, C, H, W], t [1], ctx [1, L, context_dim], lq [1, Cl, hl, wl], sigma [1] -> [1, C, H, W]."""
        cfg = self.cfg
        C, p, a = cfg["in_channels"], cfg["patch"], cfg["pixel_dim"]
        _, _, H, W = x.shape
        xp = F.pad(x, (0, (p - W % p) % p, 0, (p - H % p) % p))
        Hpad, Wpad = xp.shape[-2:]
        hp, wp = Hpad // p, Wpad // p
        patches = xp.reshape(1, C, hp, p, wp, p).permute(0, 2, 4, 1, 3, 5).reshape(1, hp * wp, C * p * p)
        te = self.t_embedder(t)  # [1, h]
        tc = F.silu(te)
        K = min(cfg["max_text"], ctx.shape[1])
        y = self.y_embedder(ctx[:, :K]) + self.y_pos_embedding[:, :K]
        feats = self.lq_proj(lq, hp, wp)
        pit = feats.pop() if cfg["pit_head"] else None
        s = self.s_embedder(patches)
        hd = cfg["hidden"] // cfg["heads"]
        ax = grid_rope(hp, wp, hd, cfg["base_h"], cfg["base_w"])
        ay = text_rope(K, hd, cfg["rope_theta"])
        for i, blk in enumerate(self.patch_blocks):
            j = i // cfg["lq_interval"]
            if i % cfg["lq_interval"] == 0 and j < len(feats):
                s = self.lq_proj.gate_modules[j](s, feats[j], sigma)
            s, y = blk(s, y, tc, ax, ay)
        cond = F.silu(s + te[:, None])
        if pit is not None:
            cond = self.pit_lq_gate(cond, pit, sigma)
        cond = cond[0]  # [hp·wp, h]
        pix = xp[0].permute(1, 2, 0).reshape(Hpad * Wpad, C)
        pix = self.pixel_embedder.proj(pix) + pixel_pos_embed(Hpad, Wpad, a).to(pix.dtype)
        pix = pix.reshape(hp, p, wp, p, a).permute(0, 2, 1, 3, 4).reshape(hp * wp, p * p, a)
        ap = grid_rope(hp, wp, cfg["pixel_attn"] // cfg["pixel_heads"], cfg["base_h"], cfg["base_w"])
        for blk in self.pixel_blocks:
            pix = blk(pix, cond, ap)
        out = self.final_layer.linear(self.final_layer.norm(pix))  # [hp·wp, p², C]
        out = out.reshape(hp, wp, p, p, C).permute(4, 0, 2, 1, 3).reshape(1, C, Hpad, Wpad)
        return out[:, :, :H, :W]

"""PyTorch reference of the MiniMax-H3 joint audio-video transformer, written from the published
architecture description.

Tensors are PyTorch-ordered: tokens (L, C) (batch 1 left out), video latents (C, T, H, W), audio
latents (C, 2, F) (channels, stereo channel, frame). Parameter names follow the model files
("blocks.N.attn.qkv_proj.weight", "token_refiner.blocks.N.mlp.fc1.weight",
"final_layer.adaln_proj.linear.weight", "rope.inv_freq", "adaln_t_table", ...).

- Token layout (host side): text, then reference blocks or keyframes, then the noisy audio (both
  stereo channels, frame-major per channel), then the noisy video; each token a (t, h, w)
  position in audio-frame units (one video frame = 5/3, latent frames covering 1, 4, 4, 4, 4
  video frames), accumulated in float32 as the engine does.
- Modulation: one projection per block gives six vectors per (time value, stream); each token run
  takes the vectors of its own time value and stream.
- Rotary: angles pos[a] * inv_freq for the axes t, h, w concatenated; the first 2 * 3 * freqs
  dimensions of every head rotated in half-split pairs (i, i + R/2), the rest passed.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

F32 = np.float32
STREAM_VIDEO, STREAM_TEXT, STREAM_AUDIO = 0, 1, 2
TEXT, COND_VIDEO, COND_AUDIO, AUDIO, VIDEO = 0, 1, 2, 3, 4
IMAGE, REF_VIDEO, REF_AUDIO, VIDEO_WITH_AUDIO = 0, 1, 2, 3


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


class RMSNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(dim))
        self.eps = eps

    def forward(self, x):
        return rms_norm(x, self.weight, self.eps)


# ---- host-side layout ----

def spatial_grid(width, height):
    c = F32(np.sqrt(F32(width * height)))

    def axis(a):
        n = a // 2
        if a < 2:
            return []
        e = F32(F32(a) / c)
        step = F32(e / F32(n))
        off = F32((F32(1) - e) * F32(0.5))
        return [float(F32((F32(x) * step + off) * F32(32))) for x in range(n)]

    return axis(height), axis(width)


def frame_step(i):
    return F32(F32(5.0 / 3.0) * F32((1, 4, 4, 4, 4)[i % 5]))


def layout(text_tokens, v, w, video_whf, cond_videos=(), cond_audio_frames=(), streams=(), at_end=(),
           refs=(), audio_frames=0, curve=0):
    """video_whf and cond_videos: (W, H, T). Returns a dict with positions (N, 3), segments
    (begin, end, kind, source), spans (begin, end, row), times, final video and audio spans, and
    for curve > 0 the table rows and weights."""
    times = []

    def index(val):
        val = F32(val)
        for i, t in enumerate(times):
            if t == val:
                return i
        times.append(val)
        return len(times) - 1

    v, w = F32(v), F32(w)
    i_v = index(F32(1) - v)
    i_a = index(F32(1) - w)
    i_c = index(max(F32(1) - v, F32(0.999)))
    i_r = index(max(F32(1) - w, F32(1)))
    pos, segs, spans = [], [], []
    o = [0]

    def add(n, kind, src, row):
        segs.append((o[0], o[0] + n, kind, src))
        spans.append((o[0], o[0] + n, row))
        o[0] += n

    L = text_tokens
    pos += [(float(i), 0.0, 0.0) for i in range(L)]
    segs.append((0, L, TEXT, -1))
    if not streams:
        spans.append((0, L, 3 * i_v + STREAM_TEXT))
    else:
        start = 0
        for i in range(1, L + 1):
            if i == L or streams[i] != streams[start]:
                spans.append((start, i, 3 * i_v + streams[start]))
                start = i
    o[0] = L
    Q = F32(L)
    W, H, T = video_whf
    rows, cols = spatial_grid(W, H)

    def video_pos(t0, frames, g_rows, g_cols, advance):
        t = F32(t0)
        for i in range(frames):
            for h in g_rows:
                for c in g_cols:
                    pos.append((float(t), h, c))
            if advance:
                t = F32(t + frame_step(i))
        return t

    def audio_pos(t0, frames, g_cols):
        for c in (g_cols[0], g_cols[-1]):
            for j in range(frames):
                pos.append((float(F32(t0 + F32(j))), 0.0, c))

    def tokens(e):
        return e[2] * (e[1] // 2) * (e[0] // 2)

    if refs:
        for kind, vi, ai in refs:
            R = Q
            video = cond_videos[vi] if vi >= 0 else None
            Q = R
            if ai >= 0 and kind in (REF_AUDIO, VIDEO_WITH_AUDIO):
                Fi = cond_audio_frames[ai]
                g_cols = spatial_grid(video[0], video[1])[1] if video is not None else cols
                audio_pos(R, Fi, g_cols)
                add(2 * Fi, COND_AUDIO, ai, 3 * i_r + STREAM_AUDIO)
                Q = F32(R + F32(Fi)) if Fi > 0 else R
            if kind == REF_AUDIO:
                continue
            g_rows, g_cols = spatial_grid(video[0], video[1])
            X = video_pos(R, video[2], g_rows, g_cols, True)
            add(tokens(video), COND_VIDEO, vi, 3 * i_c + STREAM_VIDEO)
            Q = max(Q, F32(R + F32(1))) if kind == IMAGE else max(Q, X)
    else:
        S = F32(0)
        for i in range(T):
            S = F32(S + frame_step(i))
        for k, e in enumerate(cond_videos):
            t = F32(Q + S - F32(5.0 / 3.0)) if at_end and at_end[k] else Q
            g_rows, g_cols = spatial_grid(e[0], e[1])
            video_pos(t, e[2], g_rows, g_cols, False)
            add(tokens(e), COND_VIDEO, k, 3 * i_c + STREAM_VIDEO)

    audio_pos(Q, audio_frames, cols)
    final_audio = (o[0], o[0] + 2 * audio_frames, i_a)
    add(2 * audio_frames, AUDIO, -1, 3 * i_a + STREAM_AUDIO)
    video_pos(Q, T, rows, cols, True)
    n_video = T * (H // 2) * (W // 2)
    final_video = (o[0], o[0] + n_video, i_v)
    add(n_video, VIDEO, -1, 3 * i_v + STREAM_VIDEO)
    out = dict(positions=torch.tensor(pos, dtype=torch.float64), segments=segs, spans=spans,
               times=[float(t) for t in times], final_video=final_video, final_audio=final_audio)
    if curve > 0:
        idx0, weights = [], []
        for t in times:
            u = min(max(t, F32(0)), F32(1))
            p = F32(u * F32(curve - 1))
            i0 = min(int(math.floor(p)), curve - 2)
            idx0.append(i0)
            weights.append(float(F32(p - F32(i0))))
        out["idx0"], out["weights"] = idx0, weights
    return out


def sinusoid(dim, t, max_period=10000.0):
    """cos half first; t a list of floats -> (n, dim)."""
    t = torch.tensor(t, dtype=torch.float64)
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    a = t[:, None] * f[None]
    return torch.cat([torch.cos(a), torch.sin(a)], dim=-1)


# ---- network ----

def rope_angles(positions, inv_freq):
    """positions (N, 3), inv_freq (K,) -> (N, 3K), t axis first."""
    return torch.cat([positions[:, a:a + 1] * inv_freq[None, :] for a in range(3)], dim=-1)


def apply_rope(x, ang):
    """x (N, heads, d), ang (N, R/2): half-split pairs of the first R dims."""
    half = ang.shape[-1]
    rot = 2 * half
    assert rot <= x.shape[-1]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2, rest = x[..., :half], x[..., half:rot], x[..., rot:]
    return torch.cat([c * x1 - s * x2, s * x1 + c * x2, rest], dim=-1)


class TimeEmbedder(nn.Module):
    def __init__(self, freq, hidden, out):
        super().__init__()
        self.proj_in = nn.Linear(freq, hidden)
        self.proj_out = nn.Linear(hidden, out)

    def forward(self, x):
        return self.proj_out(F.silu(self.proj_in(x)))


class Attention(nn.Module):
    def __init__(self, hidden, heads, head_dim, eps):
        super().__init__()
        self.heads, self.head_dim = heads, head_dim
        self.qkv_proj = nn.Linear(hidden, 3 * heads * head_dim, bias=False)
        self.q_norm = RMSNorm(head_dim, eps)
        self.k_norm = RMSNorm(head_dim, eps)
        self.out_proj = nn.Linear(heads * head_dim, hidden, bias=False)

    def forward(self, x, ang=None):
        n = x.shape[0]
        q, k, v = self.qkv_proj(x).view(n, 3, self.heads, self.head_dim).unbind(1)
        q, k = self.q_norm(q), self.k_norm(k)
        if ang is not None:
            q, k = apply_rope(q, ang), apply_rope(k, ang)
        q, k, v = (t.transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.head_dim), dim=-1) @ v
        return self.out_proj(a.transpose(0, 1).reshape(n, -1))


class MLP(nn.Module):
    def __init__(self, hidden, ffn):
        super().__init__()
        self.fc1 = nn.Linear(hidden, 2 * ffn, bias=False)
        self.fc2 = nn.Linear(ffn, hidden, bias=False)

    def forward(self, x):
        a, b = self.fc1(x).chunk(2, dim=-1)
        return self.fc2(F.silu(a) * b)


class RefinerBlock(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.norm1 = RMSNorm(cfg["hidden"], 1e-5)
        self.norm2 = RMSNorm(cfg["hidden"], 1e-5)
        self.attn = Attention(cfg["hidden"], cfg["heads"], cfg["head_dim"], 1e-5)
        self.mlp = MLP(cfg["hidden"], cfg["ffn"])

    def forward(self, x):
        x = x + self.attn(self.norm1(x))
        return x + self.mlp(self.norm2(x))


class TokenRefiner(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.blocks = nn.ModuleList([RefinerBlock(cfg) for _ in range(cfg["refiner_layers"])])
        self.final_norm = RMSNorm(cfg["hidden"], 1e-5)

    def forward(self, x):
        for b in self.blocks:
            x = b(x)
        return self.final_norm(x)


class AdaLN(nn.Module):
    def __init__(self, time_dim, out, silu_first):
        super().__init__()
        self.linear = nn.Linear(time_dim, out)
        self.silu_first = silu_first

    def forward(self, u):
        return self.linear(F.silu(u) if self.silu_first else u)


def per_token(vectors, spans, n):
    """vectors (rows, C) -> (n, C): every span's tokens take the vector of its row."""
    out = torch.zeros(n, vectors.shape[-1], dtype=vectors.dtype)
    for b, e, r in spans:
        out[b:e] = vectors[r]
    return out


class Block(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        h = cfg["hidden"]
        self.norm1 = RMSNorm(h, 1e-5)
        self.norm2 = RMSNorm(h, 1e-5)
        self.attn = Attention(h, cfg["heads"], cfg["head_dim"], 1e-5)
        self.mlp = MLP(h, cfg["ffn"])
        self.adaln_proj = AdaLN(cfg["time_dim"], 18 * h, cfg["curve"] <= 0)

    def forward(self, x, u, spans, ang):
        n, h = x.shape
        # (n_t, 18h) -> rows 3 j + s of six vectors each
        m = self.adaln_proj(u).reshape(-1, 6, h)
        mod = [per_token(m[:, k], spans, n) for k in range(6)]
        y = self.norm1(x) * (1 + mod[1]) + mod[0]
        x = x + self.attn(y, ang) * mod[2]
        y = self.norm2(x) * (1 + mod[4]) + mod[3]
        return x + self.mlp(y) * mod[5]


class FinalLayer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        h = cfg["hidden"]
        self.norm = RMSNorm(h, 1e-5)
        self.adaln_proj = AdaLN(cfg["time_dim"], 2 * h, cfg["curve"] <= 0)
        self.video_out = nn.Linear(h, cfg["cv"] * 4)
        self.audio_out = nn.Linear(h, cfg["ca"])

    def forward(self, x, u, vspan, aspan):
        m = self.adaln_proj(u).reshape(-1, 2, x.shape[1])

        def read(span, out):
            b, e, r = span
            s = self.norm(x[b:e])
            return out(s * (1 + m[r, 1]) + m[r, 0])

        return read(vspan, self.video_out), read(aspan, self.audio_out)


def patchify(x):
    """(C, T, H, W) -> (T * H/2 * W/2, C * 4), feature c * 4 + py * 2 + px."""
    c, t, h, w = x.shape
    x = x.reshape(c, t, h // 2, 2, w // 2, 2).permute(1, 2, 4, 0, 3, 5)
    return x.reshape(t * (h // 2) * (w // 2), c * 4)


def unpatchify(tok, c, t, h, w):
    x = tok.reshape(t, h // 2, w // 2, c, 2, 2).permute(3, 0, 1, 4, 2, 5)
    return x.reshape(c, t, h, w)


class MiniMaxH3(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        h = cfg["hidden"]
        self.video_patch_proj = nn.Linear(cfg["cv"] * 4, h)
        self.audio_patch_proj = nn.Linear(cfg["ca"], h)
        self.condition_proj = nn.Linear(cfg["text_dim"], h)
        if cfg["curve"] <= 0:
            self.time_embedder = TimeEmbedder(cfg["freq_dim"], cfg["time_hidden"], cfg["time_dim"])
        else:
            self.adaln_t_table = nn.Parameter(torch.zeros(cfg["curve"], cfg["time_dim"]))
        self.token_refiner = TokenRefiner(cfg)
        self.blocks = nn.ModuleList([Block(cfg) for _ in range(cfg["layers"])])
        self.final_layer = FinalLayer(cfg)
        self.rope = nn.Module()
        self.rope.register_buffer("inv_freq", torch.zeros(cfg["rope_freqs"]))

    def time_vectors(self, lay):
        if self.cfg["curve"] <= 0:
            return self.time_embedder(sinusoid(self.cfg["freq_dim"], lay["times"]).to(self.condition_proj.weight.dtype))
        i0 = torch.tensor(lay["idx0"])
        wt = torch.tensor(lay["weights"], dtype=self.adaln_t_table.dtype)[:, None]
        r0, r1 = self.adaln_t_table[i0], self.adaln_t_table[i0 + 1]
        return r0 + (r1 - r0) * wt

    def forward(self, video, audio, context, lay, cond_videos=(), cond_audios=()):
        """video (Cv, T, H, W), audio (Ca, 2, F), context (L, C)."""
        vt = [patchify(x) for x in list(cond_videos) + [video]]
        at = [a.permute(1, 2, 0).reshape(-1, a.shape[0]) for a in list(cond_audios) + [audio]]
        if context.shape[-1] == self.cfg["hidden"]:
            e = context
        else:
            e = self.token_refiner(self.condition_proj(context))
        pieces = []
        for b, end, kind, src in lay["segments"]:
            if end <= b:
                continue
            if kind == TEXT:
                p = e
            elif kind == COND_VIDEO:
                p = vt[src]
            elif kind == COND_AUDIO:
                p = at[src]
            elif kind == AUDIO:
                p = at[-1]
            else:
                p = vt[-1]
            pieces.append(p if kind == TEXT else None)
            if kind in (COND_VIDEO, VIDEO):
                pieces[-1] = self.video_patch_proj(p)
            elif kind in (COND_AUDIO, AUDIO):
                pieces[-1] = self.audio_patch_proj(p)
        x = torch.cat(pieces, dim=0)
        u = self.time_vectors(lay)
        ang = rope_angles(lay["positions"], self.rope.inv_freq)
        for blk in self.blocks:
            x = blk(x, u, lay["spans"], ang)
        vo, ao = self.final_layer(x, u, lay["final_video"], lay["final_audio"])
        c, t, h, w = video.shape
        v_pred = -unpatchify(vo, c, t, h, w)
        fr = audio.shape[2]
        a_pred = -ao.reshape(2, fr, -1).permute(2, 0, 1)
        return v_pred, a_pred


def noise_levels(timestep, video_shift, audio_shift):
    v = min(max(timestep / 1000.0, 1e-6), 1.0)
    a, b = video_shift, audio_shift
    w0 = v / (a + (1 - a) * v)
    return v, b * w0 / (1 + (b - 1) * w0)

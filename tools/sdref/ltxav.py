"""PyTorch reference of the LTX joint audio-video transformer, written from the published
architecture: a video and an audio token stream, each with adaptive-norm modulated self-attention
(RMS-normalised queries and keys over all heads, per-head rotary positions with half-split
pairing, optional per-head output gates), text cross-attention and a GELU feed-forward layer,
exchanging information through audio-to-video and video-to-audio attentions; text connectors with
learned registers; fractional rotary positions (seconds, pixels) mapped to [-1, 1]. Files of the
first release carry the text projection in the network ("caption_projection" and
"audio_caption_projection": linear, tanh GELU, linear from the caption features to each stream's
width), applied to each stream's context after its connector (the maker's
caption_proj_before_connector false). Each stream's noise level (sigma, one value per batch item)
drives its prompt AdaLN and the other stream's cross-modal gate; its timesteps drive the rest.

Tokens are [B, N, D]; the video latent [B, C, T, H, W]; the audio latent [B, 8, F, 16]. Rotary
tables are angle tensors [N, heads, head_dim / 2]. The frequency grid is the maker's float64 one
(numpy linspace and power, rounded once to float32; "frequencies_precision": "float64"), or with
double_rope=False its float32 one; coordinates and their products in single precision; the
connector frequencies in double.
"""
import math

import numpy as np
import torch
from torch import nn

F32 = np.float32


def rms(x, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)


class RMSNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return rms(x, self.eps) * self.weight


def sinusoid(t, dim=256, max_period=10000.0):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    args = t.double()[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], -1)


class TimestepEmbedder(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.linear_1 = nn.Linear(256, dim)
        self.linear_2 = nn.Linear(dim, dim)

    def forward(self, t):
        return self.linear_2(torch.nn.functional.silu(self.linear_1(sinusoid(t))))


class AdaLayerNormSingle(nn.Module):
    def __init__(self, dim, rows):
        super().__init__()
        self.emb = nn.Module()
        self.emb.timestep_embedder = TimestepEmbedder(dim)
        self.linear = nn.Linear(dim, rows * dim)

    def forward(self, t):
        emb = self.emb.timestep_embedder(t)
        return self.linear(torch.nn.functional.silu(emb)), emb


def rotate(x, ang):
    """x [B, N, h·d], ang [N, h, d/2]: element k of a head with element k + d/2."""
    B, N, I = x.shape
    h, half = ang.shape[1], ang.shape[2]
    x = x.reshape(B, N, h, 2 * half)
    a, b = x[..., :half], x[..., half:]
    c, s = torch.cos(ang)[None], torch.sin(ang)[None]
    return torch.cat([a * c - b * s, a * s + b * c], -1).reshape(B, N, I)


class CrossAttention(nn.Module):
    def __init__(self, q_dim, k_dim, heads, dim_head, gated):
        super().__init__()
        inner = heads * dim_head
        self.heads, self.dim_head = heads, dim_head
        self.q_norm = RMSNorm(inner, 1e-6)
        self.k_norm = RMSNorm(inner, 1e-6)
        self.to_q = nn.Linear(q_dim, inner)
        self.to_k = nn.Linear(k_dim, inner)
        self.to_v = nn.Linear(k_dim, inner)
        if gated:
            self.to_gate_logits = nn.Linear(q_dim, heads)
        self.to_out = nn.ModuleList([nn.Linear(inner, q_dim)])

    def forward(self, x, context=None, pe=None, k_pe=None):
        src = x if context is None else context
        q = self.q_norm(self.to_q(x))
        k = self.k_norm(self.to_k(src))
        v = self.to_v(src)
        if pe is not None:
            q = rotate(q, pe)
            k = rotate(k, pe if k_pe is None else k_pe)
        B, N, _ = q.shape
        M = k.shape[1]
        h, d = self.heads, self.dim_head
        q = q.reshape(B, N, h, d).transpose(1, 2)
        k = k.reshape(B, M, h, d).transpose(1, 2)
        v = v.reshape(B, M, h, d).transpose(1, 2)
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), -1)
        o = (w @ v).transpose(1, 2)  # [B, N, h, d]
        if hasattr(self, "to_gate_logits"):
            o = o * (2.0 * torch.sigmoid(self.to_gate_logits(x)))[..., None]
        return self.to_out[0](o.reshape(B, N, h * d))


class GELUProj(nn.Module):
    def __init__(self, dim, inner, bias):
        super().__init__()
        self.proj = nn.Linear(dim, inner, bias=bias)

    def forward(self, x):
        return torch.nn.functional.gelu(self.proj(x), approximate="tanh")


class FeedForward(nn.Module):
    def __init__(self, dim, bias=True):
        super().__init__()
        self.net = nn.ModuleList([GELUProj(dim, 4 * dim, bias), nn.Identity(), nn.Linear(4 * dim, dim, bias=bias)])

    def forward(self, x):
        return self.net[2](self.net[0](x))


class CaptionProjection(nn.Module):
    def __init__(self, cin, width):
        super().__init__()
        self.linear_1 = nn.Linear(cin, width)
        self.linear_2 = nn.Linear(width, width)

    def forward(self, x):
        return self.linear_2(torch.nn.functional.gelu(self.linear_1(x), approximate="tanh"))


class BasicTransformerBlock1D(nn.Module):
    def __init__(self, dim, heads, dim_head, gated, ff_bias=True):
        super().__init__()
        self.attn1 = CrossAttention(dim, dim, heads, dim_head, gated)
        self.ff = FeedForward(dim, ff_bias)

    def forward(self, x, pe):
        x = x + self.attn1(rms(x), pe=pe)
        return x + self.ff(rms(x))


class Embeddings1DConnector(nn.Module):
    def __init__(self, dim, heads, dim_head, layers, registers, gated, ff_bias=True):
        super().__init__()
        self.transformer_1d_blocks = nn.ModuleList(
            [BasicTransformerBlock1D(dim, heads, dim_head, gated, ff_bias) for _ in range(layers)])
        self.registers = registers
        if registers > 0:
            self.learnable_registers = nn.Parameter(torch.zeros(registers, dim))

    def forward(self, x, pe=None):
        B, L, D = x.shape
        R = self.registers
        if R > 0:
            Lx = R * ((max(L, 1024) + R - 1) // R)
            if L < Lx:
                tiled = self.learnable_registers.repeat(Lx // R, 1)
                x = torch.cat([x, tiled[L:][None].expand(B, -1, -1)], 1)
        for blk in self.transformer_1d_blocks:
            x = blk(x, pe)
        return rms(x)


def chunks(table, mod, first=0, rows=None):
    """table (n, D) rows [first, first + rows) plus mod [T, rows·D] -> rows pieces [T, D]."""
    rows = rows if rows is not None else table.shape[0] - first
    T = mod.shape[0]
    s = mod.reshape(T, rows, -1) + table[first:first + rows][None]
    return [s[:, i] for i in range(rows)]


def per_token(x, p):
    """A piece [T, D] as x [B, N, D] takes it."""
    B, N, _ = x.shape
    if p.shape[0] == N and B == 1 and N > 1:
        return p[None]
    return p[:, None, :]


def modulate(x, shift, scale):
    return x + x * per_token(x, scale) + per_token(x, shift)


def gated(x, y, gate):
    return x + y * per_token(y, gate)


class BasicAVTransformerBlock(nn.Module):
    def __init__(self, D, Da, h, ha, d, da, ctx_dim, actx_dim, gated_attn, prompt_mod, ff_bias, audio_ff_bias):
        super().__init__()
        n = 9 if prompt_mod else 6
        self.prompt_mod = prompt_mod
        A = lambda q, k, hh, dd: CrossAttention(q, k, hh, dd, gated_attn)  # noqa: E731
        self.attn1 = A(D, D, h, d)
        self.audio_attn1 = A(Da, Da, ha, da)
        self.attn2 = A(D, ctx_dim, h, d)
        self.audio_attn2 = A(Da, actx_dim, ha, da)
        self.audio_to_video_attn = A(D, Da, ha, da)
        self.video_to_audio_attn = A(Da, D, ha, da)
        self.ff = FeedForward(D, ff_bias)
        self.audio_ff = FeedForward(Da, audio_ff_bias)
        self.scale_shift_table = nn.Parameter(torch.zeros(n, D))
        self.audio_scale_shift_table = nn.Parameter(torch.zeros(n, Da))
        if prompt_mod:
            self.prompt_scale_shift_table = nn.Parameter(torch.zeros(2, D))
            self.audio_prompt_scale_shift_table = nn.Parameter(torch.zeros(2, Da))
        self.scale_shift_table_a2v_ca_audio = nn.Parameter(torch.zeros(5, Da))
        self.scale_shift_table_a2v_ca_video = nn.Parameter(torch.zeros(5, D))

    def text(self, x, ctx, attn, ptable, pmod, c):
        if not self.prompt_mod:
            return x + attn(rms(x), ctx)
        # Without the prompt AdaLN (use_prompt_adaln_single false) only the table shifts and scales.
        p = [ptable[0][None], ptable[1][None]] if pmod is None else chunks(ptable, pmod)
        return gated(x, attn(modulate(rms(x), c[6], c[7]), modulate(ctx, p[0], p[1])), c[8])

    def forward(self, vx, ax, vctx, actx, m, pe):
        c = chunks(self.scale_shift_table, m["v_mod"])
        vx = gated(vx, self.attn1(modulate(rms(vx), c[0], c[1]), pe=pe["video"]), c[2])
        vx = self.text(vx, vctx, self.attn2, getattr(self, "prompt_scale_shift_table", None), m.get("v_prompt"), c)
        if ax is not None:
            ca = chunks(self.audio_scale_shift_table, m["a_mod"])
            ax = gated(ax, self.audio_attn1(modulate(rms(ax), ca[0], ca[1]), pe=pe["audio"]), ca[2])
            ax = self.text(ax, actx, self.audio_attn2, getattr(self, "audio_prompt_scale_shift_table", None),
                           m.get("a_prompt"), ca)
            vn, an = rms(vx), rms(ax)
            tv = chunks(self.scale_shift_table_a2v_ca_video, m["av_video"], 0, 4)
            ta = chunks(self.scale_shift_table_a2v_ca_audio, m["av_audio"], 0, 4)
            gv = chunks(self.scale_shift_table_a2v_ca_video, m["a2v_gate"], 4, 1)
            ga = chunks(self.scale_shift_table_a2v_ca_audio, m["v2a_gate"], 4, 1)
            o = self.audio_to_video_attn(modulate(vn, tv[1], tv[0]), modulate(an, ta[1], ta[0]),
                                         pe["video_cross"], pe["audio_cross"])
            vx = gated(vx, o, gv[0])
            o = self.video_to_audio_attn(modulate(an, ta[3], ta[2]), modulate(vn, tv[3], tv[2]),
                                         pe["audio_cross"], pe["video_cross"])
            ax = gated(ax, o, ga[0])
            ax = gated(ax, self.audio_ff(modulate(rms(ax), ca[3], ca[4])), ca[5])
        vx = gated(vx, self.ff(modulate(rms(vx), c[3], c[4])), c[5])
        return vx, ax


# ---------------------------------------------------------------- configuration and tables

class Config:
    def __init__(self, **kw):
        self.in_channels = 128
        self.out_channels = 128
        self.hidden = 3840
        self.cross_dim = 4096
        self.caption_channels = 3840
        self.heads, self.head_dim = 30, 128
        self.layers = 28
        self.theta = 10000.0
        self.max_pos = (20, 2048, 2048)
        self.latent_scale = (8, 32, 32)
        self.timestep_scale = 1000.0
        self.audio_in = 128
        self.audio_out = 128
        self.audio_hidden = 2048
        self.audio_cross_dim = 2048
        self.audio_heads, self.audio_head_dim = 32, 64
        self.audio_max_pos = 20
        self.av_ca_timestep_scale = 1000.0
        self.video_connector = None  # (dim, heads, head_dim, layers, registers, gated)
        self.audio_connector = None
        self.prompt_mod = False
        self.gated = False
        self.ff_bias = True
        self.audio_ff_bias = True
        self.keyframe = False
        self.caption_proj = False  # the text projections inside the network
        self.prompt_adaln = True
        self.double_rope = True
        self.__dict__.update(kw)


def frequencies(n, theta, double=True):
    """The maker's grid: theta ** linspace(0, 1, n) · π/2 in float64 rounded to float32, or (double
    False) its float32 form, here each step rounded to single precision."""
    if double:
        return (np.power(float(theta), np.linspace(0.0, 1.0, n, dtype=np.float64)) * math.pi / 2).astype(F32)
    lt = F32(math.log(F32(theta)))
    out = []
    for k in range(n):
        e = F32(0.0) if n == 1 else F32(F32(k) / F32(n - 1))
        out.append(F32(F32(math.exp(F32(lt * e))) * F32(math.pi / 2)))
    return np.array(out, dtype=F32)


def frame_time(cfg, t, fps):
    s = cfg.latent_scale[0]
    start = F32(max(s * t + 1 - s, 0))
    end = F32(max(s * (t + 1) + 1 - s, 0))
    fps = F32(fps)
    return F32(F32(F32(start / fps) + F32(end / fps)) / F32(2))


def to_heads(angles, heads):
    """[N, D/2] float32 angles -> [N, heads, D/2/heads] doubles."""
    a = torch.from_numpy(np.asarray(angles, dtype=F32).astype(np.float64))
    return a.reshape(a.shape[0], heads, -1)


def video_angles(cfg, W, H, T, fps, positions=None):
    """positions: None or a float32 array [N, 3, 2] (token, axis, start/end)."""
    D = cfg.hidden
    n = D // 6
    lead = D // 2 - 3 * n
    f = frequencies(n, cfg.theta, cfg.double_rope)
    N = W * H * T
    out = np.zeros((N, D // 2), dtype=F32)
    s1, s2 = F32(cfg.latent_scale[1]), F32(cfg.latent_scale[2])
    for i in range(N):
        if positions is not None:
            coord = [F32(F32(positions[i, a, 0] + positions[i, a, 1]) / F32(2)) for a in range(3)]
        else:
            w, h, t = i % W, (i // W) % H, i // (W * H)
            coord = [frame_time(cfg, t, fps), F32(F32(h) * s1 + F32(s1 / F32(2))), F32(F32(w) * s2 + F32(s2 / F32(2)))]
        u = [F32(F32(2) * F32(coord[a] / F32(cfg.max_pos[a])) - F32(1)) for a in range(3)]
        for k in range(n):
            for a in range(3):
                out[i, lead + 3 * k + a] = F32(f[k] * u[a])
    return to_heads(out, cfg.heads)


def one_axis(coords, dim, heads, theta, bound, double=True):
    f = frequencies(dim // 2, theta, double)
    out = np.zeros((len(coords), dim // 2), dtype=F32)
    for i, c in enumerate(coords):
        u = F32(F32(F32(2) * F32(c)) / F32(bound) - F32(1))
        out[i] = (f * u).astype(F32)
    return to_heads(out, heads)


def audio_start(i):
    return F32(F32(F32(max(4 * i + 1 - 4, 0)) * F32(160)) / F32(16000))


def audio_coords(frames):
    return [F32(F32(audio_start(i) + audio_start(i + 1)) / F32(2)) for i in range(frames)]


def audio_angles(cfg, frames, cross=False):
    if cross:
        return one_axis(audio_coords(frames), cfg.audio_cross_dim, cfg.audio_heads, cfg.theta,
                        max(cfg.max_pos[0], cfg.audio_max_pos), cfg.double_rope)
    return one_axis(audio_coords(frames), cfg.audio_hidden, cfg.audio_heads, cfg.theta, cfg.audio_max_pos,
                    cfg.double_rope)


def video_cross_angles(cfg, W, H, T, fps, positions=None):
    N = W * H * T
    if positions is not None:
        coords = [F32(F32(positions[i, 0, 0] + positions[i, 0, 1]) / F32(2)) for i in range(N)]
    else:
        coords = [frame_time(cfg, i // (W * H), fps) for i in range(N)]
    return one_axis(coords, cfg.audio_cross_dim, cfg.audio_heads, cfg.theta, max(cfg.max_pos[0], cfg.audio_max_pos),
                    cfg.double_rope)


def connector_angles(dim, heads, length):
    n = dim // 2
    f = [math.exp((0.0 if n == 1 else k / (n - 1)) * math.log(10000.0)) * (math.pi / 2.0) for k in range(n)]
    out = np.zeros((length, n), dtype=F32)
    for i in range(length):
        u = 2.0 * i / 4096.0 - 1.0
        out[i] = np.array([F32(fk * u) for fk in f], dtype=F32)
    return to_heads(out, heads)


def rows(angles):
    """The engine's row data: per token and angle cos, -sin, sin, cos."""
    a = angles.reshape(angles.shape[0], -1)
    c, s = torch.cos(a), torch.sin(a)
    return torch.stack([c, -s, s, c], -1).reshape(-1)


# ---------------------------------------------------------------- network

class LTXAVModel(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        D, Da = cfg.hidden, cfg.audio_hidden
        n = 9 if cfg.prompt_mod else 6
        self.patchify_proj = nn.Linear(cfg.in_channels, D)
        self.audio_patchify_proj = nn.Linear(cfg.audio_in, Da)
        self.adaln_single = AdaLayerNormSingle(D, n)
        self.audio_adaln_single = AdaLayerNormSingle(Da, n)
        if cfg.prompt_mod and cfg.prompt_adaln:
            self.prompt_adaln_single = AdaLayerNormSingle(D, 2)
            self.audio_prompt_adaln_single = AdaLayerNormSingle(Da, 2)
        if cfg.caption_proj:
            self.caption_projection = CaptionProjection(cfg.caption_channels, D)
            self.audio_caption_projection = CaptionProjection(cfg.caption_channels, Da)
        self.av_ca_video_scale_shift_adaln_single = AdaLayerNormSingle(D, 4)
        self.av_ca_a2v_gate_adaln_single = AdaLayerNormSingle(D, 1)
        self.av_ca_audio_scale_shift_adaln_single = AdaLayerNormSingle(Da, 4)
        self.av_ca_v2a_gate_adaln_single = AdaLayerNormSingle(Da, 1)
        if cfg.video_connector is not None:
            self.video_embeddings_connector = Embeddings1DConnector(*cfg.video_connector)
        if cfg.audio_connector is not None:
            self.audio_embeddings_connector = Embeddings1DConnector(*cfg.audio_connector)
        self.transformer_blocks = nn.ModuleList([
            BasicAVTransformerBlock(D, Da, cfg.heads, cfg.audio_heads, cfg.head_dim, cfg.audio_head_dim,
                                    cfg.cross_dim, cfg.audio_cross_dim, cfg.gated, cfg.prompt_mod, cfg.ff_bias,
                                    cfg.audio_ff_bias) for _ in range(cfg.layers)])
        self.proj_out = nn.Linear(D, cfg.out_channels)
        self.audio_proj_out = nn.Linear(Da, cfg.audio_out)
        self.scale_shift_table = nn.Parameter(torch.zeros(2, D))
        self.audio_scale_shift_table = nn.Parameter(torch.zeros(2, Da))
        if cfg.keyframe:
            self.keyframes_abs_pos_embedding = nn.Parameter(torch.zeros(1, D))

    def connector_table(self, conn, c0, c1):
        cfg = self.cfg
        if conn is None:
            return None
        dim, heads, _, _, R, _ = conn
        joined = c0 == cfg.cross_dim + cfg.audio_cross_dim or c0 == 2 * cfg.caption_channels
        if c0 != dim and not (joined and c1 < 1024):
            return None
        L = c1 if R < 1 else R * ((max(c1, 1024) + R - 1) // R)
        return connector_angles(dim, heads, L)

    def forward(self, video, audio, t, context, audio_t=None, fps=24.0, positions=None, sigma=None, audio_sigma=None):
        """video [B, C, T, H, W]; audio [B', 8, F, 16] or None; t [1 or N] the video timesteps (one per token
        when some tokens are kept); sigma the video's noise level (default: its one timestep); audio_sigma
        the audio's (default: its one timestep, the largest of its timesteps, or without them the video's);
        audio_t the audio timesteps (default: its sigma); context [B, c1, c0] or None."""
        cfg = self.cfg
        B, C, T, H, W = video.shape
        N = T * H * W
        vx = self.patchify_proj(video.reshape(B, C, N).transpose(1, 2))
        if cfg.keyframe:
            K = W * H
            vx = torch.cat([vx[:, :K] + self.keyframes_abs_pos_embedding[0], vx[:, K:]], 1)
        ax = None
        if audio is not None:
            Ba, Ca, Fr, bins = audio.shape
            ax = self.audio_patchify_proj(audio.permute(0, 2, 1, 3).reshape(Ba, Fr, Ca * bins))
        pe = {"video": video_angles(cfg, W, H, T, fps, positions)}
        if ax is not None:
            Fr = ax.shape[1]
            pe["audio"] = audio_angles(cfg, Fr)
            pe["audio_cross"] = audio_angles(cfg, Fr, cross=True)
            pe["video_cross"] = video_cross_angles(cfg, W, H, T, fps, positions)
        vctx = actx = None
        if context is not None:
            c0, c1 = context.shape[2], context.shape[1]
            vpe = self.connector_table(cfg.video_connector, c0, c1)
            ape = self.connector_table(cfg.audio_connector, c0, c1) if ax is not None else None
            bypass = False
            if c0 == cfg.cross_dim + cfg.audio_cross_dim:
                vctx, actx = context[..., :cfg.cross_dim], context[..., cfg.cross_dim:]
                bypass = c1 >= 1024
            elif c0 == 2 * cfg.caption_channels:
                vctx, actx = context[..., :cfg.caption_channels], context[..., cfg.caption_channels:]
            else:
                vctx = actx = context
            if ax is None:
                actx = None
            if not bypass:
                if cfg.video_connector is not None and vctx.shape[2] == cfg.video_connector[0]:
                    vctx = self.video_embeddings_connector(vctx, vpe)
                if ax is not None and cfg.audio_connector is not None and actx.shape[2] == cfg.audio_connector[0]:
                    actx = self.audio_embeddings_connector(actx, ape)
            if cfg.caption_proj:
                vctx = self.caption_projection(vctx)
                if actx is not None:
                    actx = self.audio_caption_projection(actx)
        # Published timestep handling: every AdaLN module sees its input times the timestep multiplier
        # (1000). The stream's own adaLN, its prompt adaLN (its noise level) and its cross-modal scale/shift
        # adaLN (its own timesteps) follow the stream; the cross-modal gate adaLN takes the other stream's
        # noise level times av_ca_timestep_scale_multiplier.
        t = t.double()
        sv = t if sigma is None else sigma.double()
        assert sv.numel() == 1, "per-token video timesteps need the video's sigma"
        if audio_sigma is not None:
            sa = audio_sigma.double()
        elif audio_t is not None:
            sa = audio_t.double().max().reshape(1)
        else:
            sa = sv
        J = sa if audio_t is None else audio_t.double()
        s, g = cfg.timestep_scale, cfg.av_ca_timestep_scale
        v_mod, v_emb = self.adaln_single(t * s)
        a_mod, a_emb = self.audio_adaln_single(J * s)
        m = {"v_mod": v_mod, "a_mod": a_mod}
        if cfg.prompt_mod and cfg.prompt_adaln:
            m["v_prompt"] = self.prompt_adaln_single(sv * s)[0]
            m["a_prompt"] = self.audio_prompt_adaln_single(sa * s)[0]
        m["av_video"] = self.av_ca_video_scale_shift_adaln_single(t * s)[0]
        m["a2v_gate"] = self.av_ca_a2v_gate_adaln_single(sa * g)[0]
        m["av_audio"] = self.av_ca_audio_scale_shift_adaln_single(J * s)[0]
        m["v2a_gate"] = self.av_ca_v2a_gate_adaln_single(sv * g)[0]
        for blk in self.transformer_blocks:
            vx, ax = blk(vx, ax, vctx, actx, m, pe)

        def out(x, table, emb, proj):
            shift, scale = table[0][None] + emb, table[1][None] + emb
            x = torch.nn.functional.layer_norm(x, (x.shape[-1],), eps=1e-6)
            return proj(modulate(x, shift, scale))

        v = out(vx, self.scale_shift_table, v_emb, self.proj_out)
        v = v.transpose(1, 2).reshape(B, cfg.out_channels, T, H, W)
        a = None
        if ax is not None:
            a = out(ax, self.audio_scale_shift_table, a_emb, self.audio_proj_out)
            Ba, Fr, _ = a.shape
            a = a.reshape(Ba, Fr, 8, 16).permute(0, 2, 1, 3)
        return v, a

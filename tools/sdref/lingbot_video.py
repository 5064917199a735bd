"""PyTorch reference of the LingBot Video diffusion transformer, written from the published
architecture: a video DiT whose blocks run rotary self-attention over the video tokens followed by
the text tokens, with adaptive modulation (shift, scale and tanh gate) from the timestep plus a
learned table, post-norms after attention and feed-forward, and in some blocks a mixture of
experts with a sigmoid router, group-limited top-k routing (DeepSeek-V3 style: groups scored by
their two best experts, the best groups kept), renormalised and scaled weights and a shared
expert.

Tensors are in PyTorch order: a latent video [C, T, H, W], tokens [L, width]. Ties in every top-k
go to the lower index (stable descending sorts), so routing is reproducible when scores are equal.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def rms_norm(x, weight, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


class RMSNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return rms_norm(x, self.weight, self.eps)


def topk_stable(x, k):
    """Indices of the k largest values along the last axis, best first, ties to the lower index."""
    return torch.sort(x, dim=-1, descending=True, stable=True).indices[..., :k]


def rope_angles(ids, axes_dim, theta):
    """ids [L, 3] -> angles [L, sum(axes_dim) / 2]: per axis of width d the frequencies
    theta^(-2k/d), k < d/2, times the axis position; axes concatenated."""
    parts = []
    for a, d in enumerate(axes_dim):
        k = torch.arange(0, d, 2, dtype=torch.float64) / d
        omega = 1.0 / (theta ** k)
        parts.append(ids[:, a:a + 1].double() * omega[None, :])
    return torch.cat(parts, dim=1)


def apply_rope(x, angles):
    """x [L, heads, d]; adjacent pairs (2j, 2j+1) rotated by angle j."""
    cos = torch.cos(angles)[:, None, :].to(x.dtype)
    sin = torch.sin(angles)[:, None, :].to(x.dtype)
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], dim=-1)
    return out.flatten(-2)


def timestep_embedding(t, dim, max_period=10000.0):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float64) / half)
    args = t.double()[:, None] * freqs[None, :]
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    if dim % 2:
        emb = torch.cat([emb, torch.zeros_like(emb[:, :1])], dim=-1)
    return emb


def video_text_ids(t, h, w, text_len):
    """The video grid (frame from text_len + 1, row, column), then the text (1 ... text_len, 0, 0)."""
    rows = []
    for f in range(t):
        for i in range(h):
            for j in range(w):
                rows.append([text_len + 1 + f, i, j])
    for i in range(1, text_len + 1):
        rows.append([i, 0, 0])
    return torch.tensor(rows, dtype=torch.float64)


class GatedMLP(nn.Module):
    def __init__(self, dim, hidden):
        super().__init__()
        self.gate_proj = nn.Linear(dim, hidden, bias=False)
        self.up_proj = nn.Linear(dim, hidden, bias=False)
        self.down_proj = nn.Linear(hidden, dim, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class Router(nn.Module):
    def __init__(self, dim, experts, correction_bias):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(experts, dim))
        if correction_bias:
            self.e_score_correction_bias = nn.Parameter(torch.zeros(experts))
        else:
            self.e_score_correction_bias = None


def group_limited_topk(choice, k, n_group, topk_group):
    """choice [T, E] -> chosen experts [T, k]. With groups: each group scored by the sum of its two
    largest values, the topk_group best groups kept, the other experts pushed down by 1e9 (in the
    choice's own precision), then the top k."""
    if n_group <= 1 or topk_group <= 0:
        return topk_stable(choice, k)
    T, E = choice.shape
    per = E // n_group
    grouped = choice.view(T, n_group, per)
    best2 = torch.gather(grouped, -1, topk_stable(grouped, 2))
    group_scores = best2[..., 0] + best2[..., 1]
    kept = topk_stable(group_scores, topk_group)  # [T, Kg]
    allowed = torch.zeros(T, n_group, dtype=choice.dtype)
    allowed.scatter_(1, kept, 1.0)
    allowed = allowed[:, :, None].expand(T, n_group, per).reshape(T, E)
    penalty = allowed * 1e9 - 1e9
    return topk_stable(choice + penalty, k)


class SparseMoe(nn.Module):
    def __init__(self, dim, inter, experts, k, shared, norm_topk, route_scale, n_group, topk_group,
                 correction_bias=True, stored_experts=True):
        """Without stored_experts the expert weights come from expert(e), which a caller provides."""
        super().__init__()
        self.k, self.norm_topk, self.route_scale = k, norm_topk, route_scale
        self.n_group, self.topk_group = n_group, topk_group
        self.router = Router(dim, experts, correction_bias)
        if stored_experts:
            self.experts = nn.Module()
            self.experts.w1 = nn.Parameter(torch.zeros(experts, inter, dim))
            self.experts.w2 = nn.Parameter(torch.zeros(experts, dim, inter))
            self.experts.w3 = nn.Parameter(torch.zeros(experts, inter, dim))
        self.shared_experts = GatedMLP(dim, inter * shared) if shared > 0 else None

    def expert(self, e):
        """(w1 [I, D], w2 [D, I], w3 [I, D]) of expert e."""
        return self.experts.w1[e], self.experts.w2[e], self.experts.w3[e]

    def route(self, x):
        """x [T, D] -> (chosen experts [T, k], their weights [T, k])."""
        scores = torch.sigmoid(x @ self.router.weight.t())
        choice = scores if self.router.e_score_correction_bias is None else scores + self.router.e_score_correction_bias
        idx = group_limited_topk(choice, self.k, self.n_group, self.topk_group)
        w = torch.gather(scores, 1, idx)
        if self.norm_topk and self.k > 1:
            w = w / torch.clamp(w.sum(-1, keepdim=True), min=2.0 ** -14)
        if self.route_scale != 1.0:
            w = w * self.route_scale
        return idx, w

    def forward(self, x):
        shape = x.shape
        x = x.reshape(-1, shape[-1])
        idx, w = self.route(x)
        out = torch.zeros_like(x)
        for e in torch.unique(idx).tolist():
            rows, slots = torch.nonzero(idx == e, as_tuple=True)
            w1, w2, w3 = self.expert(e)
            xe = x[rows]
            o = (F.silu(xe @ w1.t()) * (xe @ w3.t())) @ w2.t()
            out.index_add_(0, rows, w[rows, slots][:, None] * o)
        if self.shared_experts is not None:
            out = out + self.shared_experts(x)
        return out.reshape(shape)


class Attention(nn.Module):
    def __init__(self, dim, heads, qkv_bias, out_bias, eps):
        super().__init__()
        self.heads, self.head_dim = heads, dim // heads
        self.to_q = nn.Linear(dim, dim, bias=qkv_bias)
        self.to_k = nn.Linear(dim, dim, bias=qkv_bias)
        self.to_v = nn.Linear(dim, dim, bias=qkv_bias)
        self.norm_q = RMSNorm(self.head_dim, eps)
        self.norm_k = RMSNorm(self.head_dim, eps)
        self.to_out = nn.Linear(dim, dim, bias=out_bias)

    def forward(self, x, angles):
        L = x.shape[0]
        q = apply_rope(self.norm_q(self.to_q(x).view(L, self.heads, self.head_dim)), angles)
        k = apply_rope(self.norm_k(self.to_k(x).view(L, self.heads, self.head_dim)), angles)
        v = self.to_v(x).view(L, self.heads, self.head_dim)
        att = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(self.head_dim)
        o = torch.einsum("hqk,khd->qhd", att.softmax(-1), v)
        return self.to_out(o.reshape(L, -1))


class Block(nn.Module):
    def __init__(self, dim, heads, ffn_dim, eps, qkv_bias=False, out_bias=True, moe=None):
        super().__init__()
        self.scale_shift_table = nn.Parameter(torch.zeros(1, 6 * dim))
        self.norm1 = RMSNorm(dim, eps)
        self.attn = Attention(dim, heads, qkv_bias, out_bias, eps)
        self.norm_post_attn = RMSNorm(dim, eps)
        self.norm2 = RMSNorm(dim, eps)
        self.ffn = SparseMoe(dim, **moe) if moe is not None else GatedMLP(dim, ffn_dim)
        self.norm_post_ffn = RMSNorm(dim, eps)

    def forward(self, x, mod, angles):
        """x [L, D], mod [L, 6D] or [1, 6D]."""
        shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = (mod + self.scale_shift_table).chunk(6, dim=-1)
        h = self.norm1(x) * (1 + scale_msa) + shift_msa
        x = x + torch.tanh(gate_msa) * self.norm_post_attn(self.attn(h, angles))
        h = self.norm2(x) * (1 + scale_mlp) + shift_mlp
        return x + torch.tanh(gate_mlp) * self.norm_post_ffn(self.ffn(h))


class TextEmbedder(nn.Module):
    def __init__(self, text_dim, dim, eps):
        super().__init__()
        self.norm = RMSNorm(text_dim, eps)
        self.linear_1 = nn.Linear(text_dim, dim)
        self.linear_2 = nn.Linear(dim, dim)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(self.norm(x))))


class TimeEmbedder(nn.Module):
    def __init__(self, freq_dim, dim):
        super().__init__()
        self.linear_1 = nn.Linear(freq_dim, dim)
        self.linear_2 = nn.Linear(dim, dim)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)))


def patchify(x, pt, ph, pw):
    """[C, T, H, W] -> [t·h·w, C·pt·ph·pw], frames slowest, the channel slowest in a token."""
    C, T, H, W = x.shape
    x = x.reshape(C, T // pt, pt, H // ph, ph, W // pw, pw).permute(1, 3, 5, 0, 2, 4, 6)
    return x.reshape((T // pt) * (H // ph) * (W // pw), C * pt * ph * pw)


def unpatchify(tokens, t, h, w, pt, ph, pw):
    C = tokens.shape[1] // (pt * ph * pw)
    x = tokens.reshape(t, h, w, C, pt, ph, pw).permute(3, 0, 4, 1, 5, 2, 6)
    return x.reshape(C, t * pt, h * ph, w * pw)


class LingBotVideo(nn.Module):
    def __init__(self, in_channels=16, out_channels=16, dim=2048, heads=16, depth=2, ffn_dim=6144, text_dim=2560,
                 freq_dim=256, eps=1e-6, sparse_layers=(), moe=None, patch=(1, 2, 2), axes_dim=(32, 48, 48),
                 theta=256.0):
        super().__init__()
        self.patch, self.axes_dim, self.theta, self.freq_dim = patch, axes_dim, theta, freq_dim
        V = patch[0] * patch[1] * patch[2]
        self.patch_embedder = nn.Linear(in_channels * V, dim)
        self.time_embedder = TimeEmbedder(freq_dim, dim)
        self.time_modulation = nn.Sequential(nn.SiLU(), nn.Linear(dim, 6 * dim))
        self.text_embedder = TextEmbedder(text_dim, dim, eps)
        self.blocks = nn.ModuleList([Block(dim, heads, ffn_dim, eps, moe=moe if i in sparse_layers else None)
                                     for i in range(depth)])
        self.norm_out_eps = eps
        self.norm_out_modulation = nn.Sequential(nn.SiLU(), nn.Linear(dim, 2 * dim))
        self.proj_out = nn.Linear(dim, out_channels * V)

    def forward(self, x, t, context):
        """x [C, T, H, W], t [1], context [L_txt, text_dim] -> [C_out, T, H, W]."""
        pt, ph, pw = self.patch
        _, T, H, W = x.shape
        img = self.patch_embedder(patchify(x, pt, ph, pw))
        txt = self.text_embedder(context)
        s = torch.cat([img, txt], dim=0)
        L_img = img.shape[0]
        temb = self.time_embedder(timestep_embedding(t, self.freq_dim).to(x.dtype))  # [1, D]
        temb = temb.expand(s.shape[0], -1)
        mod = self.time_modulation(temb)
        ids = video_text_ids(T // pt, H // ph, W // pw, context.shape[0])
        angles = rope_angles(ids, self.axes_dim, self.theta)
        for blk in self.blocks:
            s = blk(s, mod, angles)
        shift, scale = self.norm_out_modulation(temb).chunk(2, dim=-1)
        out = F.layer_norm(s, (s.shape[-1],), eps=self.norm_out_eps) * (1 + scale) + shift
        out = self.proj_out(out)[:L_img]
        return unpatchify(out, T // pt, H // ph, W // pw, pt, ph, pw), ids

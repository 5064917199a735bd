"""The Flux transformer family in PyTorch, written from the published architectures.

Covers FLUX.1 (with guidance and pooled-vector embedders), the FLUX.2 layout (shared modulation,
gated-SiLU perceptrons, no biases, four rotary axes), Chroma (modulation approximator in place of
the per-block modulation layers, text attention mask), Chroma Radiance (picture patches and the
per-pixel "NeRF" head), the SeFi dual timestep embedder and the PuLID identity cross-attention.
Module paths equal the published checkpoints' tensor names below "model.diffusion_model.", so a
state_dict of Flux(...) is a model file's transformer section.

Tensors are PyTorch-ordered: tokens [B, L, D], pictures [B, C, H, W]. Position ids are
[B, L, n_axes] floats; the rotary tables are computed in float64 as in the published code.

    from sdref.flux import Flux, FluxParams
    net = Flux(FluxParams(hidden_size=96, num_heads=3, depth=2, depth_single_blocks=2, ...))
    v = net.forward_latent(x, ids, context, timesteps, y=pooled, guidance=g)
"""
import math
from dataclasses import dataclass, field

import torch
import torch.nn as nn
import torch.nn.functional as F


@dataclass
class FluxParams:
    in_channels: int = 64
    out_channels: int = 64
    vec_in_dim: int = 768
    context_in_dim: int = 4096
    hidden_size: int = 3072
    mlp_ratio: float = 4.0
    num_heads: int = 24
    depth: int = 19
    depth_single_blocks: int = 38
    axes_dim: tuple = (16, 56, 56)
    theta: int = 10000
    qkv_bias: bool = True
    guidance_embed: bool = True
    patch_size: int = 2
    bias: bool = True               # False: every layer built by the network has no bias (FLUX.2)
    share_modulation: bool = False  # FLUX.2: one set of modulation layers for all blocks
    mlp_silu_act: bool = False      # FLUX.2: gated SiLU perceptrons
    yak_mlp: bool = False           # gate/up/down perceptrons
    txt_norm: bool = False
    chroma: bool = False            # modulation approximator
    approximator_in_dim: int = 64
    approximator_hidden: int = 5120
    sefi: bool = False              # dual timestep embedding
    radiance: bool = False          # Chroma Radiance pixel path
    nerf_hidden_size: int = 64
    nerf_mlp_ratio: int = 4
    nerf_depth: int = 4
    nerf_max_freqs: int = 8
    x0_prediction: bool = False
    pulid: bool = False
    pulid_double_interval: int = 2
    pulid_single_interval: int = 4


def timestep_embedding(t, dim, max_period=10000, time_factor=1000.0):
    """As published, the arguments are float32 products (the frequencies rounded from float64):
    for Chroma's row indices (up to 343 000 radians) that rounding alone moves a cosine by up to
    0.02, so the reference keeps it rather than computing the angles exactly."""
    t = time_factor * t
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(0, half, dtype=torch.float64) / half).float()
    args = (t[:, None].float() * freqs[None]).to(t.dtype)
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    if dim % 2:
        emb = torch.cat([emb, torch.zeros_like(emb[:, :1])], dim=-1)
    return emb


def rope(pos, dim, theta):
    scale = torch.arange(0, dim, 2, dtype=torch.float64) / dim
    omega = 1.0 / (theta ** scale)
    out = torch.einsum("...n,d->...nd", pos.double(), omega)
    out = torch.stack([torch.cos(out), -torch.sin(out), torch.sin(out), torch.cos(out)], dim=-1)
    return out.reshape(*out.shape[:-1], 2, 2)


def embed_nd(ids, axes_dim, theta):
    """ids [B, L, n_axes] -> [B, 1, L, sum(axes_dim)/2, 2, 2]."""
    emb = torch.cat([rope(ids[..., i], axes_dim[i], theta) for i in range(ids.shape[-1])], dim=-3)
    return emb.unsqueeze(1)


def apply_rope(x, freqs_cis):
    x_ = x.reshape(*x.shape[:-1], -1, 1, 2)
    out = freqs_cis[..., 0] * x_[..., 0] + freqs_cis[..., 1] * x_[..., 1]
    return out.reshape(*x.shape).type_as(x)


def sdpa(q, k, v, mask=None):
    w = q @ k.transpose(-2, -1) / math.sqrt(q.shape[-1])
    if mask is not None:
        w = w + mask
    return torch.softmax(w, dim=-1) @ v


def attention(q, k, v, pe, mask=None):
    """q, k, v [B, H, L, D] -> [B, L, H·D]."""
    q, k = apply_rope(q, pe.to(q.dtype)), apply_rope(k, pe.to(k.dtype))
    x = sdpa(q, k, v, mask)
    b, h, l, d = x.shape
    return x.permute(0, 2, 1, 3).reshape(b, l, h * d)


def split_heads(qkv, heads):
    """[B, L, 3·H·D] -> three [B, H, L, D]."""
    b, l, n = qkv.shape
    d = n // 3 // heads
    x = qkv.reshape(b, l, 3, heads, d).permute(2, 0, 3, 1, 4)
    return x[0], x[1], x[2]


class RMSNorm(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        rrms = torch.rsqrt(torch.mean(x ** 2, dim=-1, keepdim=True) + 1e-6)
        return (x * rrms) * self.scale


class QKNorm(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.query_norm = RMSNorm(dim)
        self.key_norm = RMSNorm(dim)

    def forward(self, q, k):
        return self.query_norm(q), self.key_norm(k)


class MLPEmbedder(nn.Module):
    def __init__(self, in_dim, hidden_dim, bias=True):
        super().__init__()
        self.in_layer = nn.Linear(in_dim, hidden_dim, bias=bias)
        self.silu = nn.SiLU()
        self.out_layer = nn.Linear(hidden_dim, hidden_dim, bias=bias)

    def forward(self, x):
        return self.out_layer(self.silu(self.in_layer(x)))


class ModulationOut:
    def __init__(self, shift, scale, gate):
        self.shift, self.scale, self.gate = shift, scale, gate


class Modulation(nn.Module):
    def __init__(self, dim, double, bias=True):
        super().__init__()
        self.is_double = double
        self.multiplier = 6 if double else 3
        self.lin = nn.Linear(dim, self.multiplier * dim, bias=bias)

    def forward(self, vec):
        out = self.lin(F.silu(vec))[:, None, :].chunk(self.multiplier, dim=-1)
        return ModulationOut(*out[:3]), ModulationOut(*out[3:]) if self.is_double else None


class SelfAttention(nn.Module):
    def __init__(self, dim, num_heads, qkv_bias=False, proj_bias=True):
        super().__init__()
        self.num_heads = num_heads
        self.qkv = nn.Linear(dim, dim * 3, bias=qkv_bias)
        self.norm = QKNorm(dim // num_heads)
        self.proj = nn.Linear(dim, dim, bias=proj_bias)


class SiLUActivation(nn.Module):
    def forward(self, x):
        x1, x2 = x.chunk(2, dim=-1)
        return F.silu(x1) * x2


class YakMLP(nn.Module):
    def __init__(self, dim, hidden, bias=True):
        super().__init__()
        self.gate_proj = nn.Linear(dim, hidden, bias=bias)
        self.up_proj = nn.Linear(dim, hidden, bias=bias)
        self.down_proj = nn.Linear(hidden, dim, bias=bias)

    def forward(self, x):
        return self.down_proj(self.up_proj(x) * F.silu(self.gate_proj(x)))


def make_mlp(dim, hidden, p: FluxParams):
    if p.yak_mlp:
        return YakMLP(dim, hidden, p.bias)
    if p.mlp_silu_act:
        return nn.Sequential(nn.Linear(dim, 2 * hidden, bias=p.bias), SiLUActivation(),
                             nn.Linear(hidden, dim, bias=p.bias))
    return nn.Sequential(nn.Linear(dim, hidden, bias=p.bias), nn.GELU(approximate="tanh"),
                         nn.Linear(hidden, dim, bias=p.bias))


def modulated(x, mod):
    return (1 + mod.scale) * x + mod.shift


class DoubleStreamBlock(nn.Module):
    def __init__(self, p: FluxParams, own_modulation=True):
        super().__init__()
        e, h = p.hidden_size, p.num_heads
        mlp_hidden = int(e * p.mlp_ratio)
        self.num_heads = h
        if own_modulation:
            self.img_mod = Modulation(e, double=True)
            self.txt_mod = Modulation(e, double=True)
        self.img_norm1 = nn.LayerNorm(e, elementwise_affine=False, eps=1e-6)
        self.img_attn = SelfAttention(e, h, qkv_bias=p.qkv_bias, proj_bias=p.bias)
        self.img_norm2 = nn.LayerNorm(e, elementwise_affine=False, eps=1e-6)
        self.img_mlp = make_mlp(e, mlp_hidden, p)
        self.txt_norm1 = nn.LayerNorm(e, elementwise_affine=False, eps=1e-6)
        self.txt_attn = SelfAttention(e, h, qkv_bias=p.qkv_bias, proj_bias=p.bias)
        self.txt_norm2 = nn.LayerNorm(e, elementwise_affine=False, eps=1e-6)
        self.txt_mlp = make_mlp(e, mlp_hidden, p)

    def forward(self, img, txt, vec, pe, mask=None, img_mods=None, txt_mods=None):
        img_mod1, img_mod2 = img_mods if img_mods is not None else self.img_mod(vec)
        txt_mod1, txt_mod2 = txt_mods if txt_mods is not None else self.txt_mod(vec)

        img_q, img_k, img_v = split_heads(self.img_attn.qkv(modulated(self.img_norm1(img), img_mod1)), self.num_heads)
        img_q, img_k = self.img_attn.norm(img_q, img_k)
        txt_q, txt_k, txt_v = split_heads(self.txt_attn.qkv(modulated(self.txt_norm1(txt), txt_mod1)), self.num_heads)
        txt_q, txt_k = self.txt_attn.norm(txt_q, txt_k)

        q = torch.cat((txt_q, img_q), dim=2)
        k = torch.cat((txt_k, img_k), dim=2)
        v = torch.cat((txt_v, img_v), dim=2)
        attn = attention(q, k, v, pe, mask)
        txt_attn, img_attn = attn[:, : txt.shape[1]], attn[:, txt.shape[1]:]

        img = img + img_mod1.gate * self.img_attn.proj(img_attn)
        img = img + img_mod2.gate * self.img_mlp(modulated(self.img_norm2(img), img_mod2))
        txt = txt + txt_mod1.gate * self.txt_attn.proj(txt_attn)
        txt = txt + txt_mod2.gate * self.txt_mlp(modulated(self.txt_norm2(txt), txt_mod2))
        return img, txt


class SingleStreamBlock(nn.Module):
    def __init__(self, p: FluxParams, own_modulation=True):
        super().__init__()
        e, h = p.hidden_size, p.num_heads
        self.hidden_size, self.num_heads = e, h
        self.mlp_hidden_dim = int(e * p.mlp_ratio)
        self.yak, self.silu_act = p.yak_mlp, p.mlp_silu_act
        factor = 2 if (p.yak_mlp or p.mlp_silu_act) else 1
        self.linear1 = nn.Linear(e, e * 3 + self.mlp_hidden_dim * factor, bias=p.bias)
        self.linear2 = nn.Linear(e + self.mlp_hidden_dim, e, bias=p.bias)
        self.norm = QKNorm(e // h)
        self.pre_norm = nn.LayerNorm(e, elementwise_affine=False, eps=1e-6)
        if own_modulation:
            self.modulation = Modulation(e, double=False)

    def mlp_act(self, mlp):
        if self.yak:
            x1, x2 = mlp.chunk(2, dim=-1)
            return x1 * F.silu(x2)
        if self.silu_act:
            x1, x2 = mlp.chunk(2, dim=-1)
            return F.silu(x1) * x2
        return F.gelu(mlp, approximate="tanh")

    def forward(self, x, vec, pe, mask=None, mods=None):
        mod = mods[0] if mods is not None else self.modulation(vec)[0]
        qkv, mlp = torch.split(self.linear1(modulated(self.pre_norm(x), mod)),
                               [3 * self.hidden_size, self.linear1.out_features - 3 * self.hidden_size], dim=-1)
        q, k, v = split_heads(qkv, self.num_heads)
        q, k = self.norm(q, k)
        attn = attention(q, k, v, pe, mask)
        output = self.linear2(torch.cat((attn, self.mlp_act(mlp)), 2))
        return x + mod.gate * output


class LastLayer(nn.Module):
    def __init__(self, hidden, patch_size, out_channels, own_modulation=True, bias=True):
        super().__init__()
        self.norm_final = nn.LayerNorm(hidden, elementwise_affine=False, eps=1e-6)
        self.linear = nn.Linear(hidden, patch_size * patch_size * out_channels, bias=bias)
        if own_modulation:
            self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(hidden, 2 * hidden, bias=bias))

    def forward(self, x, vec=None, shift_scale=None):
        if shift_scale is None:
            shift, scale = self.adaLN_modulation(vec).chunk(2, dim=1)
        else:
            shift, scale = shift_scale
        x = (1 + scale[:, None, :]) * self.norm_final(x) + shift[:, None, :]
        return self.linear(x)


class Approximator(nn.Module):
    """Chroma's modulation network: every modulation row from (timestep, guidance, row index)."""

    def __init__(self, in_dim, out_dim, hidden_dim, n_layers=5):
        super().__init__()
        self.in_proj = nn.Linear(in_dim, hidden_dim, bias=True)
        self.layers = nn.ModuleList([MLPEmbedder(hidden_dim, hidden_dim) for _ in range(n_layers)])
        self.norms = nn.ModuleList([RMSNorm(hidden_dim) for _ in range(n_layers)])
        self.out_proj = nn.Linear(hidden_dim, out_dim)

    def forward(self, x):
        x = self.in_proj(x)
        for layer, norm in zip(self.layers, self.norms):
            x = x + layer(norm(x))
        return self.out_proj(x)


def chroma_modulations(mod_vectors, depth, depth_single):
    """Distributes the approximator's [B, 344, E] rows over the blocks (Chroma's fixed layout)."""
    def mo(i):
        return ModulationOut(mod_vectors[:, i:i + 1], mod_vectors[:, i + 1:i + 2], mod_vectors[:, i + 2:i + 3])

    single = [[mo(3 * i)] for i in range(depth_single)]
    double_img = [(mo(114 + 6 * i), mo(114 + 6 * i + 3)) for i in range(depth)]
    double_txt = [(mo(228 + 6 * i), mo(228 + 6 * i + 3)) for i in range(depth)]
    final = (mod_vectors[:, -2], mod_vectors[:, -1])
    return single, double_img, double_txt, final


class NerfEmbedder(nn.Module):
    def __init__(self, in_channels, hidden_size_input, max_freqs):
        super().__init__()
        self.max_freqs = max_freqs
        self.embedder = nn.Sequential(nn.Linear(in_channels + max_freqs ** 2, hidden_size_input))

    def fetch_pos(self, patch_size, dtype):
        pos_x = torch.linspace(0, 1, patch_size, dtype=torch.float64)
        pos_y = torch.linspace(0, 1, patch_size, dtype=torch.float64)
        pos_y, pos_x = torch.meshgrid(pos_y, pos_x, indexing="ij")
        pos_x = pos_x.reshape(-1, 1, 1)
        pos_y = pos_y.reshape(-1, 1, 1)
        freqs = torch.linspace(0, self.max_freqs - 1, self.max_freqs, dtype=torch.float64)
        freqs_x = freqs[None, :, None]
        freqs_y = freqs[None, None, :]
        coeffs = (1 + freqs_x * freqs_y) ** -1
        dct_x = torch.cos(pos_x * freqs_x * torch.pi)
        dct_y = torch.cos(pos_y * freqs_y * torch.pi)
        return (dct_x * dct_y * coeffs).view(1, -1, self.max_freqs ** 2).to(dtype)

    def forward(self, inputs):
        b, p2, c = inputs.shape
        dct = self.fetch_pos(int(round(math.sqrt(p2))), inputs.dtype).repeat(b, 1, 1)
        return self.embedder(torch.cat([inputs, dct], dim=-1))


class NerfGLUBlock(nn.Module):
    def __init__(self, hidden_size_s, hidden_size_x, mlp_ratio):
        super().__init__()
        self.param_generator = nn.Linear(hidden_size_s, 3 * hidden_size_x ** 2 * mlp_ratio)
        self.norm = RMSNorm(hidden_size_x)
        self.mlp_ratio = mlp_ratio

    def forward(self, x, s):
        b, _, hx = x.shape
        fc1_gate, fc1_value, fc2 = self.param_generator(s).chunk(3, dim=-1)
        fc1_gate = F.normalize(fc1_gate.view(b, hx, hx * self.mlp_ratio), dim=-2)
        fc1_value = F.normalize(fc1_value.view(b, hx, hx * self.mlp_ratio), dim=-2)
        fc2 = F.normalize(fc2.view(b, hx * self.mlp_ratio, hx), dim=-2)
        res = x
        x = self.norm(x)
        x = torch.bmm(F.silu(torch.bmm(x, fc1_gate)) * torch.bmm(x, fc1_value), fc2)
        return x + res


class NerfFinalLayerConv(nn.Module):
    def __init__(self, hidden_size, out_channels):
        super().__init__()
        self.norm = RMSNorm(hidden_size)
        self.conv = nn.Conv2d(hidden_size, out_channels, kernel_size=3, padding=1)

    def forward(self, x):
        return self.conv(self.norm(x.movedim(1, -1)).movedim(-1, 1))


class SefiTimestepEmbedding(nn.Module):
    def __init__(self, in_channels, time_embed_dim):
        super().__init__()
        self.linear_1 = nn.Linear(in_channels, time_embed_dim, bias=False)
        self.linear_2 = nn.Linear(time_embed_dim, time_embed_dim, bias=False)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)))


class SefiDualTimestepEmbeddings(nn.Module):
    def __init__(self, in_channels, embedding_dim):
        super().__init__()
        self.in_channels = in_channels
        self.semantic_embedder = SefiTimestepEmbedding(in_channels, embedding_dim // 2)
        self.texture_embedder = SefiTimestepEmbedding(in_channels, embedding_dim // 2)

    def forward(self, t_semantic, t_texture):
        e_s = timestep_embedding(t_semantic, self.in_channels, time_factor=1.0)
        e_t = timestep_embedding(t_texture, self.in_channels, time_factor=1.0)
        return torch.cat([self.semantic_embedder(e_s), self.texture_embedder(e_t)], dim=-1)


class PerceiverAttentionCA(nn.Module):
    """PuLID's identity cross-attention: image tokens attend to the identity embedding."""

    def __init__(self, dim=3072, dim_head=128, heads=16, kv_dim=2048):
        super().__init__()
        self.dim_head, self.heads = dim_head, heads
        inner_dim = dim_head * heads
        self.norm1 = nn.LayerNorm(kv_dim)
        self.norm2 = nn.LayerNorm(dim)
        self.to_q = nn.Linear(dim, inner_dim, bias=False)
        self.to_kv = nn.Linear(kv_dim, inner_dim * 2, bias=False)
        self.to_out = nn.Linear(inner_dim, dim, bias=False)

    def forward(self, x, latents):
        x = self.norm1(x)
        latents = self.norm2(latents)
        b, seq_len, _ = latents.shape
        q = self.to_q(latents)
        k, v = self.to_kv(x).chunk(2, dim=-1)

        def heads(t):
            return t.reshape(b, -1, self.heads, self.dim_head).transpose(1, 2)

        q, k, v = heads(q), heads(k), heads(v)
        scale = 1 / math.sqrt(math.sqrt(self.dim_head))
        weight = torch.softmax((q * scale) @ (k * scale).transpose(-2, -1), dim=-1)
        out = (weight @ v).permute(0, 2, 1, 3).reshape(b, seq_len, -1)
        return self.to_out(out)


class Flux(nn.Module):
    def __init__(self, p: FluxParams):
        super().__init__()
        self.p = p
        e = p.hidden_size
        own_mod = not (p.chroma or p.share_modulation)
        if p.radiance:
            self.img_in_patch = nn.Conv2d(p.in_channels, e, kernel_size=p.patch_size, stride=p.patch_size, bias=True)
        else:
            self.img_in = nn.Linear(p.in_channels, e, bias=p.bias)
        if p.chroma:
            self.distilled_guidance_layer = Approximator(p.approximator_in_dim, e, p.approximator_hidden)
        elif p.sefi:
            self.dual_time_embed = SefiDualTimestepEmbeddings(256, e)
        else:
            self.time_in = MLPEmbedder(256, e, bias=p.bias)
            if p.vec_in_dim > 0:
                self.vector_in = MLPEmbedder(p.vec_in_dim, e, bias=p.bias)
            if p.guidance_embed:
                self.guidance_in = MLPEmbedder(256, e, bias=p.bias)
        if p.txt_norm:
            self.txt_norm = RMSNorm(p.context_in_dim)
        self.txt_in = nn.Linear(p.context_in_dim, e, bias=p.bias)
        self.double_blocks = nn.ModuleList([DoubleStreamBlock(p, own_mod) for _ in range(p.depth)])
        self.single_blocks = nn.ModuleList([SingleStreamBlock(p, own_mod) for _ in range(p.depth_single_blocks)])
        if p.radiance:
            self.nerf_image_embedder = NerfEmbedder(p.in_channels, p.nerf_hidden_size, p.nerf_max_freqs)
            self.nerf_blocks = nn.ModuleList([NerfGLUBlock(e, p.nerf_hidden_size, p.nerf_mlp_ratio)
                                              for _ in range(p.nerf_depth)])
            self.nerf_final_layer_conv = NerfFinalLayerConv(p.nerf_hidden_size, p.in_channels)
        else:
            self.final_layer = LastLayer(e, 1, p.out_channels, own_modulation=not p.chroma, bias=p.bias)
        if p.share_modulation:
            self.double_stream_modulation_img = Modulation(e, True, bias=p.bias)
            self.double_stream_modulation_txt = Modulation(e, True, bias=p.bias)
            self.single_stream_modulation = Modulation(e, False, bias=p.bias)
        if p.pulid:
            n = (p.depth + p.pulid_double_interval - 1) // p.pulid_double_interval + \
                (p.depth_single_blocks + p.pulid_single_interval - 1) // p.pulid_single_interval
            self.pulid_ca = nn.ModuleList([PerceiverAttentionCA(e, 128, 16, 2048) for _ in range(n)])

    def transformer(self, img, ids, txt, timesteps, y=None, guidance=None, txt_mask=None, identity=None,
                    identity_weight=1.0):
        """img [B, Li, F] image-stream tokens, ids [B, Lt + Li, n_axes] (text first), txt [B, Lt, ctx]."""
        p = self.p
        if not p.radiance:
            img = self.img_in(img)
        mask = None
        mods = None
        if p.chroma:
            t = timestep_embedding(timesteps, 16)
            g = timestep_embedding(guidance, 16)
            index = timestep_embedding(torch.arange(344, dtype=img.dtype), 32).unsqueeze(0).repeat(img.shape[0], 1, 1)
            tg = torch.cat([t, g], dim=1).unsqueeze(1).repeat(1, 344, 1)
            mods = chroma_modulations(self.distilled_guidance_layer(torch.cat([tg, index], dim=-1)),
                                      p.depth, p.depth_single_blocks)
            if txt_mask is not None:
                full = torch.cat([txt_mask, torch.zeros(img.shape[1], dtype=img.dtype)])
                mask = full.view(1, 1, 1, -1)
            vec = None
        elif p.sefi:
            vec = self.dual_time_embed(timesteps[0:1], timesteps[1:2])
        else:
            vec = self.time_in(timestep_embedding(timesteps, 256))
            if p.guidance_embed:
                vec = vec + self.guidance_in(timestep_embedding(guidance, 256))
            if p.vec_in_dim > 0:
                vec = vec + self.vector_in(y)
        shared = None
        if p.share_modulation:
            shared = (self.double_stream_modulation_img(vec), self.double_stream_modulation_txt(vec),
                      self.single_stream_modulation(vec))
        if p.txt_norm:
            txt = self.txt_norm(txt)
        txt = self.txt_in(txt)
        pe = embed_nd(ids, p.axes_dim, p.theta)

        k = 0
        for i, block in enumerate(self.double_blocks):
            if mods is not None:
                img, txt = block(img, txt, None, pe, mask, mods[1][i], mods[2][i])
            elif shared is not None:
                img, txt = block(img, txt, vec, pe, mask, shared[0], shared[1])
            else:
                img, txt = block(img, txt, vec, pe, mask)
            if identity is not None and i % p.pulid_double_interval == 0:
                img = img + identity_weight * self.pulid_ca[k](identity, img)
                k += 1
        x = torch.cat((txt, img), 1)
        lt = txt.shape[1]
        for i, block in enumerate(self.single_blocks):
            if mods is not None:
                x = block(x, None, pe, mask, mods[0][i])
            elif shared is not None:
                x = block(x, vec, pe, mask, shared[2])
            else:
                x = block(x, vec, pe, mask)
            if identity is not None and i % p.pulid_single_interval == 0:
                rest = x[:, lt:] + identity_weight * self.pulid_ca[k](identity, x[:, lt:])
                x = torch.cat((x[:, :lt], rest), 1)
                k += 1
        img = x[:, lt:]
        if p.radiance:
            return img
        if mods is not None:
            return self.final_layer(img, shift_scale=mods[3])
        return self.final_layer(img, vec)

    def forward_latent(self, x, ids, txt, timesteps, y=None, guidance=None, c_concat_parts=(), refs=(), **kw):
        """x [1, C, H, W] -> [1, out_channels / p², H, W]; c_concat_parts are appended to the token
        features, refs to the tokens (each padded and cut into patches like x)."""
        p = self.p.patch_size
        _, _, h, w = x.shape
        img = pack(x, p)
        n_img = img.shape[1]
        for part in c_concat_parts:
            img = torch.cat([img, pack(part, p)], dim=-1)
        for ref in refs:
            img = torch.cat([img, pack(ref, p)], dim=1)
        out = self.transformer(img, ids, txt, timesteps, y, guidance, **kw)[:, :n_img]
        hp, wp = (h + p - 1) // p, (w + p - 1) // p
        return unpack(out, hp, wp, p)[:, :, :h, :w]

    def forward_pixels(self, x, ids, txt, timesteps, guidance=None, **kw):
        """Chroma Radiance: x [1, C, H, W] picture -> [1, C, H', W'] at the padded size."""
        p = self.p.patch_size
        x = pad_to(x, p)
        b, c, h, w = x.shape
        img = self.img_in_patch(x).flatten(2).transpose(1, 2)
        s = self.transformer(img, ids, txt, timesteps, None, guidance, **kw)
        n = s.shape[1]
        pixels = F.unfold(x, kernel_size=p, stride=p).transpose(1, 2)  # [B, L, C·p²]
        pixels = pixels.reshape(b * n, c, p * p).transpose(1, 2)         # [B·L, p², C]
        s = s.reshape(b * n, -1)
        h_dct = self.nerf_image_embedder(pixels)
        for block in self.nerf_blocks:
            h_dct = block(h_dct, s)
        h_dct = h_dct.transpose(1, 2).reshape(b, n, -1).transpose(1, 2)
        h_dct = F.fold(h_dct, output_size=(h, w), kernel_size=p, stride=p)
        out = self.nerf_final_layer_conv(h_dct)
        if self.p.x0_prediction:
            out = (x - out) / timesteps.view(-1, 1, 1, 1)
        return out


def pad_to(x, p):
    h, w = x.shape[-2:]
    return F.pad(x, (0, (p - w % p) % p, 0, (p - h % p) % p))


def pack(x, p):
    """[B, C, H, W] -> [B, (H/p)·(W/p), C·p·p] (channel-major tokens), zero-padded to whole patches."""
    x = pad_to(x, p)
    b, c, h, w = x.shape
    x = x.reshape(b, c, h // p, p, w // p, p).permute(0, 2, 4, 1, 3, 5)
    return x.reshape(b, (h // p) * (w // p), c * p * p)


def unpack(tokens, h, w, p):
    b, _, f = tokens.shape
    c = f // (p * p)
    x = tokens.reshape(b, h, w, c, p, p).permute(0, 3, 1, 4, 2, 5)
    return x.reshape(b, c, h * p, w * p)


# Position ids, laid out as the engine's Flux runner lays them out: per batch item the text
# tokens, then the picture, then each reference.

def text_ids(length, axes, text_axes=()):
    ids = torch.zeros(length, axes, dtype=torch.float64)
    for a in text_axes:
        ids[:, a] = torch.arange(length, dtype=torch.float64)
    return ids


def image_ids(h, w, p, axes, index=0, h_offset=0, w_offset=0):
    rows, cols = (h + p // 2) // p, (w + p // 2) // p
    ids = torch.zeros(rows, cols, axes, dtype=torch.float64)
    ids[..., 0] = index
    ids[..., 1] = h_offset + torch.arange(rows, dtype=torch.float64)[:, None]
    ids[..., 2] = w_offset + torch.arange(cols, dtype=torch.float64)[None, :]
    return ids.reshape(rows * cols, axes)


def ref_ids(refs, p, axes, mode="fixed", scale=1.0, start=1):
    """refs: list of (width, height) in latent cells."""
    out, index, tot_w, tot_h = [], start, 0, 0
    for w, h in refs:
        if mode == "decrease":
            index -= 1
        ho = wo = 0
        if mode == "fixed":
            if w + tot_w < h + tot_h:
                wo = tot_w
            else:
                ho = tot_h
            tot_w = max(tot_w, wo + w)
            tot_h = max(tot_h, ho + h)
        out.append(image_ids(h, w, p, axes, int(index * scale), ho, wo))
        if mode == "increase":
            index += 1
    return out

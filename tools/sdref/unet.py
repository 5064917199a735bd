"""The Stable Diffusion UNet (SD 1.x, 2.x, XL) in PyTorch, written from the published architecture.

Module paths equal the original checkpoint's tensor names below "model.diffusion_model."
(time_embed, label_emb, input_blocks, middle_block, output_blocks, out), so a state_dict of this
module is a model file's UNet section. Importable by training scripts:

    from sdref.unet import UNet, sd1_config
    net = UNet(**sd1_config(model_channels=32))
    eps = net(x, timesteps, context)          # x [N, C, H, W], context [N, L, context_dim]
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def sd1_config(**over):
    c = dict(in_channels=4, out_channels=4, model_channels=320, num_res_blocks=2, attention_resolutions=(4, 2, 1),
             channel_mult=(1, 2, 4, 4), transformer_depth=(1, 1, 1, 1), num_heads=8, num_head_channels=-1,
             context_dim=768, use_linear_projection=False, adm_in_channels=None)
    c.update(over)
    return c


def sd2_config(**over):
    c = sd1_config(context_dim=1024, num_heads=-1, num_head_channels=64, use_linear_projection=True)
    c.update(over)
    return c


def svd_config(**over):
    c = sd1_config(in_channels=8, context_dim=1024, num_heads=-1, num_head_channels=64, use_linear_projection=True,
                   adm_in_channels=768, video=True)
    c.update(over)
    return c


def sdxl_config(**over):
    c = sd1_config(context_dim=2048, attention_resolutions=(4, 2), channel_mult=(1, 2, 4), transformer_depth=(1, 2, 10),
                   num_heads=-1, num_head_channels=64, use_linear_projection=True, adm_in_channels=2816)
    c.update(over)
    return c


def timestep_embedding(t, dim, max_period=10000):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    if dim % 2:
        emb = torch.cat([emb, torch.zeros_like(emb[:, :1])], dim=-1)
    return emb


# The published checkpoints' residual blocks and output head normalise with epsilon 1e-5; the
# engine's 32-group norm uses 1e-6 there. UNet(norm_eps=...) picks one (about 5e-4 apart at the
# output of the small test configurations).
PUBLISHED_NORM_EPS = 1e-5
ENGINE_NORM_EPS = 1e-6


def norm(ch, eps=PUBLISHED_NORM_EPS):
    return nn.GroupNorm(32, ch, eps=eps)


class ResBlock(nn.Module):
    def __init__(self, ch, emb_ch, out_ch, eps=PUBLISHED_NORM_EPS):
        super().__init__()
        self.in_layers = nn.Sequential(norm(ch, eps), nn.SiLU(), nn.Conv2d(ch, out_ch, 3, padding=1))
        self.emb_layers = nn.Sequential(nn.SiLU(), nn.Linear(emb_ch, out_ch))
        self.out_layers = nn.Sequential(norm(out_ch, eps), nn.SiLU(), nn.Dropout(0.0), nn.Conv2d(out_ch, out_ch, 3, padding=1))
        self.skip_connection = nn.Identity() if ch == out_ch else nn.Conv2d(ch, out_ch, 1)

    def forward(self, x, emb):
        h = self.in_layers(x)
        h = h + self.emb_layers(emb)[:, :, None, None]
        return self.skip_connection(x) + self.out_layers(h)


class Downsample(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.op = nn.Conv2d(ch, ch, 3, stride=2, padding=1)

    def forward(self, x):
        return self.op(x)


class Upsample(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.conv = nn.Conv2d(ch, ch, 3, padding=1)

    def forward(self, x):
        return self.conv(F.interpolate(x, scale_factor=2, mode="nearest"))


def attention(q, k, v, heads):
    b = q.shape[0]
    q, k, v = (t.reshape(b, t.shape[1], heads, -1).transpose(1, 2) for t in (q, k, v))
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    return (w @ v).transpose(1, 2).reshape(b, q.shape[2], -1)


class CrossAttention(nn.Module):
    """ip_dim: the image-prompt (IP-Adapter) key/value projections to_k_ip/to_v_ip of that input
    width; the tokens and their scale are set on the module (ip_tokens [N or 1, T, ip_dim], ip_scale)."""

    def __init__(self, query_dim, context_dim, heads, dim_head, ip_dim=None):
        super().__init__()
        inner = heads * dim_head
        self.heads = heads
        self.to_q = nn.Linear(query_dim, inner, bias=False)
        self.to_k = nn.Linear(context_dim, inner, bias=False)
        self.to_v = nn.Linear(context_dim, inner, bias=False)
        self.to_out = nn.Sequential(nn.Linear(inner, query_dim), nn.Dropout(0.0))
        if ip_dim is not None:
            self.to_k_ip = nn.Linear(ip_dim, inner, bias=False)
            self.to_v_ip = nn.Linear(ip_dim, inner, bias=False)
        self.ip_tokens, self.ip_scale = None, 1.0

    def forward(self, x, context=None):
        context = x if context is None else context
        q = self.to_q(x)
        out = attention(q, self.to_k(context), self.to_v(context), self.heads)
        if self.ip_tokens is not None and hasattr(self, "to_k_ip"):
            tokens = self.ip_tokens.expand(x.shape[0], -1, -1)
            out = out + self.ip_scale * attention(q, self.to_k_ip(tokens), self.to_v_ip(tokens), self.heads)
        return self.to_out(out)


class GEGLU(nn.Module):
    def __init__(self, dim_in, dim_out):
        super().__init__()
        self.proj = nn.Linear(dim_in, dim_out * 2)

    def forward(self, x):
        x, gate = self.proj(x).chunk(2, dim=-1)
        return x * F.gelu(gate)


class FeedForward(nn.Module):
    def __init__(self, dim, mult=4):
        super().__init__()
        self.net = nn.Sequential(GEGLU(dim, dim * mult), nn.Dropout(0.0), nn.Linear(dim * mult, dim))

    def forward(self, x):
        return self.net(x)


class BasicTransformerBlock(nn.Module):
    def __init__(self, dim, heads, dim_head, context_dim, ip_dim=None):
        super().__init__()
        self.attn1 = CrossAttention(dim, dim, heads, dim_head)
        self.ff = FeedForward(dim)
        self.attn2 = CrossAttention(dim, context_dim, heads, dim_head, ip_dim)
        self.norm1 = nn.LayerNorm(dim)
        self.norm2 = nn.LayerNorm(dim)
        self.norm3 = nn.LayerNorm(dim)

    def forward(self, x, context):
        x = x + self.attn1(self.norm1(x))
        x = x + self.attn2(self.norm2(x), context)
        return x + self.ff(self.norm3(x))


class SpatialTransformer(nn.Module):
    def __init__(self, ch, heads, dim_head, depth, context_dim, use_linear, ip_dim=None):
        super().__init__()
        inner = heads * dim_head
        self.use_linear = use_linear
        self.norm = nn.GroupNorm(32, ch, eps=1e-6)
        self.proj_in = nn.Linear(ch, inner) if use_linear else nn.Conv2d(ch, inner, 1)
        self.transformer_blocks = nn.ModuleList(
            [BasicTransformerBlock(inner, heads, dim_head, context_dim, ip_dim) for _ in range(depth)])
        self.proj_out = nn.Linear(inner, ch) if use_linear else nn.Conv2d(inner, ch, 1)

    def forward(self, x, context):
        b, c, h, w = x.shape
        x_in = x
        x = self.norm(x)
        if not self.use_linear:
            x = self.proj_in(x)
        x = x.permute(0, 2, 3, 1).reshape(b, h * w, -1)
        if self.use_linear:
            x = self.proj_in(x)
        for block in self.transformer_blocks:
            x = block(x, context)
        if self.use_linear:
            x = self.proj_out(x)
        x = x.reshape(b, h, w, -1).permute(0, 3, 1, 2)
        if not self.use_linear:
            x = self.proj_out(x)
        return x + x_in


class ResBlock3d(nn.Module):
    """The frame-mixing residual block: 3x1x1 convolutions over [N, C, T, H, W], emb [N, T, E]."""

    def __init__(self, ch, emb_ch, eps):
        super().__init__()
        conv = lambda: nn.Conv3d(ch, ch, (3, 1, 1), padding=(1, 0, 0))
        self.in_layers = nn.Sequential(norm(ch, eps), nn.SiLU(), conv())
        self.emb_layers = nn.Sequential(nn.SiLU(), nn.Linear(emb_ch, ch))
        self.out_layers = nn.Sequential(norm(ch, eps), nn.SiLU(), nn.Dropout(0.0), conv())

    def forward(self, x, emb):
        h = self.in_layers(x)
        h = h + self.emb_layers(emb).transpose(1, 2)[:, :, :, None, None]
        return x + self.out_layers(h)


class AlphaBlender(nn.Module):
    def __init__(self):
        super().__init__()
        self.mix_factor = nn.Parameter(torch.zeros(1))

    def forward(self, x_spatial, x_temporal):
        alpha = torch.sigmoid(self.mix_factor)
        return alpha * x_spatial + (1 - alpha) * x_temporal


class VideoResBlock(ResBlock):
    def __init__(self, ch, emb_ch, out_ch, eps=PUBLISHED_NORM_EPS):
        super().__init__(ch, emb_ch, out_ch, eps)
        self.time_stack = ResBlock3d(out_ch, emb_ch, eps)
        self.time_mixer = AlphaBlender()

    def forward(self, x, emb, frames):
        x = super().forward(x, emb)
        n, c, h, w = x.shape
        b = n // frames
        x_mix = x.reshape(b, frames, c, h, w).transpose(1, 2)
        x_t = self.time_stack(x_mix, emb.reshape(b, frames, -1))
        out = self.time_mixer(x_mix, x_t)
        return out.transpose(1, 2).reshape(n, c, h, w)


class VideoTransformerBlock(BasicTransformerBlock):
    def __init__(self, dim, heads, dim_head, context_dim):
        super().__init__(dim, heads, dim_head, context_dim)
        self.norm_in = nn.LayerNorm(dim)
        self.ff_in = FeedForward(dim)

    def forward(self, x, context):
        x = x + self.ff_in(self.norm_in(x))
        return super().forward(x, context)


class SpatialVideoTransformer(SpatialTransformer):
    def __init__(self, ch, heads, dim_head, depth, context_dim, use_linear, max_period=10000):
        super().__init__(ch, heads, dim_head, depth, context_dim, use_linear)
        self.max_period = max_period
        self.time_stack = nn.ModuleList([VideoTransformerBlock(ch, heads, dim_head, context_dim) for _ in range(depth)])
        self.time_pos_embed = nn.Sequential(nn.Linear(ch, 4 * ch), nn.SiLU(), nn.Linear(4 * ch, ch))
        self.time_mixer = AlphaBlender()

    def forward(self, x, context, frames):
        n, c, h, w = x.shape
        b = n // frames
        time_context = context[::frames].repeat_interleave(h * w, dim=0)  # first frame's context per position
        x_in = x
        x = self.norm(x)
        if not self.use_linear:
            x = self.proj_in(x)
        x = x.permute(0, 2, 3, 1).reshape(n, h * w, -1)
        if self.use_linear:
            x = self.proj_in(x)
        f = torch.arange(frames).repeat(b)
        emb = self.time_pos_embed(timestep_embedding(f, c, self.max_period))[:, None, :]
        for block, mix_block in zip(self.transformer_blocks, self.time_stack):
            x = block(x, context)
            m = (x + emb).reshape(b, frames, h * w, c).transpose(1, 2).reshape(b * h * w, frames, c)
            m = mix_block(m, time_context)
            m = m.reshape(b, h * w, frames, c).transpose(1, 2).reshape(n, h * w, c)
            x = self.time_mixer(x, m)
        if self.use_linear:
            x = self.proj_out(x)
        x = x.reshape(n, h, w, -1).permute(0, 3, 1, 2)
        if not self.use_linear:
            x = self.proj_out(x)
        return x + x_in


class Step(nn.Sequential):
    """A list of layers that take what they need: (x, emb, context, frames)."""

    def forward(self, x, emb, context, frames=1):
        for layer in self:
            if isinstance(layer, VideoResBlock):
                x = layer(x, emb, frames)
            elif isinstance(layer, SpatialVideoTransformer):
                x = layer(x, context, frames)
            elif isinstance(layer, ResBlock):
                x = layer(x, emb)
            elif isinstance(layer, SpatialTransformer):
                x = layer(x, context)
            else:
                x = layer(x)
        return x


class UNet(nn.Module):
    def __init__(self, in_channels, out_channels, model_channels, num_res_blocks, attention_resolutions, channel_mult,
                 transformer_depth, num_heads, num_head_channels, context_dim, use_linear_projection,
                 adm_in_channels=None, norm_eps=PUBLISHED_NORM_EPS, video=False, ip_dim=None):
        super().__init__()
        mc = model_channels
        ted = mc * 4
        self.model_channels = mc

        def attn(ch, depth):
            if num_head_channels == -1:
                heads, dim_head = num_heads, ch // num_heads
            else:
                heads, dim_head = ch // num_head_channels, num_head_channels
            if video:
                return SpatialVideoTransformer(ch, heads, dim_head, depth, context_dim, use_linear_projection)
            return SpatialTransformer(ch, heads, dim_head, depth, context_dim, use_linear_projection, ip_dim)

        Res = VideoResBlock if video else ResBlock

        self.time_embed = nn.Sequential(nn.Linear(mc, ted), nn.SiLU(), nn.Linear(ted, ted))
        if adm_in_channels is not None:
            self.label_emb = nn.Sequential(nn.Sequential(nn.Linear(adm_in_channels, ted), nn.SiLU(), nn.Linear(ted, ted)))
        else:
            self.label_emb = None
        self.input_blocks = nn.ModuleList([Step(nn.Conv2d(in_channels, mc, 3, padding=1))])
        chans, ch, ds = [mc], mc, 1
        for level, mult in enumerate(channel_mult):
            for _ in range(num_res_blocks):
                layers = [Res(ch, ted, mult * mc, norm_eps)]
                ch = mult * mc
                if ds in attention_resolutions:
                    layers.append(attn(ch, transformer_depth[level]))
                self.input_blocks.append(Step(*layers))
                chans.append(ch)
            if level != len(channel_mult) - 1:
                self.input_blocks.append(Step(Downsample(ch)))
                chans.append(ch)
                ds *= 2
        self.middle_block = Step(Res(ch, ted, ch, norm_eps), attn(ch, transformer_depth[-1]),
                                 Res(ch, ted, ch, norm_eps))
        self.output_blocks = nn.ModuleList()
        for level, mult in list(enumerate(channel_mult))[::-1]:
            for j in range(num_res_blocks + 1):
                layers = [Res(ch + chans.pop(), ted, mult * mc, norm_eps)]
                ch = mult * mc
                if ds in attention_resolutions:
                    layers.append(attn(ch, transformer_depth[level]))
                if level and j == num_res_blocks:
                    layers.append(Upsample(ch))
                    ds //= 2
                self.output_blocks.append(Step(*layers))
        self.out = nn.Sequential(norm(ch, norm_eps), nn.SiLU(), nn.Conv2d(mc, out_channels, 3, padding=1))

    def set_ip_tokens(self, tokens, scale=1.0):
        """Image-prompt tokens [N or 1, T, ip_dim] for the cross-attentions with to_k_ip (None: off)."""
        for m in self.modules():
            if isinstance(m, CrossAttention):
                m.ip_tokens, m.ip_scale = tokens, scale

    def forward(self, x, timesteps, context, y=None, c_concat=None, controls=None, control_strength=1.0, frames=1):
        """controls: one residual per skip connection, then one for the middle block (encoder order)."""
        controls = list(controls) if controls is not None else []
        if c_concat is not None:
            x = torch.cat([x, c_concat], dim=1)
        emb = self.time_embed(timestep_embedding(timesteps, self.model_channels))
        if y is not None:
            emb = emb + self.label_emb(y)
        hs, h = [], x
        for block in self.input_blocks:
            h = block(h, emb, context, frames)
            hs.append(h)
        h = self.middle_block(h, emb, context, frames)
        if controls:
            h = h + control_strength * controls.pop()
        for block in self.output_blocks:
            s = hs.pop()
            if controls:
                s = s + control_strength * controls.pop()
            h = block(torch.cat([h, s], dim=1), emb, context, frames)
        return self.out(h)

"""PyTorch reference of the MiniMax-H3 audio autoencoder, written from the published architectures it
is made of: a waveform encoder of strided 1-D convolutions with dilated residual units and Snake
activations (x + sin(alpha x)^2 / alpha), a causal self-attention projection whose output is
averaged over heads and feature groups followed by a GeGLU MLP, and a BigVGAN-style decoder of
transposed-convolution upsamplers and anti-aliased AMP residual blocks.

Tensors are PyTorch's [batch, channels, time] for the convolution stages and [batch, time,
features] for the attention projection. Widths are arguments so that tests run reduced ones; the
published widths are the defaults. Parameter names are those of the model files.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref.audio_1d import Activation1d

LATENT = 32
HEADS = 8
ENC_STRIDES = [2, 4, 4, 5, 5]
DEC_STAGES = [(9, 5), (9, 5), (4, 2), (4, 2), (4, 2), (4, 2), (4, 2)]


class Snake(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.alpha = nn.Parameter(torch.zeros(1, ch, 1))

    def forward(self, x):
        return x + torch.sin(self.alpha * x) ** 2 / (self.alpha + 1e-9)


class ResidualUnit(nn.Module):
    def __init__(self, ch, d):
        super().__init__()
        self.block = nn.Sequential(Snake(ch), nn.Conv1d(ch, ch, 7, 1, 3 * d, d), Snake(ch), nn.Conv1d(ch, ch, 1))

    def forward(self, x):
        y = self.block(x)
        c = (x.shape[-1] - y.shape[-1]) // 2
        if c > 0:
            x = x[..., c:x.shape[-1] - c]
        return x + y


class EncoderBlock(nn.Module):
    def __init__(self, d, s):
        super().__init__()
        self.block = nn.Sequential(ResidualUnit(d // 2, 1), ResidualUnit(d // 2, 3), ResidualUnit(d // 2, 9),
                                   Snake(d // 2), nn.Conv1d(d // 2, d, 2 * s, s, (s + 1) // 2))

    def forward(self, x):
        return self.block(x)


class Encoder(nn.Module):
    def __init__(self, base=64):
        super().__init__()
        layers = [nn.Conv1d(1, base, 7, 1, 3)]
        d = base
        for s in ENC_STRIDES:
            d *= 2
            layers.append(EncoderBlock(d, s))
        layers += [Snake(d), nn.Conv1d(d, d, 3, 1, 1)]
        self.block = nn.Sequential(*layers)
        self.features = d

    def forward(self, x):
        return self.block(x)


class CausalAttention(nn.Module):
    def __init__(self, features):
        super().__init__()
        self.qkv = nn.Linear(features, 3 * features, bias=False)
        self.proj = nn.Linear(LATENT, LATENT)
        self.q_bias = nn.Parameter(torch.zeros(features))
        self.zero_k_bias = nn.Parameter(torch.zeros(features))
        self.v_bias = nn.Parameter(torch.zeros(features))
        self.features = features

    def forward(self, x):  # [B, T, F]
        b, t, f = x.shape
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        q, k, v = q + self.q_bias, k + self.zero_k_bias, v + self.v_bias
        hd = f // HEADS

        def heads(a):
            return a.reshape(b, t, HEADS, hd).transpose(1, 2)

        q, k, v = heads(q), heads(k), heads(v)
        scores = q @ k.transpose(-1, -2) / (hd ** 0.5)
        causal = torch.ones(t, t, dtype=torch.bool).tril()
        scores = scores.masked_fill(~causal, float("-inf"))
        o = torch.softmax(scores, -1) @ v  # [B, H, T, hd]
        o = o.mean(1)  # [B, T, hd]
        o = o.reshape(b, t, LATENT, hd // LATENT).mean(-1)
        return self.proj(o)


class GeGLUMLP(nn.Module):
    def __init__(self, width=LATENT, hidden=2 * LATENT):
        super().__init__()
        self.norm = nn.LayerNorm(width)
        self.w0 = nn.Linear(width, hidden)
        self.w1 = nn.Linear(width, hidden)
        self.w2 = nn.Linear(hidden, width)

    def forward(self, x):
        n = self.norm(x)
        return self.w2(F.gelu(self.w0(n), approximate="tanh") * self.w1(n))


class AttentionProjection(nn.Module):
    def __init__(self, features):
        super().__init__()
        self.norm1 = nn.LayerNorm(features)
        self.attn = CausalAttention(features)
        self.proj = nn.Linear(features, LATENT)
        self.norm3 = nn.LayerNorm(features)
        self.norm2 = nn.LayerNorm(LATENT)
        self.mlp = GeGLUMLP()

    def forward(self, x):  # [B, T, F]
        y = self.proj(self.norm3(x)) + self.attn(self.norm1(x))
        return y + self.mlp(self.norm2(y))


class AMPBlock(nn.Module):
    def __init__(self, ch, k, dilations=(1, 3, 5)):
        super().__init__()
        self.convs1 = nn.ModuleList(nn.Conv1d(ch, ch, k, 1, d * (k - 1) // 2, d) for d in dilations)
        self.convs2 = nn.ModuleList(nn.Conv1d(ch, ch, k, 1, k // 2) for _ in dilations)
        self.activations = nn.ModuleList(Activation1d(ch) for _ in range(6))

    def forward(self, x):
        for j in range(3):
            t = self.activations[2 * j](x)
            t = self.convs1[j](t)
            t = self.activations[2 * j + 1](t)
            x = x + self.convs2[j](t)
        return x


class BigVGAN(nn.Module):
    def __init__(self, features=2048, channels=1024):
        super().__init__()
        self.conv_pre = nn.Conv1d(features, channels, 7, 1, 3)
        self.ups = nn.ModuleList()
        self.resblocks = nn.ModuleList()
        ch = channels
        for k, s in DEC_STAGES:
            self.ups.append(nn.ModuleList([nn.ConvTranspose1d(ch, ch // 2, k, s, (k - s) // 2)]))
            ch //= 2
            for rk in (3, 7, 11):
                self.resblocks.append(AMPBlock(ch, rk))
        self.activation_post = Activation1d(ch)
        self.conv_post = nn.Conv1d(ch, 1, 7, 1, 3, bias=False)

    def forward(self, x):
        x = self.conv_pre(x)
        for i, up in enumerate(self.ups):
            x = up[0](x)
            x = (self.resblocks[3 * i](x) + self.resblocks[3 * i + 1](x) + self.resblocks[3 * i + 2](x)) * (1.0 / 3.0)
        x = self.conv_post(self.activation_post(x))
        return x.clamp(-1.0, 1.0)


class AudioVAE(nn.Module):
    def __init__(self, base=64, decoder_channels=1024):
        super().__init__()
        self.encoder = Encoder(base)
        f = self.encoder.features
        self.pre_block = AttentionProjection(f)
        self.mean_proj = nn.Conv1d(LATENT, LATENT, 1)
        self.logs_proj = nn.Conv1d(LATENT, LATENT, 1)
        self.dec_in_proj = nn.Conv1d(LATENT, f, 1)
        self.decoder = BigVGAN(f, decoder_channels)
        self.register_buffer("latents_mean", torch.zeros(LATENT))
        self.register_buffer("latents_std", torch.ones(LATENT))

    def encode(self, wave):  # [2, S] -> [2, 32, T] normalised means
        outs = []
        for c in range(wave.shape[0]):
            h = self.encoder(wave[c].reshape(1, 1, -1))  # [1, F, T]
            h = self.pre_block(h.transpose(1, 2)).transpose(1, 2)  # [1, 32, T]
            m = self.mean_proj(h)
            outs.append((m - self.latents_mean[None, :, None]) / self.latents_std[None, :, None])
        return torch.cat(outs, 0)

    def decode(self, z):  # [2, 32, T] -> [2, 800 T]
        x = z * self.latents_std[None, :, None] + self.latents_mean[None, :, None]
        return torch.cat([self.decoder(self.dec_in_proj(x[c:c + 1]))[0] for c in range(x.shape[0])], 0)

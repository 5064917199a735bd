"""PyTorch reference of the Wav2Vec2 speech encoder (the published base and large layouts).

Written from the published architecture: seven 1-D convolutions (kernels 10,3,3,3,3,2,2, strides
5,2,2,2,2,2,2) with exact GELU; the base layout group-normalises the first convolution (one group per
channel) and has no convolution bias, the large layout layer-normalises every convolution over its
channels and has biases. A feature projection (LayerNorm, Linear) lifts the 512 channels to the model
width; a weight-normalised grouped convolution (kernel 128, 16 groups, padding 64, norm per kernel
tap) followed by exact GELU and the removal of its last frame gives the relative positions that are
added to the tokens. Encoder layers are post-norm (base: a LayerNorm before the first layer) or
pre-norm with a final LayerNorm (large). The feed-forward layer uses the tanh form of GELU, as the
engine does.

Tensor names are those of the model files (the state_dict keys of these modules); the positional
convolution keeps its weight-norm pair as "conv.weight_g" / "conv.weight_v".
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

KERNELS = (10, 3, 3, 3, 3, 2, 2)
STRIDES = (5, 2, 2, 2, 2, 2, 2)


def base_config():
    return dict(embed_dim=768, conv_dim=512, num_heads=12, num_layers=12, layer_norm_convs=False, conv_bias=False,
                stable_layer_norm=False)


def large_config():
    return dict(embed_dim=1024, conv_dim=512, num_heads=16, num_layers=24, layer_norm_convs=True, conv_bias=True,
                stable_layer_norm=True)


def normalize(wave):
    """Zero mean, unit population variance (epsilon 1e-7), factor rounded to single precision."""
    w = torch.as_tensor(wave, dtype=torch.float64)
    mean = w.mean()
    var = ((w - mean) ** 2).mean()
    f = float(torch.tensor(1.0 / math.sqrt(float(var) + 1e-7), dtype=torch.float32))
    return ((w - mean) * f).float().double()


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


class ConvLayer(nn.Module):
    def __init__(self, cin, cout, k, s, bias, norm):
        super().__init__()
        self.conv = nn.Conv1d(cin, cout, k, stride=s, bias=bias)
        self.norm = norm
        if norm == "layer":
            self.layer_norm = nn.LayerNorm(cout, eps=1e-5)
        elif norm == "group":
            self.layer_norm = nn.GroupNorm(cout, cout, eps=1e-5, affine=True)

    def forward(self, x):  # [N, C, L]
        x = self.conv(x)
        if self.norm == "layer":
            x = self.layer_norm(x.transpose(1, 2)).transpose(1, 2)
        elif self.norm == "group":
            x = self.layer_norm(x)
        return F.gelu(x)


class FeatureEncoder(nn.Module):
    def __init__(self, conv_dim, layer_norm_convs, conv_bias):
        super().__init__()
        layers = []
        for i, (k, s) in enumerate(zip(KERNELS, STRIDES)):
            cin = 1 if i == 0 else conv_dim
            norm = "layer" if layer_norm_convs else ("group" if i == 0 else None)
            layers.append(ConvLayer(cin, conv_dim, k, s, conv_bias, norm))
        self.conv_layers = nn.ModuleList(layers)

    def forward(self, wave):  # [N, n]
        x = wave[:, None, :]
        for layer in self.conv_layers:
            x = layer(x)
        return x.transpose(1, 2)  # [N, T, C]


class FeatureProjection(nn.Module):
    def __init__(self, conv_dim, embed_dim):
        super().__init__()
        self.layer_norm = nn.LayerNorm(conv_dim, eps=1e-5)
        self.projection = nn.Linear(conv_dim, embed_dim)

    def forward(self, x):
        return self.projection(self.layer_norm(x))


class WeightNormConv(nn.Module):
    """Conv1d whose weight is weight_v scaled to norm weight_g per kernel tap (norm over dims 0, 1)."""

    def __init__(self, dim, kernel, groups, bias=True):
        super().__init__()
        self.weight_g = nn.Parameter(torch.zeros(1, 1, kernel))
        self.weight_v = nn.Parameter(torch.zeros(dim, dim // groups, kernel))
        self.bias = nn.Parameter(torch.zeros(dim)) if bias else None
        self.groups = groups
        self.padding = kernel // 2

    def forward(self, x):
        norm = torch.sqrt((self.weight_v ** 2).sum(dim=(0, 1), keepdim=True))
        w = self.weight_v * (self.weight_g / norm)
        return F.conv1d(x, w, self.bias, padding=self.padding, groups=self.groups)


class PositionalConvEmbedding(nn.Module):
    def __init__(self, dim, bias=True):
        super().__init__()
        self.conv = WeightNormConv(dim, 128, 16, bias)

    def forward(self, h):  # [N, T, E]
        y = self.conv(h.transpose(1, 2))
        y = y[:, :, :-1]  # even kernel: one frame too many
        return F.gelu(y).transpose(1, 2)


class Attention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads = heads
        self.q_proj = nn.Linear(dim, dim)
        self.k_proj = nn.Linear(dim, dim)
        self.v_proj = nn.Linear(dim, dim)
        self.out_proj = nn.Linear(dim, dim)

    def forward(self, x):
        n, t, d = x.shape
        hd = d // self.heads
        q = self.q_proj(x).view(n, t, self.heads, hd).transpose(1, 2)
        k = self.k_proj(x).view(n, t, self.heads, hd).transpose(1, 2)
        v = self.v_proj(x).view(n, t, self.heads, hd).transpose(1, 2)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1)
        return self.out_proj((a @ v).transpose(1, 2).reshape(n, t, d))


class FeedForward(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.intermediate_dense = nn.Linear(dim, 4 * dim)
        self.output_dense = nn.Linear(4 * dim, dim)

    def forward(self, x):
        return self.output_dense(gelu_tanh(self.intermediate_dense(x)))


class EncoderLayer(nn.Module):
    def __init__(self, dim, heads, stable):
        super().__init__()
        self.stable = stable
        self.attention = Attention(dim, heads)
        self.layer_norm = nn.LayerNorm(dim, eps=1e-5)
        self.feed_forward = FeedForward(dim)
        self.final_layer_norm = nn.LayerNorm(dim, eps=1e-5)

    def forward(self, h):
        if self.stable:
            h = h + self.attention(self.layer_norm(h))
            return h + self.feed_forward(self.final_layer_norm(h))
        h = self.layer_norm(h + self.attention(h))
        return self.final_layer_norm(h + self.feed_forward(h))


class Encoder(nn.Module):
    def __init__(self, dim, heads, layers, stable, pos_bias=True):
        super().__init__()
        self.stable = stable
        self.pos_conv_embed = PositionalConvEmbedding(dim, pos_bias)
        self.layers = nn.ModuleList([EncoderLayer(dim, heads, stable) for _ in range(layers)])
        self.layer_norm = nn.LayerNorm(dim, eps=1e-5)

    def forward(self, h):
        h = h + self.pos_conv_embed(h)
        if not self.stable:
            h = self.layer_norm(h)
        states = []
        for layer in self.layers:
            states.append(h)
            h = layer(h)
        if self.stable:
            h = self.layer_norm(h)
        states.append(h)
        return h, torch.stack(states, dim=0)  # [layers + 1, N, T, E]


class Wav2Vec2Model(nn.Module):
    def __init__(self, embed_dim, conv_dim, num_heads, num_layers, layer_norm_convs, conv_bias, stable_layer_norm,
                 pos_bias=True):
        super().__init__()
        self.feature_extractor = FeatureEncoder(conv_dim, layer_norm_convs, conv_bias)
        self.feature_projection = FeatureProjection(conv_dim, embed_dim)
        self.encoder = Encoder(embed_dim, num_heads, num_layers, stable_layer_norm, pos_bias)

    def forward(self, wave):
        """wave [N, n] (already normalised) -> (output [N, T, E], states [layers + 1, N, T, E])."""
        return self.encoder(self.feature_projection(self.feature_extractor(wave)))

"""PyTorch reference of the Wan speech-to-video additions: the causal audio encoder, the audio
injector and the reference-frame conditioning, on top of tools/sdref/wan.py.

Written from the published speech-to-video architecture: the audio features (layers, frames, 1024)
are weighted over their layers by SiLU(weights) normalised to sum 1; a causal motion encoder (first
frame repeated kernel-1 times in front of every convolution; LayerNorm without parameters over the
channels and SiLU after each) makes, per latent frame, num_token local audio tokens plus one learned
padding token, and one global vector through a separate first convolution and a final Linear. After
the listed blocks the injector modulates the video tokens of each frame with the frame's global
vector (adaptive LayerNorm: shift first, scale second) and lets them attend to the frame's audio
tokens (text cross-attention with the frame as batch), adding the result to the video tokens.
The reference latent's tokens follow the video tokens with their own rotary positions (frames from
max(T, 21) + 9) and timestep 0; a learned mask adds row 0 to video tokens and row 1 to reference
tokens.

Tensors are PyTorch-ordered: features (layers, F, C), tokens (B, L, C).
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref import wan


class CausalConv1d(nn.Module):
    def __init__(self, cin, cout, kernel, stride):
        super().__init__()
        self.kernel = kernel
        self.conv = nn.Conv1d(cin, cout, kernel, stride=stride)

    def forward(self, x):  # (B, C, F)
        if self.kernel > 1:
            x = torch.cat([x[:, :, :1].expand(-1, -1, self.kernel - 1), x], dim=2)
        return self.conv(x)


def norm_silu(x, dim):  # x (B, C, F): LayerNorm over C without parameters, then SiLU
    y = F.layer_norm(x.transpose(1, 2), (dim,), eps=1e-6)
    return F.silu(y).transpose(1, 2)


class MotionEncoder(nn.Module):
    def __init__(self, in_dim, hidden_dim, num_heads, need_global=True):
        super().__init__()
        self.hidden_dim, self.num_heads, self.need_global = hidden_dim, num_heads, need_global
        self.conv1_local = CausalConv1d(in_dim, hidden_dim // 4 * num_heads, 3, 1)
        if need_global:
            self.conv1_global = CausalConv1d(in_dim, hidden_dim // 4, 3, 1)
        self.conv2 = CausalConv1d(hidden_dim // 4, hidden_dim // 2, 3, 2)
        self.conv3 = CausalConv1d(hidden_dim // 2, hidden_dim, 3, 2)
        if need_global:
            self.final_linear = nn.Linear(hidden_dim, hidden_dim)
        self.padding_tokens = nn.Parameter(torch.zeros(hidden_dim))

    def tail(self, y):
        y = norm_silu(self.conv2(y), self.hidden_dim // 2)
        return norm_silu(self.conv3(y), self.hidden_dim)  # (B, hidden, F3)

    def forward(self, x):  # x (F, in_dim)
        xc = x.t()[None]
        q = self.hidden_dim // 4
        y = self.conv1_local(xc)
        parts = []
        for k in range(self.num_heads):
            part = norm_silu(y[:, k * q:(k + 1) * q], q)
            parts.append(self.tail(part)[0].t())  # (F3, hidden)
        f3 = parts[0].shape[0]
        parts.append(self.padding_tokens[None].expand(f3, -1))
        local = torch.stack(parts, dim=1)  # (F3, heads + 1, hidden)
        glob = None
        if self.need_global:
            g = norm_silu(self.conv1_global(xc), q)
            glob = self.final_linear(self.tail(g)[0].t())  # (F3, hidden)
        return local, glob


class CausalAudioEncoder(nn.Module):
    def __init__(self, in_dim, out_dim, num_token, num_layers, weights_shape=None):
        super().__init__()
        self.weights = nn.Parameter(torch.zeros(weights_shape or (num_layers,)))
        self.encoder = MotionEncoder(in_dim, out_dim, num_token, True)
        self.num_layers = num_layers

    def forward(self, audio):  # (layers, F, in_dim)
        s = F.silu(self.weights.reshape(-1))
        a = (audio * s[:, None, None]).sum(dim=0) / s.sum()
        return self.encoder(a)


class AudioInjector(nn.Module):
    def __init__(self, dim, heads, n):
        super().__init__()
        self.dim = dim
        self.injector = nn.ModuleList(wan.T2VCrossAttention(dim, heads) for _ in range(n))
        self.injector_adain_layers = nn.ModuleList(AdaIn(dim) for _ in range(n))

    def forward(self, x, L, T, k, local, glob):
        m = self.injector_adain_layers[k].linear(F.silu(glob))  # (T, 2 dim)
        shift, scale = m[:, None, :self.dim], m[:, None, self.dim:]
        v = x[0, :L].reshape(T, L // T, self.dim)
        y = F.layer_norm(v, (self.dim,), eps=1e-5)
        y = y + y * scale + shift
        y = self.injector[k](y, local)
        out = (v + y).reshape(1, L, self.dim)
        return torch.cat([out, x[:, L:]], dim=1)


class AdaIn(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.linear = nn.Linear(dim, 2 * dim)


class WanS2V(wan.WanModel):
    def __init__(self, inject_layers, audio_dim=1024, num_audio_token=4, audio_layers=25, **kw):
        super().__init__(model_type="s2v", **kw)
        self.casual_audio_encoder = CausalAudioEncoder(audio_dim, self.dim, num_audio_token, audio_layers)
        self.audio_injector = AudioInjector(self.dim, self.heads, len(inject_layers))
        self.trainable_cond_mask = nn.Embedding(3, self.dim)
        self.inject_map = {layer: k for k, layer in enumerate(inject_layers)}

    def forward(self, x, t, context, audio=None, ref=None):
        """x (1, in_dim, T, H, W); t one value or T values; audio (layers, 4T, 1024); ref (1, in_dim, Tr, H, W)."""
        pt, ph, pw = self.patch
        T, H, W = x.shape[2:]
        x = F.pad(x, (0, (-W) % pw, 0, (-H) % ph, 0, (-T) % pt))
        t_len, h_len, w_len = x.shape[2] // pt, x.shape[3] // ph, x.shape[4] // pw
        axes = wan.rope_axes(self.dim // self.heads)
        ids = wan.video_ids(t_len, h_len, w_len)
        xt = self.tokens(self.patch_embedding, x)
        L = xt.shape[1]
        local = glob = None
        if audio is not None:
            local, glob = self.casual_audio_encoder(audio)
            assert local.shape[0] == t_len
        xt = xt + self.trainable_cond_mask.weight[0]
        if ref is not None:
            rt = self.tokens(self.patch_embedding, ref) + self.trainable_cond_mask.weight[1]
            xt = torch.cat([xt, rt], dim=1)
            assert t.numel() == t_len
            t = torch.cat([t, torch.zeros(ref.shape[2] // pt, dtype=t.dtype)])
            ids = torch.cat([ids, wan.video_ids(ref.shape[2] // pt, ref.shape[3] // ph, ref.shape[4] // pw,
                                                max(T, 21) + 9)])
        freqs = wan.rope_freqs(ids, axes)
        e = self.time_embedding(wan.sinusoid(self.freq_dim, t).to(xt.dtype))[None]
        e0 = self.time_projection(e).unflatten(2, (6, self.dim))
        ctx = self.text_embedding(context)
        for i, blk in enumerate(self.blocks):
            xt = blk(xt, e0, freqs, ctx, 0)
            if local is not None and i in self.inject_map:
                xt = self.audio_injector(xt, L, t_len, self.inject_map[i], local, glob)
        out = self.head(xt, e)[:, :L]
        c = self.out_dim
        out = out.view(1, t_len, h_len, w_len, pt, ph, pw, c)
        out = torch.einsum("bfhwpqrc->bcfphqwr", out).reshape(1, c, t_len * pt, h_len * ph, w_len * pw)
        return out[:, :, :T, :H, :W]

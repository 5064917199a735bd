"""The default model's CLIP ViT-L/14 text tower: the published 768-wide, 12-layer tower in which
the first LAYERS layers are trained and the others are exact identities (zero attention
out-projection and zero second MLP matrix, weights and biases). Only the token rows the scene
prompts use and the position embeddings carry learned values; every other token row stays zero
and the final layer norm keeps unit weight and zero bias.

Training works in a RANK-dimensional subspace of the 768 widths, orthogonal to the all-ones
direction: rows and positions are y @ Q.T with Q [768, RANK] orthonormal, so a layer norm (unit
weight, zero bias) of x = y @ Q.T is exactly (y / sqrt(|y|^2 / 768 + eps)) @ Q.T, and the UNet's
key and value projections of the context act on the RANK coordinates (W = W_low @ Q.T when
expanded). A trained layer keeps the stream in the subspace: its attention uses the first HEADS
of the twelve 64-wide heads (query, key and value rows A @ Q.T, the others zero, so the unused
heads add nothing), its out-projection is Q @ O on those heads' columns, its MLP uses the first
MLP hidden units (fc1 rows C @ Q.T, fc2 columns Q @ D; quick GELU of a zero unit is zero) and
every output bias lies in the subspace. This makes the tower many times cheaper to train on
without changing the function.
"""
import os
import sys

import torch
import torch.nn as nn

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model import clip_bpe  # noqa: E402
from default_model.scenes import scene  # noqa: E402
from sdref.clip_text import PUBLISHED, param_shapes  # noqa: E402

CFG = PUBLISHED["L"]
PREFIX = "cond_stage_model.transformer.text_model."


def used_ids(seed=1, count=20000):
    """Token ids the scene prompts (and the empty prompt) use, sorted."""
    ids = {clip_bpe.BOS, clip_bpe.EOS}
    for i in range(count):
        ids.update(clip_bpe.tokens(scene(seed, i)[0]))
    return sorted(ids)


RANK = 64
LAYERS = 2   # trained layers, the first ones
HEADS = 2    # attention heads used per trained layer
MLP = 128    # MLP hidden units used per trained layer
HEAD_DIM = CFG.hidden // CFG.heads


def basis(seed=5, rank=RANK):
    """Q [768, rank]: orthonormal columns, each orthogonal to the all-ones vector."""
    g = torch.Generator().manual_seed(seed)
    m = torch.randn(CFG.hidden, rank, generator=g, dtype=torch.float64)
    m -= m.mean(dim=0, keepdim=True)
    q, _ = torch.linalg.qr(m)
    return q.float()


class TextLayer(nn.Module):
    """One trained pre-norm CLIP layer in the subspace's coordinates."""

    def __init__(self):
        super().__init__()
        w = HEADS * HEAD_DIM
        self.qkv = nn.Parameter(torch.randn(3, w, RANK) / RANK ** 0.5)
        self.qkv_bias = nn.Parameter(torch.zeros(3, w))
        self.out = nn.Parameter(torch.zeros(RANK, w))
        self.out_bias = nn.Parameter(torch.zeros(RANK))
        self.fc1 = nn.Parameter(torch.randn(MLP, RANK) / RANK ** 0.5)
        self.fc1_bias = nn.Parameter(torch.zeros(MLP))
        self.fc2 = nn.Parameter(torch.zeros(RANK, MLP))
        self.fc2_bias = nn.Parameter(torch.zeros(RANK))

    def forward(self, y, mask):
        n, L, _ = y.shape
        h = _norm(y)
        q, k, v = ((h @ self.qkv[i].T + self.qkv_bias[i]).reshape(n, L, HEADS, HEAD_DIM).transpose(1, 2)
                   for i in range(3))
        a = torch.softmax(q @ k.transpose(-1, -2) / HEAD_DIM ** 0.5 + mask, dim=-1) @ v
        y = y + a.transpose(1, 2).reshape(n, L, -1) @ self.out.T + self.out_bias
        h = _norm(y) @ self.fc1.T + self.fc1_bias
        return y + (h * torch.sigmoid(1.702 * h)) @ self.fc2.T + self.fc2_bias

    def full_state(self, q, p):
        """The layer's tensors in the 768 widths under its names (prefix p)."""
        hid, w = CFG.hidden, HEADS * HEAD_DIM
        out = {}
        for i, n in enumerate(("q_proj", "k_proj", "v_proj")):
            weight, bias = torch.zeros(hid, hid), torch.zeros(hid)
            weight[:w] = self.qkv[i].detach() @ q.T
            bias[:w] = self.qkv_bias[i].detach()
            out[p + f"self_attn.{n}.weight"], out[p + f"self_attn.{n}.bias"] = weight, bias
        weight = torch.zeros(hid, hid)
        weight[:, :w] = q @ self.out.detach()
        out[p + "self_attn.out_proj.weight"], out[p + "self_attn.out_proj.bias"] = weight, q @ self.out_bias.detach()
        weight, bias = torch.zeros(CFG.intermediate, hid), torch.zeros(CFG.intermediate)
        weight[:MLP] = self.fc1.detach() @ q.T
        bias[:MLP] = self.fc1_bias.detach()
        out[p + "mlp.fc1.weight"], out[p + "mlp.fc1.bias"] = weight, bias
        weight = torch.zeros(hid, CFG.intermediate)
        weight[:, :MLP] = q @ self.fc2.detach()
        out[p + "mlp.fc2.weight"], out[p + "mlp.fc2.bias"] = weight, q @ self.fc2_bias.detach()
        return out


def _norm(y):
    return y / torch.sqrt((y * y).sum(-1, keepdim=True) / CFG.hidden + 1e-5)


def row_filled(layers):
    """Rows of the trained layers' matrices that may be non-zero ("rows" fill of the compact file)."""
    names = ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "mlp.fc1")
    return {PREFIX + f"encoder.layers.{i}.{n}.weight": list(range(MLP if n == "mlp.fc1" else HEADS * HEAD_DIM))
            for i in range(layers) for n in names}


class TextTower(nn.Module):
    def __init__(self, ids, layers=LAYERS):
        super().__init__()
        self.register_buffer("q", basis())
        self.register_buffer("ids", torch.tensor(ids, dtype=torch.long))
        lookup = torch.full((CFG.vocab_size,), -1, dtype=torch.long)
        lookup[self.ids] = torch.arange(len(ids))
        self.register_buffer("lookup", lookup)
        self.register_buffer("mask", torch.triu(torch.full((CFG.n_token, CFG.n_token), float("-inf")), diagonal=1))
        self.rows = nn.Parameter(torch.randn(len(ids), RANK))
        self.positions = nn.Parameter(torch.randn(CFG.n_token, RANK) * 0.5)
        self.layers = nn.ModuleList(TextLayer() for _ in range(layers))

    def forward(self, token_ids):
        """token_ids [N, 77] -> the final layer norm's output [N, 77, RANK] in the subspace's
        coordinates (the identity layers leave the stream as it is)."""
        y = self.rows[self.lookup[token_ids]] + self.positions
        for layer in self.layers:
            y = layer(y, self.mask)
        return _norm(y)

    def full(self, ctx):
        """Subspace coordinates -> 768-wide hidden states."""
        return ctx @ self.q.T

    def full_state(self):
        """Every tensor of the full tower under its model-file name (float32)."""
        out = {}
        for name, shape in param_shapes(CFG).items():
            out[PREFIX + name] = torch.zeros(shape)
        table = out[PREFIX + "embeddings.token_embedding.weight"]
        table[self.ids] = self.rows.detach() @ self.q.T
        out[PREFIX + "embeddings.position_embedding.weight"] = self.positions.detach() @ self.q.T
        out[PREFIX + "final_layer_norm.weight"] = torch.ones(CFG.hidden)
        for i in range(CFG.layers):
            for n in ("layer_norm1", "layer_norm2"):
                out[PREFIX + f"encoder.layers.{i}.{n}.weight"] = torch.ones(CFG.hidden)
        for i, layer in enumerate(self.layers):
            out.update(layer.full_state(self.q, PREFIX + f"encoder.layers.{i}."))
        return out

"""The default model's CLIP ViT-L/14 text tower: the published 768-wide, 12-layer tower whose
layers are exact identities (zero attention out-projection and zero second MLP matrix, weights
and biases), so only the token rows the scene prompts use and the position embeddings carry
learned values; every other token row stays zero and the final layer norm keeps unit weight and
zero bias.

Training works in a RANK-dimensional subspace of the 768 widths, orthogonal to the all-ones
direction: rows and positions are y @ Q.T with Q [768, RANK] orthonormal, so the final layer norm
of x = y @ Q.T is exactly (y / sqrt(|y|^2 / 768 + eps)) @ Q.T, and the UNet's key and value
projections of the context act on the RANK coordinates (W = W_low @ Q.T when expanded). This
makes the context twelve times cheaper to train on without changing the function.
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


def basis(seed=5, rank=RANK):
    """Q [768, rank]: orthonormal columns, each orthogonal to the all-ones vector."""
    g = torch.Generator().manual_seed(seed)
    m = torch.randn(CFG.hidden, rank, generator=g, dtype=torch.float64)
    m -= m.mean(dim=0, keepdim=True)
    q, _ = torch.linalg.qr(m)
    return q.float()


class TextTower(nn.Module):
    def __init__(self, ids):
        super().__init__()
        self.register_buffer("q", basis())
        self.register_buffer("ids", torch.tensor(ids, dtype=torch.long))
        lookup = torch.full((CFG.vocab_size,), -1, dtype=torch.long)
        lookup[self.ids] = torch.arange(len(ids))
        self.register_buffer("lookup", lookup)
        self.rows = nn.Parameter(torch.randn(len(ids), RANK))
        self.positions = nn.Parameter(torch.randn(CFG.n_token, RANK) * 0.5)

    def forward(self, token_ids):
        """token_ids [N, 77] -> the final layer norm's output [N, 77, RANK] in the subspace's
        coordinates (the identity layers leave the embedding as it is)."""
        y = self.rows[self.lookup[token_ids]] + self.positions
        return y / torch.sqrt((y * y).sum(-1, keepdim=True) / CFG.hidden + 1e-5)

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
        return out

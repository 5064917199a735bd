"""The IP-Adapter image projections in PyTorch, written from the published method.

ImageProjModel: the pooled CLIP image embedding [N, clip_dim] -> proj -> [N, tokens, cross_dim] ->
LayerNorm. Resampler: learned query latents [1, queries, dim] attend, layer after layer, to the
projected vision hidden states (keys/values from the image tokens followed by the latents), with a
GELU feed-forward; then proj_out and norm_out. Module paths equal the checkpoint's tensor names
below "ip_adapter.image_proj.".
"""
import math

import torch
import torch.nn as nn


class ImageProjModel(nn.Module):
    def __init__(self, cross_attention_dim=768, clip_embeddings_dim=1024, num_tokens=4):
        super().__init__()
        self.cross_attention_dim, self.num_tokens = cross_attention_dim, num_tokens
        self.proj = nn.Linear(clip_embeddings_dim, num_tokens * cross_attention_dim)
        self.norm = nn.LayerNorm(cross_attention_dim)

    def forward(self, x):
        return self.norm(self.proj(x).reshape(-1, self.num_tokens, self.cross_attention_dim))


class PerceiverAttention(nn.Module):
    def __init__(self, dim, dim_head=64):
        super().__init__()
        self.heads, self.dim_head = dim // dim_head, dim_head
        self.norm1 = nn.LayerNorm(dim)
        self.norm2 = nn.LayerNorm(dim)
        self.to_q = nn.Linear(dim, dim, bias=False)
        self.to_kv = nn.Linear(dim, 2 * dim, bias=False)
        self.to_out = nn.Linear(dim, dim, bias=False)

    def forward(self, x, latents):
        x, latents = self.norm1(x), self.norm2(latents)
        b, lq, _ = latents.shape
        q = self.to_q(latents)
        k, v = self.to_kv(torch.cat([x, latents], dim=-2)).chunk(2, dim=-1)
        q, k, v = (t.reshape(b, t.shape[1], self.heads, -1).transpose(1, 2) for t in (q, k, v))
        scale = 1 / math.sqrt(math.sqrt(self.dim_head))
        w = torch.softmax((q * scale) @ (k * scale).transpose(-2, -1), dim=-1)
        out = (w @ v).transpose(1, 2).reshape(b, lq, -1)
        return self.to_out(out)


class Resampler(nn.Module):
    def __init__(self, dim=1280, depth=4, dim_head=64, num_queries=16, embedding_dim=1280, output_dim=2048,
                 ff_inner_dim=5120):
        super().__init__()
        self.latents = nn.Parameter(torch.randn(1, num_queries, dim) / dim ** 0.5)
        self.proj_in = nn.Linear(embedding_dim, dim)
        self.proj_out = nn.Linear(dim, output_dim)
        self.norm_out = nn.LayerNorm(output_dim)
        self.layers = nn.ModuleList([
            nn.ModuleList([
                PerceiverAttention(dim, dim_head),
                nn.Sequential(nn.LayerNorm(dim), nn.Linear(dim, ff_inner_dim, bias=False), nn.GELU(),
                              nn.Linear(ff_inner_dim, dim, bias=False)),
            ]) for _ in range(depth)
        ])

    def forward(self, x):
        latents = self.latents.repeat(x.shape[0], 1, 1)
        x = self.proj_in(x)
        for attn, ff in self.layers:
            latents = attn(x, latents) + latents
            latents = ff(latents) + latents
        return self.norm_out(self.proj_out(latents))

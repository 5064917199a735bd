"""PyTorch reference of the Hunyuan Video diffusion transformer, written from the published
architecture: the text token refiner, the ByT5 glyph-text mapper, the 3-D patch embedding, the
Flux double- and single-stream blocks (tools/sdref/flux.py), the optional vision projector
(tools/sdref/wan.py MLPProj), the second-timestep embedder and the learned condition-type rows.

Tensors are PyTorch-ordered: tokens (B, L, C), latents (B, C, T, H, W). Module paths are the
engine's tensor names below the network prefix ("txt_in.individual_token_refiner.blocks.0.
self_attn.qkv.weight", "img_in.proj.weight", "double_blocks.0.img_attn.qkv.weight", ...).

- Timestep embeddings: 256 wide, maximum period 10000, cosines first; the timestep enters
  unscaled, the second timestep (a sigma) multiplied by 1000; the embedded guidance is the
  pipeline's guidance x 1000 as its bfloat16 tensor holds it (the scale cast to bfloat16, the
  product rounded there: 4.5 gives 4512; 6016 when the pipeline gives none), and the
  second-timestep embedding is added to the conditioning vector as it is.
- Rotary positions: three axes (frame, row, column) of widths 16/56/56 with base 256, the text
  tokens at (0, 0, 0) before the patch grid; adjacent element pairs are rotated.
- Output patches: a token's features are channel-major, (channel, frame offset, row offset,
  column offset) with the column offset fastest.
- The ByT5 mapper and the vision projector use the exact (erf) GELU.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from sdref import flux, wan

BYT5_DIM = 1472


def t_embed(t, factor=1.0):
    return flux.timestep_embedding(t.double(), 256, 10000, factor)


def rotary(text_len, tp, hp, wp, axes=(16, 56, 56), theta=256.0):
    """The table of text_len text positions at (0, 0, 0) followed by the tp x hp x wp patch grid."""
    t, h, w = torch.meshgrid(torch.arange(tp), torch.arange(hp), torch.arange(wp), indexing="ij")
    grid = torch.stack([t, h, w], dim=-1).reshape(-1, 3)
    ids = torch.cat([torch.zeros(text_len, 3, dtype=grid.dtype), grid]).double()[None]
    return flux.embed_nd(ids, axes, theta)


def attention(q, k, v, heads):
    b, l, c = q.shape
    d = c // heads
    sh = lambda x: x.view(b, -1, heads, d).transpose(1, 2)  # noqa: E731
    return flux.sdpa(sh(q), sh(k), sh(v)).transpose(1, 2).reshape(b, l, c)


class RefinerBlock(nn.Module):
    def __init__(self, width, heads, mlp_ratio=4.0, qkv_bias=True):
        super().__init__()
        self.heads = heads
        self.norm1 = nn.LayerNorm(width, eps=1e-6)
        self.self_attn = nn.Module()
        self.self_attn.qkv = nn.Linear(width, 3 * width, bias=qkv_bias)
        self.self_attn.proj = nn.Linear(width, width, bias=qkv_bias)
        self.norm2 = nn.LayerNorm(width, eps=1e-6)
        hidden = int(width * mlp_ratio)
        self.mlp = nn.Sequential(nn.Linear(width, hidden), nn.SiLU(), nn.Linear(hidden, width))
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(width, 2 * width))

    def forward(self, x, c):
        gate_msa, gate_mlp = self.adaLN_modulation(c).chunk(2, dim=-1)
        q, k, v = self.self_attn.qkv(self.norm1(x)).chunk(3, dim=-1)
        a = self.self_attn.proj(attention(q, k, v, self.heads))
        x = x + a * gate_msa[:, None]
        return x + self.mlp(self.norm2(x)) * gate_mlp[:, None]


class TokenRefiner(nn.Module):
    def __init__(self, in_dim, width, heads, depth=2, mlp_ratio=4.0, qkv_bias=True):
        super().__init__()
        self.input_embedder = nn.Linear(in_dim, width)
        self.t_embedder = flux.MLPEmbedder(256, width)
        self.c_embedder = flux.MLPEmbedder(in_dim, width)
        self.individual_token_refiner = nn.Module()
        self.individual_token_refiner.blocks = nn.ModuleList(
            [RefinerBlock(width, heads, mlp_ratio, qkv_bias) for _ in range(depth)])

    def forward(self, x, t):
        c = self.t_embedder(t_embed(t).to(x.dtype)) + self.c_embedder(x.mean(dim=1))
        x = self.input_embedder(x)
        for blk in self.individual_token_refiner.blocks:
            x = blk(x, c)
        return x


class ByT5Mapper(nn.Module):
    def __init__(self, in_dim, out_dim, hidden=2048):
        super().__init__()
        self.layernorm = nn.LayerNorm(in_dim, eps=1e-5)
        self.fc1 = nn.Linear(in_dim, hidden)
        self.fc2 = nn.Linear(hidden, hidden)
        self.fc3 = nn.Linear(hidden, out_dim)

    def forward(self, x):
        return self.fc3(F.gelu(self.fc2(F.gelu(self.fc1(self.layernorm(x))))))


class PatchEmbed3d(nn.Module):
    def __init__(self, patch, in_channels, width):
        super().__init__()
        self.proj = nn.Conv3d(in_channels, width, patch, stride=patch)

    def forward(self, x):
        return self.proj(x).flatten(2).transpose(1, 2)


class HunyuanVideo(nn.Module):
    def __init__(self, in_channels=65, out_channels=32, width=2048, heads=16, depth=2, single_depth=2,
                 context_in_dim=3584, mlp_ratio=4.0, patch=(1, 2, 2), vec_in_dim=0, vision_in_dim=0,
                 guidance_embed=False, byt5=False, time_r=False, cond_type=False, axes=(16, 56, 56), theta=256.0):
        super().__init__()
        self.patch, self.out_channels, self.axes, self.theta = patch, out_channels, axes, theta
        self.vision, self.cond_type = vision_in_dim > 0, cond_type
        fp = flux.FluxParams(hidden_size=width, num_heads=heads, mlp_ratio=mlp_ratio, qkv_bias=True)
        self.txt_in = TokenRefiner(context_in_dim, width, heads, 2, 4.0, True)
        self.img_in = PatchEmbed3d(patch, in_channels, width)
        self.time_in = flux.MLPEmbedder(256, width)
        self.vector_in = flux.MLPEmbedder(vec_in_dim, width) if vec_in_dim > 0 else None
        self.vision_in = wan.MLPProj(vision_in_dim, width) if self.vision else None
        self.guidance_in = flux.MLPEmbedder(256, width) if guidance_embed else None
        self.byt5_in = ByT5Mapper(BYT5_DIM, width) if byt5 else None
        self.time_r_in = flux.MLPEmbedder(256, width) if time_r else None
        self.double_blocks = nn.ModuleList([flux.DoubleStreamBlock(fp) for _ in range(depth)])
        self.single_blocks = nn.ModuleList([flux.SingleStreamBlock(fp) for _ in range(single_depth)])
        self.final_layer = flux.LastLayer(width, 1, out_channels * patch[0] * patch[1] * patch[2])
        if cond_type:
            self.cond_type_embedding = nn.Embedding(3, width)

    def add_cond(self, x, row):
        if not self.cond_type:
            return x
        return x + self.cond_type_embedding.weight[row][None, None]

    def forward(self, x, t, context, guidance=None, y=None, byt5=None, vision=None, t_r=None):
        """x (1, C, T, H, W) with C up to in_channels (zero channels appended); -> (1, Co, T, H, W)."""
        b, c, T, H, W = x.shape
        pt, ph, pw = self.patch
        cin = self.img_in.proj.in_channels
        if c < cin:
            x = torch.cat([x, x.new_zeros(b, cin - c, T, H, W)], dim=1)
        x = F.pad(x, (0, (-W) % pw, 0, (-H) % ph, 0, (-T) % pt))
        tp, hp, wp = x.shape[2] // pt, x.shape[3] // ph, x.shape[4] // pw

        img = self.img_in(x)
        txt = self.txt_in(context, t)
        vec = self.time_in(t_embed(t).to(x.dtype))
        if y is not None and self.vector_in is not None:
            vec = vec + self.vector_in(y)
        if self.guidance_in is not None:
            g = (torch.tensor([6016.0], dtype=torch.float64) if guidance is None
                 else (guidance.float().to(torch.bfloat16) * 1000.0).double())
            vec = vec + self.guidance_in(t_embed(g).to(x.dtype))
        if t_r is not None and self.time_r_in is not None:
            vec = vec + self.time_r_in(t_embed(t_r, 1000.0).to(x.dtype))
        txt = self.add_cond(txt, 0)
        if byt5 is not None and self.byt5_in is not None:
            bt = self.add_cond(self.byt5_in(byt5), 1)
            txt = torch.cat([bt, txt] if self.cond_type else [txt, bt], dim=1)
        if vision is not None and self.vision:
            txt = torch.cat([self.add_cond(self.vision_in(vision), 2), txt], dim=1)

        pe = rotary(txt.shape[1], tp, hp, wp, self.axes, self.theta)
        for blk in self.double_blocks:
            img, txt = blk(img, txt, vec, pe)
        if len(self.single_blocks) > 0:
            s = torch.cat([txt, img], dim=1)
            for blk in self.single_blocks:
                s = blk(s, vec, pe)
            img = s[:, txt.shape[1]:]
        out = self.final_layer(img, vec)  # (1, L, Co·pt·ph·pw), channel slowest
        out = out.reshape(b, tp, hp, wp, self.out_channels, pt, ph, pw)
        out = torch.einsum("nthwcopq->nctohpwq", out).reshape(b, self.out_channels, tp * pt, hp * ph, wp * pw)
        return out[:, :, :T, :H, :W]

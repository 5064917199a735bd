"""CLIP vision tower (ViT-L/14, ViT-H/14, ViT-bigG/14 image encoders) in PyTorch.

Written from the published architecture: a stride-14 patch convolution without bias, a learned
class token in front of the patches, learned positions, a pre-norm, the transformer layers of the
text tower without a mask, a post-norm on the class token and a projection matrix without bias.
Names below "cond_stage_model.transformer.": "vision_model.embeddings.patch_embedding.weight",
"vision_model.embeddings.class_embedding", "vision_model.pre_layernorm.weight", ...,
"visual_projection.weight" (PyTorch order [projection, hidden]).
"""
from dataclasses import dataclass

import torch
import torch.nn.functional as F

from .clip_text import layer_shapes, run_layers


@dataclass
class ClipVisionConfig:
    channels: int = 3
    patch: int = 14
    image: int = 224
    hidden: int = 1280
    intermediate: int = 5120
    heads: int = 16
    layers: int = 32
    projection: int = 1024
    gelu: bool = True    # False: quick GELU
    erf: bool = False    # the exact GELU (over gelu)

    @property
    def positions(self):
        return (self.image // self.patch) ** 2 + 1


# The published towers' widths and activations: OpenAI's ViT-L/14 image tower uses quick GELU,
# the OpenCLIP ViT-H/14 and ViT-bigG/14 image towers the exact GELU.
PUBLISHED = {
    "L": ClipVisionConfig(hidden=1024, intermediate=4096, heads=16, layers=24, projection=768, gelu=False),
    "H": ClipVisionConfig(hidden=1280, intermediate=5120, heads=16, layers=32, projection=1024, erf=True),
    "bigG": ClipVisionConfig(hidden=1664, intermediate=8192, heads=16, layers=48, projection=768, erf=True),
}


def param_shapes(cfg: ClipVisionConfig, fused: bool = False):
    h = cfg.hidden
    out = {"vision_model.embeddings.patch_embedding.weight": (h, cfg.channels, cfg.patch, cfg.patch),
           "vision_model.embeddings.class_embedding": (h,),
           "vision_model.embeddings.position_embedding.weight": (cfg.positions, h),
           "vision_model.pre_layernorm.weight": (h,), "vision_model.pre_layernorm.bias": (h,)}
    out.update(layer_shapes(cfg, "vision_model.encoder.layers.", fused))
    out["vision_model.post_layernorm.weight"] = (h,)
    out["vision_model.post_layernorm.bias"] = (h,)
    out["visual_projection.weight"] = (cfg.projection, h)
    return out


def encode(sd, cfg: ClipVisionConfig, pixels, clip_skip=-1, pooled=False):
    """pixels [N, 3, image, image]. Hidden states [N, positions, hidden] of the chosen layer (no
    post-norm), or with pooled the projected post-normed class vectors [N, projection]."""
    p = "vision_model."
    x = F.conv2d(pixels, sd[p + "embeddings.patch_embedding.weight"], stride=cfg.patch)  # [N, h, g, g]
    x = x.flatten(2).transpose(1, 2)                                                      # [N, g*g, h]
    cls = sd[p + "embeddings.class_embedding"].expand(x.shape[0], 1, -1)
    x = torch.cat([cls, x], dim=1) + sd[p + "embeddings.position_embedding.weight"]
    x = F.layer_norm(x, (cfg.hidden,), sd[p + "pre_layernorm.weight"], sd[p + "pre_layernorm.bias"], 1e-5)
    n = cfg.layers
    if clip_skip > 0:
        n = cfg.layers - clip_skip + 1
        if n < 0:
            n = cfg.layers
    x = run_layers(x, sd, cfg, torch.zeros(()), n, prefix=p + "encoder.layers.")
    if not pooled:
        return x
    y = F.layer_norm(x[:, 0], (cfg.hidden,), sd[p + "post_layernorm.weight"], sd[p + "post_layernorm.bias"], 1e-5)
    return F.linear(y, sd["visual_projection.weight"])

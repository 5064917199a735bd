"""Hunyuan Video 1.5 image-to-video conditioning, from the maker's pipeline (hyvideo) and the
published SigLIP vision tower (transformers' SiglipVisionModel, read for its architecture):

- The picture for the autoencoder (get_image_condition_latents): resized with PIL's LANCZOS to cover
  the target, scale = max(tw / w, th / h), sides int(round(side * scale)); centre-cropped as
  torchvision's CenterCrop does (top = int(round((H - th) / 2)), exact size); bytes / 255, then
  mapped to [-1, 1] (the engine's autoencoder input mapping).
- The picture for the vision tower (_prepare_vision_states): resize_and_center_crop of hyvideo's
  data_utils (the picture as it is when it already has the target size; else the same LANCZOS cover
  resize, then PIL's crop of the box ((W - tw) / 2, (H - th) / 2, (W + tw) / 2, (H + th) / 2), whose
  corners PIL rounds), then SiglipImageProcessor: PIL BICUBIC to image_size x image_size, bytes /
  255, (x - 0.5) / 0.5. Python's round() rounds halves to even.
- SigLIP vision tower: Conv2d patch embedding (stride = kernel = patch, with bias) plus learned
  position embeddings, no class token, no pre-norm; encoder layers x + attn(ln1(x)), x + mlp(ln2(x))
  with LayerNorm eps 1e-6, multi-head attention with q/k/v/out projections (bias), MLP fc1 ->
  tanh GELU -> fc2; post_layernorm over every position. last_hidden_state feeds vision_in.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from PIL import Image


def _cover(image, tw, th):
    w, h = image.size
    s = max(tw / w, th / h)
    return image.resize((int(round(w * s)), int(round(h * s))), Image.LANCZOS)


def condition_picture(image, tw, th):
    """The autoencoder's picture as bytes (PIL image tw x th)."""
    r = _cover(image, tw, th)
    w, h = r.size
    top, left = int(round((h - th) / 2.0)), int(round((w - tw) / 2.0))
    return r.crop((left, top, left + tw, top + th))


def vision_picture(image, tw, th):
    """resize_and_center_crop: the crop PIL makes of the rounded box (may be a pixel wider)."""
    if image.size == (tw, th):
        return image
    r = _cover(image, tw, th)
    w, h = r.size
    return r.crop(((w - tw) / 2, (h - th) / 2, (w + tw) / 2, (h + th) / 2))


def vision_pixels(image, tw, th, image_size):
    p = vision_picture(image, tw, th).resize((image_size, image_size), Image.BICUBIC)
    x = torch.from_numpy(np.asarray(p, dtype=np.float64) / 255.0)
    return ((x - 0.5) / 0.5).permute(2, 0, 1).unsqueeze(0)  # (1, 3, S, S)


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q_proj, self.k_proj, self.v_proj, self.out_proj = (nn.Linear(d, d) for _ in range(4))

    def forward(self, x):
        b, n, d = x.shape
        hd = d // self.heads
        q, k, v = (m(x).view(b, n, self.heads, hd).transpose(1, 2) for m in (self.q_proj, self.k_proj, self.v_proj))
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), -1) @ v
        return self.out_proj(a.transpose(1, 2).reshape(b, n, d))


class MLP(nn.Module):
    def __init__(self, d, inner):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(d, inner), nn.Linear(inner, d)

    def forward(self, x):
        return self.fc2(F.gelu(self.fc1(x), approximate="tanh"))


class Layer(nn.Module):
    def __init__(self, d, heads, inner, eps):
        super().__init__()
        self.layer_norm1, self.layer_norm2 = nn.LayerNorm(d, eps=eps), nn.LayerNorm(d, eps=eps)
        self.self_attn, self.mlp = Attention(d, heads), MLP(d, inner)

    def forward(self, x):
        x = x + self.self_attn(self.layer_norm1(x))
        return x + self.mlp(self.layer_norm2(x))


class Embeddings(nn.Module):
    def __init__(self, channels, d, patch, image_size):
        super().__init__()
        self.patch_embedding = nn.Conv2d(channels, d, patch, stride=patch)
        self.position_embedding = nn.Embedding((image_size // patch) ** 2, d)

    def forward(self, pixels):
        x = self.patch_embedding(pixels).flatten(2).transpose(1, 2)
        return x + self.position_embedding.weight.unsqueeze(0)


class Encoder(nn.Module):
    def __init__(self, d, heads, inner, layers, eps):
        super().__init__()
        self.layers = nn.ModuleList(Layer(d, heads, inner, eps) for _ in range(layers))


class VisionModel(nn.Module):
    """Parameters under the published names below "vision_model."."""

    def __init__(self, channels=3, patch=14, image_size=384, d=1152, inner=4304, heads=16, layers=27, eps=1e-6):
        super().__init__()
        self.embeddings = Embeddings(channels, d, patch, image_size)
        self.encoder = Encoder(d, heads, inner, layers, eps)
        self.post_layernorm = nn.LayerNorm(d, eps=eps)

    def forward(self, pixels):
        x = self.embeddings(pixels)
        for layer in self.encoder.layers:
            x = layer(x)
        return self.post_layernorm(x)

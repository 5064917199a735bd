"""PhotoMaker ID encoders (version 1 and version 2) in PyTorch, over a state dict.

Written from the published method. Version 1: the CLIP ViT-L/14 picture tower's pooled,
post-normed class vector goes through visual_projection (1024 -> 768) and visual_projection_2
(1024 -> 1280); the two are concatenated (768 first) into one 2048-wide ID embedding per picture.
Version 2: a Q-Former perceiver turns each picture's 512-wide face-identity embedding into two
2048-wide tokens (token_proj MLP, token_norm) and refines them with a four-layer perceiver
resampler over the tower's last hidden states (no post-norm), plus a residual. Both fuse each ID
row with the prompt embedding of one class-word position: cat(prompt, id) -> mlp1 (no residual) ->
+ prompt -> mlp2 (residual) -> layer_norm, and scatter the fused rows back over the marked
positions (masked_scatter), leaving every other position untouched.

Parameter names are the engine's after its name conversion: the published Sequential children
"token_proj.0"/"token_proj.2" are "token_proj.fc1"/"token_proj.fc2", and the resampler's
feed-forward "layers.i.1.1"/"layers.i.1.3" are "layers.i.1.1.fc1"/"layers.i.1.1.fc2". The MLP
activations are GELU in its tanh form, as the engine's fuse and perceiver blocks compute it.
"""
import math

import torch
import torch.nn.functional as F

from . import clip_vision


def gelu(x):
    return F.gelu(x, approximate="tanh")


def layer_norm(x, sd, p):
    return F.layer_norm(x, (x.shape[-1],), sd[p + "weight"], sd[p + "bias"], 1e-5)


def linear(x, sd, p, bias=True):
    return F.linear(x, sd[p + "weight"], sd[p + "bias"] if bias else None)


def fuse_block(x, sd, p, residual):
    y = linear(gelu(linear(layer_norm(x, sd, p + "layernorm."), sd, p + "fc1.")), sd, p + "fc2.")
    return y + x if residual else y


def fuse(sd, prompt_embeds, id_embeds, mask):
    """prompt_embeds [seq, 2048]; id_embeds [rows, 2048]; mask [seq] bool with `rows` true entries."""
    p = "fuse_module."
    image_token_embeds = prompt_embeds[mask]
    x = torch.cat([image_token_embeds, id_embeds], dim=-1)
    x = fuse_block(x, sd, p + "mlp1.", False) + image_token_embeds
    x = fuse_block(x, sd, p + "mlp2.", True)
    x = layer_norm(x, sd, p + "layer_norm.")
    return prompt_embeds.masked_scatter(mask[:, None], x)


def vision_hidden(sd, cfg, pixels):
    """Last hidden states [N, positions, 1024] of the tower, without the post-norm."""
    return clip_vision.encode(sd, cfg, pixels, pooled=False)


def encode_v1(sd, cfg, pixels, prompt_embeds, mask):
    h = vision_hidden(sd, cfg, pixels)
    pooled = F.layer_norm(h[:, 0], (cfg.hidden,), sd["vision_model.post_layernorm.weight"],
                          sd["vision_model.post_layernorm.bias"], 1e-5)
    id_embeds = torch.cat([F.linear(pooled, sd["visual_projection.weight"]),
                           F.linear(pooled, sd["visual_projection_2.weight"])], dim=-1)
    return fuse(sd, prompt_embeds, id_embeds, mask)


def perceiver_attention(sd, p, x, latents, heads, dim_head):
    x = layer_norm(x, sd, p + "norm1.")
    latents = layer_norm(latents, sd, p + "norm2.")
    b, l, _ = latents.shape
    q = linear(latents, sd, p + "to_q.", False)
    k, v = linear(torch.cat((x, latents), dim=-2), sd, p + "to_kv.", False).chunk(2, dim=-1)

    def split(t):
        return t.reshape(b, t.shape[1], heads, dim_head).transpose(1, 2)

    q, k, v = split(q), split(k), split(v)
    scale = 1 / math.sqrt(math.sqrt(dim_head))
    weight = torch.softmax((q * scale) @ (k * scale).transpose(-2, -1), dim=-1)
    out = (weight @ v).permute(0, 2, 1, 3).reshape(b, l, -1)
    return linear(out, sd, p + "to_out.", False)


def feed_forward(sd, p, x):
    x = layer_norm(x, sd, p + "0.")
    return linear(gelu(linear(x, sd, p + "1.fc1.", False)), sd, p + "1.fc2.", False)


def perceiver_resampler(sd, p, latents, x, depth=4, dim_head=128, heads=16):
    x = linear(x, sd, p + "proj_in.")
    for i in range(depth):
        latents = perceiver_attention(sd, f"{p}layers.{i}.0.", x, latents, heads, dim_head) + latents
        latents = feed_forward(sd, f"{p}layers.{i}.1.", latents) + latents
    return layer_norm(linear(latents, sd, p + "proj_out."), sd, p + "norm_out.")


def qformer_perceiver(sd, id_embeds, last_hidden_state, num_tokens=2, width=2048):
    p = "qformer_perceiver."
    x = linear(gelu(linear(id_embeds, sd, p + "token_proj.fc1.")), sd, p + "token_proj.fc2.")
    x = layer_norm(x.reshape(-1, num_tokens, width), sd, p + "token_norm.")
    out = perceiver_resampler(sd, p + "perceiver_resampler.", x, last_hidden_state, heads=width // 128)
    return x + out


def encode_v2(sd, cfg, pixels, prompt_embeds, id_embeds, mask):
    tokens = qformer_perceiver(sd, id_embeds, vision_hidden(sd, cfg, pixels))  # [N, 2, 2048]
    return fuse(sd, prompt_embeds, tokens.reshape(-1, tokens.shape[-1]), mask)


def fuse_shapes(width=2048):
    out = {}
    for name, fin, fout, hidden in (("mlp1", 2 * width, width, width), ("mlp2", width, width, width)):
        p = f"fuse_module.{name}."
        out.update({p + "layernorm.weight": (fin,), p + "layernorm.bias": (fin,),
                    p + "fc1.weight": (hidden, fin), p + "fc1.bias": (hidden,),
                    p + "fc2.weight": (fout, hidden), p + "fc2.bias": (fout,)})
    out["fuse_module.layer_norm.weight"] = (width,)
    out["fuse_module.layer_norm.bias"] = (width,)
    return out


def param_shapes(cfg, version):
    """Names and PyTorch shapes of one version's parameters (below the file prefix "pmid.")."""
    out = dict(clip_vision.param_shapes(cfg))
    out["visual_projection_2.weight"] = (1280, cfg.hidden)
    out.update(fuse_shapes())
    if version == 2:
        p = "qformer_perceiver."
        out.update({p + "token_proj.fc1.weight": (2048, 512), p + "token_proj.fc1.bias": (2048,),
                    p + "token_proj.fc2.weight": (4096, 2048), p + "token_proj.fc2.bias": (4096,),
                    p + "token_norm.weight": (2048,), p + "token_norm.bias": (2048,)})
        r = p + "perceiver_resampler."
        out.update({r + "proj_in.weight": (2048, cfg.hidden), r + "proj_in.bias": (2048,),
                    r + "proj_out.weight": (2048, 2048), r + "proj_out.bias": (2048,),
                    r + "norm_out.weight": (2048,), r + "norm_out.bias": (2048,)})
        for i in range(4):
            a = f"{r}layers.{i}.0."
            out.update({a + "norm1.weight": (2048,), a + "norm1.bias": (2048,),
                        a + "norm2.weight": (2048,), a + "norm2.bias": (2048,),
                        a + "to_q.weight": (2048, 2048), a + "to_kv.weight": (4096, 2048),
                        a + "to_out.weight": (2048, 2048)})
            f = f"{r}layers.{i}.1."
            out.update({f + "0.weight": (2048,), f + "0.bias": (2048,),
                        f + "1.fc1.weight": (8192, 2048), f + "1.fc2.weight": (2048, 8192)})
    return out

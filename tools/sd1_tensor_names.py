#!/usr/bin/env python3
"""Lists the tensor names of an SD 1.x model in two namings, from the published architecture.

- the diffusers folder layout (unet/, vae/, text_encoder/), each name with the prefix the folder
  reader gives it ("unet.", "vae.", "te.");
- the original single-file checkpoint naming ("model.diffusion_model.", "first_stage_model.",
  "cond_stage_model.transformer."), which is the naming of the engine's networks.

Both lists are written from the block structure alone (channel multipliers 1, 2, 4, 4, two resnets
per down level and three per up level, one transformer block per attention, 12 CLIP layers, KL
autoencoder with channels 128, 256, 512, 512); no weights are needed.

Usage: tools/sd1_tensor_names.py OUT_DIR  (writes sd1_diffusers_names.txt, sd1_engine_names.txt)
"""
import os
import sys

WB = ("weight", "bias")


def params(module, names=WB):
    return [f"{module}.{n}" for n in names]


# ---------------------------------------------------------------- CLIP ViT-L/14 text encoder
def clip_names(prefix):
    out = params(f"{prefix}text_model.embeddings.token_embedding", ["weight"])
    out += params(f"{prefix}text_model.embeddings.position_embedding", ["weight"])
    for layer in range(12):
        p = f"{prefix}text_model.encoder.layers.{layer}."
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            out += params(p + "self_attn." + proj)
        out += params(p + "layer_norm1") + params(p + "mlp.fc1") + params(p + "mlp.fc2") + params(p + "layer_norm2")
    out += params(f"{prefix}text_model.final_layer_norm")
    return out


# ---------------------------------------------------------------- UNet
CH = [320, 640, 1280, 1280]
ATTN = [True, True, True, False]


def transformer(prefix):
    """One spatial transformer with one basic block (self-attention, cross-attention, GEGLU MLP)."""
    out = params(prefix + "norm") + params(prefix + "proj_in")
    b = prefix + "transformer_blocks.0."
    for attn in ("attn1", "attn2"):
        for proj in ("to_q", "to_k", "to_v"):
            out += params(f"{b}{attn}.{proj}", ["weight"])
        out += params(f"{b}{attn}.to_out.0")
    out += params(b + "ff.net.0.proj") + params(b + "ff.net.2")
    for norm in ("norm1", "norm2", "norm3"):
        out += params(b + norm)
    out += params(prefix + "proj_out")
    return out


def resnet_diffusers(prefix, shortcut):
    out = []
    for m in ("norm1", "conv1", "time_emb_proj", "norm2", "conv2"):
        out += params(prefix + m)
    if shortcut:
        out += params(prefix + "conv_shortcut")
    return out


def resnet_original(prefix, shortcut):
    out = []
    for m in ("in_layers.0", "in_layers.2", "emb_layers.1", "out_layers.0", "out_layers.3"):
        out += params(prefix + m)
    if shortcut:
        out += params(prefix + "skip_connection")
    return out


def unet_diffusers(prefix):
    out = params(prefix + "time_embedding.linear_1") + params(prefix + "time_embedding.linear_2")
    out += params(prefix + "conv_in")
    ch = CH[0]
    skips = [ch]
    for i, level_ch in enumerate(CH):
        for j in range(2):
            out += resnet_diffusers(f"{prefix}down_blocks.{i}.resnets.{j}.", ch != level_ch)
            ch = level_ch
            if ATTN[i]:
                out += transformer(f"{prefix}down_blocks.{i}.attentions.{j}.")
            skips.append(ch)
        if i != len(CH) - 1:
            out += params(f"{prefix}down_blocks.{i}.downsamplers.0.conv")
            skips.append(ch)
    out += resnet_diffusers(prefix + "mid_block.resnets.0.", False)
    out += transformer(prefix + "mid_block.attentions.0.")
    out += resnet_diffusers(prefix + "mid_block.resnets.1.", False)
    # Up levels run in reverse channel order; every resnet takes a skip input, so all have shortcuts.
    for i, level_ch in enumerate(reversed(CH)):
        for j in range(3):
            skips.pop()
            out += resnet_diffusers(f"{prefix}up_blocks.{i}.resnets.{j}.", True)
            if list(reversed(ATTN))[i]:
                out += transformer(f"{prefix}up_blocks.{i}.attentions.{j}.")
        if i != len(CH) - 1:
            out += params(f"{prefix}up_blocks.{i}.upsamplers.0.conv")
    assert not skips
    out += params(prefix + "conv_norm_out") + params(prefix + "conv_out")
    return out


def unet_original(prefix):
    out = params(prefix + "time_embed.0") + params(prefix + "time_embed.2")
    out += params(prefix + "input_blocks.0.0")
    block = 1
    ch = CH[0]
    for i, level_ch in enumerate(CH):
        for _ in range(2):
            out += resnet_original(f"{prefix}input_blocks.{block}.0.", ch != level_ch)
            ch = level_ch
            if ATTN[i]:
                out += transformer(f"{prefix}input_blocks.{block}.1.")
            block += 1
        if i != len(CH) - 1:
            out += params(f"{prefix}input_blocks.{block}.0.op")
            block += 1
    out += resnet_original(prefix + "middle_block.0.", False)
    out += transformer(prefix + "middle_block.1.")
    out += resnet_original(prefix + "middle_block.2.", False)
    block = 0
    for i in range(len(CH)):
        attn = list(reversed(ATTN))[i]
        for j in range(3):
            out += resnet_original(f"{prefix}output_blocks.{block}.0.", True)
            if attn:
                out += transformer(f"{prefix}output_blocks.{block}.1.")
            if j == 2 and i != len(CH) - 1:
                out += params(f"{prefix}output_blocks.{block}.{2 if attn else 1}.conv")
            block += 1
    out += params(prefix + "out.0") + params(prefix + "out.2")
    return out


# ---------------------------------------------------------------- KL autoencoder
VAE_CH = [128, 256, 512, 512]
RESNET = ("norm1", "conv1", "norm2", "conv2")


def vae_resnet(prefix, shortcut, shortcut_name):
    out = []
    for m in RESNET:
        out += params(prefix + m)
    if shortcut:
        out += params(prefix + shortcut_name)
    return out


def vae_diffusers(prefix):
    out = []
    for part in ("encoder", "decoder"):
        p = f"{prefix}{part}."
        out += params(p + "conv_in")
        mid = []
        mid += vae_resnet(p + "mid_block.resnets.0.", False, "")
        for m in ("group_norm", "to_q", "to_k", "to_v", "to_out.0"):
            mid += params(p + "mid_block.attentions.0." + m)
        mid += vae_resnet(p + "mid_block.resnets.1.", False, "")
        if part == "encoder":
            ch = VAE_CH[0]
            for i, level_ch in enumerate(VAE_CH):
                for j in range(2):
                    out += vae_resnet(f"{p}down_blocks.{i}.resnets.{j}.", ch != level_ch, "conv_shortcut")
                    ch = level_ch
                if i != len(VAE_CH) - 1:
                    out += params(f"{p}down_blocks.{i}.downsamplers.0.conv")
            out += mid
        else:
            out += mid
            ch = VAE_CH[-1]
            for i, level_ch in enumerate(reversed(VAE_CH)):
                for j in range(3):
                    out += vae_resnet(f"{p}up_blocks.{i}.resnets.{j}.", ch != level_ch, "conv_shortcut")
                    ch = level_ch
                if i != len(VAE_CH) - 1:
                    out += params(f"{p}up_blocks.{i}.upsamplers.0.conv")
        out += params(p + "conv_norm_out") + params(p + "conv_out")
    out += params(prefix + "quant_conv") + params(prefix + "post_quant_conv")
    return out


def vae_original(prefix):
    out = []
    for part in ("encoder", "decoder"):
        p = f"{prefix}{part}."
        out += params(p + "conv_in")
        mid = vae_resnet(p + "mid.block_1.", False, "")
        for m in ("norm", "q", "k", "v", "proj_out"):
            mid += params(p + "mid.attn_1." + m)
        mid += vae_resnet(p + "mid.block_2.", False, "")
        if part == "encoder":
            ch = VAE_CH[0]
            for i, level_ch in enumerate(VAE_CH):
                for j in range(2):
                    out += vae_resnet(f"{p}down.{i}.block.{j}.", ch != level_ch, "nin_shortcut")
                    ch = level_ch
                if i != len(VAE_CH) - 1:
                    out += params(f"{p}down.{i}.downsample.conv")
            out += mid
        else:
            out += mid
            # The original decoder numbers its levels from the output side: up.3 runs first.
            ch = VAE_CH[-1]
            for level in reversed(range(len(VAE_CH))):
                level_ch = VAE_CH[level]
                for j in range(3):
                    out += vae_resnet(f"{p}up.{level}.block.{j}.", ch != level_ch, "nin_shortcut")
                    ch = level_ch
                if level != 0:
                    out += params(f"{p}up.{level}.upsample.conv")
        out += params(p + "norm_out") + params(p + "conv_out")
    out += params(prefix + "quant_conv") + params(prefix + "post_quant_conv")
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    diffusers = clip_names("te.") + unet_diffusers("unet.") + vae_diffusers("vae.")
    engine = (clip_names("cond_stage_model.transformer.") + unet_original("model.diffusion_model.") +
              vae_original("first_stage_model."))
    counts = {"clip": len(clip_names("")), "unet": len(unet_original("")), "vae": len(vae_original(""))}
    assert counts == {"clip": 196, "unet": 686, "vae": 248}, counts
    assert len(diffusers) == len(set(diffusers)) == len(engine) == len(set(engine)) == 1130
    os.makedirs(out_dir, exist_ok=True)
    for name, names in (("sd1_diffusers_names.txt", diffusers), ("sd1_engine_names.txt", engine)):
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("\n".join(names) + "\n")
    print(counts)


if __name__ == "__main__":
    main()

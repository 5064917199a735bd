"""Writes the default models' compact storage (models/default/): the UNet and text tower from a
training checkpoint (its weight averages), the autoencoder and the upscaler as set by
build_vae / train_esrgan, and the manifest of the full SD 1.x and ESRGAN files.

    /usr/bin/python3 tools/default_model/export_default.py --unet models/work/unet.pt \
        [--esrgan models/work/esrgan.pt] --out models/default
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model import build_vae, compact  # noqa: E402
from default_model.esrgan import RRDBNet  # noqa: E402
from default_model.text_tower import PREFIX as TEXT_PREFIX, TextTower, row_filled, used_ids  # noqa: E402
from default_model.train_esrgan import build_esrgan  # noqa: E402
from default_model.train_unet import expand_unet, idle_state, make_lite, make_unet  # noqa: E402

UNET_PREFIX = "model.diffusion_model."
VAE_PREFIX = "first_stage_model."


def load_unet(path):
    c = torch.load(path)
    unet_state = c["unet"] if "unet" in c and "ema_unet" not in c else c["ema_unet"]
    text_state = c["text"] if "text" in c and "ema_text" not in c else c["ema_text"]
    text = TextTower(used_ids(), layers=c.get("text_layers", 0))
    text.load_state_dict(text_state)
    channels = c.get("channels", 32)
    unet = make_unet(channels=channels)
    unet.load_state_dict(unet_state if c.get("all_blocks") else
                         idle_state(unet_state, make_lite(make_unet(channels=channels))))
    return unet, text, c.get("step"), c.get("loss")


def sd1_state(unet, text, vae):
    full = {}
    for k, v in expand_unet(unet.state_dict(), text.q).items():
        full[UNET_PREFIX + k] = v
    for k, v in vae.state_dict().items():
        full[VAE_PREFIX + k] = v
    full.update(text.full_state())
    return {k: v.detach().float().contiguous() for k, v in full.items()}


def sd1_types(name):
    """(type in the full file, type in the compact file)."""
    if name.startswith(VAE_PREFIX):
        return "F32", "F32"    # set by construction; F16 would move the palette's thresholds
    if name.startswith("cond_stage_model."):
        return "F16", "F16"    # mostly the zero matrices of the identity layers
    return "F32", "F16"


def esrgan_types(name):
    return ("F16", "F16") if name.endswith(".weight") else ("F32", "F32")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--unet", required=True)
    ap.add_argument("--esrgan", default="")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    unet, text, step, loss = load_unet(a.unet)
    full = sd1_state(unet, text, build_vae.build())
    token_table = TEXT_PREFIX + "embeddings.token_embedding.weight"
    rows = {token_table: text.ids.tolist(), **row_filled(len(text.layers))}
    entries, stored = compact.compact_entries(full, sd1_types, rows)
    compact.write_safetensors(os.path.join(a.out, "sd1.safetensors"), stored)

    if a.esrgan:
        net = RRDBNet()
        net.load_state_dict(torch.load(a.esrgan)["state"])
    else:
        net = build_esrgan()
    esr_full = {k: v.detach().float().contiguous() for k, v in net.state_dict().items()}
    esr_entries, esr_stored = compact.compact_entries(esr_full, esrgan_types)
    compact.write_safetensors(os.path.join(a.out, "esrgan.safetensors"), esr_stored)

    manifest = {
        "models": {
            "sd1": {"file": "drelm-default-sd1", "compact": "sd1.safetensors", "formats": ["safetensors", "gguf"],
                    "training": {"steps": step, "loss": loss}, "tensors": entries},
            "esrgan": {"file": "drelm-default-esrgan", "compact": "esrgan.safetensors", "formats": ["safetensors"],
                       "tensors": esr_entries},
        }
    }
    with open(os.path.join(a.out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=0, separators=(",", ":"))
        f.write("\n")
    print(f"sd1: {len(entries)} tensors, {len(stored)} stored; esrgan: {len(esr_entries)} tensors, "
          f"{len(esr_stored)} stored; step {step}, loss {loss}")


if __name__ == "__main__":
    main()

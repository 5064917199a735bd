"""The PyTorch reference run of the default model, from the compact storage as the build expands
it: CLIP text tower (tools/sdref/clip_text.py), UNet (tools/sdref/unet.py, the engine's norm
epsilon), KL autoencoder (tools/sdref/vae.py). Euler sampling with the discrete schedule of the
SD 1.x scaled-linear betas (k-diffusion style: t = 999 .. 0 evenly, sigma interpolated in log
space, c_in = 1 / sqrt(sigma^2 + 1)), 8 steps, classifier-free guidance 7 with the empty prompt,
from noise read from a file. Writes the goldens under tests/data/default_model:

    reference_run.txt   golden records: noise, sigmas, the first UNet call (conditional), the
                        context rows of the prompt, the final latent and its picture (height,
                        width, RGB), a scene picture and its VAE encode
    reference_run.png   the decoded final latent
    prompt_tokens.txt   CLIP token ids of prompts (python BPE), one line each: ids | prompt
    sd1_engine_names.txt  every tensor name of the full file

    /usr/bin/python3 tools/default_model/sample_reference.py
"""
import math
import os
import sys

import numpy as np
import torch
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from default_model import clip_bpe, compact  # noqa: E402
from default_model.scenes import render, scene  # noqa: E402
from sdref.clip_text import PUBLISHED, encode as clip_encode  # noqa: E402
from sdref.unet import ENGINE_NORM_EPS, UNet, sd1_config  # noqa: E402
from sdref.vae import AutoencoderKL, DiagonalGaussian, LATENT_SCALE_SHIFT  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
OUT = os.path.join(ROOT, "tests", "data", "default_model")
PROMPT = "a big red circle at the left on a blue background"
TOKEN_PROMPTS = [PROMPT, "", "a small yellow star at the top left on a green background",
                 "a white square in the centre and a black line at the bottom on a yellow and red background",
                 "A  Big   GREEN triangle at the bottom right on a white background"]
SEED, STEPS, CFG = 42, 8, 7.0
SCALE = LATENT_SCALE_SHIFT["sd1"][0]


def split(full, prefix):
    return {k[len(prefix):]: v for k, v in full.items() if k.startswith(prefix)}


class DefaultModel:
    def __init__(self, manifest=os.path.join(ROOT, "models", "default", "manifest.json")):
        full = compact.load_model(manifest, "sd1")
        self.names = sorted(full)
        self.text = split(full, "cond_stage_model.transformer.text_model.")
        unet_sd = split(full, "model.diffusion_model.")
        mc = unet_sd["input_blocks.0.0.weight"].shape[0]
        self.unet = UNet(**sd1_config(model_channels=mc), norm_eps=ENGINE_NORM_EPS).eval()
        self.unet.load_state_dict(unet_sd)
        vae_sd = split(full, "first_stage_model.")
        self.vae = AutoencoderKL(ch=vae_sd["decoder.conv_in.weight"].shape[0] // 4).eval()
        self.vae.load_state_dict(vae_sd)
        betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float64) ** 2
        ac = torch.cumprod(1 - betas, 0)
        self.log_sigmas = torch.log(((1 - ac) / ac).sqrt()).float()

    def context(self, prompt):
        ids = torch.tensor([clip_bpe.encode(prompt)])
        return clip_encode(self.text, PUBLISHED["L"], ids)

    def t_to_sigma(self, t):
        lo, hi, f = math.floor(t), math.ceil(t), t - math.floor(t)
        return float(torch.exp((1 - f) * self.log_sigmas[lo] + f * self.log_sigmas[hi]))

    def sigma_to_t(self, sigma):
        ls = math.log(sigma)
        g = int((ls - self.log_sigmas >= 0).sum())
        low = min(max(g, 1) - 1, 998)
        w = float((self.log_sigmas[low] - ls) / (self.log_sigmas[low] - self.log_sigmas[low + 1]))
        w = min(max(w, 0.0), 1.0)
        return (1 - w) * low + w * (low + 1)

    def sigmas(self, n):
        ts = np.float32(999.0) + np.float32(-999.0 / (n - 1)) * np.arange(n, dtype=np.float32)
        return [self.t_to_sigma(float(t)) for t in ts] + [0.0]

    def eps(self, x, sigma, ctx):
        c_in = 1.0 / math.sqrt(sigma * sigma + 1.0)
        t = torch.full((x.shape[0],), self.sigma_to_t(sigma))
        return self.unet(x * c_in, t, ctx)

    @torch.no_grad()
    def sample(self, prompt, noise, steps=STEPS, cfg=CFG):
        cond, uncond = self.context(prompt), self.context("")
        sig = self.sigmas(steps)
        x = noise * sig[0]
        for i in range(steps):
            e = self.eps(torch.cat([x, x]), sig[i], torch.cat([cond, uncond]))
            e = e[1:] + cfg * (e[:1] - e[1:])
            x = x + e * (sig[i + 1] - sig[i])  # Euler: d = (x - denoised) / sigma = eps
        return x, sig

    @torch.no_grad()
    def decode(self, latent):
        y = self.vae.decode(latent / SCALE)
        return ((y.clamp(-1, 1) + 1) * 127.5).round().byte()[0].permute(1, 2, 0).numpy()

    @torch.no_grad()
    def encode(self, pixels):
        x = torch.from_numpy(pixels.copy()).permute(2, 0, 1)[None].float() / 127.5 - 1.0
        return DiagonalGaussian(self.vae.encode(x)).mean * SCALE


def record(f, name, values):
    v = np.asarray(values, dtype=np.float64).reshape(-1)
    f.write(f"{name} {v.size} " + " ".join(f"{x:.9g}" for x in v) + "\n")


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    m = DefaultModel()
    g = torch.Generator().manual_seed(SEED)
    noise = torch.randn(1, 4, 8, 8, generator=g)
    latent, sig = m.sample(PROMPT, noise)
    png = m.decode(latent)
    Image.fromarray(png).save(os.path.join(OUT, "reference_run.png"))
    with torch.no_grad():
        cond = m.context(PROMPT)
        first = m.eps(noise * sig[0], sig[0], cond)
        pic = render(scene(1, 5)[1])
        enc = m.encode(pic)
    Image.fromarray(pic).save(os.path.join(OUT, "encode_input.png"))
    with open(os.path.join(OUT, "reference_run.txt"), "w") as f:
        f.write(f"# prompt: {PROMPT} | seed {SEED} | euler {STEPS} steps | cfg {CFG} | values in PyTorch order (NCHW)\n")
        record(f, "noise", noise)
        record(f, "sigmas", sig)
        record(f, "first_call_t", [m.sigma_to_t(sig[0])])
        record(f, "first_call_eps", first)
        record(f, "context_rows_0_11", cond[0, :12])
        record(f, "final_latent", latent)
        record(f, "encode_latent", enc)
        record(f, "encode_picture", pic)
        record(f, "final_picture", png)
    with open(os.path.join(OUT, "prompt_tokens.txt"), "w") as f:
        for p in TOKEN_PROMPTS:
            f.write(" ".join(str(i) for i in clip_bpe.tokens(p)) + " | " + p + "\n")
    with open(os.path.join(OUT, "sd1_engine_names.txt"), "w") as f:
        f.write("\n".join(m.names) + "\n")
    print("final latent mean/std", float(latent.mean()), float(latent.std()))


if __name__ == "__main__":
    main()

"""Where the default model's noise estimate goes wrong: for held-out scenes at a few timesteps,
the UNet's epsilon error split into its per-channel means over the picture and the rest, beside
the variance of the noise's own channel means, and the error of the implied picture estimate x0.
With model_channels 32 each group norm of the first level holds one channel, so the network cannot
see (or give out) a channel's mean over the picture: the mean part of the error then equals the
noise's channel-mean variance, and sigma_max times it is a colour error over the whole picture
(hence model_channels 64, two channels a group).

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/default_model/diagnose.py [--manifest ...]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model.sample_reference import DefaultModel  # noqa: E402
from default_model.scenes import batch  # noqa: E402
from default_model.train_unet import alphas_cumprod, scene_latents  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", default="")
    ap.add_argument("--count", type=int, default=32)
    a = ap.parse_args()
    torch.set_num_threads(1)
    m = DefaultModel(a.manifest) if a.manifest else DefaultModel()
    prompts, pics = batch(1, 10_000_000, a.count)  # far past any training step's scenes
    x0 = scene_latents(pics)
    ctx = torch.cat([m.context(p) for p in prompts])
    ac = alphas_cumprod()
    g = torch.Generator().manual_seed(0)
    print("t | eps mse | of it channel means | rest | noise channel-mean variance | x0 rmse")
    with torch.no_grad():
        for t in (999, 900, 700, 500, 300, 100):
            n = torch.randn(x0.shape, generator=g)
            ab = ac[t]
            xt = ab.sqrt() * x0 + (1 - ab).sqrt() * n
            err = m.unet(xt, torch.full((a.count,), t), ctx) - n
            mean = err.mean(dim=(2, 3), keepdim=True)
            x0_rmse = float((err ** 2).mean().sqrt() * ((1 - ab) / ab).sqrt())
            print(f"{t} | {float((err ** 2).mean()):.4f} | {float((mean ** 2).mean()):.4f} | "
                  f"{float(((err - mean) ** 2).mean()):.4f} | {float((n.mean(dim=(2, 3)) ** 2).mean()):.4f} | {x0_rmse:.3f}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""PyTorch peer of bench/bench_sd15_job.cpp: the full-size SD 1.5 networks of tools/sdref (UNet of
the published configuration, KL autoencoder, CLIP-L text tower) with random weights, timed in one of
three precisions:

  f32       float32 weights and activations
  bf16      weights and activations in bfloat16 (module.to(torch.bfloat16))
  autocast  float32 weights under torch.autocast("cpu", dtype=torch.bfloat16)

and one case per run (each its own process, so the peak resident memory is the case's own):

  unet    one UNet call, batch 2, LATENT x LATENT latent, context 77x768
  decode  one KL decode of a LATENT x LATENT latent
  prompt  one 77-token prompt through the CLIP-L text tower
  job     a whole picture: both prompts, STEPS Euler steps with classifier-free guidance (cfg 7, the
          conditional and unconditional passes as one batch-2 call), the decode

Run: /usr/bin/python3 bench/sd15_job_torch_peer.py --case unet --mode f32 --latent 64 --repeats 3 --threads 8
Prints "torch <case> <mode>: <best> s best, <mean> s mean of <n> (first <s> s), peak RSS <MiB> MiB".
"""
import argparse
import contextlib
import math
import os
import resource
import time

import torch

import peer_util  # noqa: F401  (tools/ on the path, inference settings)
from sdref import clip_text  # noqa: E402
from sdref.unet import UNet, sd1_config  # noqa: E402
from sdref.vae import AutoencoderKL  # noqa: E402

BF16 = torch.bfloat16


def fill(tensors, g):
    """Every tensor uniform in [-0.02, 0.02] from the generator g, in place."""
    for t in tensors:
        t.copy_((torch.rand(t.shape, generator=g) * 2 - 1) * 0.02)


def float_norms(module):
    """CPU autocast in PyTorch 1.13 hands GroupNorm bfloat16 inputs beside float32 parameters, which
    it refuses (LayerNorm alike); the norms take their inputs in float32, as autocast's float32 list does elsewhere."""
    for m in module.modules():
        if isinstance(m, (torch.nn.GroupNorm, torch.nn.LayerNorm)):
            m.register_forward_pre_hook(lambda m, args: tuple(a.float() for a in args))


def make_unet(mode, g):
    net = UNet(**sd1_config()).eval()
    fill(net.parameters(), g)
    if mode == "bf16":
        net = net.to(BF16)
        # The sinusoidal timestep embedding is made in float32; the time MLP takes it in bfloat16.
        net.time_embed.register_forward_pre_hook(lambda m, args: tuple(a.to(BF16) for a in args))
    if mode == "autocast":
        float_norms(net)
    return net


def make_vae(mode, g):
    vae = AutoencoderKL().eval()
    del vae.encoder  # a picture needs the decoder only
    fill(vae.parameters(), g)
    if mode == "autocast":
        float_norms(vae)
    return vae.to(BF16) if mode == "bf16" else vae


def make_clip(mode, g):
    cfg = clip_text.PUBLISHED["L"]
    sd = {k: torch.empty(s) for k, s in clip_text.param_shapes(cfg).items()}
    fill(sd.values(), g)
    if mode == "bf16":
        sd = {k: v.to(BF16) for k, v in sd.items()}
    return cfg, sd


def prompt_ids(seed):
    """77 token ids: start, some words, end padding."""
    words = [(seed * 7919 + i * 613) % 49000 + 300 for i in range(12)]
    ids = [49406] + words + [49407] * (77 - 1 - len(words))
    return torch.tensor([ids])


def euler_sigmas(steps):
    """The published discrete schedule (scaled-linear betas 0.00085..0.012 over 1000 steps), STEPS+1
    sigmas spread evenly over the timesteps, the last 0; with the timestep of each."""
    betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float64) ** 2
    alphas = torch.cumprod(1 - betas, 0)
    all_sigmas = ((1 - alphas) / alphas) ** 0.5
    ts = torch.linspace(999, 0, steps)
    sig = [float(all_sigmas[int(round(float(t)))]) for t in ts] + [0.0]
    return sig, [float(t) for t in ts]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=("unet", "decode", "prompt", "job"), required=True)
    ap.add_argument("--mode", choices=("f32", "bf16", "autocast"), required=True)
    ap.add_argument("--latent", type=int, default=64)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    g = torch.Generator().manual_seed(5)
    dtype = BF16 if a.mode == "bf16" else torch.float32
    cells = a.latent

    if a.case in ("unet", "job"):
        unet = make_unet(a.mode, g)
    if a.case in ("decode", "job"):
        vae = make_vae(a.mode, g)
    if a.case in ("prompt", "job"):
        cfg, clip_sd = make_clip(a.mode, g)

    x = torch.randn((2, 4, cells, cells), generator=g).to(dtype)
    context = torch.randn((2, 77, 768), generator=g).to(dtype)
    z = torch.randn((1, 4, cells, cells), generator=g).to(dtype)

    def job():
        cond = clip_text.encode(clip_sd, cfg, prompt_ids(1), clip_skip=-1)
        uncond = clip_text.encode(clip_sd, cfg, prompt_ids(2), clip_skip=-1)
        ctx = torch.cat([uncond, cond]).to(dtype)
        sigmas, ts = euler_sigmas(a.steps)
        lat = torch.randn((1, 4, cells, cells), generator=torch.Generator().manual_seed(9)) * sigmas[0]
        for i in range(a.steps):
            s = sigmas[i]
            c_in = 1.0 / math.sqrt(s * s + 1.0)
            xin = (torch.cat([lat, lat]) * c_in).to(dtype)
            eps = unet(xin, torch.tensor([ts[i], ts[i]]), ctx).float()
            e = eps[0:1] + 7.0 * (eps[1:2] - eps[0:1])
            lat = lat + e * (sigmas[i + 1] - s)  # Euler: d = eps for the epsilon-predicting UNet
        return vae.decode((lat / 0.18215).to(dtype))

    calls = {
        "unet": lambda: unet(x, torch.tensor([500.0, 500.0]), context),
        "decode": lambda: vae.decode(z),
        "prompt": lambda: clip_text.encode(clip_sd, cfg, prompt_ids(1), clip_skip=-1),
        "job": job,
    }
    call = calls[a.case]
    scope = torch.autocast("cpu", dtype=BF16) if a.mode == "autocast" else contextlib.nullcontext()
    times = []
    with scope:
        for _ in range(a.repeats + 1):  # the first call is a warm-up
            t0 = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - t0)
            if not torch.isfinite(out.float()).all():
                print("torch %s %s: output not finite" % (a.case, a.mode), flush=True)
    rest = times[1:]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("torch %s %s: %.3f s best, %.3f s mean of %d (first %.3f s), peak RSS %.0f MiB, load %.1f"
          % (a.case, a.mode, min(rest), sum(rest) / len(rest), len(rest), times[0], peak, os.getloadavg()[0]),
          flush=True)


if __name__ == "__main__":
    main()

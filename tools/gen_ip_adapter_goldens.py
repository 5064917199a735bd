#!/usr/bin/python3
"""Fixtures for the IP-Adapter tests (tests/data/unet/ip_adapter_golden_<case>.txt), from the PyTorch
references tools/sdref/ip_adapter.py and tools/sdref/unet.py.

Each file lists the tensors of the case ("name ne0 ne1 ...", tensor library order), "input n v..." and
"output n v..." lines. Cases:
- plain: ImageProjModel (1024 -> 4 tokens of 768) on one pooled embedding.
- resampler: Resampler (dim 128, 2 heads, depth 2, 4 queries, 48 -> 768, inner 256) on hidden
  states of two samples [2, 5, 48].
- unet: the UNet of unet_golden_sd1.txt with image-prompt projections of width 768 in every
  cross-attention, run with the plain case's tokens (one sample for two latents) at scale 0.6.
Values follow the fill formula of tools/gen_unet_goldens.py (times 0.25; UNet convolution weights
rounded to 16-bit floats).

Run: /usr/bin/python3 tools/gen_ip_adapter_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_controlnet_goldens import set_params, values  # noqa: E402
from gen_unet_goldens import OUT, PREFIX, t, tensor_lines, write  # noqa: E402
from sdref.ip_adapter import ImageProjModel, Resampler  # noqa: E402
from sdref.unet import ENGINE_NORM_EPS, UNet, sd1_config  # noqa: E402

torch.set_grad_enabled(False)
IP = "ip_adapter.image_proj."


def lines_of(net, prefix):
    return [prefix + n + " " + " ".join(str(d) for d in reversed(p.shape)) for n, p in net.state_dict().items()]


def main():
    plain = ImageProjModel(768, 1024, 4).eval()
    set_params(plain, IP)
    emb = t((1, 1024), 6.0)
    tokens = plain(emb)
    write(os.path.join(OUT, "ip_adapter_golden_plain.txt"),
          lines_of(plain, IP) + [values("input", emb), values("output", tokens)])

    res = Resampler(dim=128, depth=2, num_queries=4, embedding_dim=48, output_dim=768, ff_inner_dim=256).eval()
    set_params(res, IP)
    hidden = t((2, 5, 48), 7.0)
    write(os.path.join(OUT, "ip_adapter_golden_resampler.txt"),
          lines_of(res, IP) + [values("input", hidden), values("output", res(hidden))])

    cfg = sd1_config(model_channels=32)
    unet = UNet(**cfg, norm_eps=ENGINE_NORM_EPS, ip_dim=768).eval()
    set_params(unet, PREFIX)
    x = t((2, 4, 8, 8), 1.0)
    ts = torch.tensor([1.0, 500.0])
    ctx = t((2, 3, 768), 2.0)
    unet.set_ip_tokens(tokens, 0.6)
    out = unet(x, ts, ctx)
    write(os.path.join(OUT, "ip_adapter_golden_unet.txt"), tensor_lines(unet) + [values("output", out)])


if __name__ == "__main__":
    main()

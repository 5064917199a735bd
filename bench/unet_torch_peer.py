#!/usr/bin/python3
"""PyTorch peer of bench/bench_unet.cpp: one forward of the SD 1.x UNet (tools/sdref/unet.py,
published configuration) with random weights, batch 2, context 77x768, on the CPU in float32 and
bfloat16 (the forms of peer_util.report_modes; the timestep stays float32, its sinusoidal embedding
enters the time MLP in the weights' type).

Run: /usr/bin/python3 bench/unet_torch_peer.py --latent 64 --repeats 3 --threads 8
Prints "torch unet <form>: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)" per form.
"""
import torch

import peer_util  # first: it puts tools/ on the path
from sdref.unet import UNet, sd1_config  # noqa: E402


def main():
    a = peer_util.parse_args(("--latent", 64), repeats=3)
    net = UNet(**sd1_config()).eval()
    g = torch.Generator().manual_seed(1)
    for p in net.parameters():
        p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)
    net.time_embed.register_forward_pre_hook(lambda m, args: tuple(t.to(m[0].weight.dtype) for t in args))
    x = torch.randn((2, 4, a.latent, a.latent), generator=g)
    context = torch.randn((2, 77, 768), generator=g)
    t = torch.tensor([500.0, 500.0])
    peer_util.report_modes("unet", [net], [x, context], lambda _, x, c: net(x, t, c), a.repeats, load=False)


if __name__ == "__main__":
    main()

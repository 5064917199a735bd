"""The default upscaler: an ESRGAN (one RRDB block, x4, trunk 64, growth 32, the model files'
names) that starts as an exact nearest-neighbour x4 enlarger: the picture travels in the first
three trunk channels, every dense block's last convolution and conv_body are zero (so the body is
an identity), the up convolutions and conv_hr pass the channels through (the pictures are in 0..1,
where the leaky ReLU is an identity) and conv_last reads them back. With --minutes it is then
trained on the scene pictures (16 x 16 box-downscaled -> the 64 x 64 original), L1 loss.
A 15-minute run (1338 steps of 4 pictures, seed 3) ended at L1 0.0131, the nearest-neighbour
start's own loss, so export_default ships the construction unless given --esrgan.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/default_model/train_esrgan.py --out models/work/esrgan.pt --minutes 10
"""
import argparse
import os
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model.esrgan import RRDBNet  # noqa: E402
from default_model.scenes import batch  # noqa: E402


def build_esrgan():
    net = RRDBNet(num_block=1, scale=4)
    sd = {k: torch.zeros_like(v) for k, v in net.state_dict().items()}
    for name in ("conv_first", "conv_up1", "conv_up2", "conv_hr", "conv_last"):
        w = sd[name + ".weight"]
        for c in range(3):
            w[c, c, 1, 1] = 1.0
    net.load_state_dict(sd)
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=0)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    net = build_esrgan()
    # Small random values where the nearest-neighbour start has zeros, so the body can learn.
    with torch.no_grad():
        for k, p in net.named_parameters():
            if k.startswith("body.") and k.endswith(".weight") and not k.endswith("conv5.weight"):
                p.normal_(0, 0.02)
    opt = torch.optim.Adam(net.parameters(), lr=1e-4)
    t0, step, avg = time.time(), 0, None
    while time.time() < t0 + a.minutes * 60:
        _, pics = batch(a.seed, 1_000_000 + step * a.batch, a.batch)
        hr = torch.from_numpy(pics).permute(0, 3, 1, 2).float() / 255.0
        lr = F.avg_pool2d(hr, 4)
        loss = (net(lr) - hr).abs().mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if step % 20 == 0:
            print(f"step {step} loss {avg:.4f} t {time.time() - t0:.0f}s", flush=True)
    torch.save({"state": net.state_dict(), "step": step, "loss": avg}, a.out)
    print(f"done: steps {step}, loss {avg}, wall {time.time() - t0:.0f}s")


if __name__ == "__main__":
    main()

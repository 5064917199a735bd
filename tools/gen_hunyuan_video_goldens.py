#!/usr/bin/python3
"""Goldens of the Hunyuan Video network tests (tests/data/hunyuan_video/blocks.txt), from the
PyTorch reference tools/sdref/hunyuan_video.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py as the engine lays
them out (tools/gen_wan_goldens.py engine_param: 3-D patch convolutions by their kernel volume,
rounded to 16-bit floats). Inputs use the sinusoid fill by fixed seeds. Records are
"<name> <count> <values...>", flat in the tensor library's order.

- refiner: the text token refiner (input width 48, width 64 in 2 heads, two blocks) over 5 tokens
  at timestep 700;
- byt5: the glyph-text mapper (1472 -> 2048 -> 2048 -> 64) over 3 tokens;
- net_a: width 256 in 2 heads (the published rotary widths 16/56/56), 2 double and 2 single
  blocks, MLP factor 2, text width 32, 4 latent channels with a 4-channel concat latent for 9
  input channels (one zero channel appended), patch 1x2x2 on a 5x4 latent of 2 frames (odd
  width: padded and cut back); ByT5 (3 tokens), vision (2 tokens of width 24), condition-type
  rows, guidance 4.5 (embedded as 4512) and a second timestep 0.3; out_default_guidance: the same
  without a guidance value (the network's 6016);
- net_b: the same widths, 2 double blocks and no single block, patch 2x2x2 on 3 frames (padded
  and cut back: channel-major patch features), a 16-wide pooled vector, ByT5 without
  condition-type rows (after the text) and a second timestep of 0 (no vision_in; the sum is not
  halved).

full.txt (the slow test's, in single precision): the blocks at the family's fixed widths, the
token refiner from the 3584-wide text states to 2048 in 16 heads over 8 tokens, the ByT5 mapper
to 2048 over 4 tokens, and one double-stream block over 8 text and 2x2x3 image tokens with the
published rotary table.

Run: /usr/bin/python3 tools/gen_hunyuan_video_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_wan_goldens import fill_params, rec  # noqa: E402
from sdref import hunyuan_video as hv  # noqa: E402
from sdref.fill import tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "hunyuan_video")
PREFIX = "model.diffusion_model."


def block_records():
    lines = []
    ref = hv.TokenRefiner(48, 64, 2).double()
    fill_params(ref, "refiner.")
    x = tensor((1, 5, 48), 1.0).double()
    lines += [rec("refiner.x", x), rec("refiner.out", ref(x, torch.tensor([700.0], dtype=torch.float64)))]

    m = hv.ByT5Mapper(hv.BYT5_DIM, 64).double()
    fill_params(m, "byt5.")
    b = tensor((1, 3, hv.BYT5_DIM), 2.0).double()
    lines += [rec("byt5.x", b), rec("byt5.out", m(b))]
    return lines


SMALL = dict(out_channels=4, width=256, heads=2, context_in_dim=32, mlp_ratio=2.0)


def net_records():
    lines = []
    ctx = tensor((1, 6, 32), 11.0).double()
    byt5 = tensor((1, 3, hv.BYT5_DIM), 12.0).double()
    lines += [rec("net.ctx", ctx), rec("net.byt5", byt5)]

    net = hv.HunyuanVideo(in_channels=9, depth=2, single_depth=2, patch=(1, 2, 2), vision_in_dim=24,
                          guidance_embed=True, byt5=True, time_r=True, cond_type=True, **SMALL).double()
    fill_params(net, PREFIX)
    x = tensor((1, 4, 2, 4, 5), 13.0).double()
    concat = tensor((1, 4, 2, 4, 5), 14.0).double()
    vision = tensor((1, 2, 24), 15.0).double()
    out = net(torch.cat([x, concat], dim=1), torch.tensor([600.0], dtype=torch.float64), ctx,
              guidance=torch.tensor([4.5], dtype=torch.float64), byt5=byt5, vision=vision,
              t_r=torch.tensor([0.3], dtype=torch.float64))
    lines += [rec("net_a.x", x), rec("net_a.concat", concat), rec("net_a.vision", vision), rec("net_a.out", out)]
    out = net(torch.cat([x, concat], dim=1), torch.tensor([600.0], dtype=torch.float64), ctx, byt5=byt5,
              vision=vision, t_r=torch.tensor([0.3], dtype=torch.float64))
    lines.append(rec("net_a.out_default_guidance", out))
    for name, p in net.state_dict().items():
        lines.append(rec("runner.tensor:" + PREFIX + name, torch.tensor([float(v) for v in reversed(p.shape)])))

    net = hv.HunyuanVideo(in_channels=4, depth=2, single_depth=0, patch=(2, 2, 2), vec_in_dim=16, byt5=True,
                          time_r=True, **SMALL).double()
    fill_params(net, PREFIX)
    x = tensor((1, 4, 3, 4, 4), 16.0).double()
    y = tensor((1, 16), 17.0).double()
    out = net(x, torch.tensor([250.0], dtype=torch.float64), ctx, y=y, byt5=byt5,
              t_r=torch.tensor([0.0], dtype=torch.float64))
    lines += [rec("net_b.x", x), rec("net_b.y", y), rec("net_b.out", out)]
    return lines


def full_records():
    lines = []
    ref = hv.TokenRefiner(3584, 2048, 16)
    fill_params(ref, "full_refiner.")
    x = tensor((1, 8, 3584), 21.0)
    lines += [rec("full.refiner_x", x), rec("full.refiner", ref(x, torch.tensor([400.0])))]
    del ref

    m = hv.ByT5Mapper(hv.BYT5_DIM, 2048)
    fill_params(m, "full_byt5.")
    b = tensor((1, 4, hv.BYT5_DIM), 22.0)
    lines += [rec("full.byt5_x", b), rec("full.byt5", m(b))]
    del m

    blk = hv.flux.DoubleStreamBlock(hv.flux.FluxParams(hidden_size=2048, num_heads=16, mlp_ratio=4.0, qkv_bias=True))
    fill_params(blk, "full_double.")
    img, txt, vec = tensor((1, 12, 2048), 23.0), tensor((1, 8, 2048), 24.0), tensor((1, 2048), 25.0)
    pe = hv.rotary(8, 2, 2, 3).float()
    lines += [rec("full.img_in", img), rec("full.txt_in", txt), rec("full.vec", vec)]
    img, txt = blk(img, txt, vec, pe)
    lines += [rec("full.img", img), rec("full.txt", txt)]
    return lines


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    with open(os.path.join(OUT, "full.txt"), "w") as f:
        f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()

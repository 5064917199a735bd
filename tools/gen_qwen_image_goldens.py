#!/usr/bin/python3
"""Goldens of the Qwen Image and Mage Flow tests (tests/data/qwen_image/), from the PyTorch
reference tools/sdref/qwen_image.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights scaled by
1/sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape
reversed).

1. blocks.txt (default suite): the timestep MLP with and without its condition projection; a
   transformer block of width 64 (2 heads of 32, rotary axes 8/12/12) over 5 text and 12 image
   tokens, and with zero_cond_t over 12 image and 4 reference tokens; the continuous adaptive norm;
   small networks (2 blocks, context 40): an odd 7x9 latent, two references in fixed mode,
   zero_cond_t with one reference, an edit whose reference is taller than the target (ids checked
   against the published rotary tables), a layered latent of 2 frames without and with a
   reference; the Mage Flow host time features and a small Mage Flow network (patch 1, one
   reference); the position ids of each case.
2. full_block.txt (slow): one block at the real width 3072 (24 heads of 128) over 6 text and 20
   image tokens.
3. full_net.txt (slow): the full-width network with one block, context width 3584, an 8x8 latent.
4. mage_full.txt (slow): the whole Mage Flow network (12 full-width blocks) on the weights of its
   Q4_0 test file (matrices of 4-bit codes with power-of-two block scales, so the file holds them
   exactly; see mage_file_value), a 4x4 latent with a 3x2 reference and 4 text tokens.

Run: /usr/bin/python3 tools/gen_qwen_image_goldens.py [--skip-full]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import hash_fill, param_value, tensor  # noqa: E402
from sdref.qwen_image import (AdaLayerNormContinuous, QwenImageModel, TimestepEmbedding,  # noqa: E402
                              TransformerBlock, edit_img_shapes, mage_ids, mage_sinusoid, published_rope,
                              qwen_ids, rope_table)

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "qwen_image")
PREFIX = "model.diffusion_model."
AXES = (8, 12, 12)


def fill_params(module, prefix, dtype=torch.float64):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)).to(dtype))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def small_net(prefix=PREFIX, **kw):
    cfg = dict(in_channels=16, out_channels=4, num_layers=2, head_dim=32, heads=2, context_dim=40, axes_dim=AXES)
    cfg.update(kw)
    net = QwenImageModel(**cfg).double().eval()
    fill_params(net, prefix)
    return net


def block_records():
    lines = []
    te = TimestepEmbedding(16, 24).double()
    fill_params(te, "te.")
    s = tensor((3, 16), 1.0).double()
    lines.append(rec("temb.plain", te(s)))
    tec = TimestepEmbedding(16, 24, 20, 12).double()
    fill_params(tec, "tec.")
    lines.append(rec("temb.cond", tec(s, tensor((3, 12), 2.0).double())))

    blk = TransformerBlock(64, 2, 32).double()
    fill_params(blk, "blk.")
    img, txt, temb = tensor((1, 12, 64), 3.0).double(), tensor((1, 5, 64), 4.0).double(), tensor((1, 64), 5.0).double()
    ids = qwen_ids(6, 8, 5)  # 3x4 image tokens
    lines.append(rec("block.ids", ids))
    o_img, o_txt = blk(img, txt, temb, rope_table(ids, AXES))
    lines += [rec("block.img", o_img), rec("block.txt", o_txt)]
    # zero_cond_t: 12 image tokens then 4 reference tokens of a 4x4 reference latent.
    img16, temb0 = tensor((1, 16, 64), 6.0).double(), tensor((1, 64), 7.0).double()
    ids_r = qwen_ids(6, 8, 5, refs=[(4, 4)], mode="increase")
    mask = torch.cat([torch.zeros(12), torch.ones(4)])
    o_img, o_txt = blk(img16, txt, temb, rope_table(ids_r, AXES), temb0, mask)
    lines += [rec("block_zc.ids", ids_r), rec("block_zc.img", o_img), rec("block_zc.txt", o_txt)]

    ada = AdaLayerNormContinuous(64, 64).double()
    fill_params(ada, "ada.")
    lines.append(rec("adanorm", ada(img, temb)))
    return lines


def net_records():
    lines = []
    ctx = tensor((1, 5, 40), 11.0).double()
    t = torch.tensor([500.0], dtype=torch.float64)
    net = small_net()
    lines += [rec("net.ctx", ctx)]

    x = tensor((1, 4, 7, 9), 12.0).double()  # H 7, W 9: padded to 8x10
    ids = qwen_ids(7, 9, 5)
    lines += [rec("net.odd.x", x), rec("net.odd.ids", ids), rec("net.odd.out", net(x, t, ctx, ids))]

    x = tensor((1, 4, 6, 8), 13.0).double()
    refs = [tensor((1, 4, 4, 6), 14.0).double(), tensor((1, 4, 6, 4), 15.0).double()]
    sizes = [(4, 6), (6, 4)]
    ids = qwen_ids(6, 8, 5, refs=sizes, mode="fixed")
    lines += [rec("net.x", x), rec("net.ref0", refs[0]), rec("net.ref1", refs[1]), rec("net.fixed.ids", ids),
              rec("net.fixed.out", net(x, t, ctx, ids, refs=refs))]
    for mode in ("increase", "decrease"):
        lines.append(rec("net.%s.ids" % mode, qwen_ids(6, 8, 5, refs=sizes, mode=mode)))

    zc = small_net()
    ids = qwen_ids(6, 8, 5, refs=sizes[:1], mode="increase")
    lines += [rec("net.zc.ids", ids), rec("net.zc.out", zc(x, t, ctx, ids, refs=refs[:1], zero_cond_t=True))]

    # An edit job whose reference is taller than the target: 3x4 target tokens, a 6x2-token reference
    # (as the edit pipeline passes every picture's shape, the text starts past the reference's half
    # height, 3, not the target's 2). The ids are checked against the published rotary tables first.
    tall = (12, 4)
    xt, reft = tensor((1, 4, 6, 8), 26.0).double(), tensor((1, 4, 12, 4), 27.0).double()
    ids = qwen_ids(6, 8, 5, refs=[tall], mode="increase")
    vid, txt = published_rope(edit_img_shapes(6, 8, [tall]), 5, AXES)
    assert torch.allclose(rope_table(ids, AXES), torch.cat([txt, vid]), atol=1e-12)
    assert ids[0, 0].item() == 3.0
    lines += [rec("net.edit.x", xt), rec("net.edit.ref", reft), rec("net.edit.ids", ids),
              rec("net.edit.out", net(xt, t, ctx, ids, refs=[reft]))]

    layered = small_net(use_additional_t_cond=True)
    xl = tensor((1, 4, 2, 4, 6), 16.0).double()  # [B, C, T, H, W]
    ids = qwen_ids(4, 6, 5, frames=2, layered=True)
    out = layered(xl, t, ctx, ids, addition_t_cond=torch.tensor([0]))
    lines += [rec("net.layered.x", xl), rec("net.layered.ids", ids), rec("net.layered.out", out)]
    ids = qwen_ids(4, 6, 5, frames=2, refs=sizes[:1], mode="decrease", layered=True)
    out = layered(xl, t, ctx, ids, refs=refs[:1], addition_t_cond=torch.tensor([0]))
    lines += [rec("net.layered_ref.ids", ids), rec("net.layered_ref.out", out)]

    ts = torch.tensor([1000.0, 0.0, 500.5, 1.0])
    proj, freqs = mage_sinusoid(ts)
    lines += [rec("mage.freqs", freqs), rec("mage.proj", proj)]
    mage = QwenImageModel(in_channels=8, out_channels=8, num_layers=1, head_dim=32, heads=2, context_dim=24,
                          axes_dim=AXES, patch=1, mage=True).double().eval()
    fill_params(mage, PREFIX)
    xm, refm = tensor((1, 8, 5, 6), 17.0).double(), tensor((1, 8, 3, 4), 18.0).double()
    ctxm = tensor((1, 4, 24), 19.0).double()
    ids = mage_ids(5, 6, 4, refs=[(3, 4)])
    out = mage(xm, torch.tensor([750.0]), ctxm, ids, refs=[refm])
    lines += [rec("mage.x", xm), rec("mage.ref", refm), rec("mage.ctx", ctxm), rec("mage.ids", ids),
              rec("mage.out", out)]
    return lines


def full_block_records():
    blk = TransformerBlock(3072, 24, 128).float()
    fill_params(blk, "fb.", torch.float32)
    img, txt, temb = tensor((1, 20, 3072), 21.0), tensor((1, 6, 3072), 22.0), tensor((1, 3072), 23.0)
    ids = qwen_ids(10, 8, 6)  # 5x4 image tokens
    o_img, o_txt = blk(img, txt, temb, rope_table(ids, (16, 56, 56)))
    return [rec("full_block.img", o_img), rec("full_block.txt", o_txt)]


def full_net_records():
    net = QwenImageModel(num_layers=1).float().eval()
    fill_params(net, PREFIX, torch.float32)
    x, ctx = tensor((1, 16, 8, 8), 24.0), tensor((1, 6, 3584), 25.0)
    ids = qwen_ids(8, 8, 6)
    out = net(x, torch.tensor([750.0]), ctx, ids)
    return [rec("full_net.out", out)]


def q4_hash(n, seed):
    """The 4-bit codes of the Mage Flow file: (h >> 7) & 15 of the hash of tools/sdref/fill.py."""
    m = np.uint64(0xFFFFFFFF)
    h = (np.arange(n, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(seed * 40503)) & m
    h ^= h >> np.uint64(15)
    h = (h * np.uint64(2246822519)) & m
    h ^= h >> np.uint64(13)
    return ((h >> np.uint64(7)) & np.uint64(15)).astype(np.float32)


def q4_scale(fan_in):
    """Power-of-two Q4_0 block scale 2^-(bit_length(fan-in)//2 + 2), about 1/(4·sqrt(fan-in)) and
    exact in 16-bit floats."""
    return np.float32(2.0 ** -(int(fan_in).bit_length() // 2 + 2))


def mage_file_value(name, shape):
    """Weights of the Mage Flow file: matrices Q4_0 with codes q and a fixed power-of-two scale,
    w = (q - 8)·d; 1-D weights 1 + 0.1·fill, biases 0.1·fill (F32)."""
    n = int(np.prod(shape))
    seed = sum(name.encode()) % 101
    if len(shape) >= 2:
        v = (q4_hash(n, seed) - np.float32(8.0)) * q4_scale(n // shape[0])
    elif name.endswith(".bias"):
        v = np.float32(0.1) * hash_fill(n, seed)
    else:
        v = np.float32(1.0) + np.float32(0.1) * hash_fill(n, seed)
    return torch.from_numpy(v.astype(np.float32).reshape(shape))


def mage_full_records():
    """The whole Mage Flow network (12 full-width blocks) over the weights of the quantised file,
    streamed block by block in float32."""
    net = QwenImageModel(in_channels=128, out_channels=128, num_layers=0, context_dim=2560, patch=1,
                         mage=True).float().eval()
    for name, p in net.state_dict().items():
        p.copy_(mage_file_value(PREFIX + name, tuple(p.shape)))

    def blocks():
        for i in range(12):
            blk = TransformerBlock(3072, 24, 128).float()
            for name, p in blk.state_dict().items():
                p.copy_(mage_file_value(PREFIX + "transformer_blocks.%d.%s" % (i, name), tuple(p.shape)))
            yield blk

    x, ref, ctx = tensor((1, 128, 4, 4), 31.0), tensor((1, 128, 2, 3), 32.0), tensor((1, 4, 2560), 33.0)
    ids = mage_ids(4, 4, 4, refs=[(2, 3)])
    out = net(x, torch.tensor([500.0]), ctx, ids, refs=[ref], blocks=blocks())
    return [rec("mage_full.out", out)]


def write(name, lines):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    write("blocks.txt", block_records() + net_records())
    if "--skip-full" not in sys.argv:
        write("full_block.txt", full_block_records())
        write("full_net.txt", full_net_records())
        write("mage_full.txt", mage_full_records())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Golden values for the MiniMax-H3 video autoencoder tests (tests/model/vae, tests/slow), from
tools/sdref/minimax_h3_vae.py.

Parameters by the hash fill of tools/sdref/fill.py by full name (gain and bias scale in the first
record), inputs by the sinusoid fill, computed in double precision:
- the rotary tables of latents of 3x2x2 and 1x1x1 cells (W x H x T);
- a reduced runner (encoder width 32, decoder width 128 with 2 heads, feed-forward 256, 2 blocks,
  prefix "first_stage_model."): the encode of 5 frames of 48x32 pixels and of one 32x32 picture,
  the decode of a latent of 2x1x2 cells.
The file named by the first argument gets the same first record and the layers at the published
widths: one decoder block (2048, 32 heads of 64, feed-forward 8192) over the 9 tokens of a 2x2x1
latent (prefix "blk."), and the encoder's widest residual block (512 -> 1024, with its shortcut)
over 3 frames of 2x2 cells (prefix "res.").

Run: /usr/bin/python3 tools/gen_minimax_h3_vae_goldens.py tests/data/vae/minimax_h3_vae_golden_full.txt \
      > tests/data/vae/minimax_h3_vae_golden.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref.minimax_h3_vae import Block, MiniMaxH3VideoVAE, Resnet, rope_angles, rope_table  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
GAIN, BIAS_SCALE = 1.0, 0.1


def fill(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape), GAIN, BIAS_SCALE))


FIRST = "fill_gain_bias 2 %g %g" % (GAIN, BIAS_SCALE)

full = open(sys.argv[1], "w")
stdout, sys.stdout = sys.stdout, full
print(FIRST)
block = Block(2048, 32, 8192).double()
fill(block, "blk.")
emit("block_full", block(tensor((1, 9, 2048), 1.0).double(), rope_angles(2, 2, 1)))
del block
res = Resnet(512, 1024).double()
fill(res, "res.")
emit("resnet_full", res(tensor((1, 512, 3, 2, 2), 2.0).double()))
del res
sys.stdout = stdout
full.close()

print(FIRST)
emit("pe_3x2x2", rope_table(3, 2, 2))
emit("pe_1x1x1", rope_table(1, 1, 1))

vae = MiniMaxH3VideoVAE(encoder_width=32, hidden=128, heads=2, inner=256, blocks=2).double()
fill(vae, "first_stage_model.")
video = tensor((1, 3, 5, 32, 48), 2.0).double() * 0.5 + 0.5
emit("encode_5x48x32", vae.encode(video))
picture = tensor((1, 3, 1, 32, 32), 3.0).double() * 0.5 + 0.5
emit("encode_1x32x32", vae.encode(picture))
emit("decode_2x1x2", vae.decode(tensor((1, 24, 2, 1, 2), 4.0).double() * 2.0))

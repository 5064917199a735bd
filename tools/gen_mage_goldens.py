#!/usr/bin/python3
"""Golden values and tensor names for the Mage autoencoder tests (tests/model/vae), from
tools/sdref/mage.py.

Names: every tensor of the published configuration as "first_stage_model.<name> <extents>"
(extents in the tensor library's order, PyTorch's shape reversed), sorted, written to the file
given as the first argument. Goldens (standard output): a reduced configuration with the real
names (trunk width 64, encoder width 48, 2 DiCo blocks per trunk, attention windows of 2 cells),
parameters by the hash fill of tools/sdref/fill.py with weight gain 2 and biases scaled by 0.1 (so
that the outputs follow the inputs rather than the biases), inputs by the sinusoid fill, computed in
double precision: the moments of a 50x33 picture (the pixels beyond whole 16-pixel patches dropped) and
the decode of a 3x3 latent (attention maps padded to 4x4 cells: a replicated column, then a
replicated row).

Run: /usr/bin/python3 tools/gen_mage_goldens.py tests/data/vae/mage_names.txt > tests/data/vae/mage_golden.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.fill import emit, param_value, tensor  # noqa: E402
from sdref.mage import MageVAE  # noqa: E402

torch.set_grad_enabled(False)
PREFIX = "first_stage_model."
GAIN, BIAS_SCALE = 2.0, 0.1

with open(sys.argv[1], "w") as out:
    for name, t in sorted(MageVAE().state_dict().items()):
        out.write("%s%s %s\n" % (PREFIX, name, ",".join(str(d) for d in reversed(t.shape))))

model = MageVAE(width=64, encoder_width=48, blocks=2, window=2).double()
for name, p in model.state_dict().items():
    p.copy_(param_value(PREFIX + name, tuple(p.shape), GAIN, BIAS_SCALE))

x = tensor((1, 3, 33, 50), 1.0).double()  # a picture in [-1, 1]
emit("mage_encode_moments", model.encode(x))
emit("mage_decode", model.decode(tensor((1, 128, 3, 3), 2.0).double()))

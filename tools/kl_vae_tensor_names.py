#!/usr/bin/python3
"""Lists the tensor names and extents of the standard KL autoencoder (4 latent channels, channels
128, 256, 512, 512, two residual blocks per encoder level, three per decoder level), from the
published architecture in tools/sdref/vae.py.

One line per tensor: "first_stage_model.<name> <extents>", the extents in the tensor library's
order (PyTorch's shape reversed), comma-separated, sorted by name.

Run: /usr/bin/python3 tools/kl_vae_tensor_names.py > tests/data/vae/kl_standard_names.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.vae import AutoencoderKL  # noqa: E402

torch.set_grad_enabled(False)
model = AutoencoderKL()
for name, t in sorted(model.state_dict().items()):
    print("first_stage_model." + name, ",".join(str(d) for d in reversed(t.shape)))

#!/usr/bin/python3
"""Lists the tensor names and extents of the tiny autoencoders, from the published architectures
in tools/sdref/tae.py: the image one with 4 latent channels and in the Flux.2 variant (32 latent
channels, group-norm pools), the video one with 16, 48 and 24 (patch 2) and 128 (patch 4, three
time steps) latent channels, and its wide decoder.

One line per tensor: "<configuration> tae.<name> <extents>", the extents in the tensor library's
order (PyTorch's shape reversed), comma-separated, sorted by name within a configuration.

Run: /usr/bin/python3 tools/tae_tensor_names.py > tests/data/vae/tae_names.txt
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref.tae_configs import CONFIGS  # noqa: E402

torch.set_grad_enabled(False)
for config, make in CONFIGS.items():
    for name, t in sorted(make().state_dict().items()):
        print(config, "tae." + name, ",".join(str(d) for d in reversed(t.shape)))

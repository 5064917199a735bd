#!/usr/bin/python3
"""Golden values for the ESRGAN tests (tests/model/upscaler), from tools/sdref/esrgan.py.

Networks of two RRDB blocks at scales 4, 2 and 1 with the published widths (64 features, growth
32). Parameters are filled with an integer hash of the element index and of the seed of their
name (sum of the bytes of the name mod 101), uniform in [-1, 1); weights of four dimensions are
scaled by 1/sqrt(fan-in) in single precision and rounded to 16-bit floats, as the engine stores
them. The test writes the same values into a model file. The input picture [1, 3, 5, 6] uses the
sinusoid fill of tools/model_blocks_goldens.py mapped to [0, 1]. Computed in double precision.

Tensors are written flat in the tensor library's order (dimension 0 fastest), which is PyTorch's
row-major order with the shape reversed.

Run: /usr/bin/python3 tools/gen_esrgan_goldens.py > tests/data/upscaler/esrgan_golden.txt
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import esrgan  # noqa: E402

torch.set_grad_enabled(False)


def fill(n, seed):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * np.sin(0.7 * i + seed) + 0.25 * np.cos(1.3 * i + 2 * seed)).astype(np.float32)


def hash_fill(n, seed):
    """h = i * 2654435761 + seed * 40503 (mod 2^32); h ^= h >> 15; h *= 2246822519; h ^= h >> 13;
    value = float32(h / 2^31 - 1)."""
    m = np.uint64(0xFFFFFFFF)
    h = (np.arange(n, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(seed * 40503)) & m
    h ^= h >> np.uint64(15)
    h = (h * np.uint64(2246822519)) & m
    h ^= h >> np.uint64(13)
    return (h.astype(np.float64) / 2147483648.0 - 1.0).astype(np.float32)


def param_value(name, shape):
    n = int(np.prod(shape))
    v = hash_fill(n, sum(name.encode()) % 101)
    if len(shape) == 4:
        v = (v * np.float32(1.0 / np.sqrt(n // shape[0]))).astype(np.float16).astype(np.float32)
    return torch.from_numpy(v.reshape(shape)).double()


def emit(name, value):
    v = value.detach().reshape(-1).double().numpy()
    print(name, v.size, " ".join("%.9g" % float(a) for a in v))


x = torch.from_numpy(((fill(3 * 5 * 6, 1.0) + np.float32(1.0)) / np.float32(2.0)).reshape(1, 3, 5, 6)).double()
emit("input", x)
for scale in (4, 2, 1):
    net = esrgan.RRDBNet(scale=scale, num_block=2).double()
    for name, p in net.state_dict().items():
        p.copy_(param_value(name, tuple(p.shape)))
    emit("esrgan_x%d" % scale, net(x))

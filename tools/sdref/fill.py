"""The deterministic fills of the golden scripts and the record writer of tests/support/golden_file.h.

fill: the sinusoid fill of inputs (tools/model_blocks_goldens.py). Parameters are filled with an
integer hash of the element index and of the seed of their full name (sum of the bytes mod 101),
uniform in [-1, 1): a smooth fill would make the channels of every layer linear combinations of a
few sinusoids, and group norms would then amplify rounding noise. Weights of two or more
dimensions are scaled by 1/sqrt(fan-in) in single precision, and convolution weights are rounded
to 16-bit floats as the engine stores them.
"""
import numpy as np
import torch


def fill(n, seed):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * np.sin(0.7 * i + seed) + 0.25 * np.cos(1.3 * i + 2 * seed)).astype(np.float32)


def hash_fill(n, seed, start=0):
    """h = i * 2654435761 + seed * 40503 (mod 2^32); h ^= h >> 15; h *= 2246822519; h ^= h >> 13;
    value = float32(h / 2^31 - 1), for the element indices i = start ... start + n - 1."""
    m = np.uint64(0xFFFFFFFF)
    h = (np.arange(start, start + n, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(seed * 40503)) & m
    h ^= h >> np.uint64(15)
    h = (h * np.uint64(2246822519)) & m
    h ^= h >> np.uint64(13)
    return (h.astype(np.float64) / 2147483648.0 - 1.0).astype(np.float32)


def name_seed(name):
    return sum(name.encode()) % 101


def param_value(name, shape, gain=1.0, bias_scale=1.0):
    """gain multiplies the 1/sqrt(fan-in) scale of weights; bias_scale scales 1-D ".bias" tensors."""
    n = int(np.prod(shape))
    v = hash_fill(n, name_seed(name))
    if len(shape) >= 2:
        fan_in = n // shape[0]
        v = v * np.float32(gain / np.sqrt(fan_in))
        if len(shape) >= 4:  # 2-D and 3-D convolution kernels
            v = v.astype(np.float16).astype(np.float32)
    elif name.endswith(".bias"):
        v = v * np.float32(bias_scale)
    return torch.from_numpy(v.reshape(shape)).double()


def tensor(shape, seed):
    return torch.from_numpy(fill(int(np.prod(shape)), seed).reshape(shape))


def emit(name, value):
    v = value.detach().reshape(-1).double().numpy()
    print(name, v.size, " ".join("%.9g" % float(a) for a in v))


def engine_layout_value(name, shape, gain=1.0, bias_scale=1.0, half=False):
    """The fill of tests/support/param_fill.h for a PyTorch tensor of the given shape: the fan-in
    taken from the tensor library's order with trailing extents of 1 dropped, 1-D ".bias" tensors
    scaled by bias_scale, rounded to half precision when the engine stores the tensor so."""
    n = int(np.prod(shape))
    v = hash_fill(n, name_seed(name))
    ne = list(reversed(shape))
    while len(ne) > 1 and ne[-1] == 1:
        ne.pop()
    if len(ne) >= 2:
        v = v * np.float32(gain / np.sqrt(n // ne[-1]))
    elif name.endswith(".bias"):
        v = v * np.float32(bias_scale)
    if half:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(v.reshape(shape)).double()

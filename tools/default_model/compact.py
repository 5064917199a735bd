"""The default models' compact storage: a safetensors file of the learned (or set) tensors and a
JSON manifest that lists every tensor of each full model file with its shape, its type in the full
file and how it is filled:

    "stored"  the tensor of that name in the compact file
    "zeros"   all zero
    "ones"    all one
    "rows"    zero, with the rows listed in the manifest's "rows" taken from the compact tensor
              (which has one row per listed id, in that order)
    "eye"     a convolution kernel [out, in, kh, kw] that is zero but for channels j -> j,
              j < "count", which all hold the manifest's "kernel" (kh * kw values)

The build expands the compact files with the project's own writer (make_default_models); expand()
here is the same expansion for the PyTorch side.
"""
import json
import struct

import numpy as np
import torch

DTYPES = {"F16": (np.float16, torch.float16), "F32": (np.float32, torch.float32)}


def write_safetensors(path, tensors):
    """tensors: {name: (tensor, "F16" | "F32")}, written in ascending name order."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t, dtype = tensors[name]
        data = t.detach().to(DTYPES[dtype][1]).contiguous().numpy().tobytes()
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    """{name: float32 tensor} of a file with F16 / F32 tensors."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        a, b = e["data_offsets"]
        arr = np.frombuffer(data[a:b], dtype=DTYPES[e["dtype"]][0]).reshape(e["shape"])
        out[name] = torch.from_numpy(arr.astype(np.float32))
    return out


def _eye_of(t):
    """(count, kernel) when t is an "eye" kernel with count >= 1, else None."""
    if t.dim() != 4:
        return None
    n = min(t.shape[0], t.shape[1])
    diag = torch.stack([t[j, j] for j in range(n)])
    count = int((diag.flatten(1).abs().sum(1) > 0).nonzero().max()) + 1 if diag.any() else 0
    if count == 0 or not bool((diag[:count] == diag[0]).all()):
        return None
    rest = t.clone()
    for j in range(count):
        rest[j, j] = 0
    if rest.any():
        return None
    return count, diag[0].flatten().tolist()


def compact_entries(full, types, rows=None):
    """Manifest entries and compact tensors of a full state {name: tensor}. types(name) gives the
    full file's type and the compact type ("F16" / "F32"); rows: {name: ids} of row-filled tables."""
    entries, stored = [], {}
    rows = rows or {}
    for name in sorted(full):
        t = full[name]
        out_type, keep_type = types(name)
        e = {"name": name, "shape": list(t.shape), "type": out_type}
        if name in rows:
            ids = rows[name]
            rest = t.clone()
            rest[ids] = 0
            assert not rest.any(), name
            e["fill"], e["rows"] = "rows", list(ids)
            stored[name] = (t[ids], keep_type)
        elif not t.any():
            e["fill"] = "zeros"
        elif bool((t == 1).all()):
            e["fill"] = "ones"
        elif _eye_of(t) is not None:
            e["fill"] = "eye"
            e["count"], e["kernel"] = _eye_of(t)
        else:
            e["fill"] = "stored"
            stored[name] = (t, keep_type)
        entries.append(e)
    return entries, stored


def expand(entries, compact):
    """The full state {name: float32 tensor} from manifest entries and compact tensors."""
    out = {}
    for e in entries:
        shape, fill = e["shape"], e["fill"]
        if fill == "zeros":
            t = torch.zeros(shape)
        elif fill == "ones":
            t = torch.ones(shape)
        elif fill == "eye":
            t = torch.zeros(shape)
            k = torch.tensor(e["kernel"], dtype=torch.float32).reshape(shape[2], shape[3])
            for j in range(e["count"]):
                t[j, j] = k
        elif fill == "rows":
            t = torch.zeros(shape)
            t[torch.tensor(e["rows"])] = compact[e["name"]]
        else:
            t = compact[e["name"]].reshape(shape)
        out[e["name"]] = t
    return out


def load_model(manifest_path, model):
    """Expanded full state of one model of a manifest ("sd1" or "esrgan")."""
    import os
    with open(manifest_path) as f:
        m = json.load(f)
    spec = m["models"][model]
    compact = read_safetensors(os.path.join(os.path.dirname(manifest_path), spec["compact"]))
    return expand(spec["tensors"], compact)

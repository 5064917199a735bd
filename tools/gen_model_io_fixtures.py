#!/usr/bin/python3
"""Writes the model-file fixtures of tests/model_io into tests/data/model_io.

Independent writers: PyTorch itself (torch.save, zip and legacy forms), a safetensors and a
GGUF writer that follow the published layouts using only numpy and the standard library.
expected.json records, for every file, each tensor's name, type, extents (innermost first),
byte position and values, worked out here without the engine's readers (the PyTorch
positions come from Python's own unpickler and zipfile module).

Run with Debian's /usr/bin/python3 (python3-numpy, python3-torch).
"""
import collections
import io
import json
import os
import pickle
import pickletools
import struct
import zipfile

import numpy as np
import torch

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "model_io")

TORCH_TYPES = {
    torch.float32: ("f32", 4),
    torch.float16: ("f16", 2),
    torch.bfloat16: ("bf16", 2),
    torch.float64: ("f64", 8),
    torch.int64: ("i64", 8),
    torch.int32: ("i32", 4),
}


def values_of(t):
    if t.dtype in (torch.int64, torch.int32):
        return [int(v) for v in t.reshape(-1).tolist()]
    return [float(v) for v in t.to(torch.float32).reshape(-1).tolist()]


def torch_state_dict():
    g = torch.Generator().manual_seed(7)
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    sd = collections.OrderedDict()
    sd["model.diffusion_model.input_blocks.0.0.weight"] = torch.randn(4, 2, 3, 3, generator=g)
    sd["model.diffusion_model.input_blocks.0.0.bias"] = torch.randn(4, generator=g).half()
    sd["first_stage_model.decoder.conv_in.weight"] = torch.randn(2, 3, generator=g).bfloat16()
    sd["cond_stage_model.transformer.text_model.embeddings.position_ids"] = torch.arange(8, dtype=torch.int64).reshape(1, 8)
    sd["model.diffusion_model.time_embed.0.scale64"] = torch.tensor([0.5, -1.25, 3.0], dtype=torch.float64)
    sd["model.diffusion_model.out.0.weight"] = base
    sd["model.diffusion_model.out.0.row1"] = base[1]
    sd["model.diffusion_model.out.0.tail"] = base[2:]
    sd["model.diffusion_model.logit_scale"] = torch.tensor(3.5)
    return sd


class Rebuilt:
    def __init__(self, key, dtype, offset, size):
        self.key, self.dtype, self.offset, self.size = key, dtype, offset, size


class StorageRef:
    def __init__(self, key, dtype):
        self.key, self.dtype = key, dtype


STORAGE_DTYPES = {
    "FloatStorage": torch.float32,
    "HalfStorage": torch.float16,
    "BFloat16Storage": torch.bfloat16,
    "DoubleStorage": torch.float64,
    "LongStorage": torch.int64,
    "IntStorage": torch.int32,
}


class Inspector(pickle.Unpickler):
    """Reads the state-dict pickle without torch: storages stay keys, tensors stay positions."""

    def persistent_load(self, pid):
        return StorageRef(str(pid[2]), pid[1])

    def find_class(self, module, name):
        if module == "torch._utils" and name == "_rebuild_tensor_v2":
            return lambda storage, offset, size, *rest: Rebuilt(storage.key, storage.dtype, offset, tuple(size))
        if module == "torch" and name in STORAGE_DTYPES:
            return STORAGE_DTYPES[name]
        if module == "collections" and name == "OrderedDict":
            return collections.OrderedDict
        raise pickle.UnpicklingError(f"unexpected global {module}.{name}")


def flatten(d):
    out = []
    for k, v in d.items():
        if isinstance(v, Rebuilt):
            out.append((k, v))
        elif isinstance(v, dict):
            out.extend(flatten(v))
    return out


def tensor_entry(name, t, rebuilt):
    type_name, elem = TORCH_TYPES[t.dtype]
    return {
        "name": name,
        "type": type_name,
        "ne": list(reversed(list(t.shape))) or [1],
        "n_dims": max(len(t.shape), 1),
        "storage_key": rebuilt.key,
        "storage_offset_bytes": rebuilt.offset * elem,
        "values": values_of(t),
    }


def write_torch_zip(expected):
    sd = torch_state_dict()
    sd["nested"] = {"model.diffusion_model.label_emb.0.0.weight": torch.ones(2, 2)}
    path = os.path.join(OUT, "torch_zip.pt")
    torch.save(sd, path)
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        pkl = next(n for n in names if n.endswith("data.pkl"))
        prefix = pkl[: -len("data.pkl")]
        obj = Inspector(io.BytesIO(z.read(pkl))).load()
    flat = dict(flatten(obj))
    tensors = dict(sd)
    tensors.update(sd["nested"])
    del tensors["nested"]
    entries = []
    for name, rebuilt in flatten(obj):
        e = tensor_entry(name, tensors[name], rebuilt)
        e["entry"] = prefix + "data/" + rebuilt.key
        e["index_in_zip"] = names.index(e["entry"])
        entries.append(e)
    assert len(flat) == len(entries)
    expected["torch_zip.pt"] = {"tensors": entries}


def strided_state_dict():
    """Views that torch.save writes as a storage plus strides, next to a dense tensor."""
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    sd = collections.OrderedDict()
    sd["dense"] = base
    sd["transposed"] = base.t()
    sd["column"] = base[:, 1]
    sd["every_other"] = base[1:, ::2]
    sd["expanded"] = torch.tensor([1.5, -2.0, 4.25], dtype=torch.float16).expand(2, 3)
    sd["wide_t"] = torch.arange(6, dtype=torch.int64).reshape(2, 3).t()
    return sd


class RebuiltStrided(Rebuilt):
    def __init__(self, key, dtype, offset, size, stride):
        super().__init__(key, dtype, offset, size)
        self.stride = stride


class StridedInspector(Inspector):
    def find_class(self, module, name):
        if module == "torch._utils" and name == "_rebuild_tensor_v2":
            return lambda storage, offset, size, stride, *rest: RebuiltStrided(
                storage.key, storage.dtype, offset, tuple(size), tuple(stride))
        return super().find_class(module, name)


def write_torch_strided(expected):
    sd = strided_state_dict()
    path = os.path.join(OUT, "torch_strided.pt")
    torch.save(sd, path)
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        pkl = next(n for n in names if n.endswith("data.pkl"))
        prefix = pkl[: -len("data.pkl")]
        obj = StridedInspector(io.BytesIO(z.read(pkl))).load()
    entries = []
    for name, r in flatten(obj):
        t = sd[name]
        e = tensor_entry(name, t, r)
        e["entry"] = prefix + "data/" + r.key
        e["index_in_zip"] = names.index(e["entry"])
        e["strides"] = list(reversed(list(r.stride)))
        e["contiguous"] = t.is_contiguous()
        entries.append(e)
    expected["torch_strided.pt"] = {"tensors": entries}


def pickle_length(buf, pos):
    """Length of the pickle starting at pos, through its STOP opcode."""
    end = None
    for op, arg, at in pickletools.genops(io.BytesIO(buf[pos:])):
        end = at
        if op.name == "STOP":
            break
    return end + 1


def write_torch_legacy(expected):
    sd = torch_state_dict()
    ckpt = {"state_dict": sd, "epoch": 3}
    path = os.path.join(OUT, "torch_legacy.pt")
    torch.save(ckpt, path, _use_new_zipfile_serialization=False)
    buf = open(path, "rb").read()
    pos = 0
    lengths = []
    for _ in range(5):
        n = pickle_length(buf, pos)
        lengths.append((pos, n))
        pos += n
    state_pos, state_len = lengths[3]
    obj = Inspector(io.BytesIO(buf[state_pos : state_pos + state_len])).load()
    flat = flatten(obj)
    # Storage sizes, one per key, in bytes.
    sizes = {}
    for name, r in flat:
        _, elem = TORCH_TYPES[r.dtype]
        sizes[r.key] = sd[name].storage().size() * elem
    starts = {}
    for key in sorted(sizes):
        pos += 8
        starts[key] = pos
        pos += sizes[key]
    entries = []
    for name, r in flat:
        e = tensor_entry(name, sd[name], r)
        e["offset"] = starts[r.key] + e["storage_offset_bytes"]
        entries.append(e)
    expected["torch_legacy.pt"] = {"tensors": entries}


def f32_to_bf16_bits(a):
    u = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_bits_to_f32(b):
    return (b.astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, tensors, metadata=None):
    """tensors: list of (name, dtype string, shape, raw bytes); data laid out in list order."""
    header = {}
    data = b""
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    if metadata is not None:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        f.write(data)
    return 8 + len(text)


def st_entry(name, type_name, shape, values, rel_offset, data_start, extra=None):
    e = {
        "name": name,
        "type": type_name,
        "ne": list(reversed(list(shape))) or [1],
        "n_dims": max(len(shape), 1),
        "offset": data_start + rel_offset,
        "values": values,
    }
    if extra:
        e.update(extra)
    return e


def write_safetensors_fixtures(expected):
    rng = np.random.default_rng(11)
    w = rng.standard_normal((4, 2, 3, 3)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float16)
    bf = f32_to_bf16_bits(rng.standard_normal((2, 3)))
    pos = np.arange(8, dtype=np.int64).reshape(1, 8)
    f64 = np.array([0.5, -1.25, 3.0], dtype=np.float64)
    q = rng.integers(-127, 128, size=(6, 4), dtype=np.int8)
    qs = np.full((6, 1), 0.02, dtype=np.float32)
    quant = json.dumps({"format": "int8_tensorwise"}).encode()
    five = rng.standard_normal((2, 1, 3, 2, 2)).astype(np.float16)
    tensors = [
        ("model.diffusion_model.input_blocks.0.0.weight", "F32", w.shape, w.tobytes()),
        ("model.diffusion_model.input_blocks.0.0.bias", "F16", b.shape, b.tobytes()),
        ("first_stage_model.decoder.conv_in.weight", "BF16", bf.shape, bf.tobytes()),
        ("cond_stage_model.transformer.text_model.embeddings.position_ids", "I64", pos.shape, pos.tobytes()),
        ("model.diffusion_model.time_embed.0.scale64", "F64", f64.shape, f64.tobytes()),
        ("model.diffusion_model.out.2.weight", "I8", q.shape, q.tobytes()),
        ("model.diffusion_model.out.2.weight_scale", "F32", qs.shape, qs.tobytes()),
        ("model.diffusion_model.out.2.comfy_quant", "U8", [len(quant)], quant),
        ("model.diffusion_model.input_blocks.1.0.conv3d.weight", "F16", five.shape, five.tobytes()),
    ]
    path = os.path.join(OUT, "model.safetensors")
    start = write_safetensors(path, tensors, {"format": "pt", "modelspec.title": "fixture"})
    rel = {}
    off = 0
    for name, _, _, raw in tensors:
        rel[name] = off
        off += len(raw)
    entries = [
        st_entry(tensors[0][0], "f32", w.shape, w.reshape(-1).tolist(), rel[tensors[0][0]], start),
        st_entry(tensors[1][0], "f16", b.shape, b.astype(np.float32).tolist(), rel[tensors[1][0]], start),
        st_entry(tensors[2][0], "bf16", bf.shape, bf16_bits_to_f32(bf).reshape(-1).tolist(), rel[tensors[2][0]], start),
        st_entry(tensors[3][0], "i64", pos.shape, pos.reshape(-1).tolist(), rel[tensors[3][0]], start),
        st_entry(tensors[4][0], "f64", f64.shape, f64.tolist(), rel[tensors[4][0]], start),
        st_entry(tensors[5][0], "i8", q.shape, q.reshape(-1).astype(int).tolist(), rel[tensors[5][0]], start,
                 {"int8_tensorwise": True}),
        # A [6, 1] scale of an int8 tensorwise weight becomes one-dimensional.
        dict(st_entry(tensors[6][0], "f32", qs.shape, qs.reshape(-1).tolist(), rel[tensors[6][0]], start), ne=[6], n_dims=1),
        # Five dimensions fold the two outermost into one.
        dict(st_entry(tensors[8][0], "f16", five.shape, five.astype(np.float32).reshape(-1).tolist(), rel[tensors[8][0]], start),
             ne=[2, 2, 3, 2], n_dims=4),
    ]
    entries.sort(key=lambda e: e["name"])
    expected["model.safetensors"] = {
        "tensors": entries,
        "metadata": {"format": "pt", "modelspec.title": "fixture"},
        "names": sorted(t[0] for t in tensors),
    }

    # A sharded model: two shards and their index in a folder.
    folder = os.path.join(OUT, "sharded")
    os.makedirs(folder, exist_ok=True)
    a = rng.standard_normal((3, 2)).astype(np.float32)
    c = rng.standard_normal(5).astype(np.float16)
    d = rng.standard_normal(2).astype(np.float32)
    shard1 = [("text_encoders.llm.model.layers.0.mlp.up_proj.weight", "F32", a.shape, a.tobytes())]
    shard2 = [
        ("text_encoders.llm.model.embed_tokens.weight", "F16", c.shape, c.tobytes()),
        ("text_encoders.llm.model.norm.weight", "F32", d.shape, d.tobytes()),
    ]
    s1 = write_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), shard1)
    s2 = write_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), shard2)
    index = {
        "metadata": {"total_size": len(a.tobytes()) + len(c.tobytes()) + len(d.tobytes())},
        "weight_map": {
            shard1[0][0]: "model-00001-of-00002.safetensors",
            shard2[0][0]: "model-00002-of-00002.safetensors",
            shard2[1][0]: "./model-00002-of-00002.safetensors",
        },
    }
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump(index, f, indent=2)
    expected["sharded"] = {
        "shards": ["model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors"],
        "tensors": [
            st_entry(shard2[0][0], "f16", c.shape, c.astype(np.float32).tolist(), 0, s2, {"shard": 2}),
            st_entry(shard2[1][0], "f32", d.shape, d.tolist(), len(c.tobytes()), s2, {"shard": 2}),
            st_entry(shard1[0][0], "f32", a.shape, a.reshape(-1).tolist(), 0, s1, {"shard": 1}),
        ],
    }


GGUF_TYPES = {"f32": 0, "f16": 1, "q8_0": 8}


def quantize_q8_0(x):
    """Reference Q8_0: per 32 values a half scale d = max|x| / 127 and rounded int8 values."""
    x = np.asarray(x, dtype=np.float32).reshape(-1, 32)
    out = b""
    deq = []
    for blk in x:
        amax = float(np.max(np.abs(blk)))
        d = amax / 127.0
        idd = 1.0 / d if d else 0.0
        qs = np.round(blk * idd).astype(np.int8)
        dh = np.float16(d)
        out += dh.tobytes() + qs.tobytes()
        deq.extend((qs.astype(np.float32) * np.float32(dh)).tolist())
    return out, deq


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def write_gguf(path, tensors, alignment=None):
    """tensors: list of (name, type name, extents innermost first, raw bytes)."""
    kv = [gguf_string("general.architecture") + struct.pack("<I", 8) + gguf_string("fixture")]
    kv.append(gguf_string("fixture.block_sizes") + struct.pack("<IIQ", 9, 4, 3) + struct.pack("<III", 1, 2, 3))
    kv.append(gguf_string("fixture.names") + struct.pack("<IIQ", 9, 8, 2) + gguf_string("a") + gguf_string("bc"))
    align = 32
    if alignment is not None:
        kv.append(gguf_string("general.alignment") + struct.pack("<II", 4, alignment))
        align = alignment
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kv)) + b"".join(kv)
    data = b""
    offsets = []
    for name, tname, ne, raw in tensors:
        offsets.append(len(data))
        head += gguf_string(name) + struct.pack("<I", len(ne)) + struct.pack("<%dq" % len(ne), *ne)
        head += struct.pack("<IQ", GGUF_TYPES[tname], len(data))
        data += raw + b"\0" * ((align - len(raw) % align) % align)
    head += b"\0" * ((align - len(head) % align) % align)
    with open(path, "wb") as f:
        f.write(head + data)
    return len(head), offsets


def write_gguf_fixtures(expected):
    rng = np.random.default_rng(5)
    a = rng.standard_normal((2, 64)).astype(np.float32)
    q8, q8_values = quantize_q8_0(a)
    b = rng.standard_normal(256).astype(np.float16)
    c = rng.standard_normal((2, 3)).astype(np.float32)
    plain = [
        ("model.diffusion_model.input_blocks.1.1.proj_in.weight", "q8_0", [64, 2], q8),
        ("model.diffusion_model.input_blocks.1.1.norm.weight", "f16", [256, 1], b.tobytes()),
        ("model.diffusion_model.out.0.weight", "f32", [3, 2], c.tobytes()),
    ]
    start, offs = write_gguf(os.path.join(OUT, "model.gguf"), plain, alignment=64)
    expected["model.gguf"] = {
        "data_offset": start,
        "tensors": [
            {"name": plain[0][0], "type": "q8_0", "ne": [64, 2], "n_dims": 2, "offset": start + offs[0], "values": q8_values},
            {"name": plain[1][0], "type": "f16", "ne": [256], "n_dims": 1, "offset": start + offs[1],
             "values": b.astype(np.float32).tolist()},
            {"name": plain[2][0], "type": "f32", "ne": [3, 2], "n_dims": 2, "offset": start + offs[2],
             "values": c.reshape(-1).tolist()},
        ],
    }
    w = rng.standard_normal(3 * 3 * 3 * 4 * 2).astype(np.float16)
    high = [
        ("model.diffusion_model.patch_embedding.weight", "f16", [3, 3, 3, 4, 2], w.tobytes()),
        ("model.diffusion_model.out.0.weight", "f32", [3, 2], c.tobytes()),
    ]
    start, offs = write_gguf(os.path.join(OUT, "model_5d.gguf"), high)
    expected["model_5d.gguf"] = {
        "data_offset": start,
        "tensors": [
            {"name": high[0][0], "type": "f16", "ne": [3, 3, 3, 8], "n_dims": 4, "offset": start + offs[0],
             "values": w.astype(np.float32).tolist()},
            {"name": high[1][0], "type": "f32", "ne": [3, 2], "n_dims": 2, "offset": start + offs[1],
             "values": c.reshape(-1).tolist()},
        ],
    }

def recompress_deflated(path):
    """Rewrites a zip archive with every entry deflated, entries kept in their order."""
    with zipfile.ZipFile(path) as z:
        items = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w") as z:
        for name, data in items:
            z.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data, compress_type=zipfile.ZIP_DEFLATED)


def write_torch_deflated(expected):
    """The strided views (several tensors over one storage) plus an empty tensor, in an
    archive whose storage entries are compressed."""
    sd = strided_state_dict()
    sd["empty"] = torch.zeros(0, 3)
    path = os.path.join(OUT, "torch_deflated.pt")
    torch.save(sd, path)
    recompress_deflated(path)
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        pkl = next(n for n in names if n.endswith("data.pkl"))
        prefix = pkl[: -len("data.pkl")]
        obj = StridedInspector(io.BytesIO(z.read(pkl))).load()
    entries = []
    for name, r in flatten(obj):
        e = tensor_entry(name, sd[name], r)
        e["entry"] = prefix + "data/" + r.key
        e["index_in_zip"] = names.index(e["entry"])
        entries.append(e)
    expected["torch_deflated.pt"] = {"tensors": entries}


def legacy_layout(path, sd):
    """Byte position of every tensor of a legacy checkpoint of state dict sd."""
    buf = open(path, "rb").read()
    pos = 0
    lengths = []
    for _ in range(5):
        n = pickle_length(buf, pos)
        lengths.append((pos, n))
        pos += n
    state_pos, state_len = lengths[3]
    flat = flatten(StridedInspector(io.BytesIO(buf[state_pos : state_pos + state_len])).load())
    sizes = {}
    for name, r in flat:
        _, elem = TORCH_TYPES[r.dtype]
        sizes[r.key] = sd[name].untyped_storage().size() if hasattr(sd[name], "untyped_storage") else sd[name].storage().size() * elem
    starts = {}
    for key in sorted(sizes):
        pos += 8
        starts[key] = pos
        pos += sizes[key]
    return flat, starts, len(buf)


def write_torch_legacy_strided(expected):
    """Strided views and an empty tensor whose storage is the file's last, in the legacy form."""
    path = os.path.join(OUT, "torch_legacy_strided.pt")
    sd = strided_state_dict()
    keep = []  # storages are keyed by address: fresh ones until the empty one sorts last
    for _ in range(256):
        keep.append(torch.zeros(0, 3))
        sd["empty"] = keep[-1]
        torch.save(sd, path, _use_new_zipfile_serialization=False)
        flat, starts, size = legacy_layout(path, sd)
        empty_key = next(r.key for name, r in flat if name == "empty")
        if starts[empty_key] == size:
            break
    else:
        raise SystemExit("the empty storage never came last")
    entries = []
    for name, r in flat:
        e = tensor_entry(name, sd[name], r)
        e["offset"] = starts[r.key] + e["storage_offset_bytes"]
        e["strides"] = list(reversed(list(r.stride)))
        e["contiguous"] = sd[name].is_contiguous()
        entries.append(e)
    expected["torch_legacy_strided.pt"] = {"tensors": entries, "file_size": size}


def main():
    os.makedirs(OUT, exist_ok=True)
    expected = {}
    write_torch_zip(expected)
    write_torch_legacy(expected)
    write_torch_strided(expected)
    write_torch_deflated(expected)
    write_torch_legacy_strided(expected)
    write_safetensors_fixtures(expected)
    write_gguf_fixtures(expected)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(expected, f, separators=(",", ":"))


if __name__ == "__main__":
    main()

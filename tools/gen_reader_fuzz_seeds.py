#!/usr/bin/env python3
"""Writes two fuzz seeds of the model-file readers (standard library only):

- fuzz/seeds/fuzz_torch/two_pickles.pt: a PyTorch zip with two state-dict pickles, one stored
  and one deflated, each over its own storage entry, two tensors viewing one storage;
- fuzz/seeds/fuzz_safetensors/metadata_tree.safetensors: a safetensors file whose
  "__metadata__" holds nested arrays and objects beside its strings.

Run from the repository root: python3 tools/gen_reader_fuzz_seeds.py
"""
import io
import json
import struct
import zipfile


def text(x):  # BINUNICODE
    b = x.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def glob(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def integer(v):
    return b"K" + bytes([v]) if 0 <= v < 256 else b"J" + struct.pack("<i", v)


def tup(values):
    return b"(" + b"".join(integer(v) for v in values) + b"t"


ORDERED_DICT = glob("collections", "OrderedDict") + b")R"


def storage(cls, key, count):
    return b"(" + text("storage") + glob("torch", cls) + text(key) + text("cpu") + integer(count) + b"tQ"


def tensor(key, count, offset, extent):
    return (glob("torch._utils", "_rebuild_tensor_v2") + b"(" + storage("FloatStorage", key, count) + integer(offset) +
            tup([extent]) + tup([1]) + b"\x89" + ORDERED_DICT + b"tR")


def state_dict(entries):
    body = b"".join(text(name) + tensor(key, count, offset, extent) for name, key, count, offset, extent in entries)
    return b"\x80\x02" + ORDERED_DICT + b"(" + body + b"u."


def main():
    data = struct.pack("<8f", *range(8))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("a/data.pkl"), state_dict([("x", "0", 8, 0, 4), ("y", "0", 8, 4, 4)]),
                   compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("a/data/0"), data, compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("b/data.pkl"), state_dict([("z", "0", 8, 2, 4)]), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("b/data/0"), data, compress_type=zipfile.ZIP_DEFLATED)
    with open("fuzz/seeds/fuzz_torch/two_pickles.pt", "wb") as f:
        f.write(buf.getvalue())

    header = json.dumps({"__metadata__": {"format": "pt", "tree": [{}, {"a": [1, [2, {"b": None}]]}]},
                         "w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}, separators=(",", ":")).encode()
    with open("fuzz/seeds/fuzz_safetensors/metadata_tree.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header + struct.pack("<2f", 1, 2))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""GGUF fixtures written by an independent writer (this script, from the published layout).

tests/data/ggml_formats/reference.gguf   every value type, arrays, alignment 64, four tensors
tests/data/ggml_formats/writer_expected.gguf
    the exact bytes the library's writer must produce for the tensors the test builds
    (no key/value pairs, alignment 32)

The script reads both files back with its own reader as a self-check.
Run with Debian's /usr/bin/python3 (needs python3-numpy).
"""
import os
import struct

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ggml_formats")

T_U8, T_I8, T_U16, T_I16, T_U32, T_I32, T_F32, T_BOOL, T_STR, T_ARR, T_U64, T_I64, T_F64 = range(13)
SCALAR_FMT = {T_U8: "<B", T_I8: "<b", T_U16: "<H", T_I16: "<h", T_U32: "<I", T_I32: "<i", T_F32: "<f",
              T_BOOL: "<?", T_U64: "<Q", T_I64: "<q", T_F64: "<d"}
GGML_F32, GGML_F16, GGML_Q8_0, GGML_I8, GGML_I32 = 0, 1, 8, 24, 26
TYPE_SIZE = {GGML_F32: (1, 4), GGML_F16: (1, 2), GGML_Q8_0: (32, 34), GGML_I8: (1, 1), GGML_I32: (1, 4)}


def gstr(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def value(t, v):
    if t == T_STR:
        return gstr(v)
    return struct.pack(SCALAR_FMT[t], v)


def pad(n, a):
    return (n + a - 1) // a * a


def write_gguf(path, kvs, tensors, alignment):
    """kvs: (key, type, value) or (key, T_ARR, (elem_type, values)); tensors: (name, type, ne, bytes)."""
    out = bytearray(b"GGUF") + struct.pack("<I", 3) + struct.pack("<q", len(tensors)) + struct.pack("<q", len(kvs))
    for key, t, v in kvs:
        out += gstr(key) + struct.pack("<i", t)
        if t == T_ARR:
            et, vals = v
            out += struct.pack("<i", et) + struct.pack("<Q", len(vals))
            for x in vals:
                out += value(et, x)
        else:
            out += value(t, v)
    offset = 0
    for name, t, ne, data in tensors:
        out += gstr(name) + struct.pack("<I", len(ne))
        for n in ne:
            out += struct.pack("<q", n)
        out += struct.pack("<i", t) + struct.pack("<Q", offset)
        offset += pad(len(data), alignment)
    out += b"\0" * (pad(len(out), alignment) - len(out))
    for _, _, _, data in tensors:
        out += data + b"\0" * (pad(len(data), alignment) - len(data))
    with open(path, "wb") as f:
        f.write(out)


def read_gguf(path):
    """Independent reader: returns (kvs dict, tensors dict name -> (type, ne, bytes))."""
    buf = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from(fmt, buf, pos)
        pos += struct.calcsize(fmt)
        return v[0]

    def take_str():
        nonlocal pos
        n = take("<Q")
        s = buf[pos:pos + n].decode("utf-8")
        pos += n
        return s

    def take_val(t):
        return take_str() if t == T_STR else take(SCALAR_FMT[t])

    assert buf[:4] == b"GGUF"
    pos = 4
    assert take("<I") == 3
    n_t, n_kv = take("<q"), take("<q")
    kvs = {}
    for _ in range(n_kv):
        k = take_str()
        t = take("<i")
        if t == T_ARR:
            et, n = take("<i"), take("<Q")
            kvs[k] = [take_val(et) for _ in range(n)]
        else:
            kvs[k] = take_val(t)
    align = kvs.get("general.alignment", 32)
    infos = []
    for _ in range(n_t):
        name = take_str()
        nd = take("<I")
        ne = [take("<q") for _ in range(nd)]
        t = take("<i")
        off = take("<Q")
        infos.append((name, t, ne, off))
    data_start = pad(pos, align)
    tensors = {}
    for name, t, ne, off in infos:
        blck, ts = TYPE_SIZE[t]
        n = int(np.prod(ne)) // blck * ts
        tensors[name] = (t, ne, buf[data_start + off:data_start + off + n])
    return kvs, tensors


def main():
    os.makedirs(OUT, exist_ok=True)

    # reference file: every value type and arrays
    f32 = (np.arange(6, dtype=np.float32) * 0.5).tobytes()
    f16 = (np.arange(5, dtype=np.float32) - 2).astype(np.float16).tobytes()
    q8 = bytes((i * 7) % 256 for i in range(2 * 34))
    i32 = np.arange(12, dtype=np.int32).tobytes()
    kvs = [
        ("general.architecture", T_STR, "test"),
        ("general.alignment", T_U32, 64),
        ("v.u8", T_U8, 200), ("v.i8", T_I8, -100), ("v.u16", T_U16, 60000), ("v.i16", T_I16, -30000),
        ("v.u32", T_U32, 4000000000), ("v.i32", T_I32, -2000000000), ("v.f32", T_F32, 1.25), ("v.bool", T_BOOL, True),
        ("v.str", T_STR, "héllo"), ("v.u64", T_U64, 2 ** 63 + 5), ("v.i64", T_I64, -(2 ** 62)), ("v.f64", T_F64, -2.5e100),
        ("v.arr_i32", T_ARR, (T_I32, [1, -2, 3])), ("v.arr_str", T_ARR, (T_STR, ["a", "", "ccc"])),
        ("v.arr_empty", T_ARR, (T_F32, [])),
    ]
    tensors = [
        ("t.f32", GGML_F32, [3, 2], f32),
        ("t.f16", GGML_F16, [5], f16),
        ("t.q8_0", GGML_Q8_0, [32, 2], q8),
        ("t.i32", GGML_I32, [2, 1, 2, 3], i32),
    ]
    ref = os.path.join(OUT, "reference.gguf")
    write_gguf(ref, kvs, tensors, 64)
    k, t = read_gguf(ref)
    assert k["v.arr_str"] == ["a", "", "ccc"] and t["t.q8_0"][2] == q8

    # what the library's writer must produce for the test's tensors
    a = (np.arange(6, dtype=np.float32) * 0.25).tobytes()
    b = ((np.arange(5, dtype=np.float32) - 2) * 1.5).astype(np.float16).tobytes()
    c = bytes(i % 251 for i in range(2 * 34))
    d = bytes((i * 3) & 0xFF for i in range(7))
    exp = os.path.join(OUT, "writer_expected.gguf")
    write_gguf(exp, [], [("a", GGML_F32, [3, 2], a), ("b", GGML_F16, [5], b), ("c", GGML_Q8_0, [32, 2], c), ("d", GGML_I8, [7], d)], 32)
    _, t = read_gguf(exp)
    assert t["d"][2] == d


if __name__ == "__main__":
    main()

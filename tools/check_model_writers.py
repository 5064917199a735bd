#!/usr/bin/env python3
"""Independent check of the model-file writers' output.

Runs the writer round-trip test with SD_WRITER_CHECK_DIR set, so that it keeps the GGUF and
safetensors files it wrote (whole and streamed), then parses them with nothing but Python's
json and struct modules, following the published layouts:
- safetensors: 8-byte little-endian header length, compact JSON with keys in ascending order,
  data offsets back to back covering the data section exactly;
- GGUF: magic, version 3, tensor infos, data section and every tensor aligned to 32 bytes,
  all data inside the file.
It also checks that whole and streamed files of one format hold the same tensor bytes.
The printed result is committed as tests/data/model_io/writer_check.txt.

Usage: tools/check_model_writers.py BUILD_DIR
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

GGML_TYPES = {0: ("F32", 1, 4), 1: ("F16", 1, 2), 8: ("Q8_0", 32, 34), 26: ("I32", 1, 4), 30: ("BF16", 1, 2)}
ST_SIZES = {"F32": 4, "F16": 2, "I32": 4, "BF16": 2}


def check_safetensors(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack_from("<Q", data, 0)
    text = data[8:8 + n].decode("utf-8")
    header = json.loads(text)
    assert text == json.dumps(header, separators=(",", ":"), sort_keys=True, ensure_ascii=False), "not compact and sorted"
    tensors, end = {}, 0
    for name, m in sorted(header.items(), key=lambda kv: kv[1]["data_offsets"][0]):
        begin, stop = m["data_offsets"]
        count = 1
        for e in m["shape"]:
            count *= e
        assert begin == end, f"{name}: gap or overlap"
        assert stop - begin == count * ST_SIZES[m["dtype"]], f"{name}: size"
        tensors[name] = (m["dtype"], tuple(m["shape"]), data[8 + n + begin:8 + n + stop])
        end = stop
    assert 8 + n + end == len(data), "data section length"
    return tensors


def check_gguf(path):
    data = open(path, "rb").read()
    assert data[:4] == b"GGUF", "magic"
    version, n_tensors, n_kv = struct.unpack_from("<Iqq", data, 4)
    assert version == 3 and n_kv == 0, "version or key/values"
    pos, infos = 24, []
    for _ in range(n_tensors):
        (ln,) = struct.unpack_from("<Q", data, pos)
        name = data[pos + 8:pos + 8 + ln].decode()
        pos += 8 + ln
        (nd,) = struct.unpack_from("<I", data, pos)
        ne = struct.unpack_from("<" + "q" * nd, data, pos + 4)
        pos += 4 + 8 * nd
        ttype, off = struct.unpack_from("<iQ", data, pos)
        pos += 12
        infos.append((name, ne, ttype, off))
    data_start = (pos + 31) // 32 * 32
    tensors = {}
    for name, ne, ttype, off in infos:
        tname, blck, size = GGML_TYPES[ttype]
        count = 1
        for e in ne:
            count *= e
        nbytes = count // blck * size
        assert off % 32 == 0, f"{name}: alignment"
        assert data_start + off + nbytes <= len(data), f"{name}: outside the file"
        tensors[name] = (tname, ne, data[data_start + off:data_start + off + nbytes])
    return tensors


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, SD_WRITER_CHECK_DIR=out)
        subprocess.run([os.path.join(build, "tests", "test_model_io"),
                        "--gtest_filter=ModelWriters.WholeAndStreamedFilesReadBackEqual"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        read = {}
        for f in sorted(os.listdir(out)):
            read[f] = check_gguf(os.path.join(out, f)) if f.endswith(".gguf") else check_safetensors(os.path.join(out, f))
            print(f"{f}: ok, {len(read[f])} tensors: " +
                  ", ".join(f"{n} {t} {list(s)}" for n, (t, s, _) in sorted(read[f].items())))
        for fmt in ("gguf", "safetensors"):
            assert read[f"{fmt}_whole.{fmt}"] == read[f"{fmt}_streamed.{fmt}"], f"{fmt}: whole and streamed differ"
            print(f"{fmt}: whole and streamed files hold the same tensors and bytes")


if __name__ == "__main__":
    main()

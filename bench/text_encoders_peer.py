#!/usr/bin/env python3
"""Runs bench_text_encoders and the same forwards in PyTorch in one go; prints both medians of 10.

  /usr/bin/python3 bench/text_encoders_peer.py build/bench/bench_text_encoders [clip|t5]

The optional second word runs the CLIP-L rows or the T5 row alone; BENCH_ROUNDS (default 3) rounds
alternate the engine's rows and PyTorch's. BENCH_PEER_F32=0 leaves PyTorch's float32 runs out (their
cells read nan), for short runs against its bfloat16 forms only.

Both sides use BENCH_THREADS threads (default 4): the CLIP-L text tower on one 77-token prompt
(tools/sdref/clip_text.py) and one T5-XXL-shaped block on 512 tokens (plain scores plus the
relative-position bias, gated-GELU feed-forward). The engine's CLIP-L weights are F16 (its rows: a
warm runner call, and the computation of its graph alone, each exact and with bfloat16 products
allowed, the rows ending in Bf16), its T5 weights F32; PyTorch runs in
float32 (the faster of OpenMP's threads spinning and passive, the second in a run of its own) and in
bfloat16, the faster of float32 weights under bfloat16 autocast and bfloat16 weights.
Both sides time the forward only; weight values differ (randn here, a uniform fill there), shapes
and operations do not. The table gives each median and the engine's over each of PyTorch's; then the
same as "drelm/torch <row> ...: <s> s" and "ratio <row> <weights>: x of torch F32, y of torch BF16" lines.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import time

import torch
import torch.nn.functional as F

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from sdref import clip_text, t5  # noqa: E402

THREADS = int(os.environ.get("BENCH_THREADS", "4"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
PEER_F32 = os.environ.get("BENCH_PEER_F32", "1") != "0"
torch.set_grad_enabled(False)
torch.set_num_threads(THREADS)


def median_ms(fn, runs=10):
    fn()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def weights(shapes, dtype):
    return {k: (torch.randn(s) * 0.02).to(dtype) for k, s in shapes.items()}


def in_modes(run):
    """run(dtype)'s median in float32, and the faster of bfloat16 autocast and bfloat16 weights."""
    f32 = run(torch.float32) if PEER_F32 else math.nan
    low = []
    for form in ("autocast", "weights"):
        try:
            if form == "autocast":
                with torch.autocast("cpu", dtype=torch.bfloat16):
                    low.append(run(torch.float32))
            else:
                low.append(run(torch.bfloat16))
        except Exception as e:  # noqa: BLE001 (a form PyTorch cannot run)
            print(f"bfloat16 {form} failed: {e}", file=sys.stderr)
    return f32, min(low) if low else math.nan


def clip_l_peer(dtype):
    cfg = clip_text.PUBLISHED["L"]
    sd = weights(clip_text.param_shapes(cfg), dtype)
    ids = [49406] + [(7919 + i * 613) % 49000 + 300 for i in range(1, 13)] + [49407] * 64
    ids = torch.tensor([ids])
    return median_ms(lambda: clip_text.encode(sd, cfg, ids, clip_skip=1))


def t5_block_peer(dtype):
    cfg = t5.T5Config(layers=1)
    shapes = {k: s for k, s in t5.param_shapes(cfg).items() if k != "shared.weight"}
    sd = weights(shapes, dtype)
    x = torch.randn(512, 4096).to(dtype)
    p = "encoder.block.0.layer."
    d = cfg.inner // cfg.heads

    def block():
        bias = t5.position_bias(sd[p + "0.SelfAttention.relative_attention_bias.weight"], 512)
        h = t5.rms_norm(x, sd[p + "0.layer_norm.weight"])
        q, k, v = (F.linear(h, sd[p + f"0.SelfAttention.{n}.weight"]).reshape(512, cfg.heads, d).transpose(0, 1)
                   for n in ("q", "k", "v"))
        y = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1) @ v
        y = x + F.linear(y.transpose(0, 1).reshape(512, cfg.inner), sd[p + "0.SelfAttention.o.weight"])
        h = t5.rms_norm(y, sd[p + "1.layer_norm.weight"])
        g = F.gelu(F.linear(h, sd[p + "1.DenseReluDense.wi_0.weight"]), approximate="tanh")
        return y + F.linear(g * F.linear(h, sd[p + "1.DenseReluDense.wi_1.weight"]), sd[p + "1.DenseReluDense.wo.weight"])

    return median_ms(block)


ROWS = {"clip": ("BM_ClipLPrompt", "BM_ClipLPromptBf16", "BM_ClipLPromptBf16Once", "BM_ClipLGraph", "BM_ClipLGraphBf16"),
        "t5": ("BM_T5XxlBlock512",)}


def ours(binary, rows):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=^(" + "|".join(rows) + ")(/.*)?$"],
                         check=True, capture_output=True, text=True,
                         env=dict(os.environ, BENCH_THREADS=str(THREADS))).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            result[b["run_name"].split("/")[0]] = b["real_time"]
    return result


# the peer forward of each engine row (the graph-only and bfloat16-product rows share the prompt's)
PEERS = {name: clip_l_peer for name in ROWS["clip"]}
PEERS["BM_T5XxlBlock512"] = t5_block_peer


def passive_f32(rows):
    """The float32 medians of these rows from this script run again with OpenMP's threads passive (its
    float32 products run on OpenBLAS's threads, which spinning OpenMP threads keep from their cores)."""
    env = dict(os.environ, PEER_PASS="passive", OMP_WAIT_POLICY="PASSIVE")
    out = subprocess.run([sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in ROWS):
        sys.exit(__doc__)
    rows = ROWS[sys.argv[2]] if len(sys.argv) == 3 else ROWS["clip"] + ROWS["t5"]
    if os.environ.get("PEER_PASS") == "passive":
        runs = {}
        for name in rows:
            if PEERS[name] not in runs:
                runs[PEERS[name]] = PEERS[name](torch.float32)
        print(json.dumps({name: runs[PEERS[name]] for name in rows}))
        return
    mine, peer = {n: [] for n in rows}, {n: ([], []) for n in rows}
    for _ in range(ROUNDS):
        for name, t in ours(sys.argv[1], rows).items():
            mine[name].append(t)
        found = {}
        for name in rows:
            if PEERS[name] not in found:
                found[PEERS[name]] = in_modes(PEERS[name])
            peer[name][0].append(found[PEERS[name]][0])
            peer[name][1].append(found[PEERS[name]][1])
    for name, f32 in (passive_f32(rows) if PEER_F32 else {}).items():
        spinning = statistics.median(peer[name][0])
        print(f"{name} float32 median: {spinning:.1f} ms with OpenMP's threads spinning, {f32:.1f} ms passive")
        if f32 < spinning:
            peer[name] = ([f32], peer[name][1])

    def cell(values):
        return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})" if values else "nan"

    print(f"threads {THREADS}, torch {torch.__version__}; ms, medians of {ROUNDS} alternating rounds "
          "(each a median of 10) with their range")
    print(f"{'forward':<24}{'ours':>20}{'torch F32':>20}{'torch BF16':>20}{'ours/F32':>10}{'ours/BF16':>10}")
    for name in rows:
        t, (f32, bf16) = mine[name], peer[name]
        m = statistics.median(t) if t else math.nan
        print(f"{name:<24}{cell(t):>20}{cell(f32):>20}{cell(bf16):>20}"
              f"{m / statistics.median(f32):>10.2f}{m / statistics.median(bf16):>10.2f}")
    # the same in the other benchmarks' form, for tools that gather them (the engine's weight type)
    for name in rows:
        w = "F32" if name == "BM_T5XxlBlock512" else "F16"
        t, (f32, bf16) = mine[name], peer[name]
        own, f32, bf16 = (statistics.median(t) if t else math.nan), statistics.median(f32), statistics.median(bf16)
        print(f"drelm {name} {w}: {own / 1000:.4f} s median of 10")
        print(f"torch {name} F32: {f32 / 1000:.4f} s median of 10")
        print(f"torch {name} BF16: {bf16 / 1000:.4f} s median of 10")
        print(f"ratio {name} {w}: {own / f32:.2f} of torch F32, {own / bf16:.2f} of torch BF16")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs bench_products and the same products in PyTorch in alternating rounds; prints, per case, the
engine's best time beside PyTorch's float32 and bfloat16 ones and the ratios engine / peer (the median
over the rounds and their spread).

  /usr/bin/python3 bench/products_torch_peer.py build/bench/bench_products [--rounds 5] [--threads 6]
      [--cases clip_ff_in,clip_ff_out]

PyTorch's side is torch.nn.functional.linear on weights [M, K] and activations [N, K]: float32 for
both, and bfloat16 for both (its AVX512-BF16 route where the processor has one). Pin both sides to
the same cores with taskset on a shared machine.
"""
import argparse
import os
import statistics
import subprocess
import time

import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)


def engine_round(program, threads, reps, cases):
    cmd = [program, "--threads", str(threads), "--reps", str(reps)] + (["--cases", cases] if cases else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    cases = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 7 and f[0] == "case":
            cases[f[1]] = (f[2], int(f[3]), int(f[4]), int(f[5]), float(f[6]))
    return cases


def torch_best(K, M, N, dtype, reps):
    g = torch.Generator().manual_seed(7)
    w = ((torch.rand((M, K), generator=g) * 2 - 1) * 0.05).to(dtype)
    x = ((torch.rand((N, K), generator=g) * 2 - 1) * 0.05).to(dtype)
    F.linear(x, w)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        F.linear(x, w)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=int(os.environ.get("BENCH_THREADS", "4")))
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    rows = {}
    for _ in range(a.rounds):
        for name, (wtype, K, M, N, s) in engine_round(a.program, a.threads, a.reps, a.cases).items():
            r = rows.setdefault(name, {"shape": (wtype, K, M, N), "eng": [], "f32": [], "bf16": []})
            r["eng"].append(s)
            r["f32"].append(torch_best(K, M, N, torch.float32, a.reps))
            r["bf16"].append(torch_best(K, M, N, torch.bfloat16, a.reps))
    print("threads %d, %d rounds, load %.1f" % (a.threads, a.rounds, os.getloadavg()[0]))
    print("| case | weights | K x M x N | engine ms | GFLOP/s | torch f32 ms | torch bf16 ms "
          "| engine / f32 (spread) | engine / bf16 (spread) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, r in rows.items():
        wtype, K, M, N = r["shape"]
        eng = min(r["eng"])

        def ratio(peer):
            q = [e / p for e, p in zip(r["eng"], r[peer])]
            return "%.2f (%.2f-%.2f)" % (statistics.median(q), min(q), max(q))

        print("| %s | %s | %dx%dx%d | %.3f | %.0f | %.3f | %.3f | %s | %s |" % (
            name, wtype, K, M, N, eng * 1e3, 2.0 * K * M * N / eng * 1e-9, min(r["f32"]) * 1e3,
            min(r["bf16"]) * 1e3, ratio("f32"), ratio("bf16")))


if __name__ == "__main__":
    main()

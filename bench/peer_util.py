"""Scaffolding shared by the PyTorch peers of the benchmarks: the tools/ import path, torch's
inference settings, the common options, the timing loop and the result line."""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def parse_args(*options, repeats=3):
    """Parses the integer (name, default) options plus --repeats and --threads; sets torch's threads."""
    ap = argparse.ArgumentParser()
    for name, default in options:
        ap.add_argument(name, type=int, default=default)
    ap.add_argument("--repeats", type=int, default=repeats)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    return a


def time_calls(call, repeats):
    """Wall-clock seconds of call(0) and of call(1) .. call(repeats)."""
    times = []
    for r in range(repeats + 1):
        t0 = time.perf_counter()
        call(r)
        times.append(time.perf_counter() - t0)
    return times


def report(label, times, load=True):
    """Prints "torch <label> F32: ..." for the times of time_calls, with the load average if asked."""
    first, rest = times[0], times[1:]
    line = "torch %s F32: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s)" % (
        label, min(rest), sum(rest) / len(rest), len(rest), first)
    if load:
        line += ", load %.1f" % os.getloadavg()[0]
    print(line, flush=True)


def randomise(module, g):
    """Every parameter of the module uniform in [-0.02, 0.02] from the generator g."""
    for prm in module.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)

"""Scaffolding shared by the PyTorch peers of the benchmarks: the tools/ import path, torch's
inference settings, the common options, the timing loop and the result lines (float32, and
bfloat16 unless --bf16 0 is given)."""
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
    ap.add_argument("--bf16", type=int, default=1, help="also time the bfloat16 peer (report_all)")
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


def _to_bf16(weights):
    """Modules and dicts of tensors in weights to bfloat16, in place."""
    for w in weights:
        if isinstance(w, torch.nn.Module):
            w.to(torch.bfloat16)
        else:
            for k, t in w.items():
                if t.is_floating_point():
                    w[k] = t.to(torch.bfloat16)


def report_bf16(label, call, repeats, weights, load=True):
    """Times call under CPU bfloat16 autocast twice: with the weights as they are (float32, cast by
    each product) and with the weights (modules or dicts of tensors) turned to bfloat16, which stays
    so afterwards. Prints "torch <label> BF16 (<mode>): ..." for the better of the two; a mode that
    PyTorch refuses is said so and skipped."""
    def autocast_call(r):
        with torch.autocast("cpu", dtype=torch.bfloat16):
            return call(r)

    results = []
    for mode in ("autocast", "bf16 weights, autocast"):
        if mode != "autocast":
            _to_bf16(weights)
        try:
            results.append((mode, time_calls(autocast_call, repeats)))
        except (RuntimeError, TypeError) as e:
            print("torch %s BF16 (%s): not run, %s" % (label, mode, str(e).splitlines()[0]), flush=True)
    if not results:
        return
    mode, times = min(results, key=lambda mt: min(mt[1][1:]))
    first, rest = times[0], times[1:]
    line = "torch %s BF16 (%s): %.3f s/call best, %.3f s/call mean of %d (first call %.3f s)" % (
        label, mode, min(rest), sum(rest) / len(rest), len(rest), first)
    if load:
        line += ", load %.1f" % os.getloadavg()[0]
    print(line, flush=True)


def report_all(a, label, call, weights, load=True):
    """The float32 line of report, then, unless a.bf16 is 0, the bfloat16 line of report_bf16. Call it
    last for a set of weights: they stay in bfloat16."""
    report(label, time_calls(call, a.repeats), load)
    if a.bf16:
        report_bf16(label, call, a.repeats, weights, load)


def randomise(module, g):
    """Every parameter of the module uniform in [-0.02, 0.02] from the generator g."""
    for prm in module.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)

"""Scaffolding shared by the PyTorch peers of the benchmarks: the tools/ import path, torch's
inference settings, the common options, the timing loop and the result lines (float32, and the
bfloat16 forms of report_modes)."""
import argparse
import os
import subprocess
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


# The float32 times of this script's labels with OpenMP's threads sleeping between parallel regions
# (OMP_WAIT_POLICY=PASSIVE, read once when the runtime loads, so from a second run of the script).
# PyTorch's float32 products run on OpenBLAS's own threads, which the spinning OpenMP threads of
# the element-wise operations keep from their cores: 3-15 times slower on some networks, while its
# bfloat16 routes (oneDNN, on OpenMP) run faster with the threads spinning.
PASSIVE_RUN = os.environ.get("PEER_PASS") == "passive"
_passive_f32 = None


def passive_f32(label):
    """The times of `label` from the script run again (once, on the first call: parse_args makes it)
    with passive threads and only its float32 forms; None where that run failed or did not time it."""
    global _passive_f32
    if _passive_f32 is None:
        env = dict(os.environ, PEER_PASS="passive", OMP_WAIT_POLICY="PASSIVE")
        out = subprocess.run([sys.executable] + sys.argv, env=env, stdout=subprocess.PIPE, text=True).stdout
        _passive_f32 = {}
        for line in out.splitlines():
            if line.startswith("passive "):
                name, times = line[len("passive "):].rsplit(": ", 1)
                _passive_f32[name] = [float(t) for t in times.split()]
    return _passive_f32.get(label)


def parse_args(*options, repeats=3):
    """Parses the integer (name, default) options plus --repeats and --threads; sets torch's threads."""
    ap = argparse.ArgumentParser()
    for name, default in options:
        ap.add_argument(name, type=int, default=default)
    ap.add_argument("--repeats", type=int, default=repeats)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    if not PASSIVE_RUN:
        passive_f32(None)  # before this run builds its networks, so the two never hold them at once
    return a


def time_calls(call, repeats):
    """Wall-clock seconds of call(0) and of call(1) .. call(repeats)."""
    times = []
    for r in range(repeats + 1):
        t0 = time.perf_counter()
        call(r)
        times.append(time.perf_counter() - t0)
    return times


def report(label, times, load=True, mode="F32", note=""):
    """Prints "torch <label> <mode>: ..." for the times of time_calls, with the load average if asked."""
    first, rest = times[0], times[1:]
    line = "torch %s %s: %.4g s/call best, %.4g s/call mean of %d (first call %.3f s%s)" % (
        label, mode, min(rest), sum(rest) / len(rest), len(rest), first, ", " + note if note else "")
    if load:
        line += ", load %.1f" % os.getloadavg()[0]
    print(line, flush=True)


def randomise(module, g):
    """Every parameter of the module uniform in [-0.02, 0.02] from the generator g."""
    for prm in module.parameters():
        prm.copy_((torch.rand(prm.shape, generator=g) * 2 - 1) * 0.02)


BF16 = torch.bfloat16


def cast(x, dtype):
    """Floating tensors (also inside lists, tuples and dicts) in dtype; complex and integer ones kept."""
    if torch.is_tensor(x):
        return x.to(dtype) if x.is_floating_point() else x
    if isinstance(x, (list, tuple)):
        return type(x)(cast(v, dtype) for v in x)
    if isinstance(x, dict):
        return {k: cast(v, dtype) for k, v in x.items()}
    return x


def float_norms(modules):
    """CPU autocast in PyTorch 1.13 hands GroupNorm and LayerNorm bfloat16 inputs beside float32
    parameters, which they refuse: their inputs go in as float32, as autocast's float32 list does
    elsewhere. The hooks' handles, to remove them after."""
    handles = []
    for module in modules:
        for m in module.modules() if isinstance(module, torch.nn.Module) else ():
            if isinstance(m, (torch.nn.GroupNorm, torch.nn.LayerNorm)):
                handles.append(m.register_forward_pre_hook(lambda m, args: tuple(cast(a, torch.float32) for a in args)))
    return handles


TRANSPOSED = (torch.nn.ConvTranspose1d, torch.nn.ConvTranspose2d, torch.nn.ConvTranspose3d)


def to_bf16(modules):
    """Modules (nn.Module, or dicts of weight tensors) cast to bfloat16 in place. PyTorch 1.13 has no
    bfloat16 transposed convolution on the CPU (it runs the weights as a plain convolution's and
    refuses the channel count), so those stay float32, their inputs cast up and outputs back down,
    as autocast runs them. The number of modules kept float32."""
    kept = 0
    for m in modules:
        if isinstance(m, torch.nn.Module):
            m.to(BF16)
            for t in m.modules():
                if isinstance(t, TRANSPOSED):
                    t.float()
                    t.register_forward_pre_hook(lambda t, args: tuple(cast(a, torch.float32) for a in args))
                    t.register_forward_hook(lambda t, args, out: cast(out, BF16))
                    kept += 1
        else:
            for k, v in m.items():
                m[k] = cast(v, BF16)
    return kept


class Bf16Gaps:
    """While active, the functional operations PyTorch 1.13 lacks for bfloat16 on the CPU run in
    float32 and hand bfloat16 back: the replicate and reflect pads (a copy, exact) and the
    transposed convolutions (which it runs as plain ones and refuses). `used` names the kinds hit."""

    def __enter__(self):
        F = torch.nn.functional
        self.used, self.saved = set(), {n: getattr(F, n) for n in
                                        ("pad", "conv_transpose1d", "conv_transpose2d", "conv_transpose3d")}

        def pad(x, p, mode="constant", value=None):
            if x.dtype == BF16 and mode in ("replicate", "reflect"):
                self.used.add("%s pads" % mode)
                return self.saved["pad"](x.float(), p, mode).to(BF16)
            return self.saved["pad"](x, p, mode) if value is None else self.saved["pad"](x, p, mode, value)

        def transposed(name):
            def conv(x, w, b=None, *args, **kw):
                if x.dtype != BF16 and w.dtype != BF16:
                    return self.saved[name](x, w, b, *args, **kw)
                self.used.add("transposed convolutions")
                return self.saved[name](x.float(), w.float(), cast(b, torch.float32), *args, **kw).to(BF16)
            return conv

        F.pad = pad
        for n in ("conv_transpose1d", "conv_transpose2d", "conv_transpose3d"):
            setattr(F, n, transposed(n))
        return self

    def __exit__(self, *exc):
        for n, f in self.saved.items():
            setattr(torch.nn.functional, n, f)


def report_modes(label, modules, inputs, call, repeats, load=True):
    """Times call(r, *inputs) three ways, one line each: float32 ("F32"); under bfloat16 autocast with
    float32 weights ("BF16 autocast"); with the modules' weights and the inputs in bfloat16 ("BF16
    weights", cast in place, so last). Then "torch <label> BF16: ..." repeats the faster of the two
    bfloat16 forms, naming it. A form that fails prints why and is left out.

    Float32 is timed with OpenMP's threads spinning ("F32 spinning threads") and, in a second run
    of the script, sleeping ("F32 passive threads"); "torch <label> F32: ..." repeats the faster."""
    if PASSIVE_RUN:
        times = time_calls(lambda r: call(r, *inputs), repeats)
        print("passive %s: %s" % (label, " ".join("%.6f" % t for t in times)), flush=True)
        return
    spinning = time_calls(lambda r: call(r, *inputs), repeats)
    report(label, spinning, load, mode="F32 spinning threads")
    f32 = {"spinning threads": spinning}
    passive = passive_f32(label)
    if passive:
        f32["passive threads"] = passive
        report(label, passive, load, mode="F32 passive threads")
    form = min(f32, key=lambda k: min(f32[k][1:]))
    report(label, f32[form], load, note=form)
    best = {}
    handles = float_norms(modules)
    try:
        with torch.autocast("cpu", dtype=BF16):
            best["BF16 autocast"] = time_calls(lambda r: call(r, *inputs), repeats)
        report(label, best["BF16 autocast"], load, mode="BF16 autocast")
    except Exception as e:  # noqa: BLE001 (a peer form PyTorch cannot run)
        print("torch %s BF16 autocast: failed (%s)" % (label, str(e).splitlines()[0] if str(e) else type(e).__name__),
              flush=True)
    for h in handles:
        h.remove()
    try:
        kept = to_bf16(modules)
        low = cast(list(inputs), BF16)
        with Bf16Gaps() as gaps:
            best["BF16 weights"] = time_calls(lambda r: call(r, *low), repeats)
        gaps.used |= {"transposed convolutions"} if kept else set()
        note = ", ".join(sorted(gaps.used)) + " in float32" if gaps.used else ""
        report(label, best["BF16 weights"], load, mode="BF16 weights", note=note)
    except Exception as e:  # noqa: BLE001
        print("torch %s BF16 weights: failed (%s)" % (label, str(e).splitlines()[0] if str(e) else type(e).__name__),
              flush=True)
    if best:
        form = min(best, key=lambda k: min(best[k][1:]))
        report(label, best[form], load, mode="BF16", note=form)

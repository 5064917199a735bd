#!/usr/bin/python3
"""Runs every family benchmark that has a PyTorch peer at a small size, one after the other, and
prints one table of their rows: the engine's time beside PyTorch's float32 and bfloat16 times of the
same run, and the engine's time over each.

  /usr/bin/python3 bench/family_peer_table.py --build build --threads 7 \\
      --lock /path/to/bench.lock --cpus 8-14 [--only flux,wan,sd15_job/unet] [--logs DIR]
  /usr/bin/python3 bench/family_peer_table.py --parse DIR     # the table of the logs of an earlier run

Each benchmark runs as its own command (under `taskset -c CPUS` when given, with OPENBLAS_CORETYPE
and OPENBLAS_L2_SIZE unset) while the script holds an exclusive flock of LOCK; the lock is let go
between two benchmarks once held for --hold seconds (90), so other users of it get their turn. Each
program's output goes to DIR/<family>.log. A family whose run printed no ratio, or no bfloat16 one, still gets
a row saying why (PyTorch's own message where a bfloat16 form failed). Times are best-of-run
seconds (medians of 10 for text_encoders); "F32" is the faster of PyTorch's float32 runs with
OpenMP's threads spinning and passive, "BF16" of its bfloat16 forms, both named in the note;
"highest load" the largest load average the run's lines report (other work on the machine). The
whole Wan network (several minutes, 8 GB for its peer) runs only with --long.
"""
import argparse
import fcntl
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# family (a "/case" after it names one of several runs), program (under <build>/bench unless a full
# path), arguments at a small size; "{threads}" and "{bin}" (bench_<family>) filled in. The Google
# Benchmark programs take BENCH_THREADS.
FAMILIES = [
    ("boogu", "bench_boogu", "--image-tokens 256 --text-tokens 64 --repeats 2 --threads {threads}"),
    ("ernie_image", "bench_ernie_image", "--image-tokens 256 --text-tokens 64 --repeats 2 --threads {threads}"),
    ("flux", "bench_flux", "--image-tokens 256 --repeats 2 --threads {threads}"),
    ("llada_image", "bench_llada_image", "--layers 1 --side 16 --text 64 --repeats 2 --threads {threads}"),
    ("minimax_h3", "bench_minimax_h3", "--repeats 1 --threads {threads}"),
    ("qwen_image", "bench_qwen_image", "--image-tokens 256 --text-tokens 64 --repeats 2 --threads {threads}"),
    ("qwen_image_2_1", "bench_qwen_image_2_1", "--layers 1 --side 16 --repeats 2 --threads {threads}"),
    ("z_image", "bench_z_image", "--image-tokens 256 --repeats 2 --threads {threads}"),
    ("wav2vec2", "bench_wav2vec2", "--repeats 3 --threads {threads}"),
    ("ltx_audio_vae", "bench_ltx_audio_vae", "--frames 9 --repeats 2 --threads {threads}"),
    ("wan_vae", "bench_wan_vae", "--frames 2 --size 16 --repeats 1 --threads {threads}"),
    ("vae", "bench_vae", "--tiled-size 256 --tile 128 --size 256 --repeats 2 --threads {threads}"),
    ("unet", "bench_unet", "--latent 32 --repeats 1 --threads {threads}"),
    ("llm", "bench_llm", "--tokens 128 --repeats 2 --threads {threads}"),
    # one case per run, so that each holds the lock for a short time
    ("sd15_job/unet", "bench_sd15_job", "--cases unet --no-job --latent 32 --repeats 2 --threads {threads}"),
    ("sd15_job/decode", "bench_sd15_job", "--cases decode --no-job --latent 32 --repeats 2 --threads {threads}"),
    ("sd15_job/prompt", "bench_sd15_job", "--cases prompt --no-job --repeats 3 --threads {threads}"),
    ("esrgan", "bench_esrgan", "--benchmark_filter=depth:6/size:48/tile:0"),
    ("model_blocks", "bench_model_blocks", "--benchmark_filter=ResBlock|Attention"),
    ("text_encoders", "/usr/bin/python3 " + os.path.join(HERE, "text_encoders_peer.py") + " {bin}", ""),
]
# Runs of several minutes (no smaller size), only with --long: the whole Wan 1.3B network (the runner
# takes its variant from the block count, so it cannot be cut down) and its 8 GB peer.
LONG = [
    ("wan", "bench_wan", "--repeats 1 --threads {threads}"),
]

ENGINE = re.compile(r"^drelm (.+?): ([0-9.]+) s\b")
PEER = re.compile(r"^torch (.+) (F32|BF16): ([0-9.]+) s(.*)$")
FAILED = re.compile(r"^torch (.+) (BF16 autocast|BF16 weights): failed \((.*)\)$")
RATIO = re.compile(r"^ratio (.+?): (.*)$")
PART = re.compile(r"([0-9.]+) of torch (F32|BF16)")
GBENCH = re.compile(r"^(BM_\S+)\s+([0-9.]+) ms\b")
ESRGAN_PEER = re.compile(r"^torch_esrgan_x4/(\S+?)(/bf16)? ([0-9.]+) ms(?: \((\w+)\))?")
SD15_ROW = re.compile(r"^\| ([^|]+?) \| ((?:drelm|torch) [^|]+?) \| ([0-9.]+) \|")
LOAD = re.compile(r"\bload ([0-9.]+)")
FORM = re.compile(r"\(first call [0-9.]+ s, ([^)]+)\)")


def parse(text):
    """(engine seconds by row, peer {(name, mode): (seconds, form)}, ratios {row: {mode: r}}, failures)."""
    engine, peer, ratios, failed = {}, {}, {}, []
    for line in text.splitlines():
        if m := ENGINE.match(line):
            engine[m[1]] = float(m[2])
        elif m := PEER.match(line):
            form = FORM.search(m[4])
            peer[(m[1], m[2])] = (float(m[3]), form[1] if form else "")
        elif m := FAILED.match(line):
            failed.append("%s failed: %s" % (m[2], m[3]))
        elif m := RATIO.match(line):
            ratios[m[1]] = {mode: float(r) for r, mode in PART.findall(m[2])}
        elif m := GBENCH.match(line):
            engine[m[1]] = float(m[2]) / 1000.0
        elif m := ESRGAN_PEER.match(line):
            form = "BF16 " + m[4] if m[4] else ""
            peer[("BM_EsrganUpscale/" + m[1], "BF16" if m[2] else "F32")] = (float(m[3]) / 1000.0, form)
        elif m := SD15_ROW.match(line):
            what, runner, best = m[1], m[2], float(m[3])
            if runner.startswith("drelm "):
                engine["%s %s" % (what, runner[6:])] = best
            elif runner.startswith("torch F32") and best < peer.get((what, "F32"), (float("inf"),))[0]:
                peer[(what, "F32")] = (best, runner[10:].lstrip(", "))
            elif runner.startswith("torch BF16") and best < peer.get((what, "BF16"), (float("inf"),))[0]:
                peer[(what, "BF16")] = (best, runner[6:])
    return engine, peer, ratios, failed


def peer_of(row, peer, mode):
    """The peer line of `mode` whose name is `row` or starts it before a space or a slash."""
    for (name, m), v in peer.items():
        if m == mode and (row == name or row.startswith(name + " ") or row.startswith(name + "/")):
            return v
    return None


def rows_of(family, text, rc):
    engine, peer, ratios, failed = parse(text)
    rows = []
    for row, r in ratios.items():
        f32, bf16 = peer_of(row, peer, "F32"), peer_of(row, peer, "BF16")
        forms = ["%s: %s" % (mode, v[1]) for mode, v in (("F32", f32), ("BF16", bf16)) if v and v[1]]
        note = "; ".join(failed) if "BF16" not in r else ", ".join(forms)
        if "BF16" not in r and not failed:
            note = "no bfloat16 peer line"
        own = engine.get(row, next((v for k, v in engine.items() if k.startswith(row + " ")), None))
        rows.append([family, row, own, f32 and f32[0], bf16 and bf16[0], r.get("F32"), r.get("BF16"), note])
    if not rows:
        why = "; ".join(failed) or ("exit status %d" % rc if rc else "no ratio printed")
        rows.append([family, "", None, None, None, None, None, why])
    loads = [float(v) for v in LOAD.findall(text)]
    for r in rows:
        r.insert(7, max(loads) if loads else None)
    return rows


class Lock:
    """The shared benchmark lock, taken before a benchmark and let go after one once it has been held
    for `hold` seconds, so that the others waiting for it get their turn; nothing without a path."""

    def __init__(self, path, hold):
        self.f, self.path, self.hold, self.since = None, path, hold, 0.0

    def take(self):
        if self.path and self.f is None:
            self.f = open(self.path, "a")
            fcntl.flock(self.f, fcntl.LOCK_EX)
            self.since = time.monotonic()

    def done(self):
        if self.f is not None and time.monotonic() - self.since >= self.hold:
            self.f.close()  # closing the descriptor lets go of the lock
            self.f = None
            time.sleep(5)  # a waiter's turn before this script asks again


def cell(v, fmt):
    return fmt % v if v is not None else "-"


def print_table(rows):
    print("| family | row | engine s | torch F32 s | torch BF16 s | of F32 | of BF16 | highest load | note |")
    print("|---|---|---|---|---|---|---|---|---|")
    for fam, row, e, f, b, rf, rb, load, note in rows:
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            fam, row, cell(e, "%.4g"), cell(f, "%.4g"), cell(b, "%.4g"), cell(rf, "%.2f"), cell(rb, "%.2f"),
            cell(load, "%.1f"), note))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--lock", help="hold an exclusive flock of this file while benchmarks run")
    ap.add_argument("--hold", type=float, default=90.0,
                    help="seconds after which the lock is let go between two benchmarks (default 90)")
    ap.add_argument("--cpus", help="taskset -c this list for each benchmark")
    ap.add_argument("--only", help="comma-separated families")
    ap.add_argument("--long", action="store_true", help="the runs of several minutes too (wan)")
    ap.add_argument("--logs", help="folder for each family's output (default: a new temporary one)")
    ap.add_argument("--parse", help="only read the logs in this folder")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    chosen = [f for f in FAMILIES + (LONG if a.long else []) if only is None or f[0] in only]
    rows = []
    if a.parse:
        for family, _, _ in chosen:
            path = os.path.join(a.parse, family.replace("/", "-") + ".log")
            if os.path.exists(path):
                with open(path) as f:
                    rows += rows_of(family, f.read(), 0)
        print_table(rows)
        return
    logs = a.logs or tempfile.mkdtemp(prefix="family-peers-")
    os.makedirs(logs, exist_ok=True)
    lock = Lock(a.lock, a.hold)
    env = dict(os.environ, BENCH_THREADS=str(a.threads))
    for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(k, None)
    for family, program, args in chosen:
        own = os.path.join(a.build, "bench", "bench_" + family.split("/")[0])
        cmd = (program + " " + args).format(bin=own, threads=a.threads).split()
        if not os.path.isabs(cmd[0]):
            cmd[0] = os.path.join(a.build, "bench", cmd[0])
        if a.cpus:
            cmd = ["taskset", "-c", a.cpus] + cmd
        lock.take()
        print("running %s: %s" % (family, " ".join(cmd)), file=sys.stderr, flush=True)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        lock.done()
        with open(os.path.join(logs, family.replace("/", "-") + ".log"), "w") as f:
            f.write(p.stdout)
        rows += rows_of(family, p.stdout, p.returncode)
    print("logs in %s" % logs, file=sys.stderr)
    print_table(rows)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# The main job: draws a picture with the default model, then enlarges it with the default upscaler.
# Usage: scripts/run-default.sh [build folder] ["prompt"] [seed] [model file]
set -euo pipefail
build=${1:-build}
prompt=${2:-a red circle on a blue background}
seed=${3:-42}
model=${4:-}
[ -n "$model" ] || model="$build/models/drelm-default-sd1.safetensors"
mkdir -p out
exec python3 - "$build/engine-cli/drelm-gen" "$model" "$build/models/drelm-default-esrgan.safetensors" \
  "$prompt" "$seed" "$PWD/out" <<'PY'
import json, subprocess, sys, time

engine, model, upscaler, prompt, seed, out = sys.argv[1:7]
picture, big = out + "/picture.png", out + "/picture-x4.png"
jobs = [
    {"id": "draw", "no_init": True, "w": 64, "h": 64, "prompt": prompt, "seed": int(seed),
     "steps": 20, "cfg": 7, "sampler": "euler", "out": picture},
    {"id": "upscale", "op": "upscale", "init": picture, "model": upscaler, "out": big},
]
start = time.monotonic()
# The engine answers every job before the end of its input; input stays open until both are answered.
proc = subprocess.Popen([engine, "--config", json.dumps({"model": model})],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
for job in jobs:
    proc.stdin.write(json.dumps(job) + "\n")
proc.stdin.flush()
answers = {}
for line in proc.stdout:
    event = json.loads(line)
    if event["ev"] in ("ready", "done", "error"):
        print(line.rstrip())
    if event["ev"] in ("done", "error") and "id" in event:
        answers[event["id"]] = event
        if len(answers) == len(jobs):
            break
proc.stdin.close()
proc.wait()
seconds = time.monotonic() - start
drawn = answers.get("draw", {})
if drawn.get("ev") != "done":
    sys.exit("run: the engine drew nothing: " + drawn.get("msg", "it stopped without an answer"))
print(f'run: "{prompt}" (seed {seed}) drawn in {drawn["ms"]} ms to {picture}')
if answers.get("upscale", {}).get("ev") == "done":
    print(f'run: enlarged four times in {answers["upscale"]["ms"]} ms to {big}')
print(f"run: {seconds:.1f} s in all, loading included")
PY

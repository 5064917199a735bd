#!/usr/bin/env bash
# The main job: draws a picture with the default model, then enlarges it with the default upscaler.
# Usage: scripts/run-default.sh [build folder] ["prompt"] [seed] [model file]
set -euo pipefail
build=${1:-build}
prompt=${2:-a red circle on a blue background}
seed=${3:-42}
engine="$build/engine-cli/drelm-gen"
model=${4:-$build/models/drelm-default-sd1.safetensors}
upscaler="$build/models/drelm-default-esrgan.safetensors"
mkdir -p out
out="$PWD/out/picture.png"
big="$PWD/out/picture-x4.png"

config=$(printf '{"model":"%s"}' "$model")
job=$(/usr/bin/env python3 - "$prompt" "$seed" "$out" "$upscaler" "$big" <<'PY'
import json, sys
prompt, seed, out, upscaler, big = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
print(json.dumps({"id": "draw", "no_init": True, "w": 64, "h": 64, "prompt": prompt, "seed": seed,
                  "steps": 20, "cfg": 7, "sampler": "euler", "out": out}))
print(json.dumps({"id": "upscale", "op": "upscale", "init": out, "model": upscaler, "out": big}))
PY
)
start=$(date +%s%N)
events=$(printf '%s\n' "$job" | "$engine" --config "$config")
end=$(date +%s%N)
printf '%s\n' "$events" | grep -E '"ev":"(ready|done|error)"' || true
if ! printf '%s\n' "$events" | grep -q '"ev":"done","id":"draw"'; then
  echo "run: the engine drew nothing" >&2
  exit 1
fi
echo "run: \"$prompt\" (seed $seed) drawn to $out"
[ -f "$big" ] && echo "run: enlarged four times to $big"
echo "run: $(( (end - start) / 1000000 )) ms in all, loading included"

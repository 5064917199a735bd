#!/usr/bin/python3
"""Goldens of the Hunyuan Video sampling defaults (tests/data/hunyuan_video/schedule.json), from
tools/sdref/hunyuan_video_schedule.py: per transformer version of the maker's table its
resolution's size, task and distillation, the guidance scale, flow shift, step count and the
sigmas of that many steps; and embedded guidance values as the maker's bfloat16 tensor holds them.

Run: /usr/bin/python3 tools/gen_hunyuan_video_schedule_goldens.py
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import hunyuan_video_schedule as hs  # noqa: E402


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "tests", "data", "hunyuan_video", "schedule.json")
    versions = []
    for name, (guidance, shift, steps) in hs.PIPELINE_CONFIGS.items():
        resolution, task = name.split("_")[:2]
        w, h = hs.RESOLUTION_SIZES[resolution]
        versions.append({"version": name, "width": w, "height": h, "image_to_video": task == "i2v",
                         "guidance_distilled": name.endswith("_distilled") and "step" not in name,
                         "step_distilled": "step_distilled" in name,
                         "guidance": guidance, "flow_shift": shift, "steps": steps,
                         "sigmas": [float(v) for v in hs.sigmas(steps, shift)]})
    guidance = [{"scale": g, "embedded": hs.embedded_guidance(g)} for g in (6.0, 1.0, 3.5, 4.5, 7.25, 0.1)]
    with open(out, "w") as f:
        json.dump({"versions": versions, "embedded_guidance": guidance}, f, indent=1)
        f.write("\n")
    print("wrote", len(versions), "versions")


if __name__ == "__main__":
    main()

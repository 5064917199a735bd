"""The sampling defaults of Hunyuan Video 1.5, from the maker's pipeline (hyvideo):

- PIPELINE_CONFIGS of hyvideo/commons: per transformer version (resolution, task, distillation) the
  classifier-free guidance scale and the flow shift; the pipeline's step count is 50 unless the
  version gives one (12 for the step-distilled 480p image-to-video file).
- The scheduler (FlowMatchDiscreteScheduler): sigmas = linspace(1, 0, n + 1), then the SD3 shift
  shift * s / (1 + (shift - 1) * s); the network's timestep is sigma * 1000.
- The embedded guidance: a float32 tensor of the scale cast to the bfloat16 target type and
  multiplied by 1000 there, so the product is rounded to bfloat16 as well.
"""
import torch

PIPELINE_CONFIGS = {
    "480p_t2v": (6.0, 5.0, 50),
    "480p_i2v": (6.0, 5.0, 50),
    "720p_t2v": (6.0, 9.0, 50),
    "720p_i2v": (6.0, 7.0, 50),
    "480p_t2v_distilled": (1.0, 5.0, 50),
    "480p_i2v_distilled": (1.0, 5.0, 50),
    "720p_t2v_distilled": (1.0, 9.0, 50),
    "720p_i2v_distilled": (1.0, 7.0, 50),
    "480p_i2v_step_distilled": (1.0, 7.0, 12),
}
RESOLUTION_SIZES = {"480p": (848, 480), "720p": (1280, 720)}


def sigmas(steps, shift):
    s = torch.linspace(1, 0, steps + 1, dtype=torch.float64)
    return (shift * s) / (1 + (shift - 1) * s) if shift != 1.0 else s


def embedded_guidance(scale):
    g = torch.tensor([scale], dtype=torch.float32).to(torch.bfloat16) * 1000.0
    return float(g.float()[0])

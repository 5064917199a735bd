// Step timesteps and scalings: the network timestep of a sigma for the loaded model kind, the
// optional timestep shift (an SDXL option: the network sees a smaller timestep and its output is
// read as that timestep's), and the per-frame or per-element expansion some video models take.
// Nothing here fails; the shape mismatch of the LTX form falls back to the scalar timestep.
#pragma once

#include <vector>

#include "pipeline/pipeline_context.h"

namespace sd::pipeline {

// One timestep for `sigma`; with shifted_timestep >= 1 the shifted integer timestep.
std::vector<float> prepare_sample_timesteps(const PipelineContext& ctx, float sigma, int shifted_timestep);
// The timesteps the run's network takes at `step` (latent and mask: the run's starting latent and mask).
std::vector<float> process_timesteps(const PipelineContext& ctx, const DiffusionModelRunner* runner,
                                     const std::vector<float>& timesteps, const sd::Tensor<float>& latent,
                                     const sd::Tensor<float>& mask, int step);
// LTX audio-video: one timestep per latent element, scaled by the mask.
std::vector<float> process_ltxav_video_timesteps(const std::vector<float>& timesteps, const sd::Tensor<float>& latent,
                                                 const sd::Tensor<float>& mask);
// After a shift: c_out and c_skip of the shifted timestep's sigma, c_skip rescaled to the real c_in.
void adjust_sample_step_scalings(const PipelineContext& ctx, int shifted_timestep, const std::vector<float>& timesteps,
                                 float c_in, float* c_skip, float* c_out);

}  // namespace sd::pipeline

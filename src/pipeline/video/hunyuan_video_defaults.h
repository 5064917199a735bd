// The sampling defaults of Hunyuan Video 1.5 as its maker's pipeline runs it: a flow shift by
// resolution and task, classifier-free guidance 6 (1 for the guidance-distilled and step-distilled
// files), 50 steps (12 step-distilled) and sigmas spaced evenly from 1 to 0 before the shift.
#pragma once

#include <vector>

#include "api/sd_api.h"
#include "pipeline/pipeline_context.h"

namespace sd::pipeline {

struct HunyuanVideoDefaults {
    float flow_shift = 5.0f;
    float guidance   = 6.0f;
    int steps        = 50;
};

// What the loaded transformer says about its training: guidance_in (guidance-distilled),
// time_r_in (step-distilled, MeanFlow) and vision_in (vision states of image-to-video).
struct HunyuanVideoFile {
    bool guidance_distilled = false;
    bool step_distilled     = false;
    bool vision_input       = false;
};

// The maker's table. A request whose pixel area lies nearer (in ratio) to 1280 x 720 than to
// 848 x 480 is a 720p one: shift 9 for text-to-video, 7 for image-to-video; 480p: 5; the
// step-distilled file: 7.
HunyuanVideoDefaults hunyuan_video_defaults(int width, int height, bool image_to_video, HunyuanVideoFile file);

// n + 1 sigmas: s = 1 − i/n for i = 0 … n, each shifted to shift·s / (1 + (shift − 1)·s).
std::vector<float> hunyuan_video_sigmas(int steps, float shift);

// The file facts of the context's Hunyuan Video transformer (none for another runner).
HunyuanVideoFile hunyuan_video_file(const PipelineContext& ctx);

// Fills the request's unset settings from the table: an infinite flow shift, a guidance scale that
// is not finite, a step count below 1.
void apply_hunyuan_video_defaults(const PipelineContext& ctx, sd_vid_gen_params_t& params);

}  // namespace sd::pipeline

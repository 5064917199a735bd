#include "pipeline/video/hunyuan_video_defaults.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "model/diffusion/hunyuan_video.h"

namespace sd::pipeline {

HunyuanVideoDefaults hunyuan_video_defaults(int width, int height, bool image_to_video, HunyuanVideoFile file) {
    constexpr double k480 = 848.0 * 480.0, k720 = 1280.0 * 720.0;
    const double area     = static_cast<double>(std::max(width, 0)) * static_cast<double>(std::max(height, 0));
    const bool is_720p    = area * area > k480 * k720;
    HunyuanVideoDefaults d;
    d.flow_shift = !is_720p ? 5.0f : image_to_video ? 7.0f : 9.0f;
    d.guidance   = file.guidance_distilled || file.step_distilled ? 1.0f : 6.0f;
    if (file.step_distilled) {
        d.flow_shift = 7.0f;
        d.steps      = 12;
    }
    return d;
}

std::vector<float> hunyuan_video_sigmas(int steps, float shift) {
    std::vector<float> sigmas;
    if (steps < 1) return sigmas;
    sigmas.reserve(static_cast<size_t>(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        const double s = 1.0 - static_cast<double>(i) / steps;
        sigmas.push_back(static_cast<float>(shift * s / (1.0 + (shift - 1.0) * s)));
    }
    return sigmas;
}

HunyuanVideoFile hunyuan_video_file(const PipelineContext& ctx) {
    HunyuanVideoFile file;
    if (const auto* runner = dynamic_cast<const Hunyuan::HunyuanVideoRunner*>(ctx.diffusion_model.get())) {
        file.guidance_distilled = runner->config.guidance_embed;
        file.step_distilled     = runner->config.use_time_r;
        file.vision_input       = runner->config.vision_in_dim > 0;
    }
    return file;
}

void apply_hunyuan_video_defaults(const PipelineContext& ctx, sd_vid_gen_params_t& params) {
    const bool image_to_video = params.init_image.data != nullptr || params.end_image.data != nullptr;
    const HunyuanVideoDefaults d =
        hunyuan_video_defaults(params.width, params.height, image_to_video, hunyuan_video_file(ctx));
    sd_sample_params_t& s = params.sample_params;
    if (std::isinf(s.flow_shift) && s.flow_shift > 0) s.flow_shift = d.flow_shift;
    if (!std::isfinite(s.guidance.txt_cfg)) s.guidance.txt_cfg = d.guidance;
    if (s.sample_steps < 1) s.sample_steps = d.steps;
    LOG_DEBUG("Hunyuan Video defaults: flow shift %.1f, guidance %.1f, %d steps", d.flow_shift, d.guidance, d.steps);
}

}  // namespace sd::pipeline
